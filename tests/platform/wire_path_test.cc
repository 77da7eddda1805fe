/*
 * Checks the mapping between backslash-separated wire paths and local paths under a share root.
 * WireToLocal must join accepted paths onto the root and refuse dot segments, forward slashes, NUL
 * bytes, empty segments, text that is not UTF-8 and names longer than MaxNameLength. SafeName
 * applies the same rules to a single name, and LocalToWire must give the canonical wire form back
 * or refuse a path outside the root. The round-trip test ties the two directions together.
 */
#include "platform/wire_path.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qx::platform
{
namespace
{

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// root_ is only a path compared against; no case creates it on disk.
class WirePath : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    fs::path const root_{ "/srv/share" };
};

TEST_F(WirePath, AcceptedWirePathsJoinTheRoot)
{
    struct Case
    {
        std::string_view Wire;
        char const* Local;
    };
    // An empty path and any run of separators all name the root itself, and a trailing separator
    // leaves no trailing slash in the local path.
    Case const cases[] = {
        { ""sv, "/srv/share" },
        { "\\"sv, "/srv/share" },
        { "\\\\"sv, "/srv/share" },
        { "a.txt"sv, "/srv/share/a.txt" },
        { "\\a.txt"sv, "/srv/share/a.txt" },
        { "\\Sub\\"sv, "/srv/share/Sub" },
        { "Sub\\Dir\\b.txt"sv, "/srv/share/Sub/Dir/b.txt" },
        { "\\\\Sub\\\\Dir\\\\"sv, "/srv/share/Sub/Dir" }, // "\\" reads as one separator
        { "\\...\\.x\\x.\\"sv, "/srv/share/.../.x/x." }, // dots inside names are names
        { "\\Ünïcødé name\\"sv, "/srv/share/Ünïcødé name" },
    };
    for (auto const& [wire, local] : cases)
    {
        auto const result = WireToLocal(root_, wire);
        ASSERT_TRUE(result.has_value()) << wire;
        EXPECT_EQ(*result, fs::path{ local }) << wire;
    }
}

TEST_F(WirePath, UnsafeWirePathsAreRefused)
{
    // Each case breaks one rule: a dot segment, a forward slash, an empty segment or a NUL byte
    // anywhere, down to a lone NUL.
    std::string_view const cases[] = {
        ".."sv,          "."sv,          "\\..\\"sv, "..\\..\\etc"sv,  "\\Sub\\..\\..\\etc\\passwd"sv,
        "Sub\\.\\a"sv,   "\\a/b\\"sv,    "../etc"sv, "/etc/passwd"sv,
        "a\\\\\\b"sv, // three separators: after reading "\\" as one, an empty segment is left
        "\\\\\\\\\\a"sv, "a\\b\\\\\\"sv, "ab\0c"sv,  "\\Sub\\x\0\\"sv, "\0"sv,
    };
    for (auto const wire : cases)
    {
        EXPECT_FALSE(WireToLocal(root_, wire).has_value()) << testing::PrintToString(std::string{ wire });
    }
}

TEST_F(WirePath, ASegmentIsUtf8TextNoLongerThanAFileName)
{
    std::string const longest(MaxNameLength, 'n');
    std::string const too_long(MaxNameLength + 1, 'n');
    // Also MaxNameLength bytes, but the last two form one two-byte UTF-8 character.
    std::string const longest_text = std::string(MaxNameLength - 2, 'n') + "\xC3\xA9"; // ends in "é"
    struct Case
    {
        std::string Wire;
        bool Accepted;
    };
    Case const cases[] = {
        { longest, true },
        { "\\Sub\\" + longest + "\\", true },
        { longest_text, true },
        { too_long, false },
        { "\\" + too_long + "\\a.txt", false },
        { "\\Sub\\" + too_long, false },
        { "caf\xE9.txt", false }, // Latin-1, as an old archive names it
        { "\\caf\xE9\\a.txt", false },
        { "\\a\xC3", false }, // cut inside a character
        { "\\\xED\xA0\x80", false }, // a surrogate
    };
    for (auto const& [wire, accepted] : cases)
    {
        EXPECT_EQ(WireToLocal(root_, wire).has_value(), accepted) << testing::PrintToString(wire);
        // A single name follows the same rule.
        if (wire.find('\\') == std::string::npos)
        {
            EXPECT_EQ(SafeName(wire).has_value(), accepted) << testing::PrintToString(wire);
        }
        // And so does a local path on its way to the wire.
        std::string relative = wire.substr(wire.find_first_not_of('\\'));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_EQ(LocalToWire(root_, root_ / relative, false).has_value(), accepted) << testing::PrintToString(wire);
    }
}

// 20000 segments \d make 40000 wire bytes, and each becomes /d, so the result is the root plus
// 40000 bytes, 10 + 40000 for /srv/share; the trailing separator adds nothing.
TEST_F(WirePath, VeryLongInputIsHandledWhole)
{
    std::string deep;
    for (int i = 0; i < 20000; ++i)
    {
        deep += "\\d";
    }
    auto const local = WireToLocal(root_, deep + "\\");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->native().size(), root_.native().size() + 20000 * 2);

    // One dot-dot at the end of a long, otherwise valid path still refuses the whole path.
    EXPECT_FALSE(WireToLocal(root_, deep + "\\..").has_value());
    EXPECT_FALSE(WireToLocal(root_, std::string(100000, '\\') + "..").has_value());
    // One segment that long names no file.
    EXPECT_FALSE(WireToLocal(root_, std::string(100000, 'x')).has_value());
}

