/*
 * These tests cover CFechaLogg, a daily log whose file is named from a prefix, the date as yymmdd
 * and an extension. The file opens lazily on the first write that passes the level, and each
 * opening writes the program and library header lines first. Every logger shares one ManualClock
 * set to a fixed local time in a fixed time zone, so stamps and file names can be compared
 * exactly. Tests advance the clock to move between days and count /proc descriptors to show the
 * old file was closed. Other tests cover hex dumps, how control characters are replaced, level
 * changes, writers on several threads, and the debug output line.
 */
#include "core/logging.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "platform/debug_output.h"
#include "platform/module.h"
#include "tests/support/elf_image.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

using test::ReadFile;
using test::ScopedTimeZone;
using test::SplitLines;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// How many of this process's descriptors refer to Path.
int OpenDescriptorsOn(fs::path const& path)
{
    // Counts entries of /proc/self/fd whose link target equals Path, so a test can see that the
    // log holds exactly one descriptor on its current file and none on a file it has left.
    int count = 0;
    for (auto const& entry : fs::directory_iterator{ "/proc/self/fd" })
    {
        std::error_code ec;
        // The error_code overload avoids throwing when a descriptor closes during the scan; such
        // an entry yields an empty path and is not counted.
        if (fs::read_symlink(entry.path(), ec) == path)
        {
            ++count;
        }
    }
    return count;
}

std::string Header()
{
    std::string const program = platform::ProgramFilePath().string();
    // The logging code is linked into the test program itself, which carries no version note.
    return "ExeName: " + program + " [v Unknown]\r\nLibName: " + program + " [v Unknown]\r\n";
}

std::string ThreadTag()
{
    char tag[16];
    // The log's thread tag is the thread id modulo 100000, zero-padded to five digits; for
    // example, id 1234567 gives "34567".
    std::snprintf(tag, sizeof tag, "%05u", static_cast<unsigned>(::gettid()) % 100000u);
    return tag;
}

std::string Separator()
{
    // Seventy-seven "=" characters, the same width as each hex dump row, followed by CRLF.
    return std::string(77, '=') + "\r\n";
}

constexpr char const* DumpHeader = "ADDRESS  | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F | 0123456789ABCDEF\r\n";

class Logging : public ::testing::Test
{
protected:
    Logging()
    {
        fs::create_directory(folder_);
        clock_.SetWall(At({ 2026, 3, 10, 14, 5, 9, 42 }));
    }

    static std::chrono::system_clock::time_point At(platform::DateTimeParts const& local)
    {
        // The parts are read as local time in the zone that zone_ sets, then converted to a
        // system_clock point.
        return platform::FromDateTime(platform::EncodeDateTime(local).value());
    }

    std::string Folder() const
    {
        return folder_.string();
    }

    std::unique_ptr<CFechaLogg> MakeLog(std::int32_t level, std::string prefix = "QxServer_")
    {
        return std::make_unique<CFechaLogg>(level, Folder(), std::move(prefix), "LOG", clock_);
    }

    fs::path Today() const
    {
        return folder_ / "QxServer_260310.LOG";
    }

    qx::test::Sandbox sandbox_;
    // A POSIX TZ rule: one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October. The fixed date of 10 March therefore falls in winter time.
    ScopedTimeZone zone_{ "CET-1CEST,M3.5.0,M10.5.0/3" };
    platform::ManualClock clock_;
    fs::path const folder_ = sandbox_.Root() / "logs";
};

TEST_F(Logging, TimeStampedLineFollowsTheHeader)
{
    auto log = MakeLog(5);
    EXPECT_FALSE(log->IsOpen());
    // The logger opens its file only on the first write that passes the level.
    EXPECT_FALSE(fs::exists(Today())); // nothing opened before the first write
    log->Write(1, "abc");
    EXPECT_TRUE(log->IsOpen());
    EXPECT_EQ(ReadFile(Today()), Header() + "T:14.05.09.042 I:" + ThreadTag() + " abc\r\n");

    // Another thread's line carries that thread's id; a plain line carries no stamp.
    std::string other_tag;
    // The lambda reads its own thread's tag inside the other thread, so the expected line carries
    // that thread's id and not the test thread's.
    std::jthread{
        [&]
        {
            other_tag = ThreadTag();
            log->Write(2, "from elsewhere");
        }
    }.join();
    log->WriteText(3, "plain");
    // 14:05:09.042 plus 1h 2min 3s 4ms gives the later stamp 15:07:12.046.
    clock_.Advance(1h + 2min + 3s + 4ms);
    log->Write(1, "later");
    EXPECT_EQ(
        ReadFile(Today()),
        Header() + "T:14.05.09.042 I:" + ThreadTag() + " abc\r\n" + "T:14.05.09.042 I:" + other_tag +
            " from elsewhere\r\n" + "plain\r\n" + "T:15.07.12.046 I:" + ThreadTag() + " later\r\n");
}

