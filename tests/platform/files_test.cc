/*
 * Tests the platform file helpers inside a per-test sandbox: recognising and sweeping hidden
 * temporary siblings, temporary files, readability and write times, moves within and across file
 * systems, whole-file replacement of text and bytes, bounded reads, and starting the default
 * program for a file. Functions that return an error give a false value on success, which is why
 * successful calls sit in EXPECT_FALSE or ASSERT_FALSE. Moves across file systems need a second
 * file system from OtherFileSystem and skip without one; opener tests choose which xdg-open runs
 * through RecordingOpener or by replacing PATH.
 */
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "tests/support/other_file_system.h"
#include "tests/support/recording_opener.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::platform
{
namespace
{

using test::OtherFileSystem;
using test::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes in binary so content reaches the file byte for byte; the stream is a temporary, so it is
// flushed and closed before the function returns.
void WriteFile(fs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Streaming rdbuf copies the whole file in one step.
    text << file.rdbuf();
    return text.str();
}

mode_t ModeOf(fs::path const& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Masks to the permission, setuid, setgid and sticky bits, so results compare directly with
    // octal modes such as 0600.
    return status.st_mode & 07777;
}

class Files : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
};

TEST_F(Files, OnlyTheNamesOfThisSystemsTemporarySiblingsAreKnownAsSuch)
{
    struct Case
    {
        char const* Name;
        bool Temporary;
    };
    // By the table, a temporary name starts with a dot, may carry a target name, and ends in
    // ".qxnew-" and six letters or digits; five or seven characters, a dash among them, a missing
    // leading dot or another suffix all fail, and users' own hidden files stay unrecognised.
    Case const cases[] = {
        { ".qxnew-a1B2c3", true },
        { ".photo.jpg.qxnew-Xy12Zq", true },
        { ".a.qxnew-123456", true },
        { ".qxnew-a1B2c", false },
        { ".qxnew-a1B2c3d", false },
        { "photo.jpg.qxnew-Xy12Zq", false },
        { ".photo.jpg", false },
        { "..Xy12Zq", false },
        { ".photo.jpg.qxnew-Xy-2Zq", false },
        { ".vimrc.backup", false }, // a user's own hidden file
        { ".places.sqlite", false },
        { ".bashrc", false },
        { "a.txt", false },
    };
    for (auto const& [name, temporary] : cases)
    {
        EXPECT_EQ(IsTemporarySiblingName(name), temporary) << name;
    }
    // What downloads and side files write is known, and fits a file name even beside a long one.
    for (std::string const& target : { std::string("photo.jpg"), std::string(255, 'n') })
    {
        // The pattern ends in six X characters for the random part; filling them with letters and
        // digits must give a recognised name, and even for a 255-character target the result still
        // fits in 255 characters.
        std::string made = fs::path{ TemporarySiblingPattern(fs::path{ "/folder" } / target) }.filename().string();
        ASSERT_TRUE(made.ends_with("XXXXXX"));
        made.replace(made.size() - 6, 6, "a1B2c3");
        EXPECT_TRUE(IsTemporarySiblingName(made)) << made;
        EXPECT_LE(made.size(), 255u);
    }
}

TEST_F(Files, StaleTemporarySiblingsGoAndEverythingElseStays)
{
    fs::path const root = sandbox_.Root() / "junction";
    fs::path const outside = sandbox_.Root() / "elsewhere";
    fs::create_directories(root / "Folder" / "Sub");
    fs::create_directories(outside);
    // 48 hours back against a 24-hour limit, so the stale files are clearly past the age cut.
    auto const old = fs::file_time_type::clock::now() - 48h;
    auto const write = [&](fs::path const& path, bool stale)
    {
        WriteFile(path, "x");
        if (stale)
        {
            fs::last_write_time(path, old);
        }
    };
    write(root / "Folder" / ".a.doc.qxnew-AbC123", true);
    write(root / "Folder" / "Sub" / ".qxnew-zz99ZZ", true);
    write(root / "Folder" / ".b.doc.qxnew-AbC123", false); // still being written
    write(root / "Folder" / "b.doc", true); // a file of the folder, however old
    write(root / "Folder" / ".hidden-by-the-user", true);
    write(root / "Folder" / ".vimrc.backup", true);
    write(outside / ".c.doc.qxnew-AbC123", true);
    // The link leads to a stale sibling outside root; it survives only if the sweep does not
    // follow links.
    fs::create_symlink(outside, root / "Folder" / "link"); // not followed

    // The count covers removed files only: of the seven written, the two stale siblings under
    // root.
    EXPECT_EQ(RemoveStaleTemporarySiblings(root, 24h), 2u);
    EXPECT_FALSE(fs::exists(root / "Folder" / ".a.doc.qxnew-AbC123"));
    EXPECT_FALSE(fs::exists(root / "Folder" / "Sub" / ".qxnew-zz99ZZ"));
    for (fs::path const& kept : { root / "Folder" / ".b.doc.qxnew-AbC123",
                                  root / "Folder" / "b.doc",
                                  root / "Folder" / ".hidden-by-the-user",
                                  root / "Folder" / ".vimrc.backup",
                                  outside / ".c.doc.qxnew-AbC123" })
    {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // A missing root is no error and removes nothing.
    EXPECT_EQ(RemoveStaleTemporarySiblings(sandbox_.Root() / "missing", 24h), 0u);
}

TEST_F(Files, TemporaryFilesAreNewPrivateAndInTheTemporaryFolder)
{
    fs::path const first = MakeTemporaryFile("qx", ".tmp");
    fs::path const second = MakeTemporaryFile("qx", ".tmp");
    EXPECT_NE(first, second);
    for (auto const& path : { first, second })
    {
        EXPECT_EQ(path.parent_path(), TemporaryFolder());
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0U);
        EXPECT_EQ(ModeOf(path), 0600);
        std::string const name = path.filename().string();
        // Two characters of prefix, six generated, four for ".tmp": twelve in all.
        EXPECT_EQ(name.size(), 2U + 6U + 4U) << name;
        EXPECT_EQ(name.substr(0, 2), "qx");
        EXPECT_EQ(name.substr(8), ".tmp");
    }
}

TEST_F(Files, ReadableMeansARegularFileThatOpens)
{
    fs::path const file = sandbox_.Root() / "file.txt";
    WriteFile(file, "x");
    fs::path const fifo = sandbox_.Root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(CanReadFile(file));
    EXPECT_FALSE(FileExists(sandbox_.Root() / "missing"));
    EXPECT_FALSE(CanReadFile(sandbox_.Root() / "missing"));
    EXPECT_FALSE(FileExists(sandbox_.Root()));
    EXPECT_FALSE(CanReadFile(sandbox_.Root()));
    EXPECT_FALSE(CanReadFile(fifo)); // and does not wait for a writer
    // Root reads files whatever their mode bits, so the unreadable case is checked only for other
    // users.
    if (::geteuid() != 0)
    {
        fs::permissions(file, fs::perms::none);
        EXPECT_FALSE(CanReadFile(file));
    }
}

TEST_F(Files, LastWriteTimeIsSetOnExistingFilesOnly)
{
    fs::path const file = sandbox_.Root() / "file.txt";
    WriteFile(file, "content");
    // 250 ms past a whole second checks that the fraction reaches st_mtim as 250,000,000
    // nanoseconds, not only the seconds.
    auto const when = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000)) + 250ms;
    ASSERT_TRUE(SetLastWriteTime(file, when));
    struct stat status
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250'000'000);
    EXPECT_EQ(ReadFile(file), "content");

    fs::path const missing = sandbox_.Root() / "missing";
    EXPECT_FALSE(SetLastWriteTime(missing, when));
    EXPECT_FALSE(fs::exists(missing));
    // A directory is refused as well, so the call applies to files only.
    EXPECT_FALSE(SetLastWriteTime(sandbox_.Root(), when));
}

