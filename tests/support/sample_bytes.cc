#include "tests/support/sample_bytes.h"

#include <random>
#include <string_view>

namespace qx::test
{

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator{ seed };
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
    {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

std::vector<std::uint8_t> TextBytes(std::size_t count)
{
    static constexpr std::string_view words = "the quick brown fox jumps over the lazy dog, ";
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(words[i % words.size()]);
    }
    return bytes;
}

} // namespace qx::test
