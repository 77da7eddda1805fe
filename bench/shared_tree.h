// The shared folder the file-list benchmarks work on: a tree of directories of small files,
// and the reference walk of that tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qx::bench
{

inline constexpr int FilesPerDirectory = 20;

// "d0000", "d0001", ...
std::string DirectoryName(int index);

// Directories directories below Share, each with FilesPerDirectory small files.
void BuildTree(std::filesystem::path const& share, int directories);

// The limit: every entry of the tree visited and stat'ed once; gives the count.
std::size_t PlainWalk(std::filesystem::path const& share);

} // namespace qx::bench