TEST_F(Logging, TheHeaderGivesTheVersionReadFromEachFile)
{
    auto const versioned = sandbox_.Root() / "QxServer";
    auto const other = sandbox_.Root() / "libqxlib.so";
    auto const plain = sandbox_.Root() / "plain";
    // Four version parts 2,1,3,7 are expected as "2.1.3 Build 7", and 4,0,0,0 as "4.0".
    test::WriteBytes(versioned, test::MakeElfImage({ .Notes = { test::VersionNote({ 2, 1, 3, 7 }) } }));
    test::WriteBytes(other, test::MakeElfImage({ .Notes = { test::VersionNote({ 4, 0, 0, 0 }) } }));
    // This image carries only a build-id note, so its version is expected as "Unknown".
    test::WriteBytes(plain, test::MakeElfImage({ .Notes = { test::BuildIdNote() } }));
    auto const missing = sandbox_.Root() / "missing";
    struct Case
    {
        char const* Name;
        fs::path Program;
        fs::path Module;
        char const* ProgramVersion;
        char const* ModuleVersion;
    };
    Case const cases[] = {
        { "each its own", versioned, other, "2.1.3 Build 7", "4.0" },
        { "one file for both", versioned, versioned, "2.1.3 Build 7", "2.1.3 Build 7" },
        { "a file without a version", plain, other, "Unknown", "4.0" },
        { "a file that is not there", versioned, missing, "2.1.3 Build 7", "Unknown" },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(
            LogHeaderLines(c.Program, c.Module),
            "ExeName: " + c.Program.string() + " [v " + c.ProgramVersion + "]\r\nLibName: " + c.Module.string() +
                " [v " + c.ModuleVersion + "]\r\n")
            << c.Name;
    }
}

// CR, LF and TAB become spaces. Other C0 controls, DEL, and UTF-8 encoded C1 controls (C2 80 to C2
// 9F) become "?". Other multibyte UTF-8, including NBSP, stays as it is.
TEST(LogLineText, ReplacesEveryControlCharacter)
{
    struct Case
    {
        std::string_view Text;
        std::string Line;
    };
    Case const cases[] = {
        { "plain text", "plain text" },
        { "two\r\nlines", "two lines" },
        { "cr\rlf\ntab\tend", "cr lf tab end" },
        { "nul\0bell\aesc\x1B[2Jdel\x7F"sv, "nul?bell?esc?[2Jdel?" },
        { "c1 \xC2\x9B"
          "31m and \xC2\x85",
          "c1 ?31m and ?" },
        { "\xC3\xA9t\xC3\xA9 \xC2\xA0kept", "\xC3\xA9t\xC3\xA9 \xC2\xA0kept" }, // UTF-8 letters and NBSP
    };
    for (auto const& [text, line] : cases)
    {
        EXPECT_EQ(LogLineText(text), line) << text;
    }
}

TEST_F(Logging, APeersTextCannotStartAForgedLine)
{
    auto log = MakeLog(5);
    log->Write(1, "ComputerName=\"evil\r\nT:00.00.00.000 I:00001 forged\"");
    log->WriteText(1, "raw\nline");
    std::uint8_t const byte = 0;
    log->WriteHexDump(1, "title\r\nT:forged", false, { &byte, 1 });
    auto const lines = SplitLines(ReadFile(Today()));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], "T:14.05.09.042 I:" + ThreadTag() + " ComputerName=\"evil T:00.00.00.000 I:00001 forged\"");
    EXPECT_EQ(lines[3], "raw line");
    EXPECT_EQ(lines[5], "T:14.05.09.042 I:" + ThreadTag() + " title T:forged");
}

