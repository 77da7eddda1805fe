// MD5 digests (RFC 1321) as the system writes them: 32 lower-case hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx::platform
{

std::string Md5Hex(std::span<std::uint8_t const> data);
std::string Md5Hex(std::string_view data);

} // namespace qx::platform
