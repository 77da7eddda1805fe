/*
 * Tests the frame layer from the header bytes up to a connected socket pair. Covered areas are
 * header encoding and its payload-size limit, the nine-digit key taken from a send time, and
 * payload coding. Compression is kept only when it does not lengthen the payload, and encryption
 * is keyed by the frame's send time. Also covered are caps on inflation and a shared memory
 * budget, and sending and receiving whole frames. Helpers build reference zlib streams, play the
 * receiver through RoundTrip and read back the process log. The log tests use a fixture that
 * clears the global log before and after each test.
 */
#include "core/frame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/process_log.h"
#include "platform/datetime.h"
#include "tests/support/file_text.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using test::RandomBytes;
using test::TextBytes;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// 2026-03-10 14:05:11.996 (days since 1899-12-30).
constexpr platform::TDateTime SomeSendTime = 46091.5869444;

// Builds a reference zlib stream of clear at the given level, against which the encoder's payloads
// are compared byte for byte.
Bytes ZlibAt(Bytes const& clear, int level)
{
    // compressBound is zlib's worst case for this input, so compress2 cannot run out of room. It
    // then lowers length to what it wrote, and the resize trims the rest.
    uLongf length = compressBound(static_cast<uLong>(clear.size()));
    Bytes out(length);
    // EXPECT rather than ASSERT, because gtest's fatal asserts only work in functions returning
    // void. On failure the test goes on with whatever was written.
    EXPECT_EQ(compress2(out.data(), &length, clear.data(), static_cast<uLong>(clear.size()), level), Z_OK);
    out.resize(length);
    return out;
}

// Level 1 is the level the coding tests expect the encoder to try first.
Bytes ZlibLevel1(Bytes const& clear)
{
    return ZlibAt(clear, 1);
}

// Lines as a list of camera pictures names them: level 9 takes some 14 % off level 1's size.
Bytes PictureLines(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Multiplying the index by a fixed constant scatters its bits, so the two number fields
        // vary from line to line yet the text is the same on every run.
        std::uint64_t const mixed = (i + 1) * 0x9E3779B97F4A7C15ull;
        char line[64];
        // The index is zero-padded to four digits and widens past 9999. The second field lies in
        // 1000000..7999999. The third starts at 1714550400 and grows by 600 per line plus an even
        // offset of 0..118. The longest line stays far under 64 bytes.
        std::snprintf(
            line,
            sizeof line,
            "IMG_%04zu.JPG %llu %llu\n",
            i,
            static_cast<unsigned long long>(1000000 + (mixed >> 20) % 7000000),
            static_cast<unsigned long long>(1714550400 + i * 600 + ((mixed >> 40) % 60) * 2));
        text += line;
    }
    return Bytes(text.begin(), text.end());
}

// Copies a span into an owned vector, so EXPECT_EQ can compare and print it after the buffer
// behind the span changes or goes away.
Bytes ToBytes(std::span<std::uint8_t const> span)
{
    return Bytes(span.begin(), span.end());
}

// Encodes and decodes as a sender and a receiver would: the receiver has only the header and a
// copy of the payload.
Bytes RoundTrip(EncodedFrame const& frame)
{
    // The copy leaves frame.Payload untouched, since the decode is handed a mutable buffer.
    Bytes received = ToBytes(frame.Payload);
    std::vector<std::uint8_t> inflated;
    // ToBytes copies the decoded span before received and inflated go out of scope, as the span
    // may point into either.
    return ToBytes(DecodeFrame(frame.Header, received, inflated));
}

struct SocketPair
{
    SocketPair()
    {
        int fds[2] = { -1, -1 };
        // Two connected stream ends in one call; SOCK_CLOEXEC keeps them from being inherited
        // across exec. On failure fds stay -1 and the EXPECT lets the test go on and fail later.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The ends are symmetric; this only fixes which one the tests write on and which they read
        // from.
        Writer = platform::Socket(fds[0]);
        Reader = platform::Socket(fds[1]);
    }

    platform::Socket Writer;
    platform::Socket Reader;
};

// The reading end learns that the other end shut its socket down: what is still buffered
// drains, then the stream ends.
bool StreamEnds(platform::Socket& socket)
{
    // Buffered bytes are read into here and dropped; only the end of the stream matters.
    std::uint8_t sink[4096];
    // The deadline turns a peer that never shuts down into a false result instead of a hung test.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Polling in 100 ms slices lets the deadline be checked between waits.
        if (socket.WaitReadable(100ms) != platform::Readiness::Readable)
        {
            continue;
        }
        // An orderly end (0) and an error such as a reset (negative) both count as the stream
        // having ended.
        if (socket.Receive(sink) <= 0)
        {
            return true;
        }
    }
    return false;
}

