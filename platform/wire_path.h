// Paths inside a shared folder as the protocol writes them ("\" separated, relative to the
// folder's root, "\Sub\Dir\" with its outer separators, "\" alone for the top level) and
// their local form under a root directory. Every path from a peer passes here before a local
// path is built from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform
{

// Joins the wire path (its outer "\" accepted, "\\" read as one separator) to Root. nullopt
// when a segment is "." or "..", or holds "/" or NUL, or when the result would lie outside
// Root. An empty wire path, or "\" alone, gives Root itself.
std::optional<std::filesystem::path> WireToLocal(std::filesystem::path const& root, std::string_view wire);

// One name (a single segment, as a file list gives a file's name): nullopt when it is empty,
// "." or "..", or holds "/", "\" or NUL.
std::optional<std::string> SafeName(std::string_view name);

// The part of Name after its last separator of either kind (a peer may be a Windows machine
// and name its own files); the whole name when it has none.
std::string FilePart(std::string_view name);

// The wire form of Local relative to Root: "\" for Root itself, "\A\B\" for a directory
// below it (with IsDirectory), "\A\b.txt" otherwise. nullopt when Local is not inside Root or
// a segment holds "\".
std::optional<std::string> LocalToWire(
    std::filesystem::path const& root,
    std::filesystem::path const& local,
    bool is_directory);

} // namespace qx::platform
