/*
 * Produces fixed benchmark payloads and times frame coding. TextPayload appends words picked by a
 * linear congruential generator, and RandomPayload takes bytes from a xorshift state. Both start
 * from fixed seeds, so equal sizes give equal bytes in every run. FrameRoundTripSeconds encodes
 * and decodes one payload Rounds times and checks that the decoded sizes add up.
 */
#include "bench/payloads.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "core/frame.h"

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
        // The bits from 16 upward pick one of the 30 words.
        auto const word = words[(state >> 16) % std::size(words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    // The last word can run past Size and is cut: for a size of 10, "folder" plus "shared" makes
    // 12 bytes, trimmed to 10.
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
    // Zero seconds gives 0 rather than a division by zero.
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

double FrameRoundTripSeconds(std::vector<std::uint8_t> const& clear, bool compress, bool encrypt, int rounds)
{
    constexpr platform::TDateTime send_time = 46091.5869444;
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> inflated;
    std::size_t check = 0;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
    {
        auto const frame = EncodeFrame(clear, compress, encrypt, send_time);
        received.assign(frame.Payload.begin(), frame.Payload.end());
        check += DecodeFrame(frame.Header, received, inflated).size();
    }
    auto const seconds = Seconds(std::chrono::steady_clock::now() - start);
    // Three rounds of 1,000 bytes must decode to 3,000 in all; a shortfall only prints a warning.
    if (check != clear.size() * static_cast<std::size_t>(rounds))
    {
        std::fprintf(stderr, "frame round trip lost bytes\n");
    }
    return seconds;
}

} // namespace qx::bench