TEST_F(Files, MoveWithinOneFileSystemRenamesAndReplaces)
{
    fs::path const from = sandbox_.Root() / "from.bin";
    fs::path const to = sandbox_.Root() / "to.bin";
    WriteFile(from, "new");
    WriteFile(to, "old");
    // Success gives a false error, and the existing target is replaced by the source.
    EXPECT_FALSE(MoveFile(from, to));
    EXPECT_EQ(ReadFile(to), "new");
    EXPECT_FALSE(fs::exists(from));

    // A failed move leaves both sides as they were.
    fs::path const folder = sandbox_.Root() / "folder";
    fs::create_directory(folder);
    WriteFile(folder / "inside", "x");
    WriteFile(from, "again");
    // Moving onto a non-empty folder fails and leaves the source and the folder's file in place.
    EXPECT_TRUE(MoveFile(from, folder));
    EXPECT_EQ(ReadFile(from), "again");
    EXPECT_EQ(ReadFile(folder / "inside"), "x");
    EXPECT_TRUE(MoveFile(sandbox_.Root() / "missing", to));
    EXPECT_EQ(ReadFile(to), "new");
}

TEST_F(Files, ReplacingAFilesContentLeavesTheWholeNewFileAndNothingElse)
{
    fs::path const folder = sandbox_.Root() / "place";
    fs::create_directory(folder);
    fs::path const path = folder / "settings.service";

    // The text overload creates the file with 0644 when no mode is given and with the given mode
    // otherwise.
    EXPECT_FALSE(ReplaceFileContent(path, "first\n"));
    EXPECT_EQ(ReadFile(path), "first\n");
    EXPECT_EQ(ModeOf(path), 0644);
    EXPECT_FALSE(ReplaceFileContent(path, "second", 0600));
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_EQ(ModeOf(path), 0600);
    // One entry only: the replacement left no temporary sibling in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Nothing can be placed in a missing folder, and a folder cannot be replaced by a file.
    EXPECT_TRUE(ReplaceFileContent(folder / "no" / "such", "x"));
    fs::create_directory(folder / "taken");
    EXPECT_TRUE(ReplaceFileContent(folder / "taken", "x"));
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    // Two entries, settings.service and taken: the failed calls left no sibling behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    // SyncFolder follows the same convention: false for an existing folder, true for a missing
    // folder or a regular file.
    EXPECT_FALSE(SyncFolder(folder));
    EXPECT_TRUE(SyncFolder(folder / "no"));
    EXPECT_TRUE(SyncFolder(path)); // a file is no folder
}

