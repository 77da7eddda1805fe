/*
 * Starts a private dbus-daemon as a child process and polls a file that receives its output until
 * the bus address appears, the daemon exits, or ten seconds pass. On failure the reason goes to
 * problem_ and the daemon is dropped, leaving address_ empty so Available() reports false. Stop
 * sends SIGTERM and waits, and the destructor calls it. FindProgram searches PATH for a program,
 * and CallServices runs dbus-send against the Services object.
 */
#include "tests/support/session_bus.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/support/file_text.h"

namespace qx::test
{

namespace
{

using namespace std::chrono_literals;

constexpr auto StartTimeout = 10s;

} // namespace

std::string FindProgram(std::string const& name)
{
    char const* path = std::getenv("PATH");
    // Without PATH, only /usr/bin and /bin are searched; an empty entry, as in
    // "/usr/local/bin::/bin", is skipped by the check below.
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        auto const candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate.string();
        }
    }
    return {};
}

PrivateSessionBus::PrivateSessionBus()
{
    auto const program = FindProgram("dbus-daemon");
    if (program.empty())
    {
        problem_ = "dbus-daemon is not installed";
        return;
    }
    // The daemon writes its address into a file of its own and stays in the foreground, so that
    // the test owns and ends it.
    auto const folder = std::filesystem::temp_directory_path();
    // The process id and the object's address keep the file name distinct across processes and
    // across buses within one process.
    auto const address_file = folder /
        ("qx-bus-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
         ".address");
    // Removes any stale file, so an address left over from an earlier run is not read.
    std::filesystem::remove(address_file);
    daemon_ = std::make_unique<ChildProcess>(
        program,
        std::vector<std::string>{ "--session", "--nofork", "--nopidfile", "--print-address=1" },
        std::map<std::string, std::string>{},
        address_file.string());

    auto const deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Warnings of the daemon share the file; the address is the line that names a transport.
        std::istringstream lines(ReadFile(address_file));
        std::string line;
        while (address_.empty() && std::getline(lines, line))
        {
            // After getline, eof is set only when the line had no newline, so a line the daemon is
            // still writing is not taken as the address.
            if (line.starts_with("unix:") && !lines.eof())
            {
                address_ = line;
            }
        }
        if (!address_.empty())
        {
            break;
        }
        // Polling stops once the daemon has exited, since no address will follow.
        if (!daemon_->Running())
        {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The file is removed whether or not the start succeeded.
    std::filesystem::remove(address_file);
    if (address_.empty())
    {
        problem_ = "dbus-daemon did not start";
        daemon_.reset();
    }
}

PrivateSessionBus::~PrivateSessionBus()
{
    Stop();
}

void PrivateSessionBus::Stop()
{
    if (daemon_)
    {
        // Waits up to five seconds after the signal before releasing the ChildProcess.
        daemon_->Signal(SIGTERM);
        daemon_->Wait(5s);
        daemon_.reset();
    }
}

RunResult CallServices(
    std::string const& dbus_send,
    std::map<std::string, std::string> const& environment,
    std::string const& method,
    std::vector<std::string> const& arguments)
{
    std::vector<std::string> command{
        "--session",
        "--print-reply",
        "--reply-timeout=10000",
        "--dest=com.harlund.VaskFolders.QxServer",
        "/Services",
        "com.harlund.VaskFolders.Services." + method,
    };
    // Extra arguments follow the fixed destination, object path and method name, and the whole run
    // is limited to 20 seconds.
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(dbus_send, command, std::chrono::seconds{ 20 }, environment);
}

} // namespace qx::test
