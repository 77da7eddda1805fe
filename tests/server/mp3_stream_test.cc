/*
 * Tests a bounded byte stream that sits between a feeder and a reader. In the simpler tests the
 * feeder is a direct Append call. In the others it is a local file feed, or a remote feed that a
 * FakeGateway answers with scripted owner messages. The tests check the buffer limit and waiting,
 * the refusal of oversized blocks, and that Stop wakes both sides. They also check which remote
 * blocks count, when an ACK is sent, and when the failure callback fires. Read returning 0 marks
 * the end, so each test must Finish, Stop or let a feed end before reading everything.
 */
#include "server/mp3_stream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "platform/clock.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::Bytes;

constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";
constexpr char const* Stranger = "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}";
constexpr char const* Folder = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";
// The scripted owner answers with this reference; blocks from Stranger or from OwnerReference + 1
// are the ones a feed must ignore.
constexpr std::int32_t OwnerReference = 0x2A;

// A monotonic clock moved by hand that counts how often it was read.
class CountingClock final : public platform::Clock
{
public:
    // Not counted: the slow-player test watches only monotonic readings, which the receive uses to
    // measure silence.
    std::chrono::system_clock::time_point WallNow() const override
    {
        return clock_.WallNow();
    }

    std::chrono::steady_clock::time_point MonotonicNow() const override
    {
        // Atomic, because the feed thread reads the clock while the test polls Readings from its
        // own thread.
        ++readings_;
        return clock_.MonotonicNow();
    }

    void Advance(std::chrono::nanoseconds step)
    {
        clock_.Advance(step);
    }

    std::size_t Readings() const
    {
        return readings_;
    }

private:
    platform::ManualClock clock_;
    mutable std::atomic<std::size_t> readings_{ 0 };
};

