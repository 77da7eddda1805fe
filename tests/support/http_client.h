// The player's side of the streaming tests: a request written to 127.0.0.1 and whatever the
// server sends back until it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace qx::test
{

// Everything that arrives until the peer closes, or nothing arrives for Silence.
std::vector<std::uint8_t> ReceiveUntilClosed(
    platform::Socket& socket,
    std::chrono::milliseconds silence = std::chrono::seconds{ 20 });

bool SendText(platform::Socket& socket, std::string_view text);

// Connects to 127.0.0.1:Port, sends the request as it is and gives the whole reply (empty when no
// connection could be made).
std::vector<std::uint8_t> HttpExchange(std::uint16_t port, std::string_view request);

// "%XX" for every byte but letters and digits: what a careful player sends.
std::string PercentEncoded(std::string_view text);

// The reply's bytes after the first empty line; the status line and headers in Head.
std::vector<std::uint8_t> ReplyBody(std::vector<std::uint8_t> const& reply, std::string* head = nullptr);

} // namespace qx::test
