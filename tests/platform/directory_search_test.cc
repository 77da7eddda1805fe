/*
 * Tests DirectorySearch and its helpers, each test in its own sandbox directory. FindFirst opens a
 * search with a Windows-style name mask and attribute mask and fills a SearchEntry. FindNext gives
 * the following entries, and both return 0 or ENOENT when nothing is left. An entry carries the
 * name, attributes, size, a packed DOS time, the excluded attributes, the kind of link and the
 * full FindData. GetFindData looks up one path, EncodeFindData and DecodeFindData map FindData to
 * the fixed FindDataSize bytes and back, and MatchesMask is the name test on its own.
 */
#include "platform/directory_search.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx::platform
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Central European time written out, so no zone database is needed.
constexpr char const* BerlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";

void WriteFile(fs::path const& path, std::string const& content)
{
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next call.
    std::ofstream(path, std::ios::binary) << content;
}

void SetTimes(fs::path const& path, timespec access, timespec write)
{
    timespec const times[2] = { access, write };
    // AT_SYMLINK_NOFOLLOW sets a link's own times, not its target's; a failing ASSERT here leaves
    // only this helper, and the caller goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> Search(fs::path const& directory, std::string_view mask, std::uint32_t attr)
{
    std::vector<std::string> names;
    DirectorySearch search;
    SearchEntry entry;
    // Collects names in the order the search gives them, until FindFirst or FindNext returns
    // non-zero.
    for (int result = search.FindFirst(directory, mask, attr, entry); result == 0; result = search.FindNext(entry))
    {
        names.push_back(entry.Name);
    }
    return names;
}

std::optional<SearchEntry> FindOne(fs::path const& directory, std::string_view name)
{
    DirectorySearch search;
    SearchEntry entry;
    // The name serves as the mask, so the first entry it matches comes back.
    if (search.FindFirst(directory, name, faAnyFile, entry) != 0)
    {
        return std::nullopt;
    }
    return entry;
}

class DirectorySearchTest : public ::testing::Test
{
protected:
    fs::path Dir() const
    {
        return sandbox_.Root() / "dir";
    }

    void SetUp() override
    {
        fs::create_directory(Dir());
    }

    // A fresh Sandbox per test, with SetUp making dir inside it, so each test starts from an empty
    // directory.
    test::Sandbox sandbox_;
};

TEST_F(DirectorySearchTest, FindDataOfAKnownFileMatchesTheGoldenBytes)
{
    test::ScopedTimeZone zone{ BerlinRule };
    fs::path const file = Dir() / "golden.txt";
    auto const before = std::chrono::system_clock::now();
    WriteFile(file, "hello");
    // Mode 0444 has no write bit, which shows as faReadOnly.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    // Written 2026-03-01 12:34:57.5 UTC, read 2026-01-01 00:00 UTC.
    SetTimes(file, { 1767225600, 0 }, { 1772368497, 500000000 });
    auto const after = std::chrono::system_clock::now();

    auto data = GetFindData(file);
    ASSERT_TRUE(data.has_value());
    // The creation time (birth, or the status change where there is none) cannot be set: it
    // is the moment of this test. File systems stamp it from a coarse clock, hence the margin.
    auto const created = FromFileTime(data->CreationTime);
    EXPECT_GE(created, before - 1s);
    EXPECT_LE(created, after + 1s);
    // Replaced by a fixed value so the encoding can be compared byte for byte with the table
    // below.
    data->CreationTime = 0x01D5C03669050000; // 2020-01-01 00:00 UTC

    std::array<std::uint8_t, FindDataSize> const golden{
        0x21, 0x00, 0x00, 0x00, // read-only, archive
        0x00, 0x00, 0x05, 0x69, 0x36, 0xC0, 0xD5, 0x01, // creation
        0x00, 0x00, 0x81, 0x92, 0xB1, 0x7A, 0xDC, 0x01, // last access
        0xC0, 0x39, 0x4A, 0xD0, 0x77, 0xA9, 0xDC, 0x01, // last write
        0x00, 0x00, 0x00, 0x00, // size high
        0x05, 0x00, 0x00, 0x00, // size low
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved
        'g',  'o',  'l',  'd',  'e',  'n',  '.',  't',  'x', 't', // name, NUL-padded to 260
    };
    EXPECT_EQ(EncodeFindData(*data), golden);
    // Decoding the table gives the same FindData back, so the layout is checked in both
    // directions.
    EXPECT_EQ(DecodeFindData(golden), *data);

    // Asked for in capitals, the search still finds the file and reports its name as stored.
    auto const entry = FindOne(Dir(), "GOLDEN.TXT");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Name, "golden.txt");
    EXPECT_EQ(entry->Attr, faReadOnly | faArchive);
    EXPECT_EQ(entry->Size, 5);
    // faAnyFile excludes nothing, so ExcludeAttr is 0.
    EXPECT_EQ(entry->ExcludeAttr, 0U);
    // 13:34:56 local (CET) on 2026-03-01, seconds down to the even one.
    EXPECT_EQ(entry->Time, 0x5C616C5C);
    auto search_data = entry->Data;
    search_data.CreationTime = data->CreationTime;
    // The search entry's FindData equals GetFindData's apart from the creation time replaced
    // above.
    EXPECT_EQ(search_data, *data);
}