// Everything the stream gives until it ends, read Chunk bytes at a time.
Bytes ReadAll(TQxStream& stream, std::size_t chunk = 1000)
{
    Bytes all;
    std::vector<std::uint8_t> buffer(chunk);
    // A read of 0 ends the loop, so this blocks until the stream is finished, stopped or its feed
    // ends.
    while (std::size_t const n = stream.Read(buffer))
    {
        // Only the n bytes actually read are kept, since the last read may be short.
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return all;
}

// Room is counted in bytes, not blocks. After two full blocks, 50 bytes read leave too little room
// for 100, but 50 + 60 = 110 free bytes admit the 100-byte block.
TEST(MP3StreamTest, HoldsAtMostTwoBlocksAndTheFeederWaitsForRoom)
{
    TQxStream stream;
    Bytes const a = test::RandomBytes(StreamBlockSize, 1);
    Bytes const b = test::RandomBytes(StreamBlockSize, 2);
    Bytes const c = test::RandomBytes(100, 3);
    ASSERT_TRUE(stream.Append(a));
    ASSERT_TRUE(stream.Append(b));
    auto third = std::async(std::launch::async, [&] { return stream.Append(c); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "the buffer is full";

    std::vector<std::uint8_t> first(50);
    ASSERT_EQ(stream.Read(first), 50u);
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "50 bytes are no room for 100";
    std::vector<std::uint8_t> more(60);
    ASSERT_EQ(stream.Read(more), 60u);
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(third.get());

    // Without Finish, ReadAll would wait at the empty buffer instead of getting 0. The
    // concatenation shows that bytes keep their order across blocks.
    stream.Finish();
    Bytes all(first.begin(), first.end());
    all.insert(all.end(), more.begin(), more.end());
    auto const rest = ReadAll(stream);
    all.insert(all.end(), rest.begin(), rest.end());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(all, expected);
}

// One byte over StreamBlockSize is refused outright and none of it is stored, so the finished
// stream yields nothing.
TEST(MP3StreamTest, ABlockLargerThanAnOwnerSendsIsRefusedWhole)
{
    TQxStream stream;
    EXPECT_FALSE(stream.Append(test::RandomBytes(StreamBlockSize + 1, 4)));
    stream.Finish();
    EXPECT_TRUE(ReadAll(stream).empty());
}

// Two separate streams. Stop makes a Read waiting on an empty stream return 0, and an Append
// waiting on a full one return false.
TEST(MP3StreamTest, StopWakesAWaitingReaderAndAWaitingFeeder)
{
    TQxStream stream;
    auto reading = std::async(
        std::launch::async,
        [&]
        {
            std::vector<std::uint8_t> buffer(10);
            return stream.Read(buffer);
        });
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);

    TQxStream full;
    ASSERT_TRUE(full.Append(test::RandomBytes(StreamBlockSize, 5)));
    ASSERT_TRUE(full.Append(test::RandomBytes(StreamBlockSize, 6)));
    auto appending = std::async(std::launch::async, [&] { return full.Append(Bytes(10, 7)); });
    EXPECT_EQ(appending.wait_for(100ms), std::future_status::timeout);

    stream.Stop();
    full.Stop();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
    ASSERT_EQ(appending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(appending.get());
}

class MP3StreamFeedTest : public ::testing::Test
{
protected:
    std::filesystem::path WriteFile(std::string const& name, Bytes const& bytes)
    {
        auto const path = sandbox_.Home() / name;
        test::WriteFile(path, bytes);
        return path;
    }

    // A 300 ms silence limit makes failing receives end quickly; the slow-player test moves its
    // clock 1 s past it.
    static ReceiveTimings ShortReceive()
    {
        ReceiveTimings timings;
        timings.Endpoint = test::FastEndpointTimings();
        timings.SilenceLimit = 300ms;
        timings.Step = 20ms;
        return timings;
    }

    ReceiveRequest RequestFor(test::FakeGateway const& gateway) const
    {
        ReceiveRequest request;
        request.Host = test::FakeGateway::Host();
        request.Port = gateway.Port();
        request.MachineID = Owner;
        request.FolderID = Folder;
        request.FileName = "/home/owner/music/song.mp3";
        return request;
    }

    // The gateway calls Messages at each receive request. Lambdas that capture test locals by
    // reference must not outlive those locals.
    void Script(std::function<std::vector<test::OutgoingMessage>()> messages)
    {
        gateway_.On(ACTION_RECEIVE_FILE, [messages](auto const&) { return test::FakeResponse{ messages() }; });
    }

    test::Sandbox sandbox_;
    test::FakeGateway gateway_;
};

TEST_F(MP3StreamFeedTest, TheLocalFeedReadsTheWholeFile)
{
    // Reads of 417 bytes straddle block boundaries. The empty file checks that a feed with nothing
    // to send still ends the stream.
    for (std::size_t const size : { std::size_t{ 0 }, std::size_t{ 16384 }, std::size_t{ 100000 } })
    {
        Bytes const content = test::RandomBytes(size, 8);
        TQxStream stream;
        stream.StartLocalFeed(WriteFile("song.mp3", content), 0ms);
        EXPECT_EQ(ReadAll(stream, 417), content) << size;
    }
    TQxStream missing;
    // A missing file ends the stream empty rather than leaving the reader waiting.
    missing.StartLocalFeed(sandbox_.Home() / "missing.mp3", 0ms);
    EXPECT_TRUE(ReadAll(missing).empty());
}

TEST_F(MP3StreamFeedTest, AFeederWaitingForRoomIsStoppedAndJoinedWithItsStream)
{
    auto stream = std::make_unique<TQxStream>();
    // 200000 bytes exceed what the buffer holds, so after a 10-byte read the feeder is still
    // waiting for room.
    stream->StartLocalFeed(WriteFile("big.mp3", test::RandomBytes(200000, 9)), 0ms);
    std::vector<std::uint8_t> some(10);
    ASSERT_EQ(stream->Read(some), 10u);
    // If destruction did not stop and join the waiting feeder, this test would hang here.
    stream.reset(); // returns only once the feeder has ended
}

TEST_F(MP3StreamFeedTest, TheRemoteFeedPassesTheOwnersBlocksOnAndAcknowledgesTheEnd)
{
    Bytes const content = test::RandomBytes(40000, 10);
    Script([&] { return test::FileMessages(Owner, OwnerReference, "song.mp3", "song.mp3", content); });
    TQxStream stream;
    stream.StartRemoteFeed(RequestFor(gateway_), ShortReceive());
    EXPECT_EQ(ReadAll(stream), content);

    // Exactly one receive request reaches the gateway, routed to Owner with reference 0 and naming
    // the owner's folder and path.
    auto const requests = gateway_.Received(ACTION_RECEIVE_FILE);
    ASSERT_EQ(requests.size(), 1u);
    auto const request = test::ReadRoutedRequest(requests[0].Body);
    EXPECT_EQ(request.Header, (RedirectHeader{ Owner, 0 }));
    EXPECT_EQ(request.Record, (ReceiveFileRecord{ "", Folder, "/home/owner/music/song.mp3", false, 0, 0, false }));
    // The ACK follows only once the owner's end message has arrived.
    EXPECT_TRUE(gateway_.WaitForReceived(1, ACTION_ACK));
}

TEST_F(MP3StreamFeedTest, APlayerSlowerThanTheSilenceLimitStillGetsEveryBlock)
{
    // BEGIN, four full blocks, a short one, END. The owner answers with BEGIN and the first three
    // blocks, then stays silent until the test sends the rest: no later message of the owner can
    // make up for time the receive wrongly counts while the player holds it up.
    Bytes const content = test::RandomBytes(4 * StreamBlockSize + 1000, 11);
    auto const messages = test::FileMessages(Owner, OwnerReference, "song.mp3", "song.mp3", content);
    ASSERT_EQ(messages.size(), 7u);
    // messages[0..3] are BEGIN and the first three blocks; the rest are held back until the test
    // pushes them.
    auto const paused_after = messages.begin() + 4;
    Script([&] { return std::vector<test::OutgoingMessage>(messages.begin(), paused_after); });
    CountingClock clock;
    ReceiveTimings timings = ShortReceive();
    timings.MonotonicClock = &clock;
    TQxStream stream;
    stream.StartRemoteFeed(RequestFor(gateway_), timings);

    // Two blocks fill the buffer and the third waits for room; the player takes far longer than
    // the 300 ms silence limit over the first one.
    ASSERT_TRUE(test::WaitFor([&] { return stream.FeederWaiting(); }));
    // Moved forward while the feeder waits on a full buffer. If that wait counted as silence, 1 s
    // would exceed the 300 ms limit and the receive would give up.
    clock.Advance(1s);
    std::vector<std::uint8_t> first(StreamBlockSize);
    ASSERT_EQ(stream.Read(first), StreamBlockSize);
    // Reading one block makes room for exactly the third block, so the buffer returns to
    // StreamBufferSize.
    ASSERT_TRUE(test::WaitFor([&] { return stream.Buffered() == StreamBufferSize; })) << "the third block went in";

    // Besides measuring the owner's silence, the receive reads its clock at most once more for
    // the block that went in: two readings later it has measured at least once (or given up)
    // with the owner still silent.
    std::size_t const readings = clock.Readings();
    // The connection count reaching 0 also ends the wait, so a receive that gave up fails the
    // checks below instead of hanging here.
    ASSERT_TRUE(test::WaitFor([&] { return clock.Readings() >= readings + 2 || gateway_.ConnectionCount() == 0; }));
    for (auto it = paused_after; it != messages.end(); ++it)
    {
        gateway_.Push(it->Action, it->Body);
    }

    Bytes all{ first.begin(), first.end() };
    auto const rest = ReadAll(stream);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all.size(), content.size()) << "every block reached the player";
    EXPECT_TRUE(all == content);
    EXPECT_TRUE(gateway_.WaitForReceived(1, ACTION_ACK)) << "the stream was closed for the player's time";
}

TEST_F(MP3StreamFeedTest, OnlyTheOwnersBlocksCountAndAnOversizedBlockEndsTheFeed)
{
    Bytes const good = test::RandomBytes(1000, 12);
    Bytes const foreign = test::RandomBytes(1000, 13);
    Bytes const oversized = test::RandomBytes(StreamBlockSize + 1, 14);
    Script(
        [&]
        {
            return std::vector<test::OutgoingMessage>{
                test::SendBegin(Owner, OwnerReference, "song.mp3", "song.mp3"),
                test::SendBlock(Stranger, 0x77, foreign),
                test::SendBlock(Owner, OwnerReference + 1, foreign), // another connection of the owner
                test::SendBlock(Owner, OwnerReference, good),
                test::SendBlock(Owner, OwnerReference, oversized),
                test::SendBlock(Owner, OwnerReference, good),
                test::SendEnd(Owner, OwnerReference),
            };
        });
    TQxStream stream;
    stream.StartRemoteFeed(RequestFor(gateway_), ShortReceive());
    EXPECT_EQ(ReadAll(stream), good);
    EXPECT_TRUE(gateway_.Received(ACTION_ACK).empty());
}

TEST_F(MP3StreamFeedTest, AnOwnersErrorEndsTheFeedWithWhatArrived)
{
    Bytes const good = test::RandomBytes(1000, 15);
    Script(
        [&]
        {
            return std::vector<test::OutgoingMessage>{
                test::SendBegin(Owner, OwnerReference, "song.mp3", "song.mp3"),
                test::SendBlock(Owner, OwnerReference, good),
                test::SendError(Owner, OwnerReference, 1),
            };
        });
    TQxStream stream;
    stream.StartRemoteFeed(RequestFor(gateway_), ShortReceive());
    EXPECT_EQ(ReadAll(stream), good);
}

// OnFailure tells the streaming service to look the owner's address up afresh: for every failed
// receive, never for a player that left.
TEST_F(MP3StreamFeedTest, OnlyAFailureThePlayerDidNotCauseIsReported)
{
    // Four full blocks exceed the buffer, so in the leaving case the feeder is surely waiting for
    // room when the player stops.
    Bytes const content = test::RandomBytes(4 * StreamBlockSize, 16);
    // A port where nothing listens, giving a receive that fails to connect.
    test::ClosedPort const dead;
    enum class Player
    {
        ReadsAll,
        Leaves,
    };
    struct Case
    {
        char const* Name;
        std::vector<test::OutgoingMessage> Messages;
        bool NothingListens;
        Player Does;
        int Failures;
    };
    std::vector<Case> const cases{
        { "the whole file",
          test::FileMessages(Owner, OwnerReference, "song.mp3", "song.mp3", content),
          false,
          Player::ReadsAll,
          0 },
        { "the owner's error",
          { test::SendBegin(Owner, OwnerReference, "song.mp3", "song.mp3"), test::SendError(Owner, OwnerReference, 1) },
          false,
          Player::ReadsAll,
          1 },
        { "nothing listening at the address", {}, true, Player::ReadsAll, 1 },
        { "the player leaving while the feeder waits for room",
          test::FileMessages(Owner, OwnerReference, "song.mp3", "song.mp3", content),
          false,
          Player::Leaves,
          0 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto const& messages = c.Messages;
        // Messages is captured by reference to the case, which outlives the request made in this
        // iteration.
        Script([&messages] { return messages; });
        auto request = RequestFor(gateway_);
        if (c.NothingListens)
        {
            request.Port = dead.Port();
        }
        // Atomic, because the callback runs on the feeder's thread.
        std::atomic<int> failures{ 0 };
        {
            TQxStream stream;
            // The third argument is the failure callback; the expected counts are 1 for an owner's
            // error or a dead address, and 0 for success or a player's Stop.
            stream.StartRemoteFeed(request, ShortReceive(), [&failures] { ++failures; });
            if (c.Does == Player::ReadsAll)
            {
                ReadAll(stream);
            }
            else
            {
                ASSERT_TRUE(test::WaitFor([&] { return stream.FeederWaiting(); }));
                stream.Stop();
            }
        } // the feeder joined
        EXPECT_EQ(failures.load(), c.Failures);
    }
}

} // namespace
} // namespace qx