// Lays out a frame by hand, header then payload, bypassing the encoder. Tests can thereby send
// sizes a sender would refuse or a payload shorter than its header claims.
Bytes WireBytes(FrameHeader const& header, Bytes const& payload)
{
    auto const head = EncodeFrameHeader(header);
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Every day's file of the log: a test that runs over midnight writes to two.
std::string ReadLogFile()
{
    // With no log installed there is nothing to read, and the caller sees an empty string.
    auto const log = gQxLog.Get();
    if (!log)
    {
        return {};
    }
    // Reads every file in the log's directory, so lines written to either day's file are found.
    return test::ReadLogFiles(std::filesystem::path(log->FileName()).parent_path());
}

std::size_t CountOccurrences(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    // Searching resumes one past each hit, so overlapping occurrences all count. An empty needle
    // matches at every position, giving text.size() + 1.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Header and key

TEST(FrameHeader, GoldenBytesBothWays)
{
    struct Case
    {
        FrameHeader Header;
        Bytes Wire;
    };
    Case const cases[] = {
        { { 20, SomeSendTime, QXFRAME_EMPTY | QXFRAME_ENCRYPTED },
          { 0x14, 0x00, 0x00, 0x00, 0x52, 0x9f, 0x3f, 0xc8, 0x72, 0x81, 0xe6, 0x40, 0x03, 0x00 } },
        { { -1, 0.0, QXFRAME_ENCRYPTED | QXFRAME_COMPRESSED },
          { 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00 } },
        { { MaxPayloadSize, 0.0, 0x8001 },
          { 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80 } },
    };
    // Each case is checked both ways: the encoded header must equal the wire bytes, and decoding
    // the first FrameHeaderSize wire bytes must give the header back.
    for (auto const& [header, wire] : cases)
    {
        auto const bytes = EncodeFrameHeader(header);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), wire) << header.PayloadSize;
        // DecodeFrameHeader takes a fixed-extent span, so the wire vector must hold at least
        // FrameHeaderSize bytes.
        std::span<std::uint8_t const, FrameHeaderSize> const span(wire.data(), FrameHeaderSize);
        EXPECT_EQ(DecodeFrameHeader(span), header) << header.PayloadSize;
    }
}

TEST(FrameHeader, AcceptablePayloadSizes)
{
    // Both ends of the range are inclusive: 0 and MaxPayloadSize pass. One past the maximum fails,
    // as does any negative size down to the smallest int32.
    EXPECT_TRUE(IsPayloadSizeAcceptable(0));
    EXPECT_TRUE(IsPayloadSizeAcceptable(MaxPayloadSize));
    EXPECT_FALSE(IsPayloadSizeAcceptable(MaxPayloadSize + 1));
    EXPECT_FALSE(IsPayloadSizeAcceptable(-1));
    EXPECT_FALSE(IsPayloadSizeAcceptable(std::numeric_limits<std::int32_t>::min()));
}

TEST(FrameKey, HourMinuteSecondMillisecondRoundedWithCarry)
{
    // TDateTime counts days, so a millisecond is one 86,400,000th of a day.
    constexpr double MillisecondInDays = 1.0 / 86400000.0;
    auto const at = [](int h, int n, int s, int z)
    {
        return platform::EncodeDateTime({ 2026, 3, 10, h, n, s, z }).value();
    };
    struct Case
    {
        platform::TDateTime Time;
        std::string Key;
    };
    // Traced: at(14, 5, 9, 42) gives "140509042". Adding 0.4 ms to 09:08:07.006 rounds down to
    // "090807006". Adding 0.6 ms to 14:05:59.999 rounds up to 1000 ms, which carries into seconds
    // and minutes to give "140600000". At 23:59:59.999 the same carry passes midnight and wraps to
    // "000000000", which is also what NaN yields.
    Case const cases[] = {
        { SomeSendTime, "140511996" },
        { at(14, 5, 9, 42), "140509042" },
        { at(0, 0, 0, 0), "000000000" },
        { at(9, 8, 7, 6) + 0.4 * MillisecondInDays, "090807006" },
        { at(14, 5, 59, 999) + 0.6 * MillisecondInDays, "140600000" },
        { at(23, 59, 59, 999) + 0.6 * MillisecondInDays, "000000000" }, // the next day
        { std::numeric_limits<double>::quiet_NaN(), "000000000" },
    };
    for (auto const& [time, key] : cases)
    {
        EXPECT_EQ(FrameKey(time), key) << key;
        // Whatever the input, the key is nine characters.
        EXPECT_EQ(FrameKey(time).size(), 9u);
    }
}

// ---------------------------------------------------------------------------------------------
// Codings

TEST(FrameCoding, EmptyFramesCarryOnlyFlags)
{
    // With no bytes there is nothing to code: size 0 and the EMPTY flag alone.
    auto const plain = EncodeFrame({}, false, false, SomeSendTime);
    EXPECT_EQ(plain.Header, (FrameHeader{ 0, SomeSendTime, QXFRAME_EMPTY }));
    EXPECT_TRUE(plain.Payload.empty());

    // Compression is never kept for nothing; encryption is still flagged.
    auto const coded = EncodeFrame({}, true, true, SomeSendTime);
    EXPECT_EQ(coded.Header, (FrameHeader{ 0, SomeSendTime, QXFRAME_EMPTY | QXFRAME_ENCRYPTED }));
    EXPECT_TRUE(coded.Payload.empty());
}