TEST_F(Logging, FileNameCarriesPrefixDateAndExtension)
{
    struct Case
    {
        std::string Directory;
        std::string Prefix;
        std::string Extension;
        std::string Expected;
    };
    // The prefix is joined directly to the date. A trailing "/" on the directory gives the same
    // single separator as no slash.
    std::vector<Case> const cases = {
        { Folder(), "QxServer_", "LOG", Folder() + "/QxServer_260310.LOG" },
        { Folder(), "QxLib_", "LOG", Folder() + "/QxLib_260310.LOG" },
        { Folder(), "QXM", "LOG", Folder() + "/QXM260310.LOG" },
        { Folder() + "/", "QXM", "LOG", Folder() + "/QXM260310.LOG" },
    };
    for (auto const& [directory, prefix, extension, expected] : cases)
    {
        CFechaLogg log{ 9, directory, prefix, extension, clock_ };
        EXPECT_EQ(log.FileName(), expected);
        EXPECT_EQ(log.BuildFileName(), expected);
        log.Write(1, "x");
        EXPECT_TRUE(fs::exists(expected)) << expected;
    }

    // An over-long extension is cut to 255 characters.
    CFechaLogg long_extension{ 9, Folder(), "QXM", std::string(300, 'x'), clock_ };
    EXPECT_EQ(long_extension.FileName(), Folder() + "/QXM260310." + std::string(255, 'x'));

    clock_.SetWall(At({ 2009, 1, 2, 0, 0, 0, 0 }));
    // The year is written as two zero-padded digits: 2009 gives "09".
    EXPECT_EQ(MakeLog(1)->FileName(), Folder() + "/QxServer_090102.LOG");
}

TEST_F(Logging, LevelZeroCreatesNoFile)
{
    // Level 0 turns the log off: no write at any level and no explicit Open creates or opens a
    // file.
    auto log = MakeLog(0);
    log->Write(0, "zero");
    log->Write(1, "one");
    log->WriteText(0, "text");
    std::uint8_t const bytes[] = { 1, 2, 3 };
    log->WriteHexDump(0, "dump", false, bytes);
    log->Open();
    EXPECT_FALSE(log->IsOpen());
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(Logging, LevelFiveDropsSixAndAbove)
{
    auto log = MakeLog(5);
    for (std::uint16_t level = 1; level <= 9; ++level)
    {
        log->Write(level, "level " + std::to_string(level));
    }
    log->WriteText(6, "text 6");
    // Writes with levels above the logger's own are dropped, up to the largest 16-bit level.
    log->Write(65535, "level 65535");
    auto const lines = SplitLines(ReadFile(Today()));
    // Two header lines plus the five lines with levels 1 to 5.
    ASSERT_EQ(lines.size(), 2u + 5u);
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_TRUE(lines[2 + i].ends_with(" level " + std::to_string(i + 1))) << lines[2 + i];
    }
}

TEST_F(Logging, EachOpeningAppendsAfterNewHeaderLines)
{
    // Each new logger appends to the same day's file and writes the header lines again before its
    // first line.
    MakeLog(5)->Write(1, "first run");
    clock_.Advance(1s);
    MakeLog(5)->Write(1, "second run");
    std::string const tag = ThreadTag();
    EXPECT_EQ(
        ReadFile(Today()),
        Header() + "T:14.05.09.042 I:" + tag + " first run\r\n" + Header() + "T:14.05.10.042 I:" + tag +
            " second run\r\n");
}

TEST_F(Logging, MidnightMovesToTheNewDaysFile)
{
    // 23:59:59.900 plus 200 ms is 00:00:00.100 on the 11th, so the second write must go to the new
    // day's file.
    clock_.SetWall(At({ 2026, 3, 10, 23, 59, 59, 900 }));
    auto log = MakeLog(5);
    log->Write(1, "before");
    ASSERT_EQ(OpenDescriptorsOn(Today()), 1);

    clock_.Advance(200ms);
    log->Write(1, "after");
    fs::path const tomorrow = folder_ / "QxServer_260311.LOG";
    std::string const tag = ThreadTag();
    EXPECT_EQ(ReadFile(Today()), Header() + "T:23.59.59.900 I:" + tag + " before\r\n");
    EXPECT_EQ(ReadFile(tomorrow), Header() + "T:00.00.00.100 I:" + tag + " after\r\n");
    // The previous day's descriptor is closed once the logger moves to the new file.
    EXPECT_EQ(OpenDescriptorsOn(Today()), 0);
    EXPECT_EQ(OpenDescriptorsOn(tomorrow), 1);
    EXPECT_EQ(log->FileName(), tomorrow.string());
}