// Size bytes that repeat only every 256 / gcd(Step, 256) bytes: a copy cut or shifted shows.
std::string PatternedText(std::size_t size, int step)
{
    // Byte i holds i * step modulo 256: with step 7, byte 37 holds 259 mod 256 = 3, and as 7 is
    // odd the pattern repeats only every 256 bytes.
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
    {
        content[i] = static_cast<char>(i * static_cast<std::size_t>(step));
    }
    return content;
}

TEST_F(Files, MoveAcrossFileSystemsCopiesWholeThenRemovesTheSource)
{
    OtherFileSystem other(sandbox_.Root());
    // An empty folder means no second file system could be set up here, so the test skips.
    if (other.Folder().empty())
    {
        GTEST_SKIP() << "no second file system at hand";
    }
    fs::path const from = other.Folder() / "download.bin";
    std::string const content = PatternedText(300'000, 7);
    WriteFile(from, content);
    // Mode and write time are set on the source so the checks after the move show both are carried
    // over to the copy.
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    auto const when = std::chrono::system_clock::time_point(std::chrono::seconds(1'200'000'000));
    ASSERT_TRUE(SetLastWriteTime(from, when));

    fs::path const target_folder = sandbox_.Root() / "target";
    fs::create_directory(target_folder);
    fs::path const to = target_folder / "download.bin";
    WriteFile(to, "an earlier copy");
    EXPECT_FALSE(MoveFile(from, to));

    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(ReadFile(to), content);
    EXPECT_EQ(ModeOf(to), 0640);
    // Compared through file_time_type, since fs::last_write_time reports on the file clock rather
    // than system_clock.
    EXPECT_EQ(fs::last_write_time(to).time_since_epoch(), fs::file_time_type::clock::from_sys(when).time_since_epoch());
    // Nothing but the target is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_folder), fs::directory_iterator()), 1);

    // A directory does not move across file systems, and the target stays as it was.
    fs::create_directory(other.Folder() / "folder");
    // A directory move that would need copying is refused with cross_device_link instead of being
    // copied.
    EXPECT_EQ(MoveFile(other.Folder() / "folder", to), std::errc::cross_device_link);
    EXPECT_EQ(ReadFile(to), content);
    EXPECT_TRUE(fs::is_directory(other.Folder() / "folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target_folder), fs::directory_iterator()), 1);
}

// The gate is asked before each block with what is still to come; once it says no, the target
// and the source stay as they were and no sibling is left.
TEST_F(Files, AMoveAcrossFileSystemsStopsWhereItsGateSaysNo)
{
    OtherFileSystem other(sandbox_.Root());
    if (other.Folder().empty())
    {
        GTEST_SKIP() << "no second file system at hand";
    }
    fs::path const from = other.Folder() / "download.bin";
    std::string const content = PatternedText(300'000, 13);
    WriteFile(from, content);
    fs::path const target_folder = sandbox_.Root() / "target";
    fs::create_directory(target_folder);
    fs::path const to = target_folder / "download.bin";
    WriteFile(to, "the user's own");

    std::vector<std::uint64_t> asked;
    // Returns false on its third call, when asked holds three entries, so the first two blocks
    // pass and the move stops before the third.
    auto const stops_at_third = [&](std::uint64_t remaining)
    {
        asked.push_back(remaining);
        return asked.size() < 3;
    };
    EXPECT_EQ(MoveFile(from, to, stops_at_third), std::errc::operation_canceled);
    ASSERT_EQ(asked.size(), 3u);
    // The first question carries all 300,000 bytes, and each later one less, as blocks are copied.
    EXPECT_EQ(asked[0], content.size());
    EXPECT_GT(asked[0], asked[1]);
    EXPECT_GT(asked[1], asked[2]);
    EXPECT_EQ(ReadFile(to), "the user's own");
    EXPECT_EQ(ReadFile(from), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(target_folder), fs::directory_iterator()), 1);

    // A gate that lets every block pass is asked down to the last one.
    asked.clear();
    auto const lets_all_pass = [&](std::uint64_t remaining)
    {
        asked.push_back(remaining);
        return true;
    };
    EXPECT_FALSE(MoveFile(from, to, lets_all_pass));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), content.size());
    // Non-increasing from the full size down to what remained before the last block.
    EXPECT_TRUE(std::ranges::is_sorted(asked, std::ranges::greater{}));
    EXPECT_EQ(ReadFile(to), content);
    EXPECT_FALSE(fs::exists(from));
}

TEST_F(Files, OpeningPassesTheNameAsOneArgumentAndLeavesNoZombie)
{
    test::RecordingOpener opener(sandbox_.Root());
    // The name holds spaces, quotes, a command substitution and a semicolon; the pwned checks show
    // no shell ran it.
    fs::path const file = sandbox_.Root() / "a 'quoted' $(touch pwned); name.txt";
    WriteFile(file, "x");

    // With the recording opener in place MissingOpener reports nothing missing.
    EXPECT_EQ(MissingOpener(), std::nullopt);
    ASSERT_TRUE(OpenWithDefaultProgram(file));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(opener.Record()); }, 10s));
    // The opener received the path unchanged as its one argument.
    EXPECT_EQ(ReadFile(opener.Record()), file.string() + "\n");
    EXPECT_FALSE(fs::exists(sandbox_.Root() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // The intermediate process has been reaped and the opener is not our child.
    int status = 0;
    // waitpid on any child with WNOHANG failing with ECHILD means this process has no children at
    // all, neither the intermediate process nor the opener.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Files, OpeningARelativeNameGivesTheOpenerAnAbsolutePath)
{
    test::RecordingOpener opener(sandbox_.Root());
    fs::path const old = fs::current_path();
    fs::current_path(sandbox_.Root());
    // Run from inside the sandbox so the relative name "-v" resolves there; the working directory
    // is restored before any assertion can end the test.
    bool const started = OpenWithDefaultProgram("-v");
    fs::current_path(old);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(opener.Record()); }, 10s));
    // The opener gets the path starting with the sandbox root, so a name beginning with a dash
    // reaches it as an absolute path.
    EXPECT_EQ(ReadFile(opener.Record()), (sandbox_.Root() / "-v").string() + "\n");
}

