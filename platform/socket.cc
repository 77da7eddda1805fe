/*
 * Wraps POSIX TCP calls in Socket and Listener, each holding its descriptor in a FileDescriptor
 * member. Connect resolves an IPv4 host, connects in non-blocking mode under a poll deadline, then
 * puts the socket back into blocking mode so that Receive and ReceiveAll wait for data. SendAll
 * does not depend on that mode: it passes MSG_DONTWAIT to each send and polls for room, so its
 * time-out holds either way. Listen binds and listens, and Accept returns each connection as a
 * Socket. Failures come back as an invalid object, with an error_code for Connect and Listen,
 * rather than as thrown errors.
 */
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx::platform
{

namespace
{

using SteadyClock = std::chrono::steady_clock;

// Read errno right after the failing call, before anything else can overwrite it.
std::error_code LastError()
{
    return { errno, std::generic_category() };
}

// Turns a deadline into a poll time-out. A passed deadline gives 0, so poll returns at once; a
// negative value would make it wait forever. The result is capped at 2^30 ms so the cast to int
// cannot overflow. Example: 1500.7 ms left truncates to 1500.
int RemainingMilliseconds(SteadyClock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Changes only O_NONBLOCK and keeps every other status flag; false when either fcntl call fails.
bool SetBlocking(int fd, bool blocking)
{
    int const flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
    {
        return false;
    }
    int const wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// A dotted literal is taken without any lookup. Otherwise the resolver is asked for IPv4 stream
// addresses, and only the first result is kept.
std::optional<in_addr> ResolveIPv4(std::string const& host)
{
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
    {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        return std::nullopt;
    }
    // The address is copied out before freeaddrinfo releases the list it points into.
    address = reinterpret_cast<sockaddr_in const*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// Gives dotted text and the port in host byte order; nullopt only when inet_ntop fails.
std::optional<SocketAddress> ToSocketAddress(sockaddr_in const& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
    {
        return std::nullopt;
    }
    return SocketAddress{ text, ntohs(address.sin_port) };
}

} // namespace

Socket::Socket(int fd)
    : fd_(fd)
{
}

Socket Socket::Connect(
    std::string const& host,
    std::uint16_t port,
    std::chrono::milliseconds timeout,
    std::error_code& ec)
{
    // Cleared first so that a success leaves no error from an earlier call.
    ec.clear();
    auto const address = ResolveIPv4(host);
    if (!address)
    {
        ec = std::make_error_code(std::errc::host_unreachable);
        return {};
    }
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid())
    {
        ec = LastError();
        return {};
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = *address;

    // A non-blocking connect bounded by poll, so an unanswered address cannot hold the
    // caller beyond its time-out.
    SetBlocking(socket.Fd(), false);
    // A connect can finish at once and return 0, for example to a local address; that skips the
    // wait below.
    if (::connect(socket.Fd(), reinterpret_cast<sockaddr const*>(&target), sizeof target) != 0)
    {
        // EINPROGRESS alone means the connection is still under way; any other errno is a final
        // failure.
        if (errno != EINPROGRESS)
        {
            ec = LastError();
            return {};
        }
        auto const deadline = SteadyClock::now() + timeout;
        pollfd waiting{ socket.Fd(), POLLOUT, 0 };
        int ready = 0;
        // Each retry after EINTR recomputes the time left, so signals cannot stretch the total
        // wait past the deadline.
        do
        {
            ready = ::poll(&waiting, 1, RemainingMilliseconds(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
        {
            ec = ready == 0 ? std::make_error_code(std::errc::timed_out) : LastError();
            return {};
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        // Becoming writable does not mean the connect succeeded. SO_ERROR holds its outcome, such
        // as ECONNREFUSED for a port nobody listens on.
        if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0)
        {
            ec = { failure != 0 ? failure : errno, std::generic_category() };
            return {};
        }
    }
    // Blocking again so Receive waits for data. TCP_NODELAY sends small messages without batching;
    // a failure to set it is ignored.
    SetBlocking(socket.Fd(), true);
    int const one = 1;
    ::setsockopt(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

// One deadline covers every wait, so the whole call is bounded however many partial sends it
// takes. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
std::size_t Socket::SendAll(std::span<std::uint8_t const> bytes, std::chrono::milliseconds timeout)
{
    auto const deadline = SteadyClock::now() + timeout;
    std::size_t sent = 0;
    while (Valid() && sent < bytes.size())
    {
        ssize_t const n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The peer is not reading fast enough: wait for room, but never past the deadline.
            int const left = RemainingMilliseconds(deadline);
            if (left == 0)
            {
                break;
            }
            pollfd waiting{ fd_.Get(), POLLOUT, 0 };
            // An interrupted poll leaves revents clear and simply leads to another send attempt.
            if (::poll(&waiting, 1, left) < 0 && errno != EINTR)
            {
                break;
            }
            // An error or hang-up on the socket stops sending and returns the count so far.
            if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            {
                break;
            }
            continue;
        }
        // A send returning 0, or any other error, ends the loop.
        break;
    }
    return sent;
}

// Returns recv's result, retrying only EINTR: a positive count, 0 at end of stream, or -1 with
// errno set.
std::ptrdiff_t Socket::Receive(std::span<std::uint8_t> buffer)
{
    if (!Valid())
    {
        return -1;
    }
    for (;;)
    {
        ssize_t const n = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        return n;
    }
}

// Example: a 100-byte buffer filled by reads of 60 and 40 returns 100; an end of stream after the
// 60 returns 60. An empty buffer returns 0 without reading.
std::size_t Socket::ReceiveAll(std::span<std::uint8_t> buffer)
{
    std::size_t received = 0;
    while (received < buffer.size())
    {
        std::ptrdiff_t const n = Receive(buffer.subspan(received));
        if (n <= 0)
        {
            break;
        }
        received += static_cast<std::size_t>(n);
    }
    return received;
}

Readiness Socket::WaitReadable(std::chrono::milliseconds timeout) const
{
    if (!Valid())
    {
        return Readiness::Failed;
    }
    pollfd waiting{ fd_.Get(), POLLIN, 0 };
    int ready = 0;
    auto const deadline = SteadyClock::now() + timeout;
    // Retries after EINTR use the time left, as in Connect, so the total wait still ends at the
    // deadline.
    do
    {
        ready = ::poll(&waiting, 1, RemainingMilliseconds(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
    {
        return Readiness::Failed;
    }
    if (ready == 0)
    {
        return Readiness::Timeout;
    }
    // A hang-up or error still reads (as 0 or -1), which is how the caller learns of it.
    return Readiness::Readable;
}

// Only shuts the connection down. The descriptor stays open and owned, so its number cannot be
// reused while another thread still calls into it.
void Socket::Shutdown()
{
    if (Valid())
    {
        ::shutdown(fd_.Get(), SHUT_RDWR);
    }
}

void Socket::Close()
{
    fd_.Close();
}

bool Socket::SetKeepAlive(bool on)
{
    int const value = on ? 1 : 0;
    return Valid() && ::setsockopt(fd_.Get(), SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0;
}

// The send size is only set when setting the receive size succeeded.
bool Socket::SetBufferSizes(int receive_bytes, int send_bytes)
{
    return Valid() && ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) == 0 &&
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) == 0;
}

std::optional<SocketAddress> Socket::LocalAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!Valid() || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return std::nullopt;
    }
    return ToSocketAddress(address);
}

std::optional<SocketAddress> Socket::PeerAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!Valid() || ::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return std::nullopt;
    }
    return ToSocketAddress(address);
}

Listener::Listener(int fd)
    : fd_(fd)
{
}

// Any ':' in the text selects IPv6. Otherwise IPv4 is used, and empty text means every interface
// (INADDR_ANY). local_size tells bind how much of the storage holds the address.
Listener Listener::Listen(std::string const& address, std::uint16_t port, std::error_code& ec)
{
    ec.clear();
    sockaddr_storage local{};
    socklen_t local_size = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos)
    {
        // An IPv6 address such as "::1".
        auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
        local6.sin6_family = AF_INET6;
        local6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &local6.sin6_addr) != 1)
        {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        family = AF_INET6;
        local_size = sizeof local6;
    }
    else
    {
        auto& local4 = reinterpret_cast<sockaddr_in&>(local);
        local4.sin_family = AF_INET;
        local4.sin_port = htons(port);
        if (address.empty())
        {
            local4.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        else if (::inet_pton(AF_INET, address.c_str(), &local4.sin_addr) != 1)
        {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        local_size = sizeof local4;
    }
    Listener listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.Valid())
    {
        ec = LastError();
        return {};
    }
    int const one = 1;
    ::setsockopt(listener.fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6)
    {
        // Only the IPv6 address named: an IPv4 listener on the same port is a separate socket.
        ::setsockopt(listener.fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    // A busy port fails bind with EADDRINUSE, which LastError turns into a generic code equal to
    // errc::address_in_use.
    if (::bind(listener.fd_.Get(), reinterpret_cast<sockaddr const*>(&local), local_size) != 0 ||
        ::listen(listener.fd_.Get(), SOMAXCONN) != 0)
    {
        ec = LastError();
        return {};
    }
    return listener;
}

// Asks the kernel for the bound port, so after Listen with port 0 it returns the port that was
// chosen. Returns 0 when the listener is invalid or getsockname fails.
std::uint16_t Listener::Port() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!Valid() || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return 0;
    }
    if (address.ss_family == AF_INET6)
    {
        return ntohs(reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
}

Socket Listener::Accept()
{
    while (Valid())
    {
        // The peer's address is not wanted, hence the nulls. SOCK_CLOEXEC is set as part of the
        // accept itself.
        int const fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
        {
            Socket socket(fd);
            int const one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return socket;
        }
        // A peer that gave up before we took it is no reason to stop listening.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
        {
            continue;
        }
        // Any other error ends the loop and yields an invalid Socket.
        break;
    }
    return {};
}

void Listener::Shutdown()
{
    if (Valid())
    {
        ::shutdown(fd_.Get(), SHUT_RDWR);
    }
}

void Listener::Close()
{
    fd_.Close();
}

} // namespace qx::platform