TEST(FrameCoding, ShortEncryptedPayloadsKeepTheirTailInClear)
{
    TBlowFish cipher;
    // With 7 bytes there is no whole 8-byte block; with 20 there are two whole blocks and a 4-byte
    // tail.
    for (std::size_t const size : { 7u, 20u })
    {
        Bytes const clear = TextBytes(size);
        Bytes const before = clear;
        auto const frame = EncodeFrame(clear, true, true, SomeSendTime);
        // zlib makes payloads this short longer: only encryption applies.
        EXPECT_EQ(frame.Header.Flags, QXFRAME_ENCRYPTED) << size;
        EXPECT_EQ(frame.Header.PayloadSize, static_cast<std::int32_t>(size));
        EXPECT_EQ(clear, before) << "the caller's bytes are never enciphered in place";

        Bytes expected = clear;
        // Traced: 7 gives 0 and 20 gives 16, the bytes the cipher covers.
        std::size_t const whole = size / 8 * 8;
        // Reference: only the leading whole blocks enciphered, under the key derived from the send
        // time.
        cipher.Encrypt(FrameKey(SomeSendTime), std::span<std::uint8_t>(expected).first(whole));
        EXPECT_EQ(ToBytes(frame.Payload), expected) << size;
        // The bytes past the last whole block travel unchanged.
        EXPECT_TRUE(std::equal(clear.begin() + whole, clear.end(), frame.Payload.begin() + whole));
        if (size == 7)
        {
            // At 7 bytes no block is enciphered, so the encrypted payload equals the clear one.
            EXPECT_EQ(ToBytes(frame.Payload), clear);
        }
        EXPECT_EQ(RoundTrip(frame), clear) << size;
    }
}

TEST(FrameCoding, ReusedZlibStreamsCodeAsFreshOnesOnEveryThread)
{
    // The coders keep their zlib streams for reuse: whatever came before, on whichever thread,
    // every payload codes to exactly the bytes a fresh stream makes, and decodes back (also after
    // a payload that failed to inflate).
    std::vector<Bytes> payloads;
    // Sizes from 1 byte to 100000, in text and random bytes, so some payloads keep compression and
    // some drop it.
    for (std::size_t size : { 1u, 20u, 700u, 16384u, 100000u })
    {
        payloads.push_back(TextBytes(size));
        payloads.push_back(RandomBytes(size, static_cast<std::uint32_t>(size)));
    }
    std::vector<Bytes> expected;
    for (auto const& payload : payloads)
    {
        // References come from fresh zlib streams on this thread, before any coder stream is
        // reused.
        expected.push_back(ZlibLevel1(payload));
    }
    std::atomic<int> mismatches{ 0 };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    std::vector<std::uint8_t> inflated;
                    for (int round = 0; round < 20; ++round)
                    {
                        // Traced: thread 2 in round 3 takes payload 5 of 10. Threads start at
                        // different payloads, so each reused stream sees sizes in a different
                        // order.
                        std::size_t const i = static_cast<std::size_t>(t + round) % payloads.size();
                        auto const frame = EncodeFrame(payloads[i], true, false, SomeSendTime);
                        bool const kept = (frame.Header.Flags & QXFRAME_COMPRESSED) != 0;
                        // Compression must be kept exactly when the reference is not longer than
                        // the clear bytes. When kept it must match the reference byte for byte,
                        // and the round trip must restore the clear bytes.
                        if (kept != (expected[i].size() <= payloads[i].size()) ||
                            (kept && ToBytes(frame.Payload) != expected[i]) || RoundTrip(frame) != payloads[i])
                        {
                            ++mismatches;
                        }
                        // Half a valid stream cannot inflate. The next round reuses the same
                        // inflated buffer, so decoding after a failure is exercised too.
                        Bytes broken = expected[i];
                        broken.resize(broken.size() / 2);
                        FrameHeader const header{ static_cast<std::int32_t>(broken.size()),
                                                  SomeSendTime,
                                                  QXFRAME_COMPRESSED };
                        EXPECT_THROW(DecodeFrame(header, broken, inflated), EFrameError);
                    }
                });
        }
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FrameCoding, CompressionIsKeptWhenNotLonger)
{
    // Compressible text shrinks; random bytes grow and go in clear, as the caller's own bytes.
    Bytes const text = TextBytes(5000);
    auto const compressed = EncodeFrame(text, true, false, SomeSendTime);
    // Without encryption requested, COMPRESSED is the only flag.
    EXPECT_EQ(compressed.Header.Flags, QXFRAME_COMPRESSED);
    // The kept stream is exactly what zlib level 1 makes.
    EXPECT_EQ(ToBytes(compressed.Payload), ZlibLevel1(text));
    EXPECT_EQ(RoundTrip(compressed), text);

    Bytes const noise = RandomBytes(5000, 7);
    auto const clear = EncodeFrame(noise, true, false, SomeSendTime);
    EXPECT_EQ(clear.Header.Flags, 0);
    // Equal pointers: a clear payload refers to the caller's buffer rather than a copy.
    EXPECT_EQ(clear.Payload.data(), noise.data());
    EXPECT_EQ(RoundTrip(clear), noise);

    // A payload that zlib level 1 makes exactly as long: a run of zeros in front of random bytes,
    // the run grown until the lengths meet.
    Bytes same_length;
    Bytes one_longer;
    // The zero run grows from 0 until level 1 output first equals the input length. one_longer
    // ends up as the last candidate seen exactly one byte longer.
    for (std::size_t zeros = 0; zeros < 1000 && same_length.empty(); ++zeros)
    {
        Bytes candidate = RandomBytes(1000, 11);
        std::fill_n(candidate.begin(), zeros, 0);
        auto const length = ZlibLevel1(candidate).size();
        if (length == candidate.size())
        {
            same_length = candidate;
        }
        else if (length == candidate.size() + 1)
        {
            one_longer = candidate;
        }
    }
    // Without both candidates the boundary cannot be tested, so the test stops here.
    ASSERT_FALSE(same_length.empty());
    ASSERT_FALSE(one_longer.empty());

    auto const exact = EncodeFrame(same_length, true, true, SomeSendTime);
    // Equal length counts as not longer, so compression is kept alongside encryption.
    EXPECT_EQ(exact.Header.Flags, QXFRAME_COMPRESSED | QXFRAME_ENCRYPTED);
    EXPECT_EQ(exact.Header.PayloadSize, 1000);
    EXPECT_EQ(RoundTrip(exact), same_length);

    auto const longer = EncodeFrame(one_longer, true, true, SomeSendTime);
    // One byte longer drops compression; encryption alone applies and the size stays 1000.
    EXPECT_EQ(longer.Header.Flags, QXFRAME_ENCRYPTED);
    EXPECT_EQ(longer.Header.PayloadSize, 1000);
    EXPECT_EQ(RoundTrip(longer), one_longer);
}