TEST_F(Files, OpeningWithoutAnOpenerFailsAndSaysWhatWasTried)
{
    fs::create_directory(sandbox_.Root() / "empty");
    std::string const saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (sandbox_.Root() / "empty").c_str(), 1);
    // PATH now names only an empty folder; every call runs before PATH is restored and every check
    // after, so no failed assertion can leave PATH changed.
    auto const missing = MissingOpener();
    bool const started = OpenWithDefaultProgram(sandbox_.Root() / "file.txt");
    OpenOutcome const outcome = OpenFileForUser(sandbox_.Root() / "file.txt");
    ::setenv("PATH", saved.c_str(), 1);
    // Told before there is a file to open.
    EXPECT_EQ(missing, "xdg-open is not installed");
    EXPECT_FALSE(started);
    EXPECT_FALSE(outcome.Opened);
    EXPECT_EQ(outcome.Failure, "xdg-open could not be started");
    EXPECT_EQ(
        NoProgramText("/music/playlist.m3u", outcome.Failure),
        "No program could open \"/music/playlist.m3u\": xdg-open could not be started.");
    EXPECT_FALSE(OpenWithDefaultProgram(""));
}

// An opener that ends as the table says: at once with a code, or only once the test lets it.
TEST_F(Files, AnOpenerThatGivesUpAtOnceIsAFailureOneStillRunningHasOpened)
{
    fs::path const bin = sandbox_.Root() / "bin";
    fs::create_directory(bin);
    fs::path const gate = sandbox_.Root() / "gate";
    // A fifo blocks the last script's read until the test writes to it, keeping that opener
    // running past the wait.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    struct Case
    {
        std::string Body;
        bool Opened;
        std::string Failure;
    };
    // Each body becomes the whole xdg-open script; exit codes 3 and 4, any other nonzero code and
    // a kill each map to their own failure text.
    std::vector<Case> const cases{
        { "exit 0", true, "" },
        { "exit 3", false, "xdg-open found no program for it" },
        { "exit 4", false, "xdg-open could not open it" },
        { "exit 9", false, "xdg-open ended with code 9" },
        { "kill -9 $$", false, "xdg-open was stopped" },
        // Still running when the wait is over: a program was started, whatever comes later.
        { "read line < '" + gate.string() + "'\nexit 3", true, "" },
    };
    std::string const saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    for (auto const& c : cases)
    {
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.Body << "\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // Cases expected to fail get 10 s so the wait sees the script end; cases expected to open
        // get 200 ms, which the blocked script outlasts.
        OpenOutcome const outcome = OpenFileForUser(sandbox_.Root() / "file.txt", c.Opened ? 200ms : 10s);
        EXPECT_EQ(outcome.Opened, c.Opened) << c.Body;
        EXPECT_EQ(outcome.Failure, c.Failure) << c.Body;
    }
    ::setenv("PATH", saved.c_str(), 1);
    // Lets the last opener end.
    std::ofstream(gate) << "go\n";
}

