// The frame that every TCP connection of the system carries: a 14-byte header and a payload
// that may be compressed with zlib and encrypted with Blowfish under a key derived from the
// frame's own send time. The codings are pure functions over byte buffers; the two socket
// routines write and read one frame each.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_budget.h"
#include "platform/datetime.h"
#include "platform/socket.h"

namespace qx
{

// | PayloadSize i32 | SendTime f64 | Flags u16 |  (14 bytes, packed, little-endian)
inline constexpr std::size_t FrameHeaderSize = 14;

inline constexpr std::uint16_t QXFRAME_EMPTY = 1; // no payload: a keep-alive
inline constexpr std::uint16_t QXFRAME_ENCRYPTED = 2; // whole 8-byte blocks under the frame key
inline constexpr std::uint16_t QXFRAME_COMPRESSED = 4; // a zlib stream of the clear payload

// The largest PayloadSize a receiver takes; a larger (or negative) one closes the connection.
inline constexpr std::int32_t MaxPayloadSize = 131072;

// The most a compressed payload may inflate to. A few kilobytes of zlib stream can stand for
// gigabytes, so a receiver stops there and treats the frame as one that does not inflate.
// The system's messages stay far below it: even a file list that fills a whole frame when
// compressed inflates to a few megabytes.
inline constexpr std::size_t MaxInflatedPayloadSize = 16 * 1024 * 1024;

// Every send waits this long at most for the peer to take the bytes.
inline constexpr std::chrono::milliseconds DefaultSendTimeout{ 30000 };

// Dump titles of the level-9 hex dumps.
inline constexpr std::string_view SendDumpTitle = "IOHandlerSendBuffer";
inline constexpr std::string_view ServerReceiveDumpTitle = "Server.Receive";
inline constexpr std::string_view ClientReceiveDumpTitle = "Client.Receive";

struct FrameHeader
{
    std::int32_t PayloadSize = 0;
    platform::TDateTime SendTime = 0;
    std::uint16_t Flags = 0;

    friend bool operator==(FrameHeader const&, FrameHeader const&) = default;
};

using FrameHeaderBytes = std::array<std::uint8_t, FrameHeaderSize>;

FrameHeaderBytes EncodeFrameHeader(FrameHeader const& header);
FrameHeader DecodeFrameHeader(std::span<std::uint8_t const, FrameHeaderSize> bytes);

// 0 to MaxPayloadSize.
bool IsPayloadSizeAcceptable(std::int32_t payload_size);

// The frame key: "hhnnsszzz" (hour, minute, second, millisecond) of SendTime rounded to the
// nearest millisecond, the carry running up into seconds, minutes and hours.
std::string FrameKey(platform::TDateTime send_time);

// A payload coded for sending. Payload views either Coded or the caller's clear bytes (when
// neither compression was kept nor encryption asked for), so it is valid only as long as
// those are. Moving keeps the view valid; copying is not allowed.
struct EncodedFrame
{
    EncodedFrame() = default;
    EncodedFrame(EncodedFrame&&) = default;
    EncodedFrame& operator=(EncodedFrame&&) = default;
    EncodedFrame(EncodedFrame const&) = delete;
    EncodedFrame& operator=(EncodedFrame const&) = delete;

