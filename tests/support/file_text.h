// Files that tests write and check: whole contents, and lines ended by CR LF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qx::test
{

// The file's bytes; empty when it cannot be read.
std::string ReadFile(std::filesystem::path const& path);

// Writes the bytes as the whole file, creating its folder; a test failure when it cannot.
void WriteFile(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes);
void WriteFile(std::filesystem::path const& path, std::string const& text);

// The bytes of a file; empty when it cannot be read.
std::vector<std::uint8_t> ReadFileBytes(std::filesystem::path const& path);

// Text split at every CR LF; a last line without CR LF is kept.
std::vector<std::string> SplitLines(std::string const& text);

// The bytes of every log file in Folder, one after the other in the order of their names (and
// so of their dates: a log moves to a new file at midnight).
std::string ReadLogFiles(std::filesystem::path const& folder);

// The texts of the time-stamped lines ("T:hh.nn.ss.zzz I:ttttt text") of every log file in
// Folder, file by file in the order of their names (and so of their dates).
std::vector<std::string> LogLineTexts(std::filesystem::path const& folder);

} // namespace qx::test