TEST_F(Files, BytesReplaceAFileWholeAndAFailureKeepsTheOldOne)
{
    fs::path const folder = sandbox_.Root() / "cache";
    fs::create_directory(folder);
    fs::path const file = folder / "list.cache";
    std::vector<std::uint8_t> const first{ 1, 2, 3 };
    std::vector<std::uint8_t> const second(70000, 0xAB);

    ASSERT_FALSE(ReplaceFileContent(file, first));
    EXPECT_EQ(ReadFileContent(file, 1 << 20), first);
    // Unlike the text overload, the bytes overload gives 0600 when no mode is passed.
    EXPECT_EQ(ModeOf(file), 0600u);
    ASSERT_FALSE(ReplaceFileContent(file, second));
    EXPECT_EQ(ReadFileContent(file, 1 << 20), second);
    // Unsynced, the file is still replaced whole.
    ASSERT_FALSE(ReplaceFileContent(file, first, 0600, Durability::Renamed));
    EXPECT_EQ(ReadFileContent(file, 1 << 20), first);
    // An empty vector gives an empty file, which reads back as present, empty content rather than
    // a failure.
    ASSERT_FALSE(ReplaceFileContent(file, std::vector<std::uint8_t>{}));
    EXPECT_EQ(ReadFileContent(file, 1 << 20), std::vector<std::uint8_t>{});
    // With its times, given to the new file before it takes the name: one given, one both.
    auto const moment = std::chrono::system_clock::time_point{} + std::chrono::seconds{ 1700000000 } +
        std::chrono::nanoseconds{ 123456700 };
    // NewFileTimes{ {}, moment } sets only the modification time, so st_atim keeps whatever the
    // new file got; { moment, moment } below sets both.
    ASSERT_FALSE(ReplaceFileContent(file, first, 0644, Durability::Renamed, NewFileTimes{ {}, moment }));
    EXPECT_EQ(ModeOf(file), 0644u);
    struct stat status
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123456700);
    EXPECT_NE(status.st_atim.tv_sec, 1700000000);
    ASSERT_FALSE(ReplaceFileContent(file, second, 0600, Durability::Synced, NewFileTimes{ moment, moment }));
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1700000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(ReadFileContent(file, 1 << 20), second);

    // A directory in the file's place cannot be replaced: the old file beside it stays as it was
    // and no hidden sibling is left behind.
    WriteFile(file, "old");
    fs::create_directory(folder / "taken");
    // Replacing a directory fails; the loop then checks that no entry starting with a dot, as
    // temporary siblings do, remains in the folder.
    EXPECT_TRUE(ReplaceFileContent(folder / "taken", std::vector<std::uint8_t>{ 1 }));
    EXPECT_EQ(ReadFile(file), "old");
    for (auto const& entry : fs::directory_iterator(folder))
    {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

TEST_F(Files, ContentIsReadWholeUpToItsLimit)
{
    fs::path const file = sandbox_.Root() / "list.cache";
    WriteFile(file, "0123456789");
    EXPECT_EQ(
        ReadFileContent(file, 10),
        (std::vector<std::uint8_t>{ '0', '1', '2', '3', '4', '5', '6', '7', '8', '9' }));
    // A limit of 9 for the 10-byte file fails rather than cutting the content short.
    EXPECT_FALSE(ReadFileContent(file, 9));
    EXPECT_FALSE(ReadFileContent(sandbox_.Root() / "absent", 10));
    // A directory is refused like a missing file.
    EXPECT_FALSE(ReadFileContent(sandbox_.Root(), 10));

    // From an open descriptor: the file opened, from its start, wherever the descriptor stood and
    // whatever its name holds by now.
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    fs::remove(file);
    WriteFile(file, "another");
    // The descriptor still refers to the removed file, so the original ten digits come back even
    // though the name now holds "another".
    EXPECT_EQ(ReadFileContent(fd, 10), (std::vector<std::uint8_t>{ '0', '1', '2', '3', '4', '5', '6', '7', '8', '9' }));
    // The offset is back at 4 afterwards, so the read leaves the caller's position alone.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
    // The limit holds on the descriptor path as well.
    EXPECT_FALSE(ReadFileContent(fd, 9));
    ::close(fd);
}

} // namespace
} // namespace qx::platform
