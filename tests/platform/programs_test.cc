/*
 * Tests FindProgram and StartProgram on shell scripts written into a sandbox. FindProgram looks up
 * a bare file name in the given folders in their order and then on PATH, taking only executable
 * regular files. StartProgram runs an argument vector without a shell, in a session of its own
 * with /dev/null as input, and leaves no child behind. Its ProgramStart result tells whether the
 * program could not start, and the errno, whether it ended on a signal or with a nonzero code
 * within the settle time, or whether it is running, which also covers an exit with 0.
 */
#include "platform/programs.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/wait_for.h"

namespace qx::platform
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedVariable;
using test::WaitFor;

// Reads the whole file in binary mode; it is called only once the file is known to exist.
std::string ReadFile(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes a /bin/sh script and creates its folder; the default owner_all lets it run, while owner
// read and write alone makes a file that exec refuses.
void WriteScript(fs::path const& path, std::string const& body, fs::perms perms = fs::perms::owner_all)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
}

class Programs : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
};

TEST_F(Programs, AProgramIsFoundInTheNamedFoldersInTheirOrderThenOnPath)
{
    fs::path const first = sandbox_.Root() / "first";
    fs::path const second = sandbox_.Root() / "second";
    fs::path const on_path = sandbox_.Root() / "on-path";
    fs::path const work = sandbox_.Root() / "work";
    // Executable, NotExecutable and Directory list the folders where tool is placed in each form;
    // Found is the folder whose tool must be found, or nullopt for none.
    struct Case
    {
        char const* Name;
        // Where the program is put: executable, or not.
        std::vector<fs::path> Executable;
        std::vector<fs::path> NotExecutable;
        std::vector<fs::path> Directory;
        std::optional<fs::path> Found;
    };
    std::vector<Case> const cases{
        { "everywhere", { first, second, on_path }, {}, {}, first },
        { "second and PATH", { second, on_path }, {}, {}, second },
        { "PATH only", { on_path }, {}, {}, on_path },
        { "a file that cannot run is passed over", { second }, { first }, {}, second },
        { "a directory of that name is passed over", { on_path }, {}, { first }, on_path },
        { "the current folder is not searched for an empty PATH entry", { work }, {}, {}, std::nullopt },
        { "nowhere", {}, { first, on_path }, {}, std::nullopt },
    };
    // The empty first folder comes with the empty PATH entries made by its leading and trailing
    // colons; the case that puts tool only in work, the current folder, shows that no empty entry
    // is taken as the current folder.
    std::array<fs::path const, 3> const folders{ fs::path{}, first, second };
    ScopedVariable const path{ "PATH", ":" + on_path.string() + ":" };
    fs::path const old = fs::current_path();
    for (auto const& c : cases)
    {
        // Every case starts from four empty folders, so files from earlier cases cannot decide its
        // result.
        for (auto const& folder : { first, second, on_path, work })
        {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        for (auto const& folder : c.Executable)
        {
            WriteScript(folder / "tool", "exit 0");
        }
        for (auto const& folder : c.NotExecutable)
        {
            WriteScript(folder / "tool", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
        }
        for (auto const& folder : c.Directory)
        {
            fs::create_directory(folder / "tool");
        }
        // The current folder is work only around the call and is restored at once, so the
        // remaining cases and tests run from the usual folder.
        fs::current_path(work);
        auto const found = FindProgram("tool", folders);
        fs::current_path(old);
        EXPECT_EQ(found, c.Found ? std::optional<fs::path>(*c.Found / "tool") : std::nullopt) << c.Name;
    }
    // A name is a file name, never a path of its own.
    WriteScript(first / "sub" / "tool", "exit 0");
    // sub/tool exists and is executable under first, yet a name with a slash finds nothing, and
    // neither does an empty name.
    EXPECT_EQ(FindProgram("sub/tool", folders), std::nullopt);
    EXPECT_EQ(FindProgram("", folders), std::nullopt);
}

// The program gets its arguments as they are (no shell reads them), runs in a session of its
// own with /dev/null as input, and is not left to us as a zombie.
TEST_F(Programs, AStartedProgramGetsItsArgumentsUnreadByAShellAndIsNotOurChild)
{
    fs::path const program = sandbox_.Root() / "bin" / "stand-in";
    fs::path const record = sandbox_.Root() / "record";
    // The script writes its arguments one per line, then field 6 of /proc/$$/stat, its session id,
    // then the target of its fd 0; it writes a .tmp file and renames it, so once record exists it
    // is complete.
    WriteScript(
        program,
        "{ for a in \"$@\"; do echo \"$a\"; done; cut -d ' ' -f 6 /proc/$$/stat; readlink /proc/self/fd/0; } > '" +
            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'");
    // Holds a space, a semicolon, quotes and $HOME, so a shell would split it, run the touch and
    // expand the variable; one unchanged line in record and no pwned file mean that none of that
    // happened.
    std::string const tricky = "a b; touch '" + (sandbox_.Root() / "pwned").string() + "' $HOME";

    ProgramStart const start = StartProgram({ program.string(), tricky, "-x" });
    EXPECT_EQ(start.Result, ProgramStart::Outcome::Running);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }, 10s));
    std::ostringstream expected;
    expected << tricky << "\n-x\n";
    std::string const text = ReadFile(record);
    ASSERT_TRUE(text.starts_with(expected.str())) << text;
    std::istringstream rest(text.substr(expected.str().size()));
    pid_t session = 0;
    std::string input;
    rest >> session >> input;
    // A session id other than the test's own shows the program was put in a new session.
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_FALSE(fs::exists(sandbox_.Root() / "pwned"));

    int status = 0;
    // waitpid on any child fails with ECHILD only when this process has no children at all,
    // running or ended, so the started program is not our child.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Programs, TheStartSaysWhyAProgramDidNotRunOrHowItEndedWithinTheWait)
{
    fs::path const bin = sandbox_.Root() / "bin";
    // Settle is how long StartProgram waits to see the program end; Error is the errno expected
    // for NotStarted, and ExitCode the code expected for an ended program.
    struct Case
    {
        char const* Name;
        std::string Program;
        std::chrono::milliseconds Settle;
        ProgramStart::Outcome Result;
        int Error;
        int ExitCode;
    };
    // kill -9 $$ ends the shell on a signal, which is reported as Stopped.
    WriteScript(bin / "killed", "kill -9 $$");
    WriteScript(bin / "succeeds", "exit 0");
    WriteScript(bin / "no-run", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    // A script whose #! line names a file that does not exist: exec fails with ENOENT even though
    // the script itself exists and may run.
    std::ofstream(bin / "bad-interpreter") << "#!" << (sandbox_.Root() / "nothing").string() << "\n";
    fs::permissions(bin / "bad-interpreter", fs::perms::owner_all);
    // Cases that fail at exec have a zero settle time, since their outcome is known without
    // waiting.
    std::vector<Case> cases{
        { "killed", (bin / "killed").string(), 10s, ProgramStart::Outcome::Stopped, 0, 0 },
        { "searched on PATH", "succeeds", 10s, ProgramStart::Outcome::Running, 0, 0 },
        { "missing", (bin / "missing").string(), 0ms, ProgramStart::Outcome::NotStarted, ENOENT, 0 },
        { "missing on PATH", "missing", 0ms, ProgramStart::Outcome::NotStarted, ENOENT, 0 },
        { "not executable", (bin / "no-run").string(), 0ms, ProgramStart::Outcome::NotStarted, EACCES, 0 },
        { "its interpreter missing",
          (bin / "bad-interpreter").string(),
          0ms,
          ProgramStart::Outcome::NotStarted,
          ENOENT,
          0 },
        { "nothing named", "", 0ms, ProgramStart::Outcome::NotStarted, ENOENT, 0 },
    };
    // Every code a program can end with comes through as it is, the shell's own ones and those
    // above 127 too; 0 is a program that did its work.
    for (int const code : { 0, 1, 9, 126, 127, 128, 200, 254, 255 })
    {
        std::string const name = "exits-" + std::to_string(code);
        WriteScript(bin / name, "exit " + std::to_string(code));
        // An exit with 0 within the settle time counts as Running; any other code is Failed with
        // the code as it is, so exit 200 gives Failed and ExitCode 200, and 126 or 127 is not
        // taken for NotStarted.
        cases.push_back({ "ends with a code",
                          (bin / name).string(),
                          10s,
                          code == 0 ? ProgramStart::Outcome::Running : ProgramStart::Outcome::Failed,
                          0,
                          code });
    }
    // PATH holds only bin, so "succeeds" and "missing" are looked up there alone.
    ScopedVariable const path{ "PATH", bin.string() };
    for (auto const& c : cases)
    {
        ProgramStart const start = StartProgram({ c.Program }, c.Settle);
        EXPECT_EQ(start.Result, c.Result) << c.Name << " " << c.Program;
        EXPECT_EQ(start.Error, c.Error) << c.Name << " " << c.Program;
        EXPECT_EQ(start.ExitCode, c.ExitCode) << c.Name << " " << c.Program;
    }
    // An empty argument vector starts nothing.
    EXPECT_EQ(StartProgram({}).Result, ProgramStart::Outcome::NotStarted);
}

} // namespace
} // namespace qx::platform