TEST(FrameCoding, APayloadThatLevelOneLeavesAboveTheLimitIsCompressedHarder)
{
    struct Row
    {
        std::size_t Lines;
        int Level; // what the frame carries, 0 for nothing that fits
    };
    Row const rows[] = {
        { 11000, 1 }, // within the limit at level 1: level 1, as every payload
        { 12000, 9 }, // above it at level 1, within it at level 9
        { 14000, 0 }, // above it at both: the sender refuses it
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Lines);
        Bytes const clear = PictureLines(row.Lines);
        auto const frame = EncodeFrame(clear, true, false, SomeSendTime);
        // Even the row that fits at neither level comes back compressed; refusal shows only in the
        // size check below.
        EXPECT_EQ(frame.Header.Flags, QXFRAME_COMPRESSED);
        // A row with Level 0 is expected at level 9, the last level tried.
        Bytes const expected = ZlibAt(clear, row.Level == 0 ? 9 : row.Level);
        EXPECT_EQ(ToBytes(frame.Payload), expected);
        // A frame is acceptable exactly when its row names a level that fits.
        EXPECT_EQ(IsPayloadSizeAcceptable(frame.Header.PayloadSize), row.Level != 0);
        EXPECT_EQ(RoundTrip(frame), clear);
        if (row.Level == 9)
        {
            // Level 1 really is above the limit for this row, so the frame shows the level 9
            // retry.
            EXPECT_GT(ZlibLevel1(clear).size(), static_cast<std::size_t>(MaxPayloadSize));
        }
    }
}

TEST(FrameCoding, EachFrameIsDecodedWithItsOwnSendTime)
{
    Bytes const clear = TextBytes(3000);
    auto const first = EncodeFrame(clear, true, true, SomeSendTime);
    // One second later, as 1/86400 of a day, gives key "140512996" instead of "140511996", so the
    // ciphertext differs.
    auto const second = EncodeFrame(clear, true, true, SomeSendTime + 1.0 / 86400.0);
    EXPECT_NE(ToBytes(first.Payload), ToBytes(second.Payload));
    EXPECT_EQ(RoundTrip(first), clear);
    EXPECT_EQ(RoundTrip(second), clear);

    // Under the other frame's key the payload is garbage: not a zlib stream any more.
    Bytes received = ToBytes(first.Payload);
    std::vector<std::uint8_t> inflated;
    // Deciphering under the wrong key leaves bytes that are not a zlib stream, and the decode
    // throws.
    EXPECT_THROW(DecodeFrame(second.Header, received, inflated), EFrameError);
}

TEST(FrameCoding, OnlyFlaggedCodingsAreUndone)
{
    // An encrypting sender and a plain one understand each other: the flags decide.
    Bytes const clear = TextBytes(64);
    Bytes payload = clear;
    std::vector<std::uint8_t> inflated;
    // With no flags the payload is returned as given and the buffer stays unchanged.
    EXPECT_EQ(ToBytes(DecodeFrame({ 64, SomeSendTime, 0 }, payload, inflated)), clear);
    EXPECT_EQ(payload, clear);
}

TEST(FrameCoding, InflatingIsCappedAndBrokenStreamsFail)
{
    std::vector<std::uint8_t> inflated;
    // Each call claims the payload's own length and only the COMPRESSED flag, and reuses one
    // inflated buffer across calls.
    auto const decode = [&](Bytes payload) -> std::size_t
    {
        return DecodeFrame(
                   { static_cast<std::int32_t>(payload.size()), SomeSendTime, QXFRAME_COMPRESSED },
                   payload,
                   inflated)
            .size();
    };

    // At the cap it inflates; one byte more and it is refused, though both streams are small.
    Bytes const at_cap = ZlibLevel1(Bytes(MaxInflatedPayloadSize, 0));
    Bytes const over_cap = ZlibLevel1(Bytes(MaxInflatedPayloadSize + 1, 0));
    // If this failed, the refusal below could come from the payload limit instead of the inflation
    // cap.
    ASSERT_LE(over_cap.size(), static_cast<std::size_t>(MaxPayloadSize));
    EXPECT_EQ(decode(at_cap), MaxInflatedPayloadSize);
    EXPECT_THROW(decode(over_cap), EFrameError);

    Bytes const good = ZlibLevel1(TextBytes(10000));
    EXPECT_EQ(decode(good), 10000u);
    // Dropping five bytes loses zlib's four-byte Adler-32 trailer and a byte of data.
    EXPECT_THROW(decode(Bytes(good.begin(), good.end() - 5)), EFrameError); // cut short
    EXPECT_THROW(decode(RandomBytes(200, 3)), EFrameError); // not zlib at all
    EXPECT_THROW(decode({}), EFrameError);
}

