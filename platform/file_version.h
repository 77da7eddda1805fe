// The version of a program or library file on disk, read from the version note that every
// program and shared library of the project carries (platform/version_note.cc). The About box
// shows it for the files of the program folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/version.h"

namespace qx::platform
{

// The note: owner name, type, and a descriptor of four little-endian u16 (major, minor,
// release, build); a longer descriptor is read for its first eight bytes.
inline constexpr std::string_view VersionNoteName = "VaskFolders";
inline constexpr std::uint32_t VersionNoteType = 1;

// The version in the note of an ELF image held in memory (32- or 64-bit, little-endian; the note
// is looked for in the note sections, then in the note segments). nullopt when the bytes are no
// such image or carry no version note. Every offset and size read from the bytes is checked
// against their length before use, so any bytes at all are safe to pass.
std::optional<FileVersion> FindVersionNote(std::span<std::uint8_t const> image);

// The same for a file, of which only the headers and the note areas are read. nullopt also when
// the file cannot be opened or read.
std::optional<FileVersion> ReadFileVersion(std::filesystem::path const& path);

// VersionText of the file's version; "Unknown" when the file has none or cannot be read.
std::string FileVersionText(std::filesystem::path const& path);

inline constexpr std::string_view UnknownVersionText = "Unknown";

} // namespace qx::platform
