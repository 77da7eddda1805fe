#include "core/process_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/registry.h"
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

// Renders the calling thread's kernel id modulo 100000 as five zero-padded digits, the form the
// logger writes after I:, so a tid of 123456 gives 23456; it has to run on the same thread that
// logged.
std::string ThreadTag()
{
    char tag[16];
    std::snprintf(tag, sizeof tag, "%05u", static_cast<unsigned>(::gettid()) % 100000u);
    return tag;
}

// Every test starts and ends without a transport log and with the server's prefix.
class ProcessLogTest : public ::testing::Test
{
protected:
    // Clears any log left over from an earlier test, restores the server prefix and creates the
    // logs folder. The wall clock is fixed, so time stamps and date-based file names come out the
    // same on every run.
    ProcessLogTest()
    {
        gQxLog.Set(nullptr);
        SetTransportLogPrefix(ServerLogPrefix);
        fs::create_directory(folder_);
        clock_.SetWall(platform::FromDateTime(platform::EncodeDateTime({ 2026, 3, 10, 14, 5, 9, 42 }).value()));
    }

    ~ProcessLogTest() override
    {
        gQxLog.Set(nullptr); // before the clock it refers to goes
        SetTransportLogPrefix(ServerLogPrefix);
    }

    std::string Folder() const
    {
        return folder_.string();
    }

    qx::test::Sandbox sandbox_;
    // Pins the local time zone for the fixture's lifetime, so local times rendered from the clock
    // don't depend on the host.
    ScopedTimeZone zone_{ "CET-1CEST,M3.5.0,M10.5.0/3" };
    platform::ManualClock clock_;
    // Initialised from sandbox_, so it has to stay declared after sandbox_.
    fs::path const folder_ = sandbox_.Root() / "logs";
};