TEST(FrameCoding, InflatingDrawsOnTheBudgetAndIsRefusedBeyondIt)
{
    // A budget of 4 MiB shared by the leases below.
    MemoryBudget budget(4 * 1024 * 1024);
    std::vector<std::uint8_t> inflated;
    auto const decode = [&](Bytes payload, MemoryBudget::Lease& lease, std::chrono::milliseconds wait = 0ms)
    {
        return DecodeFrame(
                   { static_cast<std::int32_t>(payload.size()), SomeSendTime, QXFRAME_COMPRESSED },
                   payload,
                   inflated,
                   &lease,
                   wait)
            .size();
    };

    {
        // What a connection keeps anyway is not drawn from the budget.
        MemoryBudget::Lease lease(budget);
        // Inflating up to KeptFrameBufferSize draws nothing, so the lease still holds 0.
        EXPECT_EQ(decode(ZlibLevel1(TextBytes(KeptFrameBufferSize)), lease), KeptFrameBufferSize);
        EXPECT_EQ(lease.Held(), 0u);
        EXPECT_EQ(decode(ZlibLevel1(TextBytes(1024 * 1024)), lease), 1024u * 1024u);
        // At least the 1 MiB inflated is drawn; the check allows the lease to hold more than that.
        EXPECT_GE(lease.Held(), 1024u * 1024u);
        EXPECT_EQ(budget.InUse(), lease.Held());
    }
    // Destroying the lease returns all it held.
    EXPECT_EQ(budget.InUse(), 0u);

    // More than the whole budget: refused, and what it had taken is given back.
    inflated = {};
    {
        MemoryBudget::Lease lease(budget);
        EXPECT_THROW(decode(ZlibLevel1(Bytes(MaxInflatedPayloadSize, 0)), lease), EFrameError);
        // Even while failing, the budget is never overdrawn.
        EXPECT_LE(budget.InUse(), budget.Capacity());
    }
    EXPECT_EQ(budget.InUse(), 0u);

    // A frame that holds part of the budget does not wait for another's part (the two would wait
    // for each other): it is refused at once.
    MemoryBudget::Lease other(budget);
    // Takes 3 MiB of the 4 MiB, leaving 1 MiB.
    ASSERT_TRUE(other.GrowTo(3 * 1024 * 1024, 0ms));
    inflated = {};
    MemoryBudget::Lease lease(budget);
    auto const start = std::chrono::steady_clock::now();
    // Needing 2 MiB with 1 MiB free and a 60 s wait allowed, the decode still throws.
    EXPECT_THROW(decode(ZlibLevel1(Bytes(2 * 1024 * 1024, 0)), lease, 60s), EFrameError);
    // Finishing far short of the 60 s allowed shows it did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(FrameCoding, BuffersOfALargeFrameAreFreedAndSmallOnesKept)
{
    ReceivedFrame frame;
    std::vector<std::uint8_t> inflated;
    frame.Buffer.assign(KeptFrameBufferSize, 1);
    inflated.assign(KeptFrameBufferSize, 2);
    // Buffers at exactly KeptFrameBufferSize keep their size.
    ShrinkFrameBuffers(frame, inflated);
    EXPECT_EQ(frame.Buffer.size(), KeptFrameBufferSize);
    EXPECT_EQ(inflated.size(), KeptFrameBufferSize);

    frame.Buffer.assign(MaxPayloadSize + 1, 1);
    inflated.assign(MaxInflatedPayloadSize, 2);
    ShrinkFrameBuffers(frame, inflated);
    // Above that, both buffers are released down to zero capacity, not merely cleared.
    EXPECT_EQ(frame.Buffer.capacity(), 0u);
    EXPECT_EQ(inflated.capacity(), 0u);
}

TEST(FrameCoding, OversizeClearPayloadsAreRefused)
{
    Bytes const huge(MaxInflatedPayloadSize + 1, 0);
    // The refusal is a std::length_error thrown before any coding.
    EXPECT_THROW(EncodeFrame(huge, true, false, SomeSendTime), std::length_error);
}

// ---------------------------------------------------------------------------------------------
// Over a socket

TEST(FrameCoding, APartDeflatedOnceInflatesWithAnyHeadAndTailAroundIt)
{
    struct Row
    {
        char const* What;
        Bytes Head;
        Bytes Part;
        Bytes Tail;
    };
    // Rows vary the content, an empty part, no tail, and a head of 70000 bytes, more than the
    // 65535 bytes a deflate stored block can hold.
    Row const rows[] = {
        { "text", TextBytes(40), TextBytes(90000), TextBytes(2) },
        { "random", RandomBytes(17, 1), RandomBytes(20000, 2), RandomBytes(3, 3) },
        { "empty part", TextBytes(60), {}, TextBytes(2) },
        { "no tail", TextBytes(10), TextBytes(300), {} },
        { "head beyond one stored block", RandomBytes(70000, 4), TextBytes(5000), TextBytes(2) },
    };
    for (auto const& row : rows)
    {
        DeflatedPart part;
        ASSERT_TRUE(DeflatePart(row.Part, part)) << row.What;
        EXPECT_EQ(part.ClearSize, row.Part.size()) << row.What;
        // The part inflates back to its own bytes on its own, before being placed between a head
        // and a tail.
        EXPECT_EQ(InflatePart(part), std::optional<Bytes>(row.Part)) << row.What;

        auto const around = CompressAround(row.Head, part, row.Tail);
        // Before, the pre-deflated blocks and After, laid end to end, form the payload.
        Bytes payload = around.Before;
        payload.insert(payload.end(), part.Blocks.begin(), part.Blocks.end());
        payload.insert(payload.end(), around.After.begin(), around.After.end());
        // CompressedAroundSize predicts that length without building the bytes.
        EXPECT_EQ(payload.size(), CompressedAroundSize(row.Head.size(), part, row.Tail.size())) << row.What;

        Bytes clear = row.Head;
        clear.insert(clear.end(), row.Part.begin(), row.Part.end());
        clear.insert(clear.end(), row.Tail.begin(), row.Tail.end());
        // zlib itself takes it as one whole stream of the clear bytes, trailer checked.
        Bytes inflated(clear.size() + 1);
        uLongf inflated_size = static_cast<uLongf>(inflated.size());
        // Z_OK from uncompress means one complete stream whose Adler-32 trailer matches the clear
        // bytes.
        ASSERT_EQ(uncompress(inflated.data(), &inflated_size, payload.data(), static_cast<uLong>(payload.size())), Z_OK)
            << row.What;
        inflated.resize(inflated_size);
        EXPECT_EQ(inflated, clear) << row.What;
        // And so does the receiving side of the frame layer.
        std::vector<std::uint8_t> decoded;
        FrameHeader const header{ static_cast<std::int32_t>(payload.size()), SomeSendTime, QXFRAME_COMPRESSED };
        EXPECT_EQ(ToBytes(DecodeFrame(header, payload, decoded)), clear) << row.What;
    }
    // Text shrinks; bytes that do not compress do not.
    DeflatedPart text;
    ASSERT_TRUE(DeflatePart(TextBytes(90000), text));
    EXPECT_LT(text.Blocks.size(), 90000u / 2);
    DeflatedPart random;
    ASSERT_TRUE(DeflatePart(RandomBytes(20000, 2), random));
    EXPECT_GE(random.Blocks.size(), 20000u);
    // A damaged part is not taken for its bytes.
    DeflatedPart damaged = text;
    // Flipping one bit of the checksum is enough for InflatePart to give nothing back.
    damaged.Adler ^= 1;
    EXPECT_EQ(InflatePart(damaged), std::nullopt);
}

TEST(FrameSocket, ACodedFrameArrivesWholeAndOversizeOnesAreRefused)
{
    SocketPair pair;
    Bytes const head = TextBytes(50);
    DeflatedPart part;
    ASSERT_TRUE(DeflatePart(TextBytes(30000), part));
    auto const around = CompressAround(head, part, {});
    // Three pieces go out as one frame's payload; the sender does not code them again.
    std::span<std::uint8_t const> const pieces[] = { around.Before, part.Blocks, around.After };
    ASSERT_TRUE(IOHandlerSendCoded(pair.Writer, QXFRAME_COMPRESSED, pieces, 1s, SomeSendTime));

    ReceivedFrame frame;
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(frame.Header.Flags, QXFRAME_COMPRESSED);
    EXPECT_EQ(frame.Header.SendTime, SomeSendTime);
    std::vector<std::uint8_t> inflated;
    Bytes expected = head;
    Bytes const text = TextBytes(30000);
    expected.insert(expected.end(), text.begin(), text.end());
    // The tail was empty, so the frame decodes to head then text.
    EXPECT_EQ(ToBytes(DecodeFrame(frame.Header, frame.Payload(), inflated)), expected);

    // Over the limit: nothing is written and the connection stays usable.
    Bytes const large(static_cast<std::size_t>(MaxPayloadSize) + 1, 7);
    std::span<std::uint8_t const> const too_much[] = { large };
    // One byte over MaxPayloadSize is refused before anything is written.
    EXPECT_FALSE(IOHandlerSendCoded(pair.Writer, 0, too_much, 1s, SomeSendTime));
    Bytes const small = RandomBytes(100, 9);
    // Two pieces of 60 and 40 bytes arrive joined as one 100-byte payload.
    std::span<std::uint8_t const> const clear[] = { std::span<std::uint8_t const>(small).first(60),
                                                    std::span<std::uint8_t const>(small).subspan(60) };
    // The next frame arriving intact shows the refused send left nothing on the wire.
    ASSERT_TRUE(IOHandlerSendCoded(pair.Writer, 0, clear, 1s, SomeSendTime));
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(frame.Header.Flags, 0);
    EXPECT_EQ(ToBytes(DecodeFrame(frame.Header, frame.Payload(), inflated)), small);
}

TEST(FrameSocket, SentFramesArriveWhole)
{
    SocketPair pair;
    Bytes const text = TextBytes(20000);
    ASSERT_TRUE(IOHandlerSendBuffer(pair.Writer, true, true, text, 1s, SomeSendTime));
    // An empty buffer goes out as a header-only frame.
    ASSERT_TRUE(IOHandlerSendBuffer(pair.Writer, true, true, {}, 1s, SomeSendTime));

    ReceivedFrame frame;
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(frame.Header.Flags, QXFRAME_COMPRESSED | QXFRAME_ENCRYPTED);
    EXPECT_EQ(frame.Header.SendTime, SomeSendTime);
    // The receive buffer holds one more byte than the payload, and that byte is zero.
    EXPECT_EQ(frame.Buffer.size(), static_cast<std::size_t>(frame.Header.PayloadSize) + 1);
    EXPECT_EQ(frame.Buffer.back(), 0);
    std::vector<std::uint8_t> inflated;
    EXPECT_EQ(ToBytes(DecodeFrame(frame.Header, frame.Payload(), inflated)), text);

    // A frame with the EMPTY flag is reported as a keep-alive, not as a frame.
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::KeepAlive);
    EXPECT_EQ(frame.Header, (FrameHeader{ 0, SomeSendTime, QXFRAME_EMPTY | QXFRAME_ENCRYPTED }));

    pair.Writer.Shutdown();
    // After the writer shuts down, the reader gets Closed rather than an error.
    EXPECT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Closed);
}

