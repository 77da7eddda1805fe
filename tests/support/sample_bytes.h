// Payloads for tests: repeatable random bytes (incompressible) and repeating text (compressible).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::test
{

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);
std::vector<std::uint8_t> TextBytes(std::size_t count);

} // namespace qx::test
