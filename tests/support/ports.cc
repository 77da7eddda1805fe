/*
 * Hands out loopback TCP ports for tests. HeldPorts draws a random base and listens on Count
 * consecutive ports, drawing a new base up to 256 times when any of them is taken, and keeps the
 * listeners until Release or ReleaseAll. ClosedPort binds a socket that never listens and reports
 * the port the kernel chose. PortIsFree and PortAcceptsConnections probe a port once, at the
 * moment of the call.
 */
#include "tests/support/ports.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qx::test
{

namespace
{

constexpr char const* Loopback = "127.0.0.1";
constexpr int MaxTries = 256;

// Runs are taken below the kernel's ephemeral range: a port from that range that a test lets
// go may be handed to any outgoing connection at once, and a connection attempt to such a free
// port can even connect to itself.
constexpr int LowestPort = 20000;
constexpr int EphemeralStart = 32768;

} // namespace

HeldPorts::HeldPorts(int count)
    : HeldPorts(count, LowestPort, EphemeralStart - 1)
{
}

HeldPorts::HeldPorts(int count, std::uint16_t lowest, std::uint16_t highest)
{
    std::random_device seed;
    std::mt19937 random{ seed() };
    for (int attempt = 0; attempt < MaxTries; ++attempt)
    {
        // The base's upper bound leaves room for the whole run: with the defaults and count 3,
        // base is at most 32765, so the last port is 32767.
        std::uniform_int_distribution<int> pick(lowest, highest + 1 - count);
        auto const base = static_cast<std::uint16_t>(pick(random));
        std::error_code ec;
        std::vector<platform::Listener> held;
        for (int offset = 0; offset < count; ++offset)
        {
            // The attempt stops at the first port that cannot be listened on; the size check below
            // then rejects the run and a fresh base is drawn.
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
    // at throws std::out_of_range for an offset outside the run.
    listeners_.at(static_cast<std::size_t>(offset)).Close();
}

void HeldPorts::ReleaseAll()
{
    for (auto& listener : listeners_)
    {
        listener.Close();
    }
}

ClosedPort::ClosedPort()
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (!socket_.Valid())
    {
        throw std::runtime_error(std::string{ "no socket for a closed port: " } + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // the kernel's pick is free, and stays ours while bound
    socklen_t length = sizeof address;
    if (::bind(socket_.Get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        throw std::runtime_error(std::string{ "no closed port bound: " } + std::strerror(errno));
    }
    // getsockname reads back the kernel's pick in network byte order, hence ntohs.
    port_ = ntohs(address.sin_port);
}

bool PortIsFree(std::uint16_t port)
{
    std::error_code ec;
    auto listener = platform::Listener::Listen(Loopback, port, ec);
    // The probe listener lives only for this call, so the answer may be out of date as soon as it
    // returns.
    return !ec;
}

bool PortAcceptsConnections(std::uint16_t port)
{
    std::error_code ec;
    auto socket = platform::Socket::Connect(Loopback, port, std::chrono::milliseconds{ 2000 }, ec);
    // A connect error and an invalid socket both count as no acceptance; the attempt gives up
    // after two seconds.
    return !ec && socket.Valid();
}

} // namespace qx::test