TEST(FrameSocket, PayloadSizeLimitOnReceipt)
{
    struct Case
    {
        std::int32_t PayloadSize;
        FrameReceiveStatus Status;
    };
    Case const cases[] = {
        { MaxPayloadSize, FrameReceiveStatus::Frame },
        { MaxPayloadSize + 1, FrameReceiveStatus::Oversize },
        { -1, FrameReceiveStatus::Oversize },
        { std::numeric_limits<std::int32_t>::min(), FrameReceiveStatus::Oversize },
    };
    for (auto const& [size, status] : cases)
    {
        SocketPair pair;
        // Negative sizes send no body, and oversize ones send MaxPayloadSize + 1 bytes.
        std::size_t const body = static_cast<std::size_t>(std::clamp(size, 0, MaxPayloadSize + 1));
        Bytes const wire = WireBytes({ size, SomeSendTime, 0 }, RandomBytes(body, 5));
        // Writing runs on another thread, since a body this large may not fit in the socket buffer
        // until the reader drains it.
        auto writing = std::async(std::launch::async, [&] { return pair.Writer.SendAll(wire, 5s); });

        ReceivedFrame frame;
        EXPECT_EQ(ReceiveFrame(pair.Reader, frame, ClientReceiveDumpTitle), status) << size;
        if (status == FrameReceiveStatus::Frame)
        {
            EXPECT_EQ(frame.Payload().size(), static_cast<std::size_t>(size));
            // For an accepted size the writer delivered every byte.
            EXPECT_EQ(writing.get(), wire.size());
        }
        else
        {
            // The receiver shut the connection down: the writer's stream ends.
            EXPECT_TRUE(StreamEnds(pair.Writer)) << size;
            // Only waits for the writer; its count is not checked, as the peer shut down part-way.
            writing.get();
        }
    }
}

