#include "platform/programs.h"

#include <algorithm>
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

// How the intermediate process ends: the program runs (or succeeded), was stopped by a signal,
// could not be started (NotStartedBase + errno) or failed (FailedBase + its exit code).
constexpr int IntermediateRunning = 0;
constexpr int IntermediateStopped = 1;
constexpr int NotStartedBase = 2;
constexpr int FailedBase = 128;

// In the intermediate process (after fork in a process with threads: async-signal-safe calls
// only): starts the program and waits up to Settle for it to end.
[[noreturn]] void RunIntermediate(
    char* const* argv,
    posix_spawn_file_actions_t const* actions,
    posix_spawnattr_t const* attributes,
    int settle_ms)
{
    pid_t child = 0;
    int const error = ::posix_spawnp(&child, argv[0], actions, attributes, argv, environ);
    if (error != 0)
    {
        ::_exit(NotStartedBase + std::clamp(error, 1, FailedBase - NotStartedBase - 1));
    }
    int const process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (process < 0)
    {
        ::_exit(IntermediateRunning); // no way to wait with a bound: taken as running
    }
    pollfd ready{ process, POLLIN, 0 };
    int polled = 0;
    do
    {
        polled = ::poll(&ready, 1, settle_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0)
    {
        ::_exit(IntermediateRunning);
    }
    int status = 0;
    pid_t waited = 0;
    do
    {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
    {
        ::_exit(IntermediateRunning);
    }
    if (!WIFEXITED(status))
    {
        ::_exit(IntermediateStopped);
    }
    ::_exit(FailedBase + std::min(WEXITSTATUS(status), 255 - FailedBase));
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
        pid_t const intermediate = ::fork();
        if (intermediate == 0)
        {
            RunIntermediate(argv.data(), &actions, &attributes, settle_ms);
        }
        if (intermediate < 0)
        {
            outcome.Error = errno;
        }
        else
        {
            int status = 0;
            pid_t waited = 0;
            do
            {
                waited = ::waitpid(intermediate, &status, 0);
            } while (waited < 0 && errno == EINTR);
            int const code = waited == intermediate && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (code == IntermediateRunning)
            {
                outcome = { ProgramStart::Outcome::Running, 0, 0 };
            }
            else if (code == IntermediateStopped)
            {
                outcome = { ProgramStart::Outcome::Stopped, 0, 0 };
            }
            else if (code >= FailedBase)
            {
                outcome = { ProgramStart::Outcome::Failed, 0, code - FailedBase };
            }
            else if (code >= NotStartedBase)
            {
                outcome = { ProgramStart::Outcome::NotStarted, code - NotStartedBase, 0 };
            }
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
