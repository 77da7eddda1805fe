// Child processes for tests: started with an argument vector (never through a shell) and the
// current environment plus changes, stopped with a signal, waited for with a bound.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qx::test
{

class ChildProcess
{
public:
    // Starts Program with Arguments (Arguments[0] is the first argument, not the name). The
    // child's standard output and error go to OutputFile when one is named. Throws
    // std::system_error when it cannot be started.
    ChildProcess(
        std::string const& program,
        std::vector<std::string> const& arguments,
        std::map<std::string, std::string> const& environment = {},
        std::string const& output_file = {});

    // Kills a child that still runs (SIGKILL) and reaps it.
    ~ChildProcess();

    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t Pid() const
    {
        return pid_;
    }

    void Signal(int signal_number);

    // The exit status once the child ended within Timeout (a signal's death as 128 + number);
    // nullopt while it runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

    bool Running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs Program to its end (at most Timeout, then it is killed) and gives its exit status and
// what it wrote to standard output.
struct RunResult
{
    std::optional<int> Status;
    std::string Output;
};
RunResult RunProgram(
    std::string const& program,
    std::vector<std::string> const& arguments,
    std::chrono::milliseconds timeout,
    std::map<std::string, std::string> const& environment = {});

} // namespace qx::test