TEST_F(WirePath, RootsOfAnyShapeKeepTheResultInside)
{
    struct Case
    {
        char const* Root;
        std::string_view Wire;
        char const* Local;
    };
    // The root is joined as given, not normalised: its own ".." stays, a trailing slash is not
    // doubled, and a relative root gives a relative result.
    Case const cases[] = {
        { "/srv/share/", "\\a\\", "/srv/share/a" },
        { "/srv/x/../share", "a", "/srv/x/../share/a" },
        { "/", "\\etc\\", "/etc" },
        { "relative/root", "a\\b", "relative/root/a/b" },
    };
    for (auto const& [root, wire, local] : cases)
    {
        EXPECT_EQ(WireToLocal(root, wire), std::optional<fs::path>{ local }) << root << " " << wire;
    }
}

TEST_F(WirePath, SafeNameTakesOneHarmlessSegment)
{
    struct Case
    {
        std::string_view Name;
        bool Safe;
    };
    // Only a name of exactly one or two dots is a dot segment, so "..." and ".hidden" pass.
    Case const cases[] = {
        { "file.txt"sv, true }, { ".hidden"sv, true }, { "..."sv, true },   { "a b"sv, true },
        { ""sv, false },        { "."sv, false },      { ".."sv, false },   { "a/b"sv, false },
        { "a\\b"sv, false },    { "\\"sv, false },     { "a\0b"sv, false },
    };
    for (auto const& [name, safe] : cases)
    {
        auto const result = SafeName(name);
        EXPECT_EQ(result.has_value(), safe) << testing::PrintToString(std::string{ name });
        if (safe)
        {
            EXPECT_EQ(*result, name);
        }
    }
}

TEST_F(WirePath, FilePartIsWhatFollowsTheLastSeparatorOfEitherKind)
{
    // A trailing separator leaves an empty file part, and a name without separators is its own
    // file part.
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "C:\\Music\\song.mp3", "song.mp3" },
        { "/home/a/song.mp3", "song.mp3" },
        { "a/b\\c", "c" },
        { "song.mp3", "song.mp3" },
        { "dir\\", "" },
    };
    for (auto const& [name, part] : cases)
    {
        EXPECT_EQ(FilePart(name), part) << name;
    }
}

TEST_F(WirePath, LocalToWireGivesTheProtocolForm)
{
    struct Case
    {
        char const* Local;
        bool IsDirectory;
        std::optional<std::string> Wire;
    };
    Case const cases[] = {
        { "/srv/share", true, "\\" },
        { "/srv/share/", true, "\\" },
        { "/srv/share", false, "\\" },
        { "/srv/share/Sub/Dir", true, "\\Sub\\Dir\\" },
        { "/srv/share/Sub/Dir/", true, "\\Sub\\Dir\\" },
        { "/srv/share/Sub/b.txt", false, "\\Sub\\b.txt" },
        { "/srv/share/./Sub//b.txt", false, "\\Sub\\b.txt" },
        { "/srv/share/Sub/../b.txt", false, "\\b.txt" },
        { "/srv/share/back\\slash", false, std::nullopt },
        { "/srv/shared/a", false, std::nullopt },
        { "/srv/share/../etc", true, std::nullopt },
        { "/etc/passwd", false, std::nullopt },
        { "srv/share/a", false, std::nullopt },
    };
    for (auto const& [local, is_directory, wire] : cases)
    {
        EXPECT_EQ(LocalToWire(root_, local, is_directory), wire) << local;
    }
}

TEST_F(WirePath, ConversionsRoundTrip)
{
    for (std::string_view const wire : { "\\"sv, "\\a.txt"sv, "\\Sub\\"sv, "\\Sub\\Dir\\c d.txt"sv })
    {
        // Only canonical wire forms round-trip: a leading backslash, and a trailing one exactly
        // for directories, which is read back from the last character.
        bool const is_directory = wire.back() == '\\';
        auto const local = WireToLocal(root_, wire);
        ASSERT_TRUE(local.has_value()) << wire;
        EXPECT_EQ(LocalToWire(root_, *local, is_directory), std::string{ wire });
    }
}

} // namespace
} // namespace qx::platform
