// Byte strings for tests that spell out wire formats: parts joined in order, and a text's bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qx::test
{

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts);

// The bytes of Text as they stand (no terminator).
Bytes BytesOf(std::string_view text);

} // namespace qx::test
