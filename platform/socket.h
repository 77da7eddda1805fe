// TCP on POSIX sockets: an owned connected socket (IPv4) and a listener (IPv4, or IPv6 for an
// address such as "::1").
// A thread blocked in Receive or Accept is woken at once by Shutdown from another thread;
// the descriptor itself is only closed by the owner, once no thread uses it any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/file_descriptor.h"

namespace qx::platform
{

struct SocketAddress
{
    std::string Host; // dotted IPv4 text
    std::uint16_t Port = 0;
};

enum class Readiness
{
    Readable, // data, or the peer's end of stream, can be read without blocking
    Timeout,
    Failed,
};

class Socket
{
public:
    Socket() = default;
    explicit Socket(int fd);

    // Resolves Host (IPv4) and connects within Timeout. Fails with the reason in ec.
    static Socket Connect(
        std::string const& host,
        std::uint16_t port,
        std::chrono::milliseconds timeout,
        std::error_code& ec);

    bool Valid() const
    {
        return fd_.Valid();
    }

    int Fd() const
    {
        return fd_.Get();
    }

    // Sends every byte, waiting at most Timeout in all for the peer to take them.
    // Returns the number of bytes sent: fewer than asked means the send failed or timed out.
    std::size_t SendAll(std::span<std::uint8_t const> bytes, std::chrono::milliseconds timeout);

    // Reads what is there, up to the buffer's size, blocking until something arrives.
    // 0 means the peer closed (or Shutdown was called); -1 a failure.
    std::ptrdiff_t Receive(std::span<std::uint8_t> buffer);

    // Reads exactly the buffer's size unless the stream ends or fails first; returns the
    // number of bytes read.
    std::size_t ReceiveAll(std::span<std::uint8_t> buffer);

    Readiness WaitReadable(std::chrono::milliseconds timeout) const;

    // Ends both directions: blocked reads in other threads return 0 at once.
    void Shutdown();
    void Close();

    bool SetKeepAlive(bool on);
    bool SetBufferSizes(int receive_bytes, int send_bytes);

    std::optional<SocketAddress> LocalAddress() const;
    std::optional<SocketAddress> PeerAddress() const;

private:
    FileDescriptor fd_;
};

class Listener
{
public:
    Listener() = default;

    // Listens on Address:Port with SO_REUSEADDR; port 0 picks a free one. An address holding ":"
    // is IPv6 and listens on IPv6 only. A port in use is reported in ec
    // (std::errc::address_in_use) so that callers can try another.
    static Listener Listen(std::string const& address, std::uint16_t port, std::error_code& ec);

    bool Valid() const
    {
        return fd_.Valid();
    }

    std::uint16_t Port() const;

    // Blocks until a connection arrives; an invalid Socket when the listener was shut down
    // or failed.
    Socket Accept();

    // Wakes a thread blocked in Accept; later calls of Accept fail at once.
    void Shutdown();
    void Close();

private:
    explicit Listener(int fd);

    FileDescriptor fd_;
};

} // namespace qx::platform
