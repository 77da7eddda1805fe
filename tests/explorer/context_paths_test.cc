/*
 * Table-driven tests of the path and rule helpers. Each test feeds rows through one helper and
 * streams the row's input into the failure message, so a failing row names itself.
 */
#include "explorer/context_paths.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::explorer
{
namespace
{

TEST(ContextPaths, DirectoryPartEndsAtTheLastSeparatorOfEitherKind)
{
    struct Case
    {
        char const* Path;
        char const* Directory;
    };
    // Either '/' or '\\' counts as a separator, and the result keeps everything up to and
    // including the last one: "/home/anna\\odd/name" gives "/home/anna\\odd/". A name with no
    // separator, or an empty path, gives "".
    Case const cases[] = {
        { "/home/anna/song.mp3", "/home/anna/" },
        { "C:\\Music\\song.mp3", "C:\\Music\\" },
        { "/home/anna\\odd/name", "/home/anna\\odd/" },
        { "/home/anna/", "/home/anna/" },
        { "song.mp3", "" },
        { "", "" },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(DirectoryPart(c.Path), c.Directory) << c.Path;
    }
}

TEST(ContextPaths, SameDirectoryIgnoresOneTrailingSlashButNotCase)
{
    struct Case
    {
        char const* A;
        char const* B;
        bool Same;
    };
    // Only one trailing slash is dropped before comparing, so "" and "/" are the same directory.
    // Case counts: "Music" and "music" differ.
    Case const cases[] = {
        { "/home/anna/Music", "/home/anna/Music/", true },
        { "/home/anna/Music/", "/home/anna/Music/", true },
        { "/home/anna/Music", "/home/anna/music", false },
        { "/home/anna/Music", "/home/anna/Music/Live", false },
        { "", "/", true },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(SameDirectory(c.A, c.B), c.Same) << c.A << " | " << c.B;
    }
}

TEST(ContextPaths, JoinsStayBelowTheirDirectory)
{
    struct Case
    {
        char const* Directory;
        char const* Part;
        // std::nullopt means the helper refuses the join.
        std::optional<std::string> Wire; // JoinWire(Directory, Part)
        std::optional<std::string> Name; // JoinName(Directory, Part)
    };
    // JoinWire turns backslashes into slashes and always ends in one: "/srv/band" +
    // "\\Recordings\\" gives "/srv/band/Recordings/". JoinName refuses empty or separator-only
    // parts and gives no trailing slash. Both refuse "..", a slash inside the name, and an empty
    // directory.
    Case const cases[] = {
        { "/srv/band", "\\Recordings\\", "/srv/band/Recordings/", std::nullopt },
        { "/srv/band/", "\\", "/srv/band/", std::nullopt },
        { "/srv/band", "", "/srv/band/", std::nullopt },
        { "/srv/band", "take.mp3", "/srv/band/take.mp3/", "/srv/band/take.mp3" },
        { "/srv/band/", "take.mp3", "/srv/band/take.mp3/", "/srv/band/take.mp3" },
        { "/srv/band", "\\..\\secret\\", std::nullopt, std::nullopt },
        { "/srv/band", "..", std::nullopt, std::nullopt },
        { "/srv/band", "a/b", std::nullopt, std::nullopt },
        { "", "take.mp3", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(JoinWire(c.Directory, c.Part), c.Wire) << c.Directory << " + " << c.Part;
        EXPECT_EQ(JoinName(c.Directory, c.Part), c.Name) << c.Directory << " + " << c.Part;
    }
}

TEST(ContextPaths, Mp3ExtensionOfTheNameOnly)
{
    struct Case
    {
        char const* Path;
        bool Mp3;
    };
    // Only the extension of the final name counts, in any case. A directory called "music.mp3", a
    // trailing ".txt", or "mp3" without a dot all give false.
    Case const cases[] = {
        { "/music/take.mp3", true },  { "C:\\Music\\TAKE.MP3", true },
        { "take.Mp3", true },         { "/music/take.mp3.txt", false },
        { "/music.mp3/take", false }, { "C:\\music.mp3\\take", false },
        { "/music/mp3", false },      { "", false },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(HasMp3Extension(c.Path), c.Mp3) << c.Path;
    }
}

TEST(ContextPaths, MatchRulesAreWholeRulesIgnoringCase)
{
    struct Case
    {
        char const* MatchAttr;
        bool Has; // of Status=Final
    };
    // Rules are split by ';' and a trailing ';' is optional. Key and value must match whole but in
    // any case, so "Finally" and "MyStatus" fail while "status=FINAL" matches.
    Case const cases[] = {
        { "Status=Final", true },
        { "Status=Final;", true },
        { "Instrument=Drums;status=FINAL;", true },
        { "Status=Finally;", false },
        { "MyStatus=Final;", false },
        { "Status=Draft;", false },
        { "", false },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(HasMatchRule(c.MatchAttr, "Status", "Final"), c.Has) << c.MatchAttr;
    }
}

TEST(ContextPaths, WhatWasLeftBehindIsNamedInTheError)
{
    // An empty list of leftovers throws nothing.
    EXPECT_NO_THROW(ThrowUnless({}, "Cannot move: "));
    try
    {
        ThrowUnless({ "/a/one", "/a/two" }, "Cannot move: ");
        FAIL() << "no error for what was left";
    }
    catch (std::runtime_error const& e)
    {
        // The message is the prefix followed by each path in double quotes, joined by ", ".
        EXPECT_STREQ(e.what(), "Cannot move: \"/a/one\", \"/a/two\"");
    }
}

} // namespace
} // namespace qx::explorer