TEST(FrameSocket, AHeaderSentOneByteAtATimeIsCompletedBeforeUse)
{
    SocketPair pair;
    Bytes const payload = TextBytes(30);
    Bytes const wire = WireBytes({ 30, SomeSendTime, 0 }, payload);
    std::thread writer(
        [&]
        {
            for (auto const byte : wire)
            {
                // Each byte goes in its own send with a 2 ms pause, so the header reaches the
                // reader in pieces.
                pair.Writer.SendAll(std::span<std::uint8_t const>(&byte, 1), 1s);
                std::this_thread::sleep_for(2ms);
            }
        });
    ReceivedFrame frame;
    EXPECT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    // Joining before the checks keeps the writer from outliving the pair.
    writer.join();
    EXPECT_EQ(frame.Header, (FrameHeader{ 30, SomeSendTime, 0 }));
    EXPECT_EQ(ToBytes(frame.Payload()), payload);
}

TEST(FrameSocket, TruncatedFramesAreNotDelivered)
{
    {
        SocketPair pair;
        Bytes wire = WireBytes({ 100, SomeSendTime, 0 }, TextBytes(50));
        ASSERT_EQ(pair.Writer.SendAll(wire, 1s), wire.size());
        pair.Writer.Shutdown();
        ReceivedFrame frame;
        // The header claims 100 bytes but only 50 follow before the end, so the result is
        // Truncated.
        EXPECT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Truncated);
    }
    {
        SocketPair pair;
        Bytes wire = WireBytes({ 100, SomeSendTime, 0 }, {});
        // Only part of a header arrives before the end.
        ASSERT_EQ(pair.Writer.SendAll(std::span<std::uint8_t const>(wire).first(9), 1s), 9u);
        pair.Writer.Shutdown();
        ReceivedFrame frame;
        // An unfinished header counts as the connection closing, not as a truncated frame.
        EXPECT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Closed);
    }
}