    FrameHeader Header;
    std::span<std::uint8_t const> Payload;
    std::vector<std::uint8_t> Coded;
};

// zlib levels: 1 for every payload; 9 for one that level 1 leaves above MaxPayloadSize (every
// receiver inflates any level).
inline constexpr int FastCompressionLevel = 1;
inline constexpr int BestCompressionLevel = 9;

// Compresses (zlib level 1, or level 9 when level 1 leaves the payload above MaxPayloadSize; kept
// when not longer than the clear bytes) and then encrypts (when asked) a payload; the caller's
// bytes are never changed. An empty payload gives an empty
// frame: flags QXFRAME_EMPTY, plus QXFRAME_ENCRYPTED when encrypting. The result's
// PayloadSize may exceed MaxPayloadSize: the sender decides what to do with such a frame.
// Throws std::length_error for a clear payload above MaxInflatedPayloadSize.
EncodedFrame EncodeFrame(
    std::span<std::uint8_t const> clear,
    bool compress,
    bool encrypt,
    platform::TDateTime send_time);

// A large part of payloads deflated once on its own: raw deflate blocks (at level 1, or another
// level the caller asks for) that start with an empty window and end on a byte boundary without
// ending the stream. Payloads that carry
// the part between small parts of their own (a sequence number, a time) are then compressed
// without deflating it again, into a zlib stream of exactly the same clear bytes.
struct DeflatedPart
{
    std::vector<std::uint8_t> Blocks;
    std::uint32_t Adler = 1; // Adler-32 of the clear bytes
    std::size_t ClearSize = 0;
};

// False when zlib fails.
bool DeflatePart(std::span<std::uint8_t const> clear, DeflatedPart& part, int level = FastCompressionLevel);

// The clear bytes of a part again; nothing when its blocks do not inflate to them.
std::optional<std::vector<std::uint8_t>> InflatePart(DeflatedPart const& part);

// The compressed payload of Head | Part | Tail: a zlib stream with Head and Tail as stored blocks
// around Part's blocks. Its size, and the bytes that go before and after Part's blocks.
std::size_t CompressedAroundSize(std::size_t head_size, DeflatedPart const& part, std::size_t tail_size);

struct CompressedAround
{
    std::vector<std::uint8_t> Before;
    std::vector<std::uint8_t> After;
};

CompressedAround CompressAround(
    std::span<std::uint8_t const> head,
    DeflatedPart const& part,
    std::span<std::uint8_t const> tail);

// A received payload that cannot be decoded.
class EFrameError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Undoes the codings of a received payload: decrypts it in place when it is flagged encrypted,
// then inflates it into Inflated when it is flagged compressed. Gives the clear bytes (a view
// of Payload or of Inflated). Throws EFrameError when a compressed payload is not a complete
// zlib stream or inflates to more than MaxInflatedPayloadSize.
std::span<std::uint8_t const> DecodeFrame(
    FrameHeader const& header,
    std::span<std::uint8_t> payload,
    std::vector<std::uint8_t>& inflated);

// As above, with every size above KeptFrameBufferSize that Inflated grows to reserved in Lease
// first (a receiving endpoint passes a lease of FrameMemoryBudget). The first reservation waits
// up to BudgetWait; a frame that the budget cannot take throws EFrameError. The caller releases
// the lease once it no longer holds the clear bytes (after ShrinkFrameBuffers).
std::span<std::uint8_t const> DecodeFrame(
    FrameHeader const& header,
    std::span<std::uint8_t> payload,
    std::vector<std::uint8_t>& inflated,
    MemoryBudget::Lease* lease,
    std::chrono::milliseconds budget_wait);

// Codes one payload (an empty span sends an empty frame) and writes header and payload within
// Timeout in all. True when every byte was taken. A payload whose coded size is above
// MaxPayloadSize (or whose clear size is above MaxInflatedPayloadSize) is refused and logged:
// false, and the connection stays as it is. A frame that was only partly written leaves a
// stream the peer cannot follow, so the connection is then shut down. Callers hold the
// connection's send lock, so frames never interleave.
bool IOHandlerSendBuffer(
    platform::Socket& connection,
    bool compress,
    bool encrypt,
    std::span<std::uint8_t const> buffer,
    std::chrono::milliseconds timeout,
    platform::TDateTime send_time);

// Writes one frame whose payload is already coded (flags QXFRAME_COMPRESSED or 0, never
// encrypted), given in pieces that are sent one after the other, within Timeout. As
// IOHandlerSendBuffer: a payload above MaxPayloadSize is refused and logged, a frame only partly
// written shuts the connection down, and the caller holds the connection's send lock.
bool IOHandlerSendCoded(
    platform::Socket& connection,
    std::uint16_t flags,
    std::span<std::span<std::uint8_t const> const> pieces,
    std::chrono::milliseconds timeout,
    platform::TDateTime send_time);

enum class FrameReceiveStatus
{
    Frame, // a complete payload is in the frame
    KeepAlive, // an empty frame: nothing to deliver
    Closed, // the stream ended or failed before a whole header arrived
    Oversize, // PayloadSize above MaxPayloadSize or negative: the connection was shut down
    Truncated, // the stream ended in the middle of the payload
};

struct ReceivedFrame
{
    FrameHeader Header;
    // PayloadSize + 1 bytes, the last one always 0.
    std::vector<std::uint8_t> Buffer;

    // Empty unless a whole frame was received into Buffer.
    std::span<std::uint8_t> Payload()
    {
        if (Header.PayloadSize <= 0 || Buffer.size() <= static_cast<std::size_t>(Header.PayloadSize))
        {
            return {};
        }
        return std::span<std::uint8_t>(Buffer).first(static_cast<std::size_t>(Header.PayloadSize));
    }
};

// A connection keeps buffers up to this size from one frame to the next; larger ones are freed
// after the frame, so that one large frame does not stay resident for the connection's life.
inline constexpr std::size_t KeptFrameBufferSize = 64 * 1024;

// Frees the receive buffer and the inflate buffer when they grew beyond KeptFrameBufferSize.
void ShrinkFrameBuffers(ReceivedFrame& frame, std::vector<std::uint8_t>& inflated);

// Reads one frame: the whole header (however it is split up on the way), then the payload
// until it is complete. Blocks until it has them or the stream ends; a Shutdown of the socket
// from another thread ends it at once. At log level 9 the header and each piece of payload are
// dumped under DumpTitle.
FrameReceiveStatus ReceiveFrame(platform::Socket& connection, ReceivedFrame& frame, std::string_view dump_title);

} // namespace qx