TEST_F(DirectorySearchTest, DecodeReadsBackWhatEncodeWrote)
{
    std::string const long_name(259, 'n');
    // The cases push fields to their limits: all bits set in the times, both size halves, a
    // 259-byte name and a 13-character alternate name, the longest that survive, and a multibyte
    // UTF-8 name.
    FindData const cases[] = {
        {},
        { faDirectory | faHidden, 1, 2, 3, 0, 0, ".config", "" },
        { faAnyFile, ~0ULL, ~0ULL - 1, 0x0102030405060708, 0xFFFFFFFF, 0x80000001, long_name, "ABCDEFGH.TXT1" },
        { faArchive, 10, 20, 30, 1, 2, "Grüße — 文件.txt", "" },
    };
    for (auto const& data : cases)
    {
        EXPECT_EQ(DecodeFindData(EncodeFindData(data)), data) << data.FileName;
    }
}

TEST_F(DirectorySearchTest, LongNamesAreCutOnACharacterBoundary)
{
    struct Case
    {
        std::string Name;
        std::size_t Kept;
    };
    // Names are cut to at most 259 bytes without splitting a UTF-8 character: 258 a's plus a
    // two-byte é would need 260, so é goes; after 257 a's it fits at 259; a three-byte character
    // after 257 would need 260, so it and the x go.
    Case const cases[] = {
        { std::string(300, 'a'), 259 },
        { std::string(258, 'a') + "é", 258 }, // two bytes would end at 260
        { std::string(257, 'a') + "é", 259 }, // ends exactly at 259
        { std::string(257, 'a') + "文" + "x", 257 }, // three bytes from 257
    };
    for (auto const& [name, kept] : cases)
    {
        FindData data;
        data.FileName = name;
        data.AlternateName = std::string(20, 'S');
        auto const back = DecodeFindData(EncodeFindData(data));
        EXPECT_EQ(back.FileName, name.substr(0, kept));
        // The alternate name keeps 13 characters.
        EXPECT_EQ(back.AlternateName, std::string(13, 'S'));
    }
}

TEST_F(DirectorySearchTest, DosTimeTakesEvenSecondsAndOnlyYearsUpTo2107)
{
    test::ScopedTimeZone zone{ "UTC0" };
    struct Case
    {
        std::time_t Write;
        std::int32_t Time;
    };
    Case const cases[] = {
        { 315532800, 0x00210000 }, // 1980-01-01 00:00:00, the first DOS time
        { 315532801, 0x00210000 }, // one second later falls to the even second
        { 1772368499, 0x5C61645D }, // 2026-03-01 12:34:59 -> 12:34:58
        { 4354819199, static_cast<std::int32_t>(0xFF9FBF7D) }, // 2107-12-31 23:59:59 -> :58
        { 315532799, 0 }, // 1979-12-31 23:59:59: no DOS form
        { 4354819200, 0 }, // 2108-01-01 00:00:00: no DOS form
    };
    fs::path const file = Dir() / "t";
    WriteFile(file, "");
    for (auto const& [write, time] : cases)
    {
        SetTimes(file, { write, 0 }, { write, 0 });
        auto const entry = FindOne(Dir(), "t");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->Time, time) << write;
        // With a DOS form or without one, the FILETIME holds the exact write second.
        EXPECT_EQ(FromFileTime(entry->Data.LastWriteTime), std::chrono::system_clock::from_time_t(write));
    }
}

