// The shared folder the file-list benchmarks work on: a private home for the run, a tree of
// directories of small files, and the reference walk of that tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qx::bench
{

inline constexpr int FilesPerDirectory = 20;

// A fresh temporary directory made HOME (with the XDG folders and TMPDIR inside it), so the
// registry, the data folder and the caches of this run are its own. Ends the program when it
// cannot be made.
std::filesystem::path UsePrivateHome();

// "d0000", "d0001", ...
std::string DirectoryName(int index);

// Directories directories below Share, each with FilesPerDirectory small files.
void BuildTree(std::filesystem::path const& share, int directories);

// The limit: every entry of the tree visited and stat'ed once; gives the count.
std::size_t PlainWalk(std::filesystem::path const& share);

} // namespace qx::bench
