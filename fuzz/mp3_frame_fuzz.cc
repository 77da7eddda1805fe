// MPEG audio frames from arbitrary bytes, as the streaming server reads a music file or a peer's
// feed. The bytes are read twice, in one go and in reads of a size the first byte picks; both
// must give the same frames, each a valid header followed by exactly the length it names, never
// more in total than the input. The bit mask must agree with a plain big-endian reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/mp3_frame_reader.h"
#include "tests/support/chunked_byte_source.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

std::vector<std::vector<std::uint8_t>> Frames(std::span<std::uint8_t const> bytes, std::size_t chunk)
{
    qx::test::ChunkedByteSource source(bytes, chunk);
    qx::TMP3FrameReader reader("fuzz.mp3");
    reader.SetSource(source);
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t total = 0;
    while (auto const frame = reader.ReadFrame())
    {
        Check(frame->size() >= qx::MP3HeaderSize);
        auto const header = qx::ParseHeader(frame->first<qx::MP3HeaderSize>());
        Check(header.has_value());
        Check(header->FrameLength == reader.FrameLength() && header->BitRate == reader.BitRate());
        Check(frame->size() == static_cast<std::size_t>(header->FrameLength));
        Check(header->FrameLength <= qx::MaxMP3FrameLength);
        total += frame->size();
        Check(total <= bytes.size());
        frames.emplace_back(frame->begin(), frame->end());
    }
    Check(!reader.ReadFrame().has_value());
    return frames;
}

void CheckBitMask(std::span<std::uint8_t const> bytes)
{
    auto const word = bytes.first(std::min<std::size_t>(bytes.size(), 4));
    qx::TBitMask const mask(word);
    std::uint32_t value = 0;
    for (auto const byte : word)
    {
        value = (value << 8) | byte;
    }
    Check(mask.GetBits(0, 31) == value);
    for (int index = 0; index < 40; ++index)
    {
        Check(static_cast<std::uint32_t>(mask.GetBit(index)) == (index < 32 ? (value >> index) & 1 : 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    CheckBitMask(bytes);
    auto const whole = Frames(bytes, SIZE_MAX);
    std::size_t const chunk = size > 0 ? 1 + data[0] % 64 : 1;
    Check(Frames(bytes, chunk) == whole);
    return 0;
}