TEST_F(DirectorySearchTest, TimesFarFromTodayGiveTheirFileTimeOrTheNearestOne)
{
    test::ScopedTimeZone zone{ "UTC0" };
    struct Case
    {
        timespec Write;
        std::uint64_t FileTime;
    };
    Case const cases[] = {
        { { 13569465600, 500000000 }, 252139392005000000ULL }, // 2400-01-01 00:00:00.5, past 64-bit nanoseconds
        { { 32503680000, 0 }, 441481536000000000ULL }, // 3000-01-01
        { { -631152000, 0 }, 110133216000000000ULL }, // 1950-01-01
        { { -12212553600, 0 }, 0 }, // 1583-01-01: before the first FILETIME
    };
    fs::path const file = Dir() / "t";
    WriteFile(file, "");
    for (auto const& [write, file_time] : cases)
    {
        SCOPED_TRACE(write.tv_sec);
        SetTimes(file, write, write);
        // A file system stores only its own range (ext4: 1901 to 2446) and clamps the rest.
        struct stat status
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        // Where the file system stored some other second, the expected FILETIME cannot show up, so
        // the case is skipped.
        if (status.st_mtim.tv_sec != write.tv_sec)
        {
            continue;
        }
        auto const data = GetFindData(file);
        ASSERT_TRUE(data.has_value());
        // The access time was set to the same moment, so both fields carry it.
        EXPECT_EQ(data->LastWriteTime, file_time);
        EXPECT_EQ(data->LastAccessTime, file_time);
        auto const entry = FindOne(Dir(), "t");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->Data.LastWriteTime, file_time);
        // All these years lie outside 1980 to 2107, so Time is 0.
        EXPECT_EQ(entry->Time, 0); // no DOS form
    }
}

TEST_F(DirectorySearchTest, MasksFollowTheWindowsWildcards)
{
    struct Case
    {
        std::string_view Name;
        std::string_view Mask;
        bool Matches;
    };
    // *.* matches names without a dot, such as readme; what follows a star still has to end the
    // name, so report.txt.doc fails *.txt; ? takes exactly one character, so ab.txt and .txt both
    // fail ?.txt.
    Case const cases[] = {
        { "readme", "*.*", true },
        { "a.b.c", "*.*", true },
        { ".", "*.*", true },
        { "readme", "*", true },
        { "Report.TXT", "*.txt", true },
        { "report.txt", "REPORT.*", true },
        { "report.txt", "*.doc", false },
        { "report.txt.doc", "*.txt", false },
        { "a.txt", "?.txt", true },
        { "ab.txt", "?.txt", false },
        { ".txt", "?.txt", false },
        { "abc", "a?c", true },
        { "abc", "a*c", true },
        { "ac", "a*c", true },
        { "abcbc", "a*bc", true },
        { "abcbd", "a*bc", false },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*b", true },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*b", false },
        { "Ü.txt", "ü.txt", false }, // only ASCII letters fold
        { "Ü.txt", "?*.TXT", true },
        { "name", "", false },
        { "", "*", true },
    };
    // The failing many-star name has no b, so every placing of the stars has to fail; an empty
    // mask matches nothing, while * matches even an empty name.
    for (auto const& [name, mask, matches] : cases)
    {
        EXPECT_EQ(MatchesMask(name, mask), matches) << name << " ~ " << mask;
    }
}

TEST_F(DirectorySearchTest, AttributeMasksFollowTheWindowsRule)
{
    WriteFile(Dir() / "b.txt", "b");
    WriteFile(Dir() / "A.txt", "a");
    WriteFile(Dir() / "ro.txt", "r");
    ASSERT_EQ(::chmod((Dir() / "ro.txt").c_str(), 0444), 0);
    WriteFile(Dir() / ".hidden", "h");
    fs::create_directory(Dir() / "sub");
    fs::create_directory(Dir() / ".hdir");

    using Names = std::vector<std::string>;
    struct Case
    {
        std::uint32_t Attr;
        Names Expected;
    };
    // An entry is listed only when each of hidden, system and directory that it has is in the
    // mask: 0 lists plain files, read-only ones included; faHidden adds .hidden but not .hdir,
    // which is a directory too; faAnyFile lists everything.
    Case const cases[] = {
        { 0, { "A.txt", "b.txt", "ro.txt" } },
        { faReadOnly | faArchive, { "A.txt", "b.txt", "ro.txt" } },
        { 0x29, { "A.txt", "b.txt", "ro.txt" } },
        { 0x39, { ".", "..", "A.txt", "b.txt", "ro.txt", "sub" } },
        { faHidden, { ".hidden", "A.txt", "b.txt", "ro.txt" } },
        { faAnyFile, { ".", "..", ".hdir", ".hidden", "A.txt", "b.txt", "ro.txt", "sub" } },
    };
    for (auto const& [attr, expected] : cases)
    {
        // Lists are compared in order, so the search has to give the names in the order shown,
        // with . and .. first.
        EXPECT_EQ(Search(Dir(), "*.*", attr), expected) << attr;
    }
    EXPECT_EQ(Search(Dir(), "*.TXT", faAnyFile), (Names{ "A.txt", "b.txt", "ro.txt" }));

    struct Attributes
    {
        char const* Name;
        std::uint32_t Attr;
        std::int64_t Size;
    };
    // . and .. are directories of size 0, and a name starting with a dot is hidden, whether file
    // or directory.
    Attributes const attributes[] = {
        { ".", faDirectory, 0 },
        { "..", faDirectory, 0 },
        { ".hdir", faDirectory | faHidden, 0 },
        { ".hidden", faArchive | faHidden, 1 },
        { "ro.txt", faArchive | faReadOnly, 1 },
        { "sub", faDirectory, 0 },
    };
    for (auto const& [name, attr, size] : attributes)
    {
        auto const entry = FindOne(Dir(), name);
        ASSERT_TRUE(entry.has_value()) << name;
        EXPECT_EQ(entry->Attr, attr) << name;
        EXPECT_EQ(entry->Data.Attributes, attr) << name;
        EXPECT_EQ(entry->Size, size) << name;
        EXPECT_EQ(entry->Data.FileName, name);
    }
    DirectorySearch search;
    SearchEntry entry;
    ASSERT_EQ(search.FindFirst(Dir(), "*", 0x29, entry), 0);
    // ExcludeAttr holds those of hidden, system and directory that the mask leaves out.
    EXPECT_EQ(entry.ExcludeAttr, faHidden | faSysFile | faDirectory);
}

