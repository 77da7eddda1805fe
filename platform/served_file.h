// The files a shared folder serves to other machines, and the places received files are written
// to: a path is served only when the file it opens, every link resolved, lies inside one of the
// folder's roots (also resolved). The check is made on the descriptor actually opened, so a link
// that is swapped after a listing or after the check cannot lead a read elsewhere. A link whose
// target stays inside a root keeps working. And the one removal of a tree that spares the roots
// (the user's own files) wherever they lie.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_descriptor.h"

namespace qx::platform
{

struct ServedFile
{
    FileDescriptor File; // open for reading
    std::filesystem::path RealPath; // where the opened file lies, every link resolved
};

// Opens the regular file Path (absolute) for reading when its real path lies below one of
// Roots; nullopt when it does not, when it is no regular file or cannot be opened. Roots that
// are empty, relative or missing count for nothing.
std::optional<ServedFile> OpenServedFile(
    std::span<std::filesystem::path const> roots,
    std::filesystem::path const& path);

// Whether Path (absolute) lies below one of Roots by its text and, every link of the part that
// exists resolved, by where it leads (below a root, resolved too; a dangling link leads nowhere):
// the rule for a path that a peer's data names as a file of this machine. The disk is asked only
// about a path whose text lies inside a root. Roots that are empty or relative count for nothing.
bool LiesInsideRoots(std::span<std::filesystem::path const> roots, std::filesystem::path const& path);

// The directory Relative (no "." or ".." segments) below Root, made where missing and opened
// (O_PATH): nullopt when a step of it (a link included) leads outside Root's real path, is no
// directory or cannot be made. Every step is opened and checked before the next is made in it, so
// a link the user keeps below Root may lead to another place inside it and nowhere else. What is
// received into this machine's directories is written through such a descriptor (openat,
// renameat): a link swapped in after the check cannot lead the write elsewhere.
std::optional<FileDescriptor> OpenServedDirectory(
    std::filesystem::path const& root,
    std::filesystem::path const& relative);

// Directories whose files a removal spares (the user's own files): each as its real path and,
// when it is named through a link, as that link too. Empty and relative roots count for nothing,
// a missing one as the path it names.
class KeptRoots
{
public:
    explicit KeptRoots(std::span<std::filesystem::path const> roots);

    // Real (a real path) is one of the roots or lies inside one.
    bool Covers(std::filesystem::path const& real) const;
    // One of the roots lies below Real.
    bool HoldsOne(std::filesystem::path const& real) const;

private:
    std::vector<std::filesystem::path> roots_;
};

// Deletes Path with everything below it, for good. Links are deleted, never followed; every
// directory is opened from its parent without following a link, so nothing swapped in meanwhile
// leads the removal elsewhere. What is one of Keep, lies inside one or holds one (real paths
// compared; a kept root given through a link keeps both the link and its target) is spared: a
// kept path stays whole, and a directory holding one keeps it and loses the rest. Each path
// spared whole goes to Kept. True when everything else went; a missing Path counts as deleted.
bool RemoveTreeKeeping(
    std::filesystem::path const& path,
    std::span<std::filesystem::path const> keep,
    std::function<void(std::filesystem::path const&)> const& kept = {});

// The path through which an open descriptor's own file is reached again (/proc/self/fd/N), for
// code that takes a path: it names the opened file, whatever its name leads to now.
std::filesystem::path DescriptorPath(int fd);

// The real path of an open descriptor's file; nullopt when the system does not tell it.
std::optional<std::filesystem::path> RealPathOf(int fd);

} // namespace qx::platform