TEST_F(ProcessLogTest, LogWritesTimeStampedLinesToTheTransportLog)
{
    Log(1, "nobody listens"); // no transport log yet: nothing happens
    WriteLog(1, "nor here");
    std::uint8_t const byte = 1;
    LogHex(1, "nor here", 1, { &byte, 1 });

    InitLog(5, Folder(), clock_);
    Log(1, "abc");
    WriteLog(5, "def");
    Log(6, "dropped");
    // Only the two header lines and the lines at levels 1 and 5 reach the file; the calls made
    // before InitLog and the level 6 line leave no trace.
    auto const lines = SplitLines(ReadFile(folder_ / "QxServer_260310.LOG"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("ExeName: "));
    EXPECT_TRUE(lines[1].starts_with("LibName: "));
    EXPECT_EQ(lines[2], "T:14.05.09.042 I:" + ThreadTag() + " abc");
    EXPECT_EQ(lines[3], "T:14.05.09.042 I:" + ThreadTag() + " def");
}

TEST_F(ProcessLogTest, TheLevelTestFollowsTheLogThatIsSet)
{
    EXPECT_FALSE(Logs(1)); // no transport log
    InitLog(5, Folder(), clock_);
    EXPECT_TRUE(Logs(1));
    EXPECT_TRUE(Logs(5));
    EXPECT_FALSE(Logs(6));
    // Re-initialising replaces the log, so the new level decides from then on; level 0 makes even
    // Logs(1) false.
    InitLog(0, Folder(), clock_);
    EXPECT_FALSE(Logs(1));
    InitLog(9, Folder(), clock_);
    EXPECT_TRUE(Logs(9));
    gQxLog.Set(nullptr);
    EXPECT_FALSE(Logs(1));
}

TEST_F(ProcessLogTest, FileNamesOfTheThreeLogs)
{
    EXPECT_EQ(TransportLogPrefix(), "QxServer_");
    InitLog(1, Folder(), clock_);
    EXPECT_EQ(gQxLog.Get()->FileName(), Folder() + "/QxServer_260310.LOG");

    SetTransportLogPrefix(LibraryLogPrefix);
    // A trailing separator on the folder does not lead to a doubled slash in the file name.
    InitLog(1, Folder() + "/", clock_);
    EXPECT_EQ(gQxLog.Get()->FileName(), Folder() + "/QxLib_260310.LOG");

    // The monitor prefix has no underscore, so its name runs straight into the date digits.
    CFechaLogg monitor{ 1, Folder(), std::string{ MonitorLogPrefix }, std::string{ LogFileExtension }, clock_ };
    EXPECT_EQ(monitor.FileName(), Folder() + "/QXM260310.LOG");
}

TEST_F(ProcessLogTest, LevelZeroCreatesNoFileAndNoFolder)
{
    InitLog(0, "", clock_);
    Log(0, "zero");
    Log(1, "one");
    std::uint8_t const byte = 1;
    LogHex(0, "dump", 1, { &byte, 1 });
    // Level 0 still installs a logger, yet no call writes anything and the own log folder is never
    // created, not even by Log(0).
    ASSERT_NE(gQxLog.Get(), nullptr);
    EXPECT_FALSE(fs::exists(platform::LogFolder()));
}

TEST_F(ProcessLogTest, AnEmptyFolderMeansTheOwnLogFolder)
{
    InitLog(3, "", clock_);
    Log(1, "here");
    // An empty folder resolves to platform::LogFolder(), which exists once a line has been written
    // at a nonzero level, unlike in the level-0 case.
    EXPECT_TRUE(fs::exists(platform::LogFolder() / "QxServer_260310.LOG"));
}

TEST_F(ProcessLogTest, AMissingFolderIsNeitherCreatedNorAnError)
{
    fs::path const missing = sandbox_.Root() / "no" / "such";
    InitLog(9, missing.string(), clock_);
    Log(1, "lost");
    std::uint8_t const byte = 1;
    LogHex(1, "lost", 1, { &byte, 1 });
    // An explicit folder that doesn't exist swallows the lines without any error, and not even its
    // parent appears.
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(ProcessLogTest, LogHexDumpsAsTheLoggerDoes)
{
    InitLog(5, Folder(), clock_);
    std::vector<std::uint8_t> const bytes = { 0x0A, 0x41 };
    LogHex(2, "two", 2, bytes);
    auto const lines = SplitLines(ReadFile(folder_ / "QxServer_260310.LOG"));
    // The dump adds eight lines starting at index 2: the caption at index 3, the single row at
    // index 7 and an empty last line at index 9.
    ASSERT_EQ(lines.size(), 2u + 8u);
    EXPECT_EQ(lines[3], "T:14.05.09.042 I:" + ThreadTag() + " two");
    // Each row holds an eight-digit hex offset, sixteen three-character hex columns and sixteen
    // text characters; 0x0A is not printable, so it shows as a dot.
    EXPECT_EQ(lines[7], "00000000 | 0A 41                                           | .A              ");
    EXPECT_EQ(lines[9], "");
}

TEST_F(ProcessLogTest, LogHexClampsTheCountToWhatItCanDump)
{
    struct Case
    {
        std::size_t BufferSize;
        std::int64_t Count;
        std::size_t Dumped;
    };
    // The dumped count is the least of the count, the buffer size and 65535, so 70000 dumps 65535
    // bytes in 4096 rows. A zero count still writes the dump's seven framing lines but no row.
    Case const cases[] = {
        { 70000, 70000, 65535 }, // not 4464, the count taken modulo 65536
        { 70000, 65536, 65535 }, { 20, 100, 20 }, // never past the buffer
        { 20, 17, 17 },          { 20, 0, 0 },
    };
    for (auto const& [buffer_size, count, dumped] : cases)
    {
        // Each case starts from an empty folder and a fresh log, so the file holds only this
        // case's lines.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        InitLog(5, Folder(), clock_);
        std::vector<std::uint8_t> buffer(buffer_size, 0x41);
        LogHex(1, "clamp", count, buffer);

        auto const lines = SplitLines(ReadFile(folder_ / "QxServer_260310.LOG"));
        // Rows are the dumped count rounded up to whole sixteens. 17 bytes give two rows, the last
        // with one A and fifteen spaces of padding; 65535 bytes give 4096 rows, the last at offset
        // 0000FFF0 holding fifteen bytes.
        std::size_t const rows = (dumped + 15) / 16;
        ASSERT_EQ(lines.size(), 2u + 7u + rows) << count;
        if (rows > 0)
        {
            // Skips the two header lines and the five dump lines that come before the first row.
            std::string const& last = lines[2 + 5 + rows - 1];
            char offset[16];
            std::snprintf(offset, sizeof offset, "%08X | ", static_cast<unsigned>((rows - 1) * 16));
            EXPECT_TRUE(last.starts_with(offset)) << last;
            std::size_t const in_last = dumped - (rows - 1) * 16;
            EXPECT_EQ(last.substr(last.size() - 16), std::string(in_last, 'A') + std::string(16 - in_last, ' '))
                << count;
        }
    }
}

TEST_F(ProcessLogTest, LogHexWithoutBytesOrWithANegativeCountWritesNothing)
{
    InitLog(5, Folder(), clock_);
    std::uint8_t const byte = 1;
    LogHex(1, "negative", -1, { &byte, 1 });
    LogHex(1, "no buffer", 10, {});
    // A negative count or an empty buffer writes nothing at all, so the file is never even
    // created; a zero count, by contrast, does write lines.
    EXPECT_FALSE(fs::exists(folder_ / "QxServer_260310.LOG"));
}

// Writers never touch a freed logger while the log is set up again and again; every line
// they write ends up in one of the two files.
TEST_F(ProcessLogTest, ReinitialisationWhileOthersWrite)
{
    fs::path const other = sandbox_.Root() / "other";
    fs::create_directory(other);
    InitLog(5, Folder(), clock_);

    constexpr int Writers = 4;
    std::atomic<bool> stop{ false };
    std::atomic<int> written{ 0 };
    {
        // The jthreads are joined when this block ends, which is after stop is set, so every Log
        // call has returned before the counts are compared.
        std::vector<std::jthread> threads;
        for (int writer = 0; writer < Writers; ++writer)
        {
            threads.emplace_back(
                [&, writer]
                {
                    for (int line = 0; !stop.load(); ++line)
                    {
                        Log(1, "w" + std::to_string(writer) + "-" + std::to_string(line));
                        // Counted only after Log returns, so once the threads are joined, written
                        // equals the number of lines the writers produced.
                        written.fetch_add(1);
                    }
                });
        }
        for (int round = 0; round < 60; ++round)
        {
            InitLog(5, round % 2 == 0 ? other.string() : Folder(), clock_);
            std::this_thread::sleep_for(1ms);
        }
        stop = true;
    }
    gQxLog.Set(nullptr);

    int lines = 0;
    // Only stamped lines are counted; the header lines each InitLog writes start differently. Both
    // files keep every line written to them across the 60 rounds, so their sum has to match
    // written.
    for (auto const& file : { folder_ / "QxServer_260310.LOG", other / "QxServer_260310.LOG" })
    {
        for (auto const& line : SplitLines(ReadFile(file)))
        {
            lines += line.starts_with("T:") ? 1 : 0;
        }
    }
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(lines, written.load());
}

// ---- Set-up from the product key

class ProcessLogFromRegistry : public ProcessLogTest
{
protected:
    platform::RegistryKey ProductKey()
    {
        // Opens the product key of the registry that the current Sandbox provides; EXPECT_TRUE
        // only records a failure and does not stop the test.
        auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
        EXPECT_TRUE(key.has_value());
        return std::move(*key);
    }
};

// Debug and LogDir of the product key, each absent, of its type or of another: the level and
// the folder of the transport log, or none at all. Every case replaces a log set up before.
TEST_F(ProcessLogFromRegistry, DebugAndLogDirChooseTheLevelAndTheFolder)
{
    using Setting = std::variant<std::monostate, std::int32_t, std::string>;
    enum class Dir
    {
        Absent,
        Logs, // the test's log folder
        Missing, // a folder that does not exist
        Integer, // LogDir of another type
    };
    enum class Lands
    {
        Nowhere,
        OwnLogFolder,
        Logs,
    };
    struct Case
    {
        char const* Name;
        Setting Debug;
        Dir LogDir;
        std::optional<std::int32_t> Level; // none: no transport log
        Lands Lines;
    };
    Case const cases[] = {
        { "no key: the log is off", {}, Dir::Absent, 0, Lands::Nowhere },
        { "no Debug: nothing is written", {}, Dir::Logs, 0, Lands::Nowhere },
        { "Debug 9 without LogDir: the own log folder", 9, Dir::Absent, 9, Lands::OwnLogFolder },
        { "LogDir is used as it is", 2, Dir::Logs, 2, Lands::Logs },
        { "a LogDir that does not exist is not made", 2, Dir::Missing, 2, Lands::Nowhere },
        { "Debug of another type counts as zero", std::string("9"), Dir::Logs, 0, Lands::Nowhere },
        { "LogDir of another type: no transport log", 9, Dir::Integer, std::nullopt, Lands::Nowhere },
    };
    SetTransportLogPrefix(LibraryLogPrefix);
    fs::path const missing = sandbox_.Root() / "missing";
    for (auto const& [name, debug, log_dir, level, lands] : cases)
    {
        SCOPED_TRACE(name);
        test::Sandbox home; // a registry and an own log folder of the case's own
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        // Every case first installs a level-5 log on folder_, so the set-up under test has to
        // replace it. An unwritten log creates no file, so folder_ stays empty unless the new log
        // writes there.
        InitLog(5, Folder(), clock_);
        // The key is written only when the case stores something, so the first case runs with no
        // product key at all.
        if (!std::holds_alternative<std::monostate>(debug) || log_dir != Dir::Absent)
        {
            auto key = ProductKey();
            if (auto const* number = std::get_if<std::int32_t>(&debug))
            {
                ASSERT_TRUE(key.WriteInteger("Debug", *number));
            }
            if (auto const* text = std::get_if<std::string>(&debug))
            {
                ASSERT_TRUE(key.WriteString("Debug", *text));
            }
            if (log_dir == Dir::Logs || log_dir == Dir::Missing)
            {
                ASSERT_TRUE(key.WriteString("LogDir", (log_dir == Dir::Logs ? folder_ : missing).string()));
            }
            if (log_dir == Dir::Integer)
            {
                ASSERT_TRUE(key.WriteInteger("LogDir", 1));
            }
        }

        InitLogFromRegistry(clock_);
        auto const log = gQxLog.Get();
        // A log is installed exactly when the case expects a level; a LogDir of the wrong type
        // leaves gQxLog empty.
        ASSERT_EQ(log != nullptr, level.has_value());
        if (log)
        {
            EXPECT_EQ(log->Level(), *level);
        }
        std::vector<std::string> expected;
        // Writes lines at levels 1, 2, 9 and 10. With Debug 2 only the level 1 and level 2 lines
        // are expected; with Debug 9, every line except level 10.
        for (std::uint16_t const line_level : { 1, 2, 9, 10 })
        {
            std::string const text = "level " + std::to_string(line_level);
            Log(line_level, text);
            if (level && line_level <= *level)
            {
                expected.push_back("T:14.05.09.042 I:" + ThreadTag() + " " + text);
            }
        }
        gQxLog.Set(nullptr);

        fs::path const file = lands == Lands::OwnLogFolder ? platform::LogFolder() : folder_;
        if (lands != Lands::Nowhere)
        {
            auto lines = SplitLines(ReadFile(file / "QxLib_260310.LOG"));
            ASSERT_GE(lines.size(), 2u); // the header
            // Drops the two header lines before comparing.
            lines.erase(lines.begin(), lines.begin() + 2);
            EXPECT_EQ(lines, expected);
        }
        // folder_ holds a file only when LogDir points there, the own log folder exists only when
        // it was used, and a LogDir that doesn't exist is never created.
        EXPECT_EQ(fs::is_empty(folder_), lands != Lands::Logs);
        EXPECT_EQ(fs::exists(platform::LogFolder()), lands == Lands::OwnLogFolder);
        EXPECT_FALSE(fs::exists(missing));
    }
}

} // namespace
} // namespace qx