TEST_F(DirectorySearchTest, NamesHoldingABackslashAreSkipped)
{
    WriteFile(Dir() / "back\\slash.txt", "x");
    fs::create_directory(Dir() / "dir\\name");
    WriteFile(Dir() / "plain.txt", "x");
    // Names with a backslash are not listed, and even asking for one by name finds nothing.
    EXPECT_EQ(Search(Dir(), "*", faAnyFile), (std::vector<std::string>{ ".", "..", "plain.txt" }));
    SearchEntry entry;
    EXPECT_EQ(DirectorySearch{}.FindFirst(Dir(), "back\\slash.txt", faAnyFile, entry), ENOENT);
}

TEST_F(DirectorySearchTest, LinkedDirectoriesShowAsLinksAndAreNotDescended)
{
    fs::create_directory(Dir() / "target");
    WriteFile(Dir() / "target" / "inside.txt", "x");
    WriteFile(Dir() / "file.txt", "12345");
    fs::create_directory_symlink(Dir() / "target", Dir() / "dirlink");
    fs::create_symlink(Dir() / "file.txt", Dir() / "filelink");
    fs::create_symlink(Dir() / "missing", Dir() / "broken");
    ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0644), 0);
    // Sets the times on dirlink itself, not on target, so the entry below shows the link's own
    // time.
    SetTimes(Dir() / "dirlink", { 1000000000, 0 }, { 1000000000, 0 });

    // Neither the broken link nor the fifo is listed by this search.
    EXPECT_EQ(
        Search(Dir(), "*.*", faAnyFile),
        (std::vector<std::string>{ ".", "..", "dirlink", "file.txt", "filelink", "target" }));

    auto const dir_link = FindOne(Dir(), "dirlink");
    ASSERT_TRUE(dir_link.has_value());
    // The directory link is reported as a plain faArchive entry, not as a directory.
    EXPECT_EQ(dir_link->Attr, faArchive);
    EXPECT_EQ(dir_link->Data.LastWriteTime, ToFileTime(std::chrono::system_clock::from_time_t(1000000000)));
    // Without the directory bit a search does not even list it as a directory.
    EXPECT_EQ(Search(Dir(), "dirlink", 0x29), (std::vector<std::string>{ "dirlink" }));

    auto const file_link = FindOne(Dir(), "filelink");
    ASSERT_TRUE(file_link.has_value());
    EXPECT_EQ(file_link->Attr, faArchive);
    // The size is file.txt's 5 bytes, while the name stays the link's own.
    EXPECT_EQ(file_link->Size, 5);
    EXPECT_EQ(file_link->Data.FileName, "filelink");

    // Every entry says what it is; a search that asks for the other links gets those too, as
    // the links themselves.
    struct Listed
    {
        std::string Name;
        LinkTarget Link;
        std::uint32_t Attr;
        bool operator==(Listed const&) const = default;
    };
    auto const links = [&](OtherLinks others)
    {
        std::vector<Listed> listed;
        DirectorySearch search;
        SearchEntry entry;
        // LeftOut drops . and ..; mask 0x29 leaves out directories, as the ExcludeAttr check above
        // shows.
        for (int rc = search.FindFirst(Dir(), "*", 0x29, entry, DotEntries::LeftOut, others); rc == 0;
             rc = search.FindNext(entry))
        {
            listed.push_back({ entry.Name, entry.Link, entry.Attr });
        }
        return listed;
    };
    EXPECT_EQ(
        links(OtherLinks::LeftOut),
        (std::vector<Listed>{ { "dirlink", LinkTarget::Directory, faArchive },
                              { "file.txt", LinkTarget::None, faArchive },
                              { "filelink", LinkTarget::File, faArchive } }));
    // Created only now, so the earlier listing cannot show it.
    fs::create_symlink(Dir() / "fifo", Dir() / "fifolink");
    // Listed adds the broken link and the link to the fifo, both with LinkTarget::Nothing; the
    // fifo itself is still not listed.
    EXPECT_EQ(
        links(OtherLinks::Listed),
        (std::vector<Listed>{ { "broken", LinkTarget::Nothing, faArchive },
                              { "dirlink", LinkTarget::Directory, faArchive },
                              { "fifolink", LinkTarget::Nothing, faArchive },
                              { "file.txt", LinkTarget::None, faArchive },
                              { "filelink", LinkTarget::File, faArchive } }));

    // A single lookup follows links.
    auto const followed = GetFindData(Dir() / "dirlink");
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->Attributes, faDirectory);
    // A broken link has nothing to follow, so the lookup fails.
    EXPECT_FALSE(GetFindData(Dir() / "broken").has_value());
}

