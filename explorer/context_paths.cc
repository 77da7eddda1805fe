/*
 * Pure path and text helpers for the context menu. They split off a directory, compare and join
 * local paths, test for MP3 names, match MatchAttr rules, and raise an error that lists what was
 * left behind.
 */
#include "explorer/context_paths.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx::explorer
{

std::string DirectoryPart(std::string_view path)
{
    std::size_t const end = path.find_last_of("/\\");
    // "C:\data\song.mp3" gives "C:\data\", keeping the separator; "song.mp3" gives an empty
    // string.
    return end == std::string_view::npos ? std::string{} : std::string(path.substr(0, end + 1));
}

bool SameDirectory(std::string const& a, std::string const& b)
{
    return platform::WithTrailingSlash(a, platform::EmptyPath::IsRoot) ==
        platform::WithTrailingSlash(b, platform::EmptyPath::IsRoot);
}

std::optional<std::string> JoinWire(std::string const& directory, std::string_view wire)
{
    // An empty directory is refused before joining, so a relative wire path on its own never
    // becomes a target.
    if (directory.empty())
    {
        return std::nullopt;
    }
    auto const joined = platform::WireToLocal(directory, wire);
    return joined ?
        std::optional<std::string>(platform::WithTrailingSlash(joined->string(), platform::EmptyPath::IsRoot)) :
        std::nullopt;
}

std::optional<std::string> JoinName(std::string const& directory, std::string_view name)
{
    auto const safe = platform::SafeName(name);
    if (directory.empty() || !safe)
    {
        return std::nullopt;
    }
    return (std::filesystem::path(directory) / *safe).string();
}

bool HasMp3Extension(std::string_view path)
{
    std::size_t const dot = path.rfind('.');
    std::size_t const name = path.find_last_of("/\\");
    // The dot must follow the last separator: "/music.mp3/readme" has no extension and returns
    // false.
    return dot != std::string_view::npos && (name == std::string_view::npos || dot > name) &&
        platform::SameText(path.substr(dot), ".mp3");
}

bool HasMatchRule(std::string const& match_attr, std::string const& name, std::string const& value)
{
    std::string const rule = name + "=" + value;
    // Empty pieces are dropped, so "Color=Red;;Size=M" still holds Color=Red. A rule must match
    // whole, so "Color=Re" does not match.
    return std::ranges::any_of(
        platform::SplitText(match_attr, ";", platform::EmptyPieces::Dropped),
        [&](std::string const& present) { return platform::SameText(present, rule); });
}

void ThrowUnless(std::vector<std::string> const& left, std::string const& what)
{
    if (left.empty())
    {
        return;
    }
    std::string text = what;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        // The text is What followed by each leftover quoted, with ", " between them and none
        // before the first.
        text += (i == 0 ? "" : ", ") + platform::Quoted(left[i]);
    }
    throw std::runtime_error(text);
}

} // namespace qx::explorer
