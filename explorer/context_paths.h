// What the context menu works out about paths and texts without Qt or the library: an owner's
// directory part, local directories compared, wire paths and names joined under a local
// directory, the MP3 test, the rules of a folder's MatchAttr, and the error that names what an
// operation left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::explorer
{

// An owner's path is its own text: the directory part ends at the last "/" or "\" (and is empty
// without one).
std::string DirectoryPart(std::string_view path);

// Local directories are named with case; one trailing "/" more or less is the same place.
bool SameDirectory(std::string const& a, std::string const& b);

// A local directory and a relative wire path, ending in "/"; nullopt when the directory is empty,
// or the wire path would leave it or holds an unsafe segment.
std::optional<std::string> JoinWire(std::string const& directory, std::string_view wire);

// A local directory and a single name; nullopt when the directory is empty or the name unsafe.
std::optional<std::string> JoinName(std::string const& directory, std::string_view name);

// The name's extension (after the last "/" or "\") is ".mp3", any letter case.
bool HasMp3Extension(std::string_view path);

// A folder's MatchAttr holds whole rules "name=value" separated by ";"; names and values are
// compared ignoring case, as SetMatchAttr does.
bool HasMatchRule(std::string const& match_attr, std::string const& name, std::string const& value);

// An operation that left some of its paths (or files) behind ends with an error naming them
// (What, then each one quoted), which the explorer shows; nothing left: no error.
void ThrowUnless(std::vector<std::string> const& left, std::string const& what);

} // namespace qx::explorer
