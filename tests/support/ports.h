// Free TCP ports for tests: a run of consecutive ports on 127.0.0.1, held by listening sockets
// until the test lets them go, and a port that refuses every connection.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/socket.h"

namespace qx::test
{

class HeldPorts
{
public:
    // Finds Count consecutive ports that are all free and listens on each. Throws
    // std::runtime_error when no such run is found after a bounded number of tries.
    explicit HeldPorts(int count);
    // The same with every port from Lowest to Highest (both included).
    HeldPorts(int count, std::uint16_t lowest, std::uint16_t highest);

    std::uint16_t Base() const
    {
        return base_;
    }

    // Stops listening on Base + Offset, so that someone else can take it.
    void Release(int offset);

    // Stops listening on every port.
    void ReleaseAll();

private:
    std::uint16_t base_ = 0;
    std::vector<platform::Listener> listeners_;
};

// A port on 127.0.0.1 where nothing listens for as long as the object lives. A port let go
// instead could be taken by another test's listener, or be picked as the source port of a
// connection to it, which then connects to itself; this one stays bound (without
// SO_REUSEADDR, so that no listener can share it), and so every connection to it is refused.
class ClosedPort
{
public:
    // Throws std::runtime_error when no port can be bound.
    ClosedPort();

    std::uint16_t Port() const
    {
        return port_;
    }

private:
    platform::FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

// True when a listener can be opened on 127.0.0.1:Port at this moment.
bool PortIsFree(std::uint16_t port);

// True when something accepts connections on 127.0.0.1:Port.
bool PortAcceptsConnections(std::uint16_t port);

} // namespace qx::test
