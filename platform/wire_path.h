// Paths inside a shared folder as the protocol writes them ("\" separated, relative to the
// folder's root, "\Sub\Dir\" with its outer separators, "\" alone for the top level) and
// their local form under a root directory. Every path from a peer passes here before a local
// path is built from it, and every local name passes here before it goes on the wire.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform
{

// The longest file name a Linux file system holds, in bytes.
inline constexpr std::size_t MaxNameLength = 255;

// Every segment of a wire path is text (valid UTF-8) of at most MaxNameLength bytes: a longer
// name or one that is not UTF-8 is refused here, on the way in and on the way out.

// Joins the wire path (its outer "\" accepted, "\\" read as one separator) to Root. nullopt
// when a segment is "." or "..", holds "/" or NUL, is too long or not UTF-8, or when the result
// would lie outside Root. An empty wire path, or "\" alone, gives Root itself.
std::optional<std::filesystem::path> WireToLocal(std::filesystem::path const& root, std::string_view wire);

// One name (a single segment, as a file list gives a file's name): nullopt when it is empty,
// "." or "..", holds "/", "\" or NUL, is too long or not UTF-8.
std::optional<std::string> SafeName(std::string_view name);

// The part of Name after its last separator of either kind (a peer may be a Windows machine
// and name its own files); the whole name when it has none.
std::string FilePart(std::string_view name);

// The wire form of Local relative to Root: "\" for Root itself, "\A\B\" for a directory
// below it (with IsDirectory), "\A\b.txt" otherwise. nullopt when Local is not inside Root or
// a segment holds "\" or is not UTF-8.
std::optional<std::string> LocalToWire(
    std::filesystem::path const& root,
    std::filesystem::path const& local,
    bool is_directory);

} // namespace qx::platform
