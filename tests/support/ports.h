// Free TCP ports for tests: a run of consecutive ports on 127.0.0.1, held by listening sockets
// until the test lets them go.
#pragma once

#include <cstdint>
#include <vector>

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

// True when a listener can be opened on 127.0.0.1:Port at this moment.
bool PortIsFree(std::uint16_t port);

// True when something accepts connections on 127.0.0.1:Port.
bool PortAcceptsConnections(std::uint16_t port);

} // namespace qx::test
