// A private D-Bus session bus for one test: its own dbus-daemon, started with the test's
// environment (so that services it starts live in the test's sandbox) and stopped afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qx::test
{

class PrivateSessionBus
{
public:
    // Starts the daemon; Available() tells whether that worked (dbus-daemon may be missing).
    PrivateSessionBus();
    ~PrivateSessionBus();

    PrivateSessionBus(PrivateSessionBus const&) = delete;
    PrivateSessionBus& operator=(PrivateSessionBus const&) = delete;

    bool Available() const
    {
        return !address_.empty();
    }

    // The bus address for DBUS_SESSION_BUS_ADDRESS.
    std::string const& Address() const
    {
        return address_;
    }

    // Ends the daemon now, as the end of the user's session does; its clients lose the bus.
    void Stop();

    // Why it is not available.
    std::string const& Problem() const
    {
        return problem_;
    }

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    std::string problem_;
};

// The full path of a program found on PATH; empty when there is none.
std::string FindProgram(std::string const& name);

// Calls a method of QxServer's Services object with dbus-send (its path DbusSend) on the bus of
// Environment, waiting up to ten seconds for the reply; Arguments in dbus-send's form.
RunResult CallServices(
    std::string const& dbus_send,
    std::map<std::string, std::string> const& environment,
    std::string const& method,
    std::vector<std::string> const& arguments = {});

} // namespace qx::test
