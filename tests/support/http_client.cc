/*
 * The client side of the streaming tests. It connects to the loopback address, sends a request in
 * full within five seconds and gathers the reply until the server closes or goes quiet. ReplyBody
 * then splits a reply at its first empty line, and PercentEncoded escapes text for requests.
 */
#include "tests/support/http_client.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace qx::test
{

using namespace std::chrono_literals;

std::vector<std::uint8_t> ReceiveUntilClosed(platform::Socket& socket, std::chrono::milliseconds silence)
{
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[8192];
    // The silence limit restarts with every arrival, so a reply that keeps trickling is read in
    // full; a receive of zero or less ends it.
    while (socket.WaitReadable(silence) == platform::Readiness::Readable)
    {
        auto const n = socket.Receive(buffer);
        if (n <= 0)
        {
            break;
        }
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

bool SendText(platform::Socket& socket, std::string_view text)
{
    // True only when SendAll reports that every byte went out.
    return socket.SendAll({ reinterpret_cast<std::uint8_t const*>(text.data()), text.size() }, 5s) == text.size();
}

std::vector<std::uint8_t> HttpExchange(std::uint16_t port, std::string_view request)
{
    std::error_code ec;
    auto socket = platform::Socket::Connect("127.0.0.1", port, 5s, ec);
    // A refused connection or a short send gives an empty reply, the same as a server that sent
    // nothing.
    if (ec || !SendText(socket, request))
    {
        return {};
    }
    return ReceiveUntilClosed(socket);
}

std::vector<std::uint8_t> ReplyBody(std::vector<std::uint8_t> const& reply, std::string* head)
{
    static constexpr std::uint8_t EmptyLine[] = { '\r', '\n', '\r', '\n' };
    // The head keeps its final CR LF CR LF. Without an empty line the whole reply counts as head
    // and the body is empty; "HTTP/1.1 200 OK\r\n\r\nab" gives the body "ab".
    auto const end = std::search(reply.begin(), reply.end(), std::begin(EmptyLine), std::end(EmptyLine));
    if (end == reply.end())
    {
        if (head)
        {
            head->assign(reply.begin(), reply.end());
        }
        return {};
    }
    if (head)
    {
        head->assign(reply.begin(), end + 4);
    }
    return { end + 4, reply.end() };
}

std::string PercentEncoded(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char const c : text)
    {
        // The unsigned char keeps isalnum's argument in range. The high nibble comes first, so "a
        // b/" becomes "a%20b%2F".
        if (std::isalnum(c))
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            encoded += Hex[c >> 4];
            encoded += Hex[c & 0x0F];
        }
    }
    return encoded;
}

} // namespace qx::test
