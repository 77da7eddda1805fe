/*
 * Runs a program as a child process with the given arguments and the parent's environment plus
 * overrides. An optional output file gets the child's stdout and stderr appended. ChildProcess
 * forks in its constructor, and Wait polls for the exit and keeps the status. Once a status is
 * kept, Signal and the destructor leave the pid alone; an unfinished child is killed and reaped on
 * destruction. RunProgram captures output in a temporary file, waits up to a time-out, and returns
 * the status and the text.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/file_text.h"

namespace qx::test
{

namespace
{

using Clock = std::chrono::steady_clock;

// Gives the exit code, or 128 plus the signal number for a child killed by a signal (SIGKILL, 9,
// gives 137), and -1 otherwise.
int StatusCode(int status)
{
    if (WIFEXITED(status))
    {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status))
    {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

ChildProcess::ChildProcess(
    std::string const& program,
    std::vector<std::string> const& arguments,
    std::map<std::string, std::string> const& environment,
    std::string const& output_file)
{
    // argv holds pointers into argv_text, so argv_text must stay alive and unchanged until execve.
    std::vector<std::string> argv_text{ program };
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text)
    {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // Everything the child needs is made before fork: the parent may have other threads.
    std::map<std::string, std::string> merged;
    // Entries without '=' are dropped. An override replaces a parent variable of the same name,
    // and the map sorts the names.
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        std::string_view const text{ *entry };
        auto const equals = text.find('=');
        if (equals != std::string_view::npos)
        {
            merged[std::string{ text.substr(0, equals) }] = std::string{ text.substr(equals + 1) };
        }
    }
    for (auto const& [name, value] : environment)
    {
        merged[name] = value;
    }
    std::vector<std::string> env_text;
    for (auto const& [name, value] : merged)
    {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : env_text)
    {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    int output = -1;
    if (!output_file.empty())
    {
        // If open fails, output stays -1 and the child keeps the parent's stdout and stderr.
        output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }

    pid_ = ::fork();
    if (pid_ < 0)
    {
        // errno is saved before close can change it.
        int const error = errno;
        if (output >= 0)
        {
            ::close(output);
        }
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid_ == 0)
    {
        // The child: only async-signal-safe calls until exec.
        if (output >= 0)
        {
            ::dup2(output, 1);
            ::dup2(output, 2);
        }
        // Its own process group, so that signals aimed at it stay with it.
        ::setpgid(0, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (output >= 0)
    {
        ::close(output);
    }
}

ChildProcess::~ChildProcess()
{
    // Only a child not yet reaped is killed, so a pid that may have been reused is never
    // signalled.
    if (!status_ && pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void ChildProcess::Signal(int signal_number)
{
    if (!status_ && pid_ > 0)
    {
        ::kill(pid_, signal_number);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    auto const deadline = Clock::now() + timeout;
    // Polls every 10 ms until the child is reaped or the deadline passes. A timeout of 0 checks
    // once, and a waitpid error stops with no status.
    while (!status_)
    {
        int status = 0;
        pid_t const done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
        {
            status_ = StatusCode(status);
            break;
        }
        if (done < 0 || Clock::now() >= deadline)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
    }
    return status_;
}

bool ChildProcess::Running()
{
    return !Wait(std::chrono::milliseconds{ 0 });
}

RunResult RunProgram(
    std::string const& program,
    std::vector<std::string> const& arguments,
    std::chrono::milliseconds timeout,
    std::map<std::string, std::string> const& environment)
{
    // mkstemp creates the file and replaces the Xs in place; the descriptor is closed because the
    // child reopens the file by name.
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-run-XXXXXX").string();
    int const fd = ::mkstemp(pattern.data());
    if (fd < 0)
    {
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    }
    ::close(fd);
    RunResult result;
    {
        // Leaving this scope kills a child that is still running past the timeout (Status is then
        // empty), so the output file is complete before it is read.
        ChildProcess child(program, arguments, environment, pattern);
        result.Status = child.Wait(timeout);
    }
    result.Output = ReadFile(pattern);
    std::filesystem::remove(pattern);
    return result;
}

} // namespace qx::test
