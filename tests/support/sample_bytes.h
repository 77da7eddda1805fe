// Payloads for tests: repeatable random bytes (incompressible), repeating text (compressible) and
// a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qx::test
{

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);
std::vector<std::uint8_t> TextBytes(std::size_t count);

// A JPEG of Width x Height (a test failure when it cannot be written).
void WriteSampleJpeg(std::filesystem::path const& path, int width, int height);

} // namespace qx::test
