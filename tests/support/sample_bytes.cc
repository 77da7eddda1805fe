/*
 * Builds test payloads: seeded pseudo-random bytes that repeat for the same seed, bytes cycling
 * through a fixed sentence, and a JPEG file of a generated pixel pattern.
 */
#include "tests/support/sample_bytes.h"

#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/image.h"

namespace qx::test
{

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator{ seed };
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
    {
        // Keeps only the low byte of each 32-bit output of the generator.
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

void WriteSampleJpeg(std::filesystem::path const& path, int width, int height)
{
    platform::RgbImage image{ width, height, {} };
    // Three bytes per pixel; for example, 4 by 2 pixels gives 24 bytes.
    image.Pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t i = 0; i < image.Pixels.size(); ++i)
    {
        // The product wraps modulo 256, giving a repeating ramp: index 37 gives 259, which is
        // stored as 3.
        image.Pixels[i] = static_cast<std::uint8_t>(i * 7);
    }
    // In a void function, ASSERT_TRUE fails the current test and returns at once when the write
    // fails.
    ASSERT_TRUE(platform::WriteJpegFile(image, path, 90));
}

} // namespace qx::test
