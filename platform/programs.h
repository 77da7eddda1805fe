// Programs started for the user (a desktop opener, QxExplorer from QxServer's tray): found in the
// folders a caller names or on PATH, and started with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform
{

// What became of a started program by the end of the wait.
struct ProgramStart
{
    enum class Outcome
    {
        Running, // still running then, or ended with code 0
        NotStarted, // never ran: Error tells why
        Stopped, // ended by a signal
        Failed, // ended with ExitCode, not 0
    };
    Outcome Result = Outcome::NotStarted;
    int Error = 0;
    int ExitCode = 0;
};

// Starts Arguments[0] (looked for on PATH when it holds no "/") with Arguments as its argument
// vector, in a session of its own, with /dev/null as its input and none of our other descriptors.
// A short-lived intermediate process starts it and is reaped here, so the program is not our
// child and never left behind as a zombie. Waits at most Settle (up to a minute) for it to end.
ProgramStart StartProgram(std::vector<std::string> const& arguments, std::chrono::milliseconds settle = {});

// The first executable regular file named Name in Folders, in their order, then in the folders of
// PATH; empty folders are skipped. Nothing when none is found.
std::optional<std::filesystem::path> FindProgram(std::string_view name, std::span<std::filesystem::path const> folders);

} // namespace qx::platform
