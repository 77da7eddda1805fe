// Frames from arbitrary bytes. The first 14 bytes are a header and the rest its payload: the
// payload is decoded as a receiver would (size limit, decryption, capped inflation), and whatever
// decodes must code and decode back to itself. The same bytes are then read as a stream of frames
// from a socket. Only EFrameError may come out of the decoder; anything else (or a sanitizer
// report) is a finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/socket.h>

#include "core/frame.h"

namespace
{

using qx::DecodeFrame;
using qx::EFrameError;
using qx::FrameHeader;

// Round trips of large clear payloads cost more than they find.
constexpr std::size_t MaxRoundTripSize = 1 << 20;

// The socket carries the bytes in one go: no more than its buffer takes without a reader.
constexpr std::size_t MaxStreamBytes = 32 * 1024;

void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

void RoundTrip(std::span<std::uint8_t const> clear, FrameHeader const& header)
{
    if (clear.size() > MaxRoundTripSize)
    {
        return;
    }
    bool const compress = (header.Flags & qx::QXFRAME_COMPRESSED) != 0;
    bool const encrypt = (header.Flags & qx::QXFRAME_ENCRYPTED) != 0;
    auto const frame = qx::EncodeFrame(clear, compress, encrypt, header.SendTime);
    Check(frame.Header.PayloadSize == static_cast<std::int32_t>(frame.Payload.size()));
    Check(((frame.Header.Flags & qx::QXFRAME_EMPTY) != 0) == clear.empty());
    std::vector<std::uint8_t> payload(frame.Payload.begin(), frame.Payload.end());
    std::vector<std::uint8_t> inflated;
    auto const again = DecodeFrame(frame.Header, payload, inflated);
    Check(again.size() == clear.size() && std::equal(again.begin(), again.end(), clear.begin()));
}

void DecodeOne(std::span<std::uint8_t const> data)
{
    if (data.size() < qx::FrameHeaderSize)
    {
        return;
    }
    auto const header = qx::DecodeFrameHeader(data.first<qx::FrameHeaderSize>());
    auto const rest = data.subspan(qx::FrameHeaderSize);
    // As a receiver: only an acceptable size, and only a complete payload, is decoded.
    if (header.PayloadSize <= 0 || !qx::IsPayloadSizeAcceptable(header.PayloadSize) ||
        rest.size() < static_cast<std::size_t>(header.PayloadSize))
    {
        return;
    }
    std::vector<std::uint8_t> payload(rest.begin(), rest.begin() + header.PayloadSize);
    std::vector<std::uint8_t> inflated;
    try
    {
        auto const clear = DecodeFrame(header, payload, inflated);
        Check(clear.size() <= qx::MaxInflatedPayloadSize);
        if ((header.Flags & qx::QXFRAME_COMPRESSED) == 0)
        {
            Check(clear.size() == payload.size());
        }
        std::vector<std::uint8_t> const kept(clear.begin(), clear.end());
        RoundTrip(kept, header);
    }
    catch (EFrameError const&)
    {
        Check((header.Flags & qx::QXFRAME_COMPRESSED) != 0);
    }
}

void ReadStream(std::span<std::uint8_t const> data)
{
    int fds[2] = { -1, -1 };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        return;
    }
    qx::platform::Socket writer(fds[0]);
    qx::platform::Socket reader(fds[1]);
    auto const bytes = data.first(std::min(data.size(), MaxStreamBytes));
    if (writer.SendAll(bytes, std::chrono::milliseconds{ 1000 }) != bytes.size())
    {
        return;
    }
    writer.Shutdown();

    qx::ReceivedFrame frame;
    std::vector<std::uint8_t> inflated;
    std::size_t consumed = 0;
    for (;;)
    {
        auto const status = qx::ReceiveFrame(reader, frame, qx::ServerReceiveDumpTitle);
        if (status == qx::FrameReceiveStatus::KeepAlive)
        {
            consumed += qx::FrameHeaderSize;
            continue;
        }
        if (status != qx::FrameReceiveStatus::Frame)
        {
            break;
        }
        Check(qx::IsPayloadSizeAcceptable(frame.Header.PayloadSize));
        Check(
            frame.Buffer.size() == static_cast<std::size_t>(frame.Header.PayloadSize) + 1 && frame.Buffer.back() == 0);
        consumed += qx::FrameHeaderSize + static_cast<std::size_t>(frame.Header.PayloadSize);
        Check(consumed <= bytes.size());
        try
        {
            DecodeFrame(frame.Header, frame.Payload(), inflated);
        }
        catch (EFrameError const&)
        {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    DecodeOne(bytes);
    ReadStream(bytes);
    return 0;
}
