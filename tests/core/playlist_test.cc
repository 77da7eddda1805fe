/*
 * Tests the playlist text and file. PlaylistText writes an extended M3U header, then a title line
 * and an address for each track, all ending in CRLF. Local tracks become file URLs, and remote
 * tracks become localhost HTTP addresses carrying mid, fid and the percent-encoded path.
 * WritePlaylist stores the text as playlist.m3u in a folder and returns an empty path when it
 * cannot.
 */
#include "core/playlist.h"

#include <gtest/gtest.h>

#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

TEST(PlaylistTest, LocalAndRemoteTracksWithAwkwardNames)
{
    // The names stress encoding: ampersand, percent, plus, equals, spaces, a backslashed drive
    // path and an embedded CRLF.
    std::vector<PlaylistTrack> const tracks = {
        { "Rock & Roll 100%.mp3", true, "/home/anna/Music/Rock & Roll 100%.mp3", "", "" },
        { "Two\r\nLines.MP3", false, "C:\\Music\\a b\\Two\r\nLines.MP3", "{MID}", "{FID}" },
        { "x+y.mp3", false, "/srv/share/x+y&z=1.mp3", "{M}", "{F}" },
    };
    // In the title, CR and LF each become a space ("Two  Lines"). In the remote path, backslashes
    // turn into slashes and the colon, CR, LF, plus, ampersand and equals are percent-encoded, as
    // are the braces of the identifiers.
    EXPECT_EQ(
        PlaylistText(tracks, 4771),
        "#EXTM3U\r\n"
        "#EXTINF:0,Rock & Roll 100%.mp3\r\n"
        "file:///home/anna/Music/Rock%20%26%20Roll%20100%25.mp3\r\n"
        "#EXTINF:0,Two  Lines.MP3\r\n"
        "http://localhost:4771/?mid=%7BMID%7D&fid=%7BFID%7D&fn=C%3A/Music/a%20b/Two%0D%0ALines.MP3\r\n"
        "#EXTINF:0,x+y.mp3\r\n"
        "http://localhost:4771/?mid=%7BM%7D&fid=%7BF%7D&fn=/srv/share/x%2By%26z%3D1.mp3\r\n");
}

TEST(PlaylistTest, EmptyListAndAnotherPort)
{
    EXPECT_EQ(PlaylistText({}, 4771), "#EXTM3U\r\n");
    EXPECT_EQ(
        TrackAddress({ "a.mp3", false, "\\a.mp3", "m", "f" }, 8000),
        "http://localhost:8000/?mid=m&fid=f&fn=/a.mp3");
}

TEST(PlaylistTest, WriteReplacesAnEarlierPlaylist)
{
    test::Sandbox const sandbox;
    auto const folder = sandbox.Home();
    // The first text is longer, so any tail left by the earlier file would show in the second
    // read.
    ASSERT_FALSE(WritePlaylist(folder, "old and longer text").empty());
    auto const path = WritePlaylist(folder, "#EXTM3U\r\n");
    ASSERT_EQ(path, folder / "playlist.m3u");
    EXPECT_EQ(test::ReadFile(path), "#EXTM3U\r\n");
    // A folder that does not exist yields an empty path; no folders are created on the way.
    EXPECT_TRUE(WritePlaylist(folder / "missing" / "deeper", "x").empty());
}

} // namespace
} // namespace qx
