#include "bench/payloads.h"

#include <iterator>
#include <string_view>

namespace qx::bench
{

std::vector<std::uint8_t> TextPayload(std::size_t size)
{
    static constexpr std::string_view words[] = {
        "folder", "shared",  "file",  "music",  "photo",   "2024",    "report", "draft",  "final", "copy",
        "backup", "invoice", "notes", "summer", "holiday", "project", "budget", "readme", "index", "data",
        ".jpg",   ".mp3",    ".doc",  ".txt",   "\\",      " ",       "_",      "-",      "01",    "02",
    };
    std::uint32_t state = 12345;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < size)
    {
        state = state * 1103515245u + 12345u;
        auto const word = words[(state >> 16) % std::size(words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint8_t> RandomPayload(std::size_t size)
{
    std::uint64_t state = 88172645463325252ull;
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double MegabytesPerSecond(double bytes, double seconds)
{
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

} // namespace qx::bench
