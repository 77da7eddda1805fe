/*
 * Tests the registry, a SQLite store of keys with backslash-separated paths, names that ignore
 * ASCII case and typed values, used through RegistryKey and RegistryTransaction. Each test first
 * makes a test::Sandbox, and the store's path follows XDG_CONFIG_HOME and HOME. What the interface
 * does not show, such as the journal mode, row counts or data_version, is read through
 * RawDatabase, a second plain SQLite connection. Other processes are the qxreg tool, started with
 * posix_spawn in this process's environment, so they open the same file. Their output and exit
 * code come back through the Qxreg helper.
 */
#include "platform/registry.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::platform
{
namespace
{

using test::OpenKey;

using Bytes = std::vector<std::uint8_t>;

// ExitCode stays -1 unless the child was started and exited normally; a spawn failure or a signal
// leaves it so.
struct ChildResult
{
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Reads until end of file or an error other than EINTR, retrying on EINTR, then closes fd, so the
// caller hands over the descriptor.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
        {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        else if (got == 0 || errno != EINTR)
        {
            break;
        }
    }
    ::close(fd);
    return text;
}

// A running qxreg in this process's environment, which is the sandbox's.
class Qxreg
{
public:
    // The child gets the write ends of both pipes as its fds 1 and 2; the parent closes its copies
    // of the write ends, so reading sees end of file once the child has exited.
    explicit Qxreg(std::vector<std::string> const& args)
    {
        int out[2];
        int err[2];
        // Close-on-exec, so a child started meanwhile from another thread holds no pipe end.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto fd 1 and 2 leaves those copies without close-on-exec, so only they survive the
        // exec into qxreg.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv_text{ QXREG_PATH };
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // environ passes this process's environment, so qxreg resolves the same registry path as
        // the test.
        int const rc = ::posix_spawn(&pid_, QXREG_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // On a spawn failure pid_ -1 makes Wait skip waitpid; the pipes still read empty because
        // their write ends are already closed.
        if (rc != 0)
        {
            pid_ = -1;
        }
    }

    // Its output is small, so reading one pipe after the other cannot stall it.
    ChildResult Wait()
    {
        ChildResult result;
        result.Out = ReadAll(out_);
        result.Err = ReadAll(err_);
        int status = 0;
        // ExitCode is set only for a normal exit; a signal or a failed wait leaves -1.
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
        {
            result.ExitCode = WEXITSTATUS(status);
        }
        return result;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Starts qxreg and waits for it in one step, for tests that do not run two at once.
ChildResult RunQxreg(std::vector<std::string> const& args)
{
    return Qxreg(args).Wait();
}

// A plain second connection to the database, for what the interface does not show.
// Text runs one statement and gives the first column of its first row.
class RawDatabase
{
public:
    // Opens the current user's registry file read-write without SQLITE_OPEN_CREATE, so it must be
    // made only after the store has written the file.
    RawDatabase()
    {
        sqlite3_open_v2(CurrentUserRegistryPath().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    }

    ~RawDatabase()
    {
        sqlite3_close_v2(db_);
    }

    RawDatabase(RawDatabase const&) = delete;
    RawDatabase& operator=(RawDatabase const&) = delete;

    // Gives "(error)" when preparing fails or no row comes back, and "" for a NULL column; a
    // statement with no rows such as BEGIN IMMEDIATE also gives "(error)" yet still takes effect,
    // which the lock tests rely on.
    std::string Text(char const* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        std::string text = "(error)";
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        {
            auto const* data = sqlite3_column_text(stmt, 0);
            text = data != nullptr ? reinterpret_cast<char const*>(data) : "";
        }
        sqlite3_finalize(stmt);
        return text;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(RegistryStore, LivesUnderTheConfigHomeAndFollowsIt)
{
    test::Sandbox sandbox;
    auto const config = sandbox.Home() / ".config";
    EXPECT_EQ(CurrentUserRegistryPath(), config / "vaskfolders/registry.db");
    // The first write creates the folder and the database file.
    OpenKey("SOFTWARE").WriteInteger("Here", 1);
    struct stat info = {};
    ASSERT_EQ(::stat((config / "vaskfolders").c_str(), &info), 0);
    // The store's folder is open to its owner alone, mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(RawDatabase().Text("PRAGMA journal_mode"), "wal");
    // Every commit is synced before a write returns: a saved setting survives a power loss.
    ASSERT_TRUE(CurrentUserRegistry());
    // SyncsEveryCommit checks the store's setting for syncing each commit.
    EXPECT_TRUE(SyncsEveryCommit(*CurrentUserRegistry()));

    // Without XDG_CONFIG_HOME the store lies in HOME/.config; with another one, elsewhere.
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(CurrentUserRegistryPath(), config / "vaskfolders/registry.db");
    ::setenv("XDG_CONFIG_HOME", (sandbox.Root() / "other").c_str(), 1);
    EXPECT_EQ(CurrentUserRegistryPath(), sandbox.Root() / "other/vaskfolders/registry.db");
    // In the other config home no store exists yet, and a read-only open finds nothing there
    // instead of creating it.
    EXPECT_FALSE(RegistryKey::OpenReadOnly("SOFTWARE"));
    OpenKey("SOFTWARE").WriteInteger("There", 2);

    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Back in the first config home only Here is seen: There went to the other file, so the path
    // is taken again from the environment at each use.
    auto const key = RegistryKey::OpenReadOnly("SOFTWARE");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ValueNames(), std::vector<std::string>{ "Here" });
}

TEST(RegistryKey, ReadsEachTypeAndTellsAbsentFromAnotherType)
{
    test::Sandbox sandbox;
    RegistryKey key = OpenKey("SOFTWARE\\Harlund\\VaskFolders");
    // A string with an embedded NUL, three bytes long, which is read back whole below.
    ASSERT_TRUE(key.WriteString("Name", std::string("a\0b", 3)));
    ASSERT_TRUE(key.WriteString("Empty", ""));
    ASSERT_TRUE(key.WriteExpandString("Path", "%HOME%/x"));
    ASSERT_TRUE(key.WriteInteger("Port", -2));
    ASSERT_TRUE(key.WriteBool("Owner", true));
    ASSERT_TRUE(key.WriteBinary("Seal", Bytes{ 0, 1, 255 }));
    ASSERT_TRUE(key.WriteBinary("NoBytes", Bytes{}));

    auto const ok = RegistryStatus::Ok;
    auto const wrong = RegistryStatus::WrongType;
    auto const absent = RegistryStatus::Absent;
    struct Case
    {
        char const* Name;
        std::optional<RegistryType> Type;
        RegistryStatus AsString;
        RegistryStatus AsInteger;
        RegistryStatus AsBinary;
    };
    // A bool is stored as an Integer, so ReadBool expects the same status as ReadInteger; an empty
    // string or empty binary value is Ok, not Absent.
    Case const cases[] = {
        { "Name", RegistryType::String, ok, wrong, wrong },       { "Empty", RegistryType::String, ok, wrong, wrong },
        { "Path", RegistryType::ExpandString, ok, wrong, wrong }, { "Port", RegistryType::Integer, wrong, ok, wrong },
        { "Owner", RegistryType::Integer, wrong, ok, wrong },     { "Seal", RegistryType::Binary, wrong, wrong, ok },
        { "NoBytes", RegistryType::Binary, wrong, wrong, ok },    { "Missing", std::nullopt, absent, absent, absent },
    };
    for (auto const& [name, type, as_string, as_integer, as_binary] : cases)
    {
        EXPECT_EQ(key.ValueType(name), type) << name;
        EXPECT_EQ(key.ValueExists(name), type.has_value()) << name;
        EXPECT_EQ(key.ReadString(name).Status, as_string) << name;
        EXPECT_EQ(key.ReadInteger(name).Status, as_integer) << name;
        EXPECT_EQ(key.ReadBool(name).Status, as_integer) << name;
        EXPECT_EQ(key.ReadBinary(name).Status, as_binary) << name;
    }
    EXPECT_EQ(key.ReadString("Name").Value, std::string("a\0b", 3));
    EXPECT_EQ(key.ReadString("Path").Value, "%HOME%/x");
    EXPECT_EQ(key.ReadInteger("Port").Value, -2);
    // ReadBool gives true for -2: any nonzero integer reads as true.
    EXPECT_TRUE(key.ReadBool("Port").Value);
    EXPECT_EQ(key.ReadInteger("Owner").Value, 1);
    EXPECT_EQ(key.ReadBinary("Seal").Value, (Bytes{ 0, 1, 255 }));
    EXPECT_EQ(key.ReadBinary("NoBytes").Value, Bytes{});
    // ValueOr gives the fallback when the value is absent.
    EXPECT_EQ(key.ReadInteger("Missing").ValueOr(3215), 3215);

    // Overwriting changes the type; a read-only key refuses every write.
    ASSERT_TRUE(key.WriteInteger("Name", 7));
    EXPECT_EQ(key.ReadString("Name").Status, wrong);
    // A read-only open with a lower-case path finds the same key.
    auto read_only = RegistryKey::OpenReadOnly("software\\harlund\\vaskfolders");
    ASSERT_TRUE(read_only);
    EXPECT_EQ(read_only->ReadInteger("Name").Value, 7);
    EXPECT_FALSE(read_only->WriteInteger("Name", 8));
    EXPECT_FALSE(read_only->DeleteValue("Name"));
    EXPECT_FALSE(read_only->CreateStringIfAbsent("New", "x"));
    EXPECT_FALSE(read_only->DeleteSubkey("Anything"));
    // A read-only open of a key that does not exist gives nothing and creates nothing.
    EXPECT_FALSE(RegistryKey::OpenReadOnly("SOFTWARE\\Absent"));
}

TEST(RegistryKey, NamesIgnoreAsciiCaseAndKeepTheirSpelling)
{
    test::Sandbox sandbox;
    RegistryKey created = OpenKey("SOFTWARE\\Harlund\\VaskFolders");
    // The spellings differ in case and have leading, trailing and doubled backslashes; each opens
    // the key under the spelling it was created with.
    char const* const spellings[] = {
        "software\\HARLUND\\vaskfolders",
        "\\SOFTWARE\\\\Harlund\\VaskFolders\\",
        "Software\\Harlund\\\\\\Vaskfolders",
    };
    for (char const* spelling : spellings)
    {
        auto key = RegistryKey::Open(spelling, true);
        ASSERT_TRUE(key) << spelling;
        EXPECT_EQ(key->Path(), "SOFTWARE\\Harlund\\VaskFolders") << spelling;
    }
    // Opening those spellings made no further subkeys.
    EXPECT_EQ(OpenKey("SOFTWARE").SubkeyNames(), std::vector<std::string>{ "Harlund" });

    ASSERT_TRUE(created.WriteBool("WorkflowFolder", true));
    // The second write differs only in case, so it reaches the same value: the name keeps its
    // first spelling, and the value becomes false.
    ASSERT_TRUE(created.WriteBool("WorkFlowFolder", false));
    EXPECT_EQ(created.ValueNames(), std::vector<std::string>{ "WorkflowFolder" });
    EXPECT_EQ(created.ReadBool("WORKFLOWFOLDER").Value, false);

    // Only ASCII letters fold.
    ASSERT_TRUE(created.WriteInteger("\xc3\x84", 1)); // "Ä"
    EXPECT_EQ(created.ReadInteger("\xc3\xa4").Status, RegistryStatus::Absent); // "ä"
}

TEST(RegistryKey, EnumeratesSortedIgnoringCase)
{
    test::Sandbox sandbox;
    RegistryKey key = OpenKey("Order");
    // Each name is written both as a value and as a subkey of Order.
    for (char const* name : { "beta", "Alpha2", "gamma", "ALPHA", "Beta1" })
    {
        ASSERT_TRUE(key.WriteInteger(name, 1));
        ASSERT_TRUE(RegistryKey::Open(std::string("Order\\") + name, true));
    }
    // Case-insensitive order: ALPHA comes before Alpha2 because it is its prefix, and beta before
    // Beta1 likewise.
    std::vector<std::string> const sorted{ "ALPHA", "Alpha2", "beta", "Beta1", "gamma" };
    EXPECT_EQ(key.ValueNames(), sorted);
    EXPECT_EQ(key.SubkeyNames(), sorted);
}

TEST(RegistryKey, DeletesKeysWithEverythingBelow)
{
    test::Sandbox sandbox;
    RegistryKey top = OpenKey("Top");
    for (char const* path : { "Top\\A", "Top\\A\\B", "Top\\A\\B\\C", "Top\\Other" })
    {
        ASSERT_TRUE(OpenKey(path).WriteString("V", path));
    }
    // SubkeyExists takes a path several levels deep, in any case.
    EXPECT_TRUE(top.SubkeyExists("a\\b\\c"));
    ASSERT_TRUE(top.DeleteSubkey("a"));

    for (char const* gone : { "A", "A\\B", "A\\B\\C" })
    {
        EXPECT_FALSE(top.SubkeyExists(gone)) << gone;
    }
    EXPECT_EQ(top.SubkeyNames(), std::vector<std::string>{ "Other" });
    EXPECT_EQ(OpenKey("Top\\Other").ReadString("V").Value, "Top\\Other");
    // A second delete of the same key fails, and an empty name deletes nothing rather than Top
    // itself.
    EXPECT_FALSE(top.DeleteSubkey("A"));
    EXPECT_FALSE(top.DeleteSubkey(""));
    // The values of the deleted keys are gone from the file, not only out of reach.
    EXPECT_EQ(RawDatabase().Text("SELECT count(*) FROM vals"), "1");
}

TEST(RegistryKey, KeyDeletedMeanwhileReadsAbsentAndRefusesWrites)
{
    test::Sandbox sandbox;
    RegistryKey stale = OpenKey("Folders\\Share");
    ASSERT_TRUE(stale.WriteInteger("Port", 3215));
    // OpenKey("") is the root, and deleting Folders takes Share with it.
    ASSERT_TRUE(OpenKey("").DeleteSubkey("Folders"));

    // Created again under the same path, it is another key.
    RegistryKey again = OpenKey("Folders\\Share");
    ASSERT_TRUE(again.WriteInteger("Port", 4771));

    // The stale handle still means the deleted key, not whatever now lies at its path, so it reads
    // nothing although the new key has Port.
    EXPECT_FALSE(stale.Exists());
    EXPECT_EQ(stale.ReadInteger("Port").Status, RegistryStatus::Absent);
    EXPECT_TRUE(stale.ValueNames().empty());
    EXPECT_FALSE(stale.WriteInteger("Port", 1));
    EXPECT_FALSE(stale.CreateStringIfAbsent("Id", "x"));
    EXPECT_FALSE(stale.DeleteValue("Port"));
    // An empty path means the key itself, which is gone.
    EXPECT_FALSE(stale.SubkeyExists(""));
    EXPECT_EQ(again.ReadInteger("Port").Value, 4771);
    EXPECT_TRUE(again.Exists());
}

TEST(RegistryTransaction, CommitsAllOrNothing)
{
    test::Sandbox sandbox;
    auto store = CurrentUserRegistry();
    ASSERT_TRUE(store);
    // A second connection to the same file, to see what uncommitted work in store hides from
    // others.
    auto other = OpenRegistryStore(CurrentUserRegistryPath());
    ASSERT_TRUE(other);
    RegistryKey key = OpenKey("Group");
    {
        // The transaction covers every write made through keys on this store, the creation of
        // Group\Sub included.
        RegistryTransaction transaction(*store);
        ASSERT_TRUE(key.WriteInteger("A", 1));
        ASSERT_TRUE(RegistryKey::Open(store, "Group\\Sub", true));
        ASSERT_TRUE(key.WriteString("B", "b"));
        // Left without Commit: rolled back.
    }
    EXPECT_TRUE(key.ValueNames().empty());
    EXPECT_FALSE(key.SubkeyExists("Sub"));

    RegistryTransaction transaction(*store);
    ASSERT_TRUE(key.WriteInteger("A", 1));
    {
        // The inner transaction ends without Commit, so only its own write is undone; the final
        // names show A and B but not Inner.
        RegistryTransaction inner(*store);
        ASSERT_TRUE(key.WriteInteger("Inner", 1));
    }
    ASSERT_TRUE(key.WriteString("B", "b"));
    // Another connection sees nothing until the commit.
    EXPECT_FALSE(RegistryKey::Open(other, "Group", false)->ValueExists("A"));
    ASSERT_TRUE(transaction.Commit());
    // A transaction commits once; a second Commit fails.
    EXPECT_FALSE(transaction.Commit());
    EXPECT_EQ(RegistryKey::Open(other, "Group", false)->ValueNames(), (std::vector<std::string>{ "A", "B" }));
}

TEST(RegistryTransaction, ThreadsShareOneStore)
{
    test::Sandbox sandbox;
    constexpr int Count = 40;
    auto store = CurrentUserRegistry();
    ASSERT_TRUE(store);
    {
        // The jthreads join at the end of this block, so every write has finished before the
        // checks.
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < 4; ++thread)
        {
            threads.emplace_back(
                [&, thread]
                {
                    auto key = RegistryKey::Open("Threads\\" + std::to_string(thread), true);
                    for (int i = 0; key && i < Count; ++i)
                    {
                        // Half of the writes in pairs, so that groups and single writes interleave.
                        if (thread % 2 == 0)
                        {
                            RegistryTransaction group(*store);
                            key->WriteInteger("A" + std::to_string(i), i);
                            key->WriteInteger("B" + std::to_string(i), i);
                            group.Commit();
                        }
                        else
                        {
                            key->WriteInteger("A" + std::to_string(i), i);
                            // Odd threads read A back before writing B, so reads also mix with the
                            // other threads' groups.
                            key->WriteInteger("B" + std::to_string(i), key->ReadInteger("A" + std::to_string(i)).Value);
                        }
                    }
                });
        }
    }
    for (int thread = 0; thread < 4; ++thread)
    {
        RegistryKey key = OpenKey("Threads\\" + std::to_string(thread));
        // Each thread wrote 2 × 40 = 80 values.
        EXPECT_EQ(key.ValueNames().size(), 2u * Count) << thread;
        EXPECT_EQ(key.ReadInteger("B" + std::to_string(Count - 1)).Value, Count - 1) << thread;
    }
}

TEST(RegistryKey, AWriteWaitsForABusyDatabaseUpToTheBusyTimeThenFails)
{
    test::Sandbox sandbox;
    RegistryKey key = OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor");
    ASSERT_TRUE(key.WriteInteger("Port", 1));
    ASSERT_TRUE(CurrentUserRegistry());
    constexpr std::chrono::milliseconds Shortened{ 200 };
    // The busy timeout is cut to 200 ms, so the test does not wait the whole RegistryBusyTimeout.
    SetBusyTimeout(*CurrentUserRegistry(), Shortened);

    RawDatabase holder;
    // holder takes the write lock and keeps it until its ROLLBACK.
    holder.Text("BEGIN IMMEDIATE");
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(key.WriteInteger("Port", 2));
    auto const waited = test::Since(start);
    EXPECT_GE(waited, Shortened / 2); // waited for the lock, not failed at once
    // Failing before the usual busy time shows the shortened timeout was used.
    EXPECT_LT(waited, RegistryBusyTimeout);
    holder.Text("ROLLBACK");

    // The failed write left the old value in place.
    EXPECT_EQ(key.ReadInteger("Port").Value, 1);
    EXPECT_TRUE(key.WriteInteger("Port", 2));
    EXPECT_EQ(key.ReadInteger("Port").Value, 2);
}

TEST(RegistryKey, WriteThatChangesNothingLeavesTheFileUntouched)
{
    test::Sandbox sandbox;
    RegistryKey key = OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor");
    ASSERT_TRUE(key.WriteString("Name", "x"));
    ASSERT_TRUE(key.WriteExpandString("Path", "%HOME%"));
    ASSERT_TRUE(key.WriteInteger("Port", 3215));
    ASSERT_TRUE(key.WriteBinary("Seal", Bytes{ 1, 2 }));
    ASSERT_TRUE(key.WriteBinary("NoBytes", Bytes{}));

    RawDatabase observer;
    // data_version changes when another connection commits, so an equal value afterwards means no
    // commit was made.
    std::string const version = observer.Text("PRAGMA data_version");
    // While another connection holds the write lock, a write that needed it would wait and fail.
    observer.Text("BEGIN IMMEDIATE");
    // Size and modification time of the database file and of its -wal file.
    auto const file_state = []
    {
        std::vector<std::int64_t> state;
        for (char const* suffix : { "", "-wal" })
        {
            struct stat info = {};
            ::stat((CurrentUserRegistryPath().string() + suffix).c_str(), &info);
            state.insert(state.end(), { info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec });
        }
        return state;
    };
    auto const before = file_state();

    // NAME differs from Name only in case and the value is the same, so this write changes
    // nothing.
    EXPECT_TRUE(key.WriteString("NAME", "x"));
    EXPECT_TRUE(key.WriteExpandString("Path", "%HOME%"));
    EXPECT_TRUE(key.WriteInteger("Port", 3215));
    EXPECT_TRUE(key.WriteBinary("Seal", Bytes{ 1, 2 }));
    EXPECT_TRUE(key.WriteBinary("NoBytes", Bytes{}));
    // CreateStringIfAbsent gives back the value already there, not the one offered.
    EXPECT_EQ(key.CreateStringIfAbsent("Name", "y"), "x");
    // Opening with create an existing key, in another case, is not a change either.
    EXPECT_TRUE(RegistryKey::Open("software\\harlund", true));
    EXPECT_FALSE(key.DeleteValue("Absent"));
    EXPECT_FALSE(key.DeleteSubkey("Absent"));
    observer.Text("ROLLBACK");
    EXPECT_EQ(observer.Text("PRAGMA data_version"), version);
    EXPECT_EQ(file_state(), before);

    // The observer does see a real change.
    ASSERT_TRUE(key.WriteString("Name", "X"));
    // x to X is a change: case counts in values, unlike names.
    EXPECT_NE(observer.Text("PRAGMA data_version"), version);
}

TEST(RegistryAcrossProcesses, ReadThroughAnOpenKeySeesTheLatestCommit)
{
    test::Sandbox sandbox;
    RegistryKey key = OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor");
    // The key is opened before qxreg writes; each read below sees the other process's last commit.
    EXPECT_EQ(key.ReadInteger("Port").Status, RegistryStatus::Absent);

    std::string const path = "SOFTWARE\\Harlund\\VaskFolders\\Monitor";
    ASSERT_EQ(RunQxreg({ "add", path, "Port", "dword", "3215" }).ExitCode, 0);
    EXPECT_EQ(key.ReadInteger("Port").ValueOr(0), 3215);
    // qxreg's lower-case port reaches the same value.
    ASSERT_EQ(RunQxreg({ "add", path, "port", "dword", "4771" }).ExitCode, 0);
    EXPECT_EQ(key.ReadInteger("Port").ValueOr(0), 4771);
    ASSERT_EQ(RunQxreg({ "delete", path, "PORT" }).ExitCode, 0);
    EXPECT_EQ(key.ReadInteger("Port").Status, RegistryStatus::Absent);
    // Deleting an ancestor from another process leaves this handle on a key that no longer exists,
    // and its writes are refused.
    ASSERT_EQ(RunQxreg({ "delete", "SOFTWARE\\Harlund" }).ExitCode, 0);
    EXPECT_FALSE(key.Exists());
    EXPECT_FALSE(key.WriteInteger("Port", 1));
}

TEST(RegistryAcrossProcesses, ConcurrentWritersLoseNothing)
{
    test::Sandbox sandbox;
    constexpr int Count = 25;
    std::string const path = "SOFTWARE\\Harlund\\VaskFolders\\Load";
    RegistryKey key = OpenKey(path);

    // Two writer processes at a time, each adding its own values, while this process writes too.
    std::vector<std::string> failures[2];
    {
        std::vector<std::jthread> writers;
        for (int writer = 0; writer < 2; ++writer)
        {
            writers.emplace_back(
                [&, writer]
                {
                    for (int i = 0; i < Count; ++i)
                    {
                        // Writer 0 adds A0 to A24 and writer 1 B0 to B24, while this thread writes
                        // C0 to C24.
                        std::string const name = std::string(1, static_cast<char>('A' + writer)) + std::to_string(i);
                        ChildResult const result = RunQxreg({ "add", path, name, "dword", std::to_string(i) });
                        if (result.ExitCode != 0)
                        {
                            failures[writer].push_back(name + ": " + result.Err);
                        }
                    }
                });
        }
        for (int i = 0; i < Count; ++i)
        {
            EXPECT_TRUE(key.WriteInteger("C" + std::to_string(i), i));
        }
    }
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    // 3 × 25 = 75 values, none lost.
    EXPECT_EQ(key.ValueNames().size(), 3u * Count);
    for (char const prefix : { 'A', 'B', 'C' })
    {
        for (int i = 0; i < Count; ++i)
        {
            std::string const name = std::string(1, prefix) + std::to_string(i);
            EXPECT_EQ(key.ReadInteger(name).ValueOr(-1), i) << name;
        }
    }
}

TEST(RegistryAcrossProcesses, CreateStringIfAbsentRaceLeavesOneValue)
{
    test::Sandbox sandbox;
    std::string const path = "SOFTWARE\\Harlund\\VaskFolders";
    for (int round = 0; round < 6; ++round)
    {
        // The first round also races the creation of the database itself.
        Qxreg first({ "add", "--if-absent", path, "GlobalId", "string", "first" });
        // The second process spells the name in another case and the type as REG_SZ; each prints
        // the value that ends up stored, so both outputs must match.
        Qxreg second({ "add", "--if-absent", path, "globalid", "REG_SZ", "second" });
        ChildResult const a = first.Wait();
        ChildResult const b = second.Wait();
        ASSERT_EQ(a.ExitCode, 0) << a.Err;
        ASSERT_EQ(b.ExitCode, 0) << b.Err;
        EXPECT_TRUE(a.Out == "first\n" || a.Out == "second\n") << a.Out;
        EXPECT_EQ(a.Out, b.Out);
        RegistryKey key = OpenKey(path);
        EXPECT_EQ(key.ReadString("GlobalId").Value + "\n", a.Out);
        // The winner's spelling stands.
        EXPECT_EQ(key.ValueNames(), std::vector<std::string>{ a.Out == "first\n" ? "GlobalId" : "globalid" });
        // Deleting the value lets the next round race on an absent value again.
        ASSERT_TRUE(key.DeleteValue("GlobalId"));
    }
    // Against another type it fails and leaves the value as it is.
    ASSERT_TRUE(OpenKey(path).WriteInteger("GlobalId", 5));
    // Against an Integer value the call fails, and qxreg exits with 1.
    EXPECT_FALSE(OpenKey(path).CreateStringIfAbsent("GlobalId", "x"));
    EXPECT_EQ(RunQxreg({ "add", "--if-absent", path, "GlobalId", "string", "x" }).ExitCode, 1);
    EXPECT_EQ(OpenKey(path).ReadInteger("GlobalId").Value, 5);
}

} // namespace
} // namespace qx::platform
