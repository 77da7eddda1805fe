#include "core/frame.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "core/crypto.h"
#include "core/process_log.h"

namespace qx
{

namespace
{

constexpr std::uint16_t DumpLevel = 9;

void WriteUInt16LE(std::uint8_t* out, std::uint16_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void WriteUInt32LE(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void WriteUInt64LE(std::uint8_t* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
    {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint16_t ReadUInt16LE(std::uint8_t const* in)
{
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t ReadUInt32LE(std::uint8_t const* in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

std::uint64_t ReadUInt64LE(std::uint8_t const* in)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

// Hex dumps format a whole block: decide once per frame whether anybody reads them.
bool DumpsWanted()
{
    return Logs(DumpLevel);
}

// zlib streams kept for reuse. Setting one up takes some 270 KB for compression (its hash table
// cleared every time) and 40 KB for decompression; and freeing that much at once has the
// allocator hand it back to the system, which makes every thread of the process stop for a TLB
// flush. With a frame coded or decoded per message on many threads, that was most of the cost
// of a small message. A reset stream codes exactly as a new one. The pool keeps a few streams
// more than there are cores; a stream beyond that is ended when given back.
class ZStreamPool
{
public:
    using Stream = std::unique_ptr<z_stream>;

    // Raw: deflate blocks without the zlib header and trailer (DeflatePart's).
    explicit ZStreamPool(bool deflating, bool raw = false, int level = FastCompressionLevel)
        : deflating_(deflating)
        , raw_(raw)
        , level_(level)
        , keep_(std::max(4u, 2 * std::thread::hardware_concurrency()))
    {
    }

    ~ZStreamPool()
    {
        for (auto& stream : idle_)
        {
            End(*stream);
        }
    }

    ZStreamPool(ZStreamPool const&) = delete;
    ZStreamPool& operator=(ZStreamPool const&) = delete;

    // A stream ready for a new input; none when zlib cannot set one up.
    Stream Take()
    {
        {
            std::scoped_lock lock{ mutex_ };
            if (!idle_.empty())
            {
                Stream stream = std::move(idle_.back());
                idle_.pop_back();
                return stream;
            }
        }
        auto stream = std::make_unique<z_stream>();
        int const result = !deflating_ ? inflateInit(stream.get()) :
            raw_ ? deflateInit2(stream.get(), level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) :
                   deflateInit(stream.get(), level_);
        return result == Z_OK ? std::move(stream) : nullptr;
    }

    void Give(Stream stream)
    {
        if (!stream)
        {
            return;
        }
        if ((deflating_ ? deflateReset(stream.get()) : inflateReset(stream.get())) == Z_OK)
        {
            std::scoped_lock lock{ mutex_ };
            if (idle_.size() < keep_)
            {
                idle_.push_back(std::move(stream));
                return;
            }
        }
        End(*stream);
    }

private:
    void End(z_stream& stream) const
    {
        if (deflating_)
        {
            deflateEnd(&stream);
        }
        else
        {
            inflateEnd(&stream);
        }
    }

    bool const deflating_;
    bool const raw_;
    int const level_;
    std::size_t const keep_;
    std::mutex mutex_;
    std::vector<Stream> idle_;
};

// Level 1 for every payload, level 9 only for the few that level 1 leaves too large.
ZStreamPool& Deflaters(int level)
{
    static ZStreamPool fast(true, false, FastCompressionLevel);
    static ZStreamPool best(true, false, BestCompressionLevel);
    return level == BestCompressionLevel ? best : fast;
}

ZStreamPool& RawDeflaters(int level)
{
    static ZStreamPool fast(true, true, FastCompressionLevel);
    static ZStreamPool best(true, true, BestCompressionLevel);
    return level == BestCompressionLevel ? best : fast;
}

ZStreamPool& Inflaters()
{
    static ZStreamPool pool(false);
    return pool;
}

// A stream from a pool, given back when the lease ends.
class ZStreamLease
{
public:
    explicit ZStreamLease(ZStreamPool& pool)
        : pool_(pool)
        , stream_(pool.Take())
    {
    }

    ~ZStreamLease()
    {
        pool_.Give(std::move(stream_));
    }

    ZStreamLease(ZStreamLease const&) = delete;
    ZStreamLease& operator=(ZStreamLease const&) = delete;

    z_stream* get() const
    {
        return stream_.get();
    }

private:
    ZStreamPool& pool_;
    ZStreamPool::Stream stream_;
};

// zlib of Clear into Output at Level, as compress2 makes it. False when zlib fails.
bool Deflate(std::span<std::uint8_t const> clear, std::vector<std::uint8_t>& output, int level)
{
    ZStreamLease const lease(Deflaters(level));
    z_stream* const stream = lease.get();
    if (stream == nullptr)
    {
        return false;
    }
    output.resize(compressBound(static_cast<uLong>(clear.size())));
    stream->next_in = const_cast<Bytef*>(clear.data()); // zlib's interface is not const-correct
    stream->avail_in = static_cast<uInt>(clear.size());
    stream->next_out = output.data();
    stream->avail_out = static_cast<uInt>(output.size());
    // The output holds the bound: one call finishes the stream.
    if (deflate(stream, Z_FINISH) != Z_STREAM_END)
    {
        return false;
    }
    output.resize(stream->total_out);
    return true;
}

// Inflates a zlib stream into Output (grown as needed, never beyond the cap plus the one byte
// that tells a stream over the cap). Gives the number of clear bytes. With a lease, every size
// above KeptFrameBufferSize that Output grows to is reserved in it first: the first reservation waits up to BudgetWait; a
// frame that already holds bytes does not wait for more (two frames each holding half the
// budget would wait for each other), it is refused.
std::size_t Inflate(
    std::span<std::uint8_t const> input,
    std::vector<std::uint8_t>& output,
    MemoryBudget::Lease* lease,
    std::chrono::milliseconds budget_wait)
{
    ZStreamLease const zlib(Inflaters());
    if (zlib.get() == nullptr)
    {
        throw EFrameError("Frame payload does not inflate: out of memory");
    }
    z_stream& stream = *zlib.get();

    // Up to the size a connection keeps anyway, nothing is drawn from the budget: the small
    // messages of honest peers never wait for it, whatever large frames others send.
    auto const grow = [&](std::size_t size)
    {
        if (lease != nullptr && size > KeptFrameBufferSize &&
            !lease->GrowTo(size, lease->Held() == 0 ? budget_wait : std::chrono::milliseconds{ 0 }))
        {
            throw EFrameError("Frame payload does not inflate: the memory for received frames is in use");
        }
        output.resize(size);
    };

    std::size_t const limit = MaxInflatedPayloadSize + 1;
    std::size_t const first_guess = std::min(limit, std::max<std::size_t>(input.size() * 4, 4096));
    grow(std::min(std::max(output.size(), first_guess), limit));

    stream.next_in = const_cast<Bytef*>(input.data()); // zlib's interface is not const-correct
    stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    for (;;)
    {
        if (produced == output.size())
        {
            if (output.size() >= limit)
            {
                throw EFrameError("Frame payload does not inflate: more than the allowed clear size");
            }
            grow(std::min(output.size() * 2, limit));
        }
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>(output.size() - produced);
        int const result = inflate(&stream, Z_NO_FLUSH);
        produced = output.size() - stream.avail_out;
        if (result == Z_STREAM_END)
        {
            break;
        }
        if (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_out == 0))
        {
            continue;
        }
        std::string reason = result == Z_BUF_ERROR ? "incomplete stream" : (stream.msg ? stream.msg : "data error");
        throw EFrameError("Frame payload does not inflate: " + reason);
    }
    if (produced > MaxInflatedPayloadSize)
    {
        throw EFrameError("Frame payload does not inflate: more than the allowed clear size");
    }
    return produced;
}

// Stored blocks hold at most this many bytes each.
constexpr std::size_t MaxStoredBlock = 65535;

std::size_t StoredBlocks(std::size_t size)
{
    return std::max<std::size_t>(1, (size + MaxStoredBlock - 1) / MaxStoredBlock);
}

// Bytes as stored blocks, starting on a byte boundary: per block a header byte (BFINAL, BTYPE 00,
// padding), LEN and its complement NLEN (16 bits each, little-endian), then the bytes.
void AppendStored(std::vector<std::uint8_t>& out, std::span<std::uint8_t const> bytes, bool final)
{
    std::size_t const blocks = StoredBlocks(bytes.size());
    for (std::size_t b = 0; b < blocks; ++b)
    {
        auto const piece = bytes.subspan(
            std::min(bytes.size(), b * MaxStoredBlock),
            std::min(MaxStoredBlock, bytes.size() - std::min(bytes.size(), b * MaxStoredBlock)));
        auto const length = static_cast<std::uint16_t>(piece.size());
        std::uint8_t header[5] = { static_cast<std::uint8_t>(final && b + 1 == blocks ? 1 : 0) };
        WriteUInt16LE(header + 1, length);
        WriteUInt16LE(header + 3, static_cast<std::uint16_t>(~length));
        out.insert(out.end(), std::begin(header), std::end(header));
        out.insert(out.end(), piece.begin(), piece.end());
    }
}

std::uint32_t AdlerOf(std::span<std::uint8_t const> bytes)
{
    return static_cast<std::uint32_t>(adler32_z(adler32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

std::string RefusedText(char const* what, std::size_t size, std::size_t limit)
{
    char text[160];
    std::snprintf(
        text,
        sizeof text,
        "IOHandlerSendBuffer: Refused %s of %zu bytes: more than %zu bytes",
        what,
        size,
        limit);
    return text;
}

} // namespace

FrameHeaderBytes EncodeFrameHeader(FrameHeader const& header)
{
    FrameHeaderBytes bytes{};
    WriteUInt32LE(bytes.data(), static_cast<std::uint32_t>(header.PayloadSize));
    WriteUInt64LE(bytes.data() + 4, std::bit_cast<std::uint64_t>(header.SendTime));
    WriteUInt16LE(bytes.data() + 12, header.Flags);
    return bytes;
}

FrameHeader DecodeFrameHeader(std::span<std::uint8_t const, FrameHeaderSize> bytes)
{
    FrameHeader header;
    header.PayloadSize = static_cast<std::int32_t>(ReadUInt32LE(bytes.data()));
    header.SendTime = std::bit_cast<double>(ReadUInt64LE(bytes.data() + 4));
    header.Flags = ReadUInt16LE(bytes.data() + 12);
    return header;
}

bool IsPayloadSizeAcceptable(std::int32_t payload_size)
{
    return payload_size >= 0 && payload_size <= MaxPayloadSize;
}

std::string FrameKey(platform::TDateTime send_time)
{
    auto const parts = platform::DecodeDateTime(send_time);
    char key[16];
    std::snprintf(key, sizeof key, "%02d%02d%02d%03d", parts.Hour, parts.Minute, parts.Second, parts.Millisecond);
    return key;
}

EncodedFrame EncodeFrame(
    std::span<std::uint8_t const> clear,
    bool compress,
    bool encrypt,
    platform::TDateTime send_time)
{
    if (clear.size() > MaxInflatedPayloadSize)
    {
        throw std::length_error("Frame payload too large");
    }
    EncodedFrame frame;
    frame.Header.SendTime = send_time;
    frame.Header.Flags = clear.empty() ? QXFRAME_EMPTY : 0;
    frame.Payload = clear;

    // zlib makes an empty payload longer, never shorter: no need to try.
    if (compress && !clear.empty())
    {
        bool const deflated = Deflate(clear, frame.Coded, FastCompressionLevel);
        if (deflated && frame.Coded.size() > static_cast<std::size_t>(MaxPayloadSize) &&
            clear.size() > static_cast<std::size_t>(MaxPayloadSize))
        {
            // Too large for any receiver at level 1: harder compression may still bring it within.
            std::vector<std::uint8_t> harder;
            if (Deflate(clear, harder, BestCompressionLevel) && harder.size() < frame.Coded.size())
            {
                frame.Coded = std::move(harder);
            }
        }
        if (deflated && frame.Coded.size() <= clear.size())
        {
            frame.Payload = frame.Coded;
            frame.Header.Flags |= QXFRAME_COMPRESSED;
        }
        else
        {
            frame.Coded.clear();
        }
    }

    if (encrypt)
    {
        frame.Header.Flags |= QXFRAME_ENCRYPTED;
        // The cipher works in place: on the compressed copy, or on a copy of the clear bytes.
        if ((frame.Header.Flags & QXFRAME_COMPRESSED) == 0)
        {
            frame.Coded.assign(clear.begin(), clear.end());
            frame.Payload = frame.Coded;
        }
        TBlowFish cipher;
        cipher.Encrypt(FrameKey(send_time), frame.Coded);
    }

    frame.Header.PayloadSize = static_cast<std::int32_t>(frame.Payload.size());
    return frame;
}

bool DeflatePart(std::span<std::uint8_t const> clear, DeflatedPart& part, int level)
{
    // Raw deflate (no zlib header or trailer) with the memory of every frame, from the pool for
    // the same reason as theirs.
    ZStreamLease const lease(RawDeflaters(level));
    z_stream* const stream = lease.get();
    if (stream == nullptr)
    {
        return false;
    }
    // The bound plus room for the empty stored block that the flush ends with.
    part.Blocks.resize(deflateBound(stream, static_cast<uLong>(clear.size())) + 16);
    stream->next_in = const_cast<Bytef*>(clear.data()); // zlib's interface is not const-correct
    stream->avail_in = static_cast<uInt>(clear.size());
    stream->next_out = part.Blocks.data();
    stream->avail_out = static_cast<uInt>(part.Blocks.size());
    // A sync flush ends on a byte boundary and leaves the stream open for what follows; the
    // stream is reset when it goes back to the pool.
    int const result = deflate(stream, Z_SYNC_FLUSH);
    bool const done = result == Z_OK && stream->avail_in == 0 && stream->avail_out > 0;
    part.Blocks.resize(done ? stream->total_out : 0);
    part.Blocks.shrink_to_fit();
    part.Adler = AdlerOf(clear);
    part.ClearSize = clear.size();
    return done;
}

std::optional<std::vector<std::uint8_t>> InflatePart(DeflatedPart const& part)
{
    if (part.ClearSize == 0)
    {
        return std::vector<std::uint8_t>{};
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
    {
        return std::nullopt;
    }
    std::vector<std::uint8_t> clear(part.ClearSize);
    stream.next_in = const_cast<Bytef*>(part.Blocks.data()); // zlib's interface is not const-correct
    stream.avail_in = static_cast<uInt>(part.Blocks.size());
    stream.next_out = clear.data();
    stream.avail_out = static_cast<uInt>(clear.size());
    int const result = inflate(&stream, Z_SYNC_FLUSH);
    // The empty block that ends the part may stay unread once every clear byte is out.
    bool const whole = (result == Z_OK || result == Z_BUF_ERROR || result == Z_STREAM_END) && stream.avail_out == 0;
    inflateEnd(&stream);
    if (!whole || AdlerOf(clear) != part.Adler)
    {
        return std::nullopt;
    }
    return clear;
}

std::size_t CompressedAroundSize(std::size_t head_size, DeflatedPart const& part, std::size_t tail_size)
{
    // zlib header, stored head, the part, stored tail, Adler-32.
    return 2 + 5 * StoredBlocks(head_size) + head_size + part.Blocks.size() + 5 * StoredBlocks(tail_size) + tail_size +
        4;
}

CompressedAround CompressAround(
    std::span<std::uint8_t const> head,
    DeflatedPart const& part,
    std::span<std::uint8_t const> tail)
{
    CompressedAround coded;
    // The header compress2 writes at level 1: deflate, 32 KiB window, fastest, no dictionary. Its
    // level field only informs; a part deflated at another level inflates the same.
    coded.Before = { 0x78, 0x01 };
    AppendStored(coded.Before, head, false);
    AppendStored(coded.After, tail, true);
    auto adler = static_cast<uLong>(AdlerOf(head));
    adler = adler32_combine(adler, part.Adler, static_cast<z_off_t>(part.ClearSize));
    adler = adler32_combine(adler, AdlerOf(tail), static_cast<z_off_t>(tail.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        coded.After.push_back(static_cast<std::uint8_t>(adler >> shift)); // big-endian
    }
    return coded;
}

std::span<std::uint8_t const> DecodeFrame(
    FrameHeader const& header,
    std::span<std::uint8_t> payload,
    std::vector<std::uint8_t>& inflated)
{
    return DecodeFrame(header, payload, inflated, nullptr, {});
}

std::span<std::uint8_t const> DecodeFrame(
    FrameHeader const& header,
    std::span<std::uint8_t> payload,
    std::vector<std::uint8_t>& inflated,
    MemoryBudget::Lease* lease,
    std::chrono::milliseconds budget_wait)
{
    if ((header.Flags & QXFRAME_ENCRYPTED) != 0)
    {
        TBlowFish cipher;
        cipher.Decrypt(FrameKey(header.SendTime), payload);
    }
    if ((header.Flags & QXFRAME_COMPRESSED) != 0)
    {
        std::size_t const size = Inflate(payload, inflated, lease, budget_wait);
        return std::span<std::uint8_t const>(inflated).first(size);
    }
    return payload;
}

void ShrinkFrameBuffers(ReceivedFrame& frame, std::vector<std::uint8_t>& inflated)
{
    if (frame.Buffer.capacity() > KeptFrameBufferSize)
    {
        std::vector<std::uint8_t>().swap(frame.Buffer);
    }
    if (inflated.capacity() > KeptFrameBufferSize)
    {
        std::vector<std::uint8_t>().swap(inflated);
    }
}

bool IOHandlerSendBuffer(
    platform::Socket& connection,
    bool compress,
    bool encrypt,
    std::span<std::uint8_t const> buffer,
    std::chrono::milliseconds timeout,
    platform::TDateTime send_time)
{
    if (buffer.size() > MaxInflatedPayloadSize)
    {
        Log(1, RefusedText("a message", buffer.size(), MaxInflatedPayloadSize));
        return false;
    }
    auto const frame = EncodeFrame(buffer, compress, encrypt, send_time);
    if ((frame.Header.Flags & QXFRAME_COMPRESSED) != 0 && Logs(9))
    {
        char text[96];
        std::snprintf(
            text,
            sizeof text,
            "IOHandlerSendBuffer: Compressed from: %d to %d bytes",
            static_cast<int>(buffer.size()),
            frame.Header.PayloadSize);
        Log(9, text);
    }
    // The receiver would drop the connection for it; refuse it here and keep the connection.
    if (frame.Header.PayloadSize > MaxPayloadSize)
    {
        Log(1,
            RefusedText(
                "a coded payload",
                static_cast<std::size_t>(frame.Header.PayloadSize),
                static_cast<std::size_t>(MaxPayloadSize)));
        return false;
    }

    // Header and payload leave in one write: one system call and, with Nagle off, one segment
    // instead of a 14-byte one ahead of the payload.
    auto const header = EncodeFrameHeader(frame.Header);
    std::vector<std::uint8_t> wire(header.size() + frame.Payload.size());
    std::memcpy(wire.data(), header.data(), header.size());
    if (!frame.Payload.empty())
    {
        std::memcpy(wire.data() + header.size(), frame.Payload.data(), frame.Payload.size());
    }
    if (connection.SendAll(wire, timeout) < wire.size())
    {
        // Part of a frame is on its way: the peer could never find the next header again.
        connection.Shutdown();
        return false;
    }
    if (DumpsWanted())
    {
        LogHex(DumpLevel, SendDumpTitle, static_cast<std::int64_t>(header.size()), header);
        if (!frame.Payload.empty())
        {
            LogHex(DumpLevel, SendDumpTitle, static_cast<std::int64_t>(frame.Payload.size()), frame.Payload);
        }
    }
    return true;
}

bool IOHandlerSendCoded(
    platform::Socket& connection,
    std::uint16_t flags,
    std::span<std::span<std::uint8_t const> const> pieces,
    std::chrono::milliseconds timeout,
    platform::TDateTime send_time)
{
    std::size_t size = 0;
    for (auto const piece : pieces)
    {
        size += piece.size();
    }
    if (size > static_cast<std::size_t>(MaxPayloadSize))
    {
        Log(1, RefusedText("a coded payload", size, static_cast<std::size_t>(MaxPayloadSize)));
        return false;
    }
    FrameHeader const header_values{ static_cast<std::int32_t>(size),
                                     send_time,
                                     static_cast<std::uint16_t>(size == 0 ? QXFRAME_EMPTY : flags) };
    auto const header = EncodeFrameHeader(header_values);
    // One write, as for any frame.
    std::vector<std::uint8_t> wire;
    wire.reserve(header.size() + size);
    wire.insert(wire.end(), header.begin(), header.end());
    for (auto const piece : pieces)
    {
        wire.insert(wire.end(), piece.begin(), piece.end());
    }
    if (connection.SendAll(wire, timeout) < wire.size())
    {
        connection.Shutdown();
        return false;
    }
    if (DumpsWanted())
    {
        LogHex(DumpLevel, SendDumpTitle, static_cast<std::int64_t>(header.size()), header);
        auto const payload = std::span<std::uint8_t const>(wire).subspan(header.size());
        if (!payload.empty())
        {
            LogHex(DumpLevel, SendDumpTitle, static_cast<std::int64_t>(payload.size()), payload);
        }
    }
    return true;
}

FrameReceiveStatus ReceiveFrame(platform::Socket& connection, ReceivedFrame& frame, std::string_view dump_title)
{
    FrameHeaderBytes header{};
    if (connection.ReceiveAll(header) < header.size())
    {
        return FrameReceiveStatus::Closed;
    }
    bool const dumps = DumpsWanted();
    if (dumps)
    {
        LogHex(DumpLevel, dump_title, static_cast<std::int64_t>(header.size()), header);
    }
    frame.Header = DecodeFrameHeader(header);
    if (frame.Header.PayloadSize == 0)
    {
        frame.Buffer.assign(1, 0);
        return FrameReceiveStatus::KeepAlive;
    }
    if (!IsPayloadSizeAcceptable(frame.Header.PayloadSize))
    {
        connection.Shutdown();
        return FrameReceiveStatus::Oversize;
    }

    auto const size = static_cast<std::size_t>(frame.Header.PayloadSize);
    frame.Buffer.assign(size + 1, 0);
    std::size_t received = 0;
    while (received < size)
    {
        auto const piece = std::span<std::uint8_t>(frame.Buffer).subspan(received, size - received);
        std::ptrdiff_t const n = connection.Receive(piece);
        if (n <= 0)
        {
            return FrameReceiveStatus::Truncated;
        }
        if (dumps)
        {
            LogHex(DumpLevel, dump_title, n, piece.first(static_cast<std::size_t>(n)));
        }
        received += static_cast<std::size_t>(n);
    }
    return FrameReceiveStatus::Frame;
}

} // namespace qx