TEST_F(Logging, MidnightWithoutAnOpenFileOnlyRenames)
{
    auto log = MakeLog(5);
    // Without an open file, CheckDate only updates the name; the file for the new day appears only
    // on the next write.
    clock_.Advance(24h);
    log->CheckDate();
    EXPECT_FALSE(log->IsOpen());
    EXPECT_EQ(log->FileName(), Folder() + "/QxServer_260311.LOG");
    log->Write(1, "x");
    EXPECT_FALSE(fs::exists(Today()));
    EXPECT_TRUE(fs::exists(folder_ / "QxServer_260311.LOG"));
}

TEST_F(Logging, HexDumpWritesTheTitleAndSixteenBytesARow)
{
    struct Case
    {
        std::string Title;
        bool Ebcdic;
        std::vector<std::uint8_t> Bytes;
        std::vector<std::string> Rows; // each 77 characters
    };
    // The bytes 0x30 to 0x3F fill one row, and 0x0A alone makes a second row, padded in both the
    // hex column and the text column.
    std::vector<std::uint8_t> seventeen;
    for (std::uint8_t value = 0x30; value < 0x40; ++value)
    {
        seventeen.push_back(value);
    }
    seventeen.push_back(0x0A);
    std::vector<Case> const cases = {
        { "empty", false, {}, {} },
        { "seventeen",
          false,
          seventeen,
          { "00000000 | 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F | 0123456789:;<=>?",
            "00000010 | 0A                                              | .               " } },
        // Control bytes show as dots, everything else as it is.
        { "bytes",
          false,
          { 0x0A, 0x41, 0x00, 0x1F, 0x20, 0x7F, 0x80, 0xE9, 0xFF },
          { "00000000 | 0A 41 00 1F 20 7F 80 E9 FF                      | .A.. \x7F\x80\xE9\xFF       " } },
        // EBCDIC: C1 = 'A', 81 = 'a', F0 = '0', 40 = ' ', 25 = line feed, 4A = cent sign (Latin-1 A2).
        { "ebcdic",
          true,
          { 0xC1, 0x81, 0xF0, 0x40, 0x25, 0x4A },
          { "00000000 | C1 81 F0 40 25 4A                               | Aa0 .\xA2          " } },
    };
    for (auto const& [title, ebcdic, bytes, rows] : cases)
    {
        fs::remove(Today());
        MakeLog(5)->WriteHexDump(1, title, ebcdic, bytes);
        std::string expected = Header() + Separator() + "T:14.05.09.042 I:" + ThreadTag() + " " + title + "\r\n" +
            Separator() + DumpHeader + Separator();
        for (auto const& row : rows)
        {
            // Each dump row must be exactly 77 characters, the separator width.
            EXPECT_EQ(row.size(), 77u) << title;
            expected += row + "\r\n";
        }
        // A dump ends with a separator and then an empty line.
        expected += Separator() + "\r\n";
        EXPECT_EQ(ReadFile(Today()), expected) << title;
    }
}

TEST_F(Logging, AMissingFolderLosesLinesQuietlyAndIsTriedAgain)
{
    fs::path const missing = sandbox_.Root() / "missing";
    // While the folder is missing, writes are dropped without error and the folder is never
    // created. Each later write tries to open again.
    CFechaLogg log{ 5, missing.string(), "QxServer_", "LOG", clock_ };
    log.Write(1, "lost");
    std::uint8_t const bytes[] = { 1 };
    log.WriteHexDump(1, "lost too", false, bytes);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(fs::exists(missing)); // never created

    fs::create_directory(missing);
    log.Write(1, "kept");
    EXPECT_EQ(ReadFile(missing / "QxServer_260310.LOG"), Header() + "T:14.05.09.042 I:" + ThreadTag() + " kept\r\n");
}

TEST_F(Logging, LevelChangeIsNotedWhenTheFileIsOpen)
{
    auto log = MakeLog(5);
    log->SetLevel(7); // not open: nothing written
    EXPECT_FALSE(fs::exists(Today()));
    log->Write(1, "open");
    // When the file is open, a level change writes three stamped lines with the old and new
    // levels.
    log->SetLevel(3);
    EXPECT_EQ(log->Level(), 3);
    std::string const stamp = "T:14.05.09.042 I:" + ThreadTag() + " ";
    EXPECT_EQ(
        ReadFile(Today()),
        Header() + stamp + "open\r\n" + stamp + "Cambio de Nivel de Level\r\n" + stamp + "Level anterior: 7\r\n" +
            stamp + "Level nuevo   : 3\r\n");
}

