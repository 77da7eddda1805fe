#include "platform/programs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text.h"

extern char** environ;

namespace qx::platform
{

namespace
{

// What the intermediate process reports through its pipe, written once before it exits: the
// program runs (or succeeded), was stopped by a signal, could not be started (Value: the errno)
// or failed (Value: its exit code). Its own exit status carries nothing, so no code is squeezed.
enum class IntermediateReport : int
{
    Running = 1,
    Stopped,
    NotStarted,
    Failed,
};

// | Report i32 | Value i32 |  (native order: the same program writes and reads it)
[[noreturn]] void ReportAndExit(int pipe, IntermediateReport report, int value)
{
    int const record[2]{ static_cast<int>(report), value };
    // Fewer bytes than PIPE_BUF into an empty pipe: written whole or not at all.
    while (::write(pipe, record, sizeof record) < 0 && errno == EINTR)
    {
    }
    ::_exit(0);
}

// In the intermediate process (after fork in a process with threads: async-signal-safe calls
// only): starts the program, waits up to Settle for it to end and reports through Pipe.
[[noreturn]] void RunIntermediate(
    char* const* argv,
    posix_spawn_file_actions_t const* actions,
    posix_spawnattr_t const* attributes,
    int settle_ms,
    int pipe)
{
    pid_t child = 0;
    int const error = ::posix_spawnp(&child, argv[0], actions, attributes, argv, environ);
    if (error != 0)
    {
        ReportAndExit(pipe, IntermediateReport::NotStarted, error);
    }
    int const process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (process < 0)
    {
        ReportAndExit(pipe, IntermediateReport::Running, 0); // no way to wait with a bound: taken as running
    }
    pollfd ready{ process, POLLIN, 0 };
    int polled = 0;
    do
    {
        polled = ::poll(&ready, 1, settle_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0)
    {
        ReportAndExit(pipe, IntermediateReport::Running, 0);
    }
    int status = 0;
    pid_t waited = 0;
    do
    {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
    {
        ReportAndExit(pipe, IntermediateReport::Running, 0);
    }
    if (!WIFEXITED(status))
    {
        ReportAndExit(pipe, IntermediateReport::Stopped, 0);
    }
    ReportAndExit(pipe, IntermediateReport::Failed, WEXITSTATUS(status));
}

// The outcome an intermediate process reported, read once it has ended; nothing when it ended
// without a report (killed, say).
std::optional<ProgramStart> ReadReport(int pipe)
{
    int record[2]{};
    ssize_t got = 0;
    do
    {
        got = ::read(pipe, record, sizeof record);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof record))
    {
        return std::nullopt;
    }
    switch (static_cast<IntermediateReport>(record[0]))
    {
    case IntermediateReport::Running:
        return ProgramStart{ ProgramStart::Outcome::Running, 0, 0 };
    case IntermediateReport::Stopped:
        return ProgramStart{ ProgramStart::Outcome::Stopped, 0, 0 };
    case IntermediateReport::NotStarted:
        return ProgramStart{ ProgramStart::Outcome::NotStarted, record[1], 0 };
    case IntermediateReport::Failed:
        return ProgramStart{ ProgramStart::Outcome::Failed, 0, record[1] };
    }
    return std::nullopt;
}

bool IsExecutableFile(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

ProgramStart StartProgram(std::vector<std::string> const& arguments, std::chrono::milliseconds settle)
{
    if (arguments.empty() || arguments.front().empty())
    {
        return { ProgramStart::Outcome::NotStarted, ENOENT, 0 };
    }
    // Everything the intermediate process needs is prepared here, so that between fork and
    // _exit it only starts and waits.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& text : texts)
    {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    int const settle_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(settle.count(), 0, 60'000));

    ProgramStart outcome{ ProgramStart::Outcome::NotStarted, ECHILD, 0 };
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int const error = ::posix_spawn_file_actions_init(&actions); error != 0)
    {
        return { ProgramStart::Outcome::NotStarted, error, 0 };
    }
    if (int const error = ::posix_spawnattr_init(&attributes); error != 0)
    {
        ::posix_spawn_file_actions_destroy(&actions);
        return { ProgramStart::Outcome::NotStarted, error, 0 };
    }
    int prepared = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (prepared == 0)
    {
        prepared = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (prepared == 0)
    {
        prepared = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    if (prepared != 0)
    {
        outcome.Error = prepared;
    }
    else
    {
        // Close-on-exec, so the program never holds it; non-blocking, so that reading after the
        // intermediate process has ended never waits on a copy another fork of ours still holds.
        std::array<int, 2> report{ -1, -1 };
        if (::pipe2(report.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        {
            outcome.Error = errno;
        }
        else
        {
            pid_t const intermediate = ::fork();
            if (intermediate == 0)
            {
                ::close(report[0]);
                RunIntermediate(argv.data(), &actions, &attributes, settle_ms, report[1]);
            }
            int const forked = errno;
            ::close(report[1]);
            if (intermediate < 0)
            {
                outcome.Error = forked;
            }
            else
            {
                pid_t waited = 0;
                do
                {
                    waited = ::waitpid(intermediate, nullptr, 0);
                } while (waited < 0 && errno == EINTR);
                // Its report is in the pipe once it has ended (even when SIGCHLD is ignored and
                // the wait finds no child to reap).
                if (auto const reported = ReadReport(report[0]))
                {
                    outcome = *reported;
                }
            }
            ::close(report[0]);
        }
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return outcome;
}

std::optional<std::filesystem::path> FindProgram(std::string_view name, std::span<std::filesystem::path const> folders)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
    {
        return std::nullopt;
    }
    for (auto const& folder : folders)
    {
        if (!folder.empty() && IsExecutableFile(folder / name))
        {
            return folder / name;
        }
    }
    char const* const search = std::getenv("PATH");
    // An empty entry would mean whatever folder the program happens to run in.
    for (std::filesystem::path const folder : SplitText(search != nullptr ? search : "", ":", EmptyPieces::Dropped))
    {
        if (IsExecutableFile(folder / name))
        {
            return folder / name;
        }
    }
    return std::nullopt;
}

} // namespace qx::platform
