#include "tests/support/ports.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qx::test
{

namespace
{

constexpr char const* Loopback = "127.0.0.1";
constexpr int MaxTries = 64;

} // namespace

HeldPorts::HeldPorts(int count)
{
    for (int attempt = 0; attempt < MaxTries; ++attempt)
    {
        // The kernel's pick of a free port is a likely start of a free run.
        std::error_code ec;
        auto probe = platform::Listener::Listen(Loopback, 0, ec);
        if (ec)
        {
            continue;
        }
        std::uint16_t const base = probe.Port();
        probe.Close();
        if (base == 0 || base > 65535 - count)
        {
            continue;
        }
        std::vector<platform::Listener> held;
        for (int offset = 0; offset < count; ++offset)
        {
            auto listener = platform::Listener::Listen(Loopback, static_cast<std::uint16_t>(base + offset), ec);
            if (ec)
            {
                break;
            }
            held.push_back(std::move(listener));
        }
        if (static_cast<int>(held.size()) == count)
        {
            base_ = base;
            listeners_ = std::move(held);
            return;
        }
    }
    throw std::runtime_error("no run of " + std::to_string(count) + " free ports found");
}

void HeldPorts::Release(int offset)
{
    listeners_.at(static_cast<std::size_t>(offset)).Close();
}

void HeldPorts::ReleaseAll()
{
    for (auto& listener : listeners_)
    {
        listener.Close();
    }
}

bool PortIsFree(std::uint16_t port)
{
    std::error_code ec;
    auto listener = platform::Listener::Listen(Loopback, port, ec);
    return !ec;
}

bool PortAcceptsConnections(std::uint16_t port)
{
    std::error_code ec;
    auto socket = platform::Socket::Connect(Loopback, port, std::chrono::milliseconds{ 2000 }, ec);
    return !ec && socket.Valid();
}

} // namespace qx::test
