// Music streaming under way: a feeder and a reader meeting in one stream's buffer with every
// block and read size, stops arriving at any moment, and a server stopped while players connect,
// wait and receive.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "server/mp3_server.h"
#include "server/mp3_stream.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/http_client.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(StreamingRaceTest, EveryByteArrivesInOrderWhateverTheBlockAndReadSizes)
{
    Bytes const content = test::RandomBytes(600000, 21);
    // Each of the six seeds gives the feeder and the reader a different sequence of block and read
    // sizes over the same 600000 bytes.
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
    {
        TQxStream stream;
        stream.StartFeeder(
            [&content, seed](TQxStream& feed, std::stop_token)
            {
                std::mt19937 random{ seed };
                // Block sizes run from 0 to StreamBlockSize inclusive, so empty appends and
                // full-block appends both occur.
                std::uniform_int_distribution<std::size_t> size{ 0, StreamBlockSize };
                for (std::size_t at = 0; at < content.size();)
                {
                    // The last block is clipped to what remains. With 100 bytes left and a draw of
                    // 3000, only 100 are appended.
                    std::size_t const n = std::min(size(random), content.size() - at);
                    if (!feed.Append(std::span{ content }.subspan(at, n)))
                    {
                        // A false from Append ends the feeder early, and the reader would then see
                        // a short stream and fail the comparison.
                        return;
                    }
                    at += n;
                }
            });
        // The reader's generator is seeded with seed times 7, so its read sizes do not follow the
        // feeder's block sizes.
        std::mt19937 random{ seed * 7 };
        std::uniform_int_distribution<std::size_t> size{ 1, 5000 };
        Bytes received;
        std::vector<std::uint8_t> buffer(5000);
        for (;;)
        {
            // Each read asks for 1 to 5000 bytes, and a zero return is taken as the end of the
            // stream.
            std::size_t const n = stream.Read(std::span{ buffer }.first(size(random)));
            if (n == 0)
            {
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(received, content) << seed;
    }
}

TEST(StreamingRaceTest, AStopAtAnyMomentEndsReaderAndFeeder)
{
    for (int round = 0; round < 40; ++round)
    {
        auto stream = std::make_unique<TQxStream>();
        stream->StartFeeder(
            [](TQxStream& feed, std::stop_token stop)
            {
                Bytes const block(StreamBlockSize, 0x55);
                // The feeder appends 0x55 blocks until a stop is requested or Append refuses. It
                // may be blocked inside Append when the stop comes.
                while (!stop.stop_requested() && feed.Append(block))
                {
                }
            });
        std::atomic<std::size_t> read{ 0 };
        std::thread reader(
            [&stream, &read]
            {
                std::vector<std::uint8_t> buffer(777);
                // The reader drains 777 bytes at a time until Read returns zero, which must happen
                // once Stop is called.
                while (std::size_t const n = stream->Read(buffer))
                {
                    read += n;
                }
            });
        // Each round stops at a later point of the reading.
        EXPECT_TRUE(test::WaitFor([&] { return read >= static_cast<std::size_t>(round) * 4096; }));
        // Stop must release the reader from Read, or the join below never returns.
        stream->Stop();
        reader.join();
        stream.reset(); // joins the feeder
    }
}

// A remote feed's blocks arrive on its session's receive thread, which logs each message while
// the reader takes the bytes and, in later rounds, stops the stream midway.
TEST(StreamingRaceTest, ARemoteFeedLogsItsMessagesWhileThePlayerReadsOrLeaves)
{
    constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";
    // Ten full blocks plus 123 bytes, so the last message is a partial block.
    Bytes const content = test::RandomBytes(10 * StreamBlockSize + 123, 5);
    test::FakeGateway gateway;
    gateway.On(
        ACTION_RECEIVE_FILE,
        [&](test::ReceivedMessage const&)
        { return test::FakeResponse{ test::FileMessages(Owner, 7, "a.mp3", "a.mp3", content) }; });
    ReceiveTimings timings;
    timings.Endpoint = test::FastEndpointTimings();
    timings.Step = 20ms;
    for (int round = 0; round < 4; ++round)
    {
        std::mutex log_mutex;
        std::vector<std::string> lines;
        // The log callback runs on the session's receive thread, so lines is guarded by log_mutex
        // against the checks that follow.
        auto stream = std::make_unique<TQxStream>(
            [&](int, std::string_view text)
            {
                std::scoped_lock lock{ log_mutex };
                lines.emplace_back(text);
            });
        ReceiveRequest request;
        request.Host = test::FakeGateway::Host();
        request.Port = gateway.Port();
        request.MachineID = Owner;
        request.FolderID = "{F}";
        request.FileName = "a.mp3";
        stream->StartRemoteFeed(request, timings);
        Bytes received;
        std::vector<std::uint8_t> buffer(3000);
        // Round 0 reads to the end. Rounds 1 to 3 stop after at least 2, 4 or 6 blocks' worth of
        // bytes, and may overshoot by up to one 3000-byte read.
        std::size_t const stop_at = round == 0 ? content.size() : round * 2 * StreamBlockSize;
        while (received.size() < stop_at)
        {
            std::size_t const n = stream->Read(buffer);
            if (n == 0)
            {
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        stream->Stop();
        stream.reset(); // joins the feeder, whose session is gone by then
        // Whatever was read, however short, must be the start of the content in order.
        EXPECT_TRUE(std::equal(received.begin(), received.end(), content.begin())) << round;
        if (round == 0)
        {
            EXPECT_EQ(received.size(), content.size());
        }
        std::scoped_lock lock{ log_mutex };
        auto const senders = std::count_if(
            lines.begin(),
            lines.end(),
            [](std::string const& line) { return line.find("Received From: MachineID=") != std::string::npos; });
        // Each logged sender line is one received message. For example, 2 blocks plus 500 bytes
        // read needs at least three such lines.
        EXPECT_GE(static_cast<std::size_t>(senders) * StreamBlockSize, received.size()) << round;
    }
}

TEST(StreamingRaceTest, StoppingTheServerWhilePlayersConnectAndReceive)
{
    test::Sandbox sandbox;
    Bytes frames;
    // Forty 417-byte frames are built, each of four fixed bytes followed by 413 copies of its
    // index, 16680 bytes in all.
    for (int i = 0; i < 40; ++i)
    {
        frames.insert(frames.end(), { 0xFF, 0xFB, 0x90, 0x64 });
        frames.insert(frames.end(), 413, static_cast<std::uint8_t>(i));
    }
    for (int round = 0; round < 5; ++round)
    {
        MP3ServerSettings settings;
        settings.Port = 0;
        settings.MaxConnections = 4;
        settings.Timings.BufferingTime = 200ms; // some players wait in the pacing
        // Every request gets a new stream fed in 1000-byte slices. 16680 bytes make sixteen full
        // slices and a last one of 680.
        settings.OnNeedStream = [&frames, round](std::string const&)
        {
            auto stream = std::make_unique<TQxStream>();
            stream->StartFeeder(
                [&frames, round](TQxStream& feed, std::stop_token stop)
                {
                    for (std::size_t at = 0; at < frames.size(); at += 1000)
                    {
                        if (!feed.Append(
                                std::span{ frames }.subspan(at, std::min<std::size_t>(1000, frames.size() - at))))
                        {
                            return;
                        }
                    }
                    if (round % 2 == 0)
                    {
                        // Half the rounds never end their feed: their players wait for more
                        // until the stream is stopped.
                        std::mutex mutex;
                        std::condition_variable_any stopped;
                        std::unique_lock lock{ mutex };
                        // The predicate is never true, so this wait returns only when the stream's
                        // stop token is signalled.
                        stopped.wait(lock, stop, [] { return false; });
                    }
                });
            return StreamOpening{ HttpStatus::OK, std::move(stream) };
        };
        TQxMP3Server server{ settings };
        server.SetActive(true);
        auto const port = server.ListeningPort();
        std::atomic<bool> going{ true };
        std::atomic<int> exchanges{ 0 };
        std::vector<std::thread> players;
        // Eight players compete for the server's four connections.
        for (int i = 0; i < 8; ++i)
        {
            players.emplace_back(
                [port, &going, &exchanges]
                {
                    while (going)
                    {
                        test::HttpExchange(port, "GET /?fn=x HTTP/1.0\r\n\r\n");
                        ++exchanges;
                    }
                });
        }
        // In round 0 the second wait is met at once, so the server is stopped as soon as a first
        // connection exists.
        ASSERT_TRUE(test::WaitFor([&] { return server.ConnectionCount() > 0; }));
        // Each round stops the server after more players came and went (beyond the four
        // connections it holds, players are turned away at once).
        EXPECT_TRUE(test::WaitFor([&] { return exchanges >= 4 * round; }));
        // Deactivating must close every connection, including players that are waiting in the
        // pacing or on an unfinished feed.
        server.SetActive(false);
        EXPECT_EQ(server.ConnectionCount(), 0u);
        // Players end their current exchange, see the flag cleared and exit, so the joins return.
        going = false;
        for (auto& player : players)
        {
            player.join();
        }
    }
}

TEST(StreamingRaceTest, ConnectionsThatSendNothingAndPlayersRaceForTheLastPlaces)
{
    test::Sandbox sandbox;
    Bytes frame{ 0xFF, 0xFB, 0x90, 0x64 };
    frame.resize(417, 0x20);
    MP3ServerSettings settings;
    settings.Port = 0;
    settings.MaxConnections = 4;
    settings.Timings.RequestTimeout = 120s; // an idle connection ends only by giving way
    settings.OnNeedStream = [&frame](std::string const&)
    {
        auto stream = std::make_unique<TQxStream>();
        // The stream is finished before it is returned, so each served player gets the reply
        // header, the one frame and then the close.
        stream->Append(frame);
        stream->Finish();
        return StreamOpening{ HttpStatus::OK, std::move(stream) };
    };
    TQxMP3Server server{ settings };
    server.SetActive(true);
    auto const port = server.ListeningPort();
    // Only a reply of exactly the header plus the 417-byte frame counts as a served player.
    std::size_t const played = StreamReplyHeader().size() + frame.size();

    std::atomic<bool> going{ true };
    std::atomic<int> served{ 0 };
    std::atomic<std::size_t> most{ 0 };
    std::vector<std::thread> threads;
    // Four idle holders and four players start together, so the four places are contested from the
    // start.
    for (int i = 0; i < 4; ++i)
    {
        // Each holds one connection that never sends a request, and opens the next once the
        // server has closed it.
        threads.emplace_back(
            [port, &going]
            {
                while (going)
                {
                    std::error_code ec;
                    auto idle = platform::Socket::Connect("127.0.0.1", port, 2s, ec);
                    if (!ec)
                    {
                        // The holder reads until the server closes its connection and then
                        // immediately connects again, keeping the pressure on the last places.
                        test::ReceiveUntilClosed(idle, 2s);
                    }
                }
            });
        threads.emplace_back(
            [port, played, &going, &served]
            {
                while (going)
                {
                    if (test::HttpExchange(port, "GET /?fn=x HTTP/1.0\r\n\r\n").size() == played)
                    {
                        ++served;
                    }
                }
            });
    }
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            // Each poll samples the connection count and keeps the highest seen, for up to 60 s
            // until 40 players have been served.
            most = std::max(most.load(), server.ConnectionCount());
            return served >= 40;
        },
        60s));
    EXPECT_LE(most.load(), 4u);
    server.SetActive(false);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    going = false;
    for (auto& thread : threads)
    {
        thread.join();
    }
}

} // namespace
} // namespace qx