TEST_F(DirectorySearchTest, DotEntriesComeFirstUnlessLeftOut)
{
    auto const names = [&](DotEntries dots)
    {
        std::vector<std::string> found;
        DirectorySearch search;
        SearchEntry entry;
        for (int result = search.FindFirst(Dir(), "*.*", faAnyFile, entry, dots); result == 0;
             result = search.FindNext(entry))
        {
            found.push_back(entry.Name);
        }
        return found;
    };
    // An empty directory has nothing else to give.
    EXPECT_EQ(names(DotEntries::Listed), (std::vector<std::string>{ ".", ".." }));
    // With the dots left out, an empty directory gives nothing at all.
    EXPECT_TRUE(names(DotEntries::LeftOut).empty());

    WriteFile(Dir() / "b.txt", "b");
    WriteFile(Dir() / ".hidden", "h");
    fs::create_directory(Dir() / "a");
    struct Case
    {
        DotEntries Dots;
        std::vector<std::string> Names;
    };
    Case const cases[] = {
        { DotEntries::Listed, { ".", "..", ".hidden", "a", "b.txt" } },
        { DotEntries::LeftOut, { ".hidden", "a", "b.txt" } },
    };
    for (auto const& [dots, expected] : cases)
    {
        EXPECT_EQ(names(dots), expected) << static_cast<int>(dots);
    }
    // Left out or not, the other entries carry the same find data.
    DirectorySearch listed;
    DirectorySearch left_out;
    SearchEntry with_dots;
    SearchEntry without_dots;
    ASSERT_EQ(listed.FindFirst(Dir(), "b.*", faAnyFile, with_dots), 0);
    ASSERT_EQ(left_out.FindFirst(Dir(), "b.*", faAnyFile, without_dots, DotEntries::LeftOut), 0);
    // Leaving out the dots changes which entries come, not what the remaining ones carry.
    EXPECT_EQ(with_dots.Data, without_dots.Data);
    EXPECT_EQ(with_dots.Attr, without_dots.Attr);
}

TEST_F(DirectorySearchTest, NothingFoundIsENOENT)
{
    DirectorySearch search;
    SearchEntry entry;
    // FindNext with no FindFirst before it reports ENOENT.
    EXPECT_EQ(search.FindNext(entry), ENOENT); // no search begun
    // A missing directory and a mask matching nothing both give ENOENT.
    EXPECT_EQ(search.FindFirst(Dir() / "missing", "*.*", faAnyFile, entry), ENOENT);
    EXPECT_EQ(search.FindFirst(Dir(), "*.txt", faAnyFile, entry), ENOENT);
    WriteFile(Dir() / "a.txt", "");
    ASSERT_EQ(search.FindFirst(Dir(), "*.txt", faAnyFile, entry), 0);
    EXPECT_EQ(entry.Name, "a.txt");
    EXPECT_EQ(search.FindNext(entry), ENOENT);
    // Once exhausted, the search keeps giving ENOENT, and it does the same after FindClose.
    EXPECT_EQ(search.FindNext(entry), ENOENT);
    search.FindClose();
    EXPECT_EQ(search.FindNext(entry), ENOENT);
    EXPECT_FALSE(GetFindData(Dir() / "missing").has_value());
}

} // namespace
} // namespace qx::platform