TEST(FrameSocket, ASenderRefusesOversizePayloadsAndKeepsTheConnection)
{
    SocketPair pair;
    // Random bytes do not compress: the coded payload is the clear one.
    EXPECT_FALSE(IOHandlerSendBuffer(pair.Writer, true, false, RandomBytes(MaxPayloadSize + 1, 1), 1s, SomeSendTime));
    // A zero wait shows no bytes reached the reader.
    EXPECT_EQ(pair.Reader.WaitReadable(0ms), platform::Readiness::Timeout) << "nothing was written";

    // A large clear payload that compresses below the limit goes.
    Bytes const text = TextBytes(1000000);
    // The first frame is as large as a payload can be and may not fit in the socket buffer, so it
    // is sent while the reader reads.
    auto writing = std::async(
        std::launch::async,
        [&]
        {
            // Exactly MaxPayloadSize random bytes are accepted, and then 1,000,000 text bytes that
            // compress below the limit.
            return IOHandlerSendBuffer(pair.Writer, true, false, RandomBytes(MaxPayloadSize, 1), 5s, SomeSendTime) &&
                IOHandlerSendBuffer(pair.Writer, true, false, text, 5s, SomeSendTime);
        });
    ReceivedFrame frame;
    std::vector<std::uint8_t> inflated;
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(frame.Header.PayloadSize, MaxPayloadSize);
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(ToBytes(DecodeFrame(frame.Header, frame.Payload(), inflated)), text);
    EXPECT_TRUE(writing.get());

    // Beyond what any receiver would inflate: refused before coding.
    EXPECT_FALSE(IOHandlerSendBuffer(pair.Writer, true, false, Bytes(MaxInflatedPayloadSize + 1, 0), 1s, SomeSendTime));
    EXPECT_EQ(pair.Reader.WaitReadable(0ms), platform::Readiness::Timeout);
}

TEST(FrameSocket, AFrameThatCannotBeWrittenWholeShutsTheConnectionDown)
{
    SocketPair pair;
    Bytes const noise = RandomBytes(100000, 9);
    // Nobody reads: the socket buffer fills and a send runs out of time part-way.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    bool sent = true;
    while (sent && std::chrono::steady_clock::now() < deadline)
    {
        // Sending continues until a send runs out of its 100 ms part-way through a frame.
        sent = IOHandlerSendBuffer(pair.Writer, false, false, noise, 100ms, SomeSendTime);
    }
    ASSERT_FALSE(sent);
    // The reader sees the frames that did go, then the end: never a partial frame followed by
    // the next frame's header.
    ReceivedFrame frame;
    FrameReceiveStatus status = FrameReceiveStatus::Frame;
    // Draining whole frames until something other than a frame is reported.
    while (status == FrameReceiveStatus::Frame)
    {
        status = ReceiveFrame(pair.Reader, frame, ServerReceiveDumpTitle);
    }
    EXPECT_TRUE(status == FrameReceiveStatus::Truncated || status == FrameReceiveStatus::Closed);
    // The connection was shut down, so even a small send now fails.
    EXPECT_FALSE(IOHandlerSendBuffer(pair.Writer, false, false, TextBytes(10), 100ms, SomeSendTime));
}

class FrameLogTest : public ::testing::Test
{
protected:
    FrameLogTest()
    {
        // Clears the global log, so no earlier test's log is written to during this one.
        gQxLog.Set(nullptr);
        std::filesystem::create_directory(sandbox_.Root() / "logs");
    }

    ~FrameLogTest() override
    {
        // Clears it again, so the log does not outlive the sandbox holding its files.
        gQxLog.Set(nullptr);
    }

    qx::test::Sandbox sandbox_;
};

TEST_F(FrameLogTest, LevelNineLogsCompressionAndDumps)
{
    InitLog(9, (sandbox_.Root() / "logs").string());
    SocketPair pair;
    Bytes const text = TextBytes(1000);
    // The expected size printed in the compression line.
    auto const compressed_size = ZlibLevel1(text).size();
    ASSERT_TRUE(IOHandlerSendBuffer(pair.Writer, true, false, text, 1s, SomeSendTime));
    ReceivedFrame frame;
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ClientReceiveDumpTitle), FrameReceiveStatus::Frame);

    auto const log = ReadLogFile();
    // The compression line appears once, with CRLF line endings.
    EXPECT_EQ(
        CountOccurrences(
            log,
            " IOHandlerSendBuffer: Compressed from: 1000 to " + std::to_string(compressed_size) + " bytes\r\n"),
        1u);
    EXPECT_EQ(CountOccurrences(log, " IOHandlerSendBuffer\r\n"), 2u); // header and payload
    // The receive side dumps twice as well, under the title given to ReceiveFrame.
    EXPECT_EQ(CountOccurrences(log, " Client.Receive\r\n"), 2u);

    // One level lower: nothing of it.
    InitLog(8, (sandbox_.Root() / "logs").string());
    auto const before = ReadLogFile().size();
    ASSERT_TRUE(IOHandlerSendBuffer(pair.Writer, true, false, text, 1s, SomeSendTime));
    ASSERT_EQ(ReceiveFrame(pair.Reader, frame, ClientReceiveDumpTitle), FrameReceiveStatus::Frame);
    EXPECT_EQ(ReadLogFile().size(), before);
}

TEST_F(FrameLogTest, RefusedPayloadsAreLogged)
{
    // Refusals are logged already at level 1.
    InitLog(1, (sandbox_.Root() / "logs").string());
    SocketPair pair;
    EXPECT_FALSE(IOHandlerSendBuffer(pair.Writer, false, false, Bytes(MaxPayloadSize + 1, 0), 1s, SomeSendTime));
    EXPECT_EQ(CountOccurrences(ReadLogFile(), "IOHandlerSendBuffer: Refused"), 1u);
}

} // namespace
} // namespace qx