TEST_F(Logging, NewFileNameReopensAtOnce)
{
    auto log = MakeLog(5);
    log->Write(1, "one");
    fs::path const other = folder_ / "other.LOG";
    // Setting a new name closes the current file and opens the new one at once, writing its header
    // even before any line.
    log->SetFileName(other.string());
    EXPECT_EQ(OpenDescriptorsOn(Today()), 0);
    EXPECT_EQ(OpenDescriptorsOn(other), 1);
    EXPECT_EQ(ReadFile(other), Header()); // the header comes with the opening
}

// Writers keep going while the date moves on several times: every line lands whole, exactly
// once, in a file that begins with its header lines.
TEST_F(Logging, DailySwitchUnderWritersLosesNothing)
{
    // Writer 0 advances 3 hours after every 25th of its 400 lines: 16 steps make 48 hours, from
    // 22:00 on the 10th to 22:00 on the 12th.
    clock_.SetWall(At({ 2026, 3, 10, 22, 0, 0, 0 }));
    auto log = MakeLog(5);
    constexpr int Writers = 4;
    constexpr int LinesEach = 400;
    {
        std::vector<std::jthread> threads;
        for (int writer = 0; writer < Writers; ++writer)
        {
            threads.emplace_back(
                [this, &log, writer]
                {
                    for (int line = 0; line < LinesEach; ++line)
                    {
                        log->Write(1, "w" + std::to_string(writer) + "-" + std::to_string(line));
                        // One writer also moves the clock on, so days change while the others write.
                        if (writer == 0 && line % 25 == 24)
                        {
                            clock_.Advance(3h);
                        }
                    }
                });
        }
    }

    std::map<std::string, int> seen;
    int files = 0;
    for (auto const& entry : fs::directory_iterator{ folder_ })
    {
        ++files;
        std::string const content = ReadFile(entry.path());
        ASSERT_TRUE(content.starts_with(Header())) << entry.path();
        for (auto const& line : SplitLines(content.substr(Header().size())))
        {
            ASSERT_TRUE(line.starts_with("T:")) << line;
            // The text after the last space is "w<writer>-<line>", which is unique for each write.
            ++seen[line.substr(line.rfind(' ') + 1)];
        }
    }
    EXPECT_EQ(files, 3); // 48 hours on from 22:00: the 10th, 11th and 12th
    // 4 writers times 400 lines gives 1600 distinct texts, and each must appear once.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Writers * LinesEach));
    for (auto const& [text, count] : seen)
    {
        EXPECT_EQ(count, 1) << text;
    }
}

TEST_F(Logging, DebugTraceLine)
{
    std::vector<std::string> lines;
    // SetDebugOutputSink returns the previous sink, which is restored after each capture so later
    // tests are unaffected.
    auto const previous = platform::SetDebugOutputSink([&lines](std::string_view line) { lines.emplace_back(line); });
    DebugTrace("listing step", clock_);
    platform::SetDebugOutputSink(previous);

    char thread[16];
    // The debug line's thread field is the thread id modulo 10000, as four zero-padded digits.
    std::snprintf(thread, sizeof thread, "%04d", static_cast<int>(::gettid() % 10000));
    std::string const module = platform::ProgramFilePath().filename().string(); // core_tests
    ASSERT_LT(module.size(), 14u);
    ASSERT_EQ(lines.size(), 1u);
    // The format is local time with colons and milliseconds, the module file name padded to 14
    // characters, the thread field, then the text, joined by " - ".
    EXPECT_EQ(
        lines[0],
        "14:05:09.042 - " + module + std::string(14 - module.size(), ' ') + " - T: " + thread + " - listing step");

    lines.clear();
    platform::SetDebugOutputSink([&lines](std::string_view line) { lines.emplace_back(line); });
    // A line break in the text becomes a space, so the trace stays a single output line.
    DebugTrace("one\nline", clock_);
    platform::SetDebugOutputSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" - one line")) << lines[0];
}

} // namespace
} // namespace qx
