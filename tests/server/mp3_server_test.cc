/*
 * Tests the MP3Pacer against a manual clock, then a TQxMP3Server end to end over loopback sockets.
 * Frames builds identical 417-byte frames told apart by their fill byte, and FilledStream preloads
 * a TQxStream that has no feeder. The fixture starts the server on a port the system picks and
 * answers OnNeedStream with the test's need function, recording each requested path under a mutex
 * because connections run on threads of their own. Tests set need and settings before calling
 * Start, and may swap need afterwards.
 */
#include "server/mp3_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/support/http_client.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// 144 × 128000 / 44100 = 417.96, cut to 417.
constexpr std::size_t FrameBytes = 417; // MPEG-1 Layer III, 128 kbit/s, 44100 Hz, no padding

Bytes Frames(std::size_t count)
{
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i)
    {
        bytes.insert(bytes.end(), { 0xFF, 0xFB, 0x90, 0x64 });
        // The fill byte is the frame's index, so frames sent out of order would not compare equal.
        bytes.insert(bytes.end(), FrameBytes - 4, static_cast<std::uint8_t>(i));
    }
    return bytes;
}

std::string Text(Bytes const& bytes)
{
    return { bytes.begin(), bytes.end() };
}

TEST(MP3PacerTest, NothingIsHeldBackUntilTheLeadThenTheBitRateSetsThePace)
{
    platform::ManualClock clock;
    MP3Pacer pacer{ clock, 5000ms };
    // 417 bytes at 128 kbit/s play 26.0625 ms: 191 frames are 4978 ms, 192 frames 5004 ms.
    for (int frame = 1; frame <= 191; ++frame)
    {
        ASSERT_EQ(pacer.Sent(FrameBytes, 128), 0ms) << frame;
    }
    EXPECT_EQ(pacer.Sent(FrameBytes, 128), 4ms);

    // From here on, each wait is taken: the bytes sent follow 16,000 bytes per second.
    std::size_t sent = 192 * FrameBytes;
    // The bytes sent within the lead go out at once, so the rate is measured only on what follows.
    auto const lead_bytes = sent;
    auto elapsed = 4ms;
    clock.Advance(4ms);
    while (elapsed < 60s)
    {
        auto const wait = pacer.Sent(FrameBytes, 128);
        sent += FrameBytes;
        clock.Advance(wait);
        elapsed += wait;
    }
    double const rate = static_cast<double>(sent - lead_bytes) / (static_cast<double>(elapsed.count()) / 1000.0);
    // 128 kbit/s is 16,000 bytes per second.
    EXPECT_NEAR(rate, 16000.0, 50.0);
    // Audio() counts milliseconds of audio sent, which stays one lead ahead of the clock.
    EXPECT_NEAR(pacer.Audio() - static_cast<double>(elapsed.count()), 5000.0, 30.0);

    // A frame without a bit rate adds no playing time.
    MP3Pacer free_format{ clock, 0ms };
    EXPECT_EQ(free_format.Sent(FrameBytes, 0), 0ms);
    EXPECT_EQ(free_format.Audio(), 0.0);
}

// A source the test fills: TQxStream without a feeder, holding all of its (at most
// StreamBufferSize) bytes at once.
std::unique_ptr<TQxStream> FilledStream(Bytes const& bytes, bool finish = true)
{
    auto stream = std::make_unique<TQxStream>();
    // Exceeding the buffer is a test failure and leaves the stream empty.
    if (bytes.size() > StreamBufferSize)
    {
        ADD_FAILURE() << "more than the stream holds";
        return stream;
    }
    for (std::size_t at = 0; at < bytes.size(); at += StreamBlockSize)
    {
        // Appended in StreamBlockSize pieces; each Append must succeed because nothing drains the
        // stream.
        EXPECT_TRUE(stream->Append(std::span{ bytes }.subspan(at, std::min(StreamBlockSize, bytes.size() - at))));
    }
    // An unfinished stream makes its connection wait for more data rather than end.
    if (finish)
    {
        stream->Finish();
    }
    return stream;
}

class MP3ServerTest : public ::testing::Test
{
protected:
    // Active on a free port with the settings the test made.
    void Start()
    {
        // Port 0 leaves the choice to the system; ListeningPort reports the port actually bound.
        settings.Port = 0;
        settings.OnNeedStream = [this](std::string const& path)
        {
            std::scoped_lock lock{ paths_mutex };
            paths.push_back(path);
            // The lambda reads need at call time, so tests can change it after Start; with no need
            // the default StreamOpening is answered, which the "no handler" case expects as 404.
            return need ? need(path) : StreamOpening{};
        };
        server = std::make_unique<TQxMP3Server>(settings);
        server->SetActive(true);
        ASSERT_NE(server->ListeningPort(), 0);
    }

    platform::Socket Connect()
    {
        std::error_code ec;
        // Fails the test if no connection is made within two seconds.
        auto socket = platform::Socket::Connect("127.0.0.1", server->ListeningPort(), 2s, ec);
        EXPECT_FALSE(ec) << ec.message();
        return socket;
    }

    static Bytes ReceiveAll(platform::Socket& socket)
    {
        return test::ReceiveUntilClosed(socket);
    }

    Bytes Request(std::string const& text)
    {
        return test::HttpExchange(server->ListeningPort(), text);
    }

    test::Sandbox sandbox;
    MP3ServerSettings settings;
    std::function<StreamOpening(std::string const&)> need;
    std::mutex paths_mutex; // connections run on threads of their own
    std::vector<std::string> paths;
    std::unique_ptr<TQxMP3Server> server;
};

TEST_F(MP3ServerTest, SendsTheHeaderThenEveryFrame)
{
    Bytes const frames = Frames(20);
    need = [&](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(frames) };
    };
    Start();
    // Header lines after the request line are read past and play no part in the reply.
    auto const reply = Request("GET /?mid=M&fid=F&fn=/a.mp3 HTTP/1.0\r\nUser-Agent: test\r\nHost: localhost\r\n\r\n");
    Bytes expected;
    auto const header = StreamReplyHeader();
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), frames.begin(), frames.end());
    EXPECT_EQ(reply, expected);
    // The handler gets the path without its leading slash, query still encoded.
    EXPECT_EQ(paths, (std::vector<std::string>{ "?mid=M&fid=F&fn=/a.mp3" }));
}

TEST_F(MP3ServerTest, FramesBeyondTheLeadArePacedToRealTime)
{
    // 75 frames of 26 ms are 1955 ms of audio; with a 200 ms lead the last goes out after about
    // 1.7 seconds.
    settings.Timings.BufferingTime = 200ms;
    need = [](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(75)) };
    };
    Start();
    auto const start = std::chrono::steady_clock::now();
    auto const reply = Request("GET /?fn=x HTTP/1.0\n");
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.size(), StreamReplyHeader().size() + 75 * FrameBytes);
    EXPECT_GE(took, 1600ms);
    EXPECT_LT(took, 15s);
}

TEST_F(MP3ServerTest, FailuresAreReportedInTheStatusLine)
{
    struct Case
    {
        char const* name;
        std::string request;
        std::function<StreamOpening(std::string const&)> need;
        HttpStatus status;
    };
    // All cases run in turn on one server, each with its own need.
    std::vector<Case> const cases{
        { "no protocol", "GET /?fn=x\n", nullptr, HttpStatus::BadRequest },
        { "another method", "PUT /?fn=x HTTP/1.0\r\n", nullptr, HttpStatus::BadRequest },
        { "the source refuses the query",
          "GET /?fn=%zz HTTP/1.0\r\n",
          [](std::string const&) {
              return StreamOpening{ HttpStatus::BadRequest, nullptr };
          },
          HttpStatus::BadRequest },
        { "no such file",
          "GET /?fn=x HTTP/1.0\r\n",
          [](std::string const&) {
              return StreamOpening{ HttpStatus::NotFound, nullptr };
          },
          HttpStatus::NotFound },
        { "a source without frames",
          "GET /?fn=x HTTP/1.0\r\n",
          [](std::string const&) {
              // An OK opening still ends in 404 when no frame can be found, so the status line
              // waits for a first frame.
              return StreamOpening{ HttpStatus::OK, FilledStream(Bytes(5000, 0x11)) };
          },
          HttpStatus::NotFound },
        { "an empty source",
          "GET /?fn=x HTTP/1.0\r\n",
          [](std::string const&) {
              return StreamOpening{ HttpStatus::OK, FilledStream({}) };
          },
          HttpStatus::NotFound },
        { "no handler", "GET /?fn=x HTTP/1.0\r\n", nullptr, HttpStatus::NotFound },
    };
    Start();
    for (auto const& c : cases)
    {
        need = c.need;
        EXPECT_EQ(Text(Request(c.request)), StatusReply(c.status)) << c.name;
    }
}

TEST_F(MP3ServerTest, ALongOrLateRequestLineClosesWithoutAReply)
{
    settings.Timings.RequestTimeout = 300ms;
    need = [](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(2)) };
    };
    Start();
    EXPECT_TRUE(Request("GET /?fn=" + std::string(MaxRequestLineSize, 'a') + " HTTP/1.0\r\n").empty());
    // A line with no line feed is dropped once RequestTimeout has passed.
    EXPECT_TRUE(Request("GET /?fn=x HTTP/1.0").empty()) << "no line feed within the time-out";
    // Neither dropped request reached the handler.
    EXPECT_TRUE(paths.empty());
    // A line just within the bound is read.
    std::string const longest = "GET /?fn=" + std::string(MaxRequestLineSize - 18, 'a') + " HTTP/1.0";
    ASSERT_EQ(longest.size(), MaxRequestLineSize);
    EXPECT_FALSE(Request(longest + "\n").empty());
}

TEST_F(MP3ServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce)
{
    settings.MaxConnections = 2;
    // Raw pointers stay valid while the server owns the streams; each is finished below so its
    // connection ends.
    std::vector<TQxStream*> sources; // each waits for more until the test finishes it
    need = [&](std::string const&)
    {
        auto stream = FilledStream(Frames(1), false);
        sources.push_back(stream.get());
        return StreamOpening{ HttpStatus::OK, std::move(stream) };
    };
    Start();
    std::string const request = "GET /?fn=x HTTP/1.0\n";
    auto first = Connect();
    auto second = Connect();
    test::SendText(first, request);
    test::SendText(second, request);
    auto const playing = [&]
    {
        std::scoped_lock lock{ paths_mutex };
        return paths.size();
    };
    ASSERT_TRUE(test::WaitFor([&] { return playing() == 2; }));
    // Players being served never give way.
    auto third = Connect();
    // The third connection is closed with nothing sent, and the count stays at two.
    EXPECT_TRUE(ReceiveAll(third).empty());
    EXPECT_EQ(server->ConnectionCount(), 2u);

    // Room again once one has ended.
    sources[0]->Finish();
    // Finishing a source lets its connection send what is left and close.
    ASSERT_TRUE(test::WaitFor([&] { return server->ConnectionCount() == 1; }, 15s));
    need = [](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(1)) };
    };
    EXPECT_FALSE(Request(request).empty());
    // Ends the second connection so the server can stop cleanly.
    sources[1]->Finish();
}

TEST_F(MP3ServerTest, ConnectionsWithoutARequestLineGiveWayToPlayers)
{
    // Far beyond every wait below: a connection that ends did not end by its time-out.
    settings.Timings.RequestTimeout = 120s;
    need = [](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(2)) };
    };
    Start();
    // The default bound, which the 16 idle connections below fill exactly.
    ASSERT_EQ(settings.MaxConnections, 16u);
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 16; ++i)
    {
        idle.push_back(Connect());
    }
    ASSERT_TRUE(test::WaitFor([&] { return server->ConnectionCount() == 16; }));
    auto const closed_without_reply = [](platform::Socket& socket)
    {
        std::uint8_t byte = 0;
        // Readable and zero bytes received means the peer closed in order without replying.
        return socket.WaitReadable(15s) == platform::Readiness::Readable && socket.Receive(std::span{ &byte, 1 }) == 0;
    };

    // Renewed as they go, they keep no player out: the one waiting longest gives way.
    std::size_t const played = StreamReplyHeader().size() + 2 * FrameBytes;
    // Each round a player is served while all slots are taken, then a fresh idle connection
    // refills the slot its request freed.
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(Request("GET /?fn=x HTTP/1.0\n").size(), played) << round;
        idle.push_back(Connect());
    }
    // The connection opened first is the one that was closed to make room.
    EXPECT_TRUE(closed_without_reply(idle[0]));
    EXPECT_LE(server->ConnectionCount(), 16u);
    {
        std::scoped_lock lock{ paths_mutex };
        EXPECT_EQ(paths.size(), 3u);
    }
}

TEST_F(MP3ServerTest, APlayerThatStopsReadingIsDroppedAfterTheSendTimeOut)
{
    settings.Timings.SendTimeout = 300ms;
    // With a lead of an hour nothing is paced, so frames go out until the socket's buffers are
    // full.
    settings.Timings.BufferingTime = 3600s; // no pacing: the socket fills up
    std::atomic<TQxStream*> source{ nullptr };
    need = [&](std::string const&)
    {
        auto stream = FilledStream(Frames(70), false);
        source = stream.get();
        return StreamOpening{ HttpStatus::OK, std::move(stream) };
    };
    std::vector<std::string> released;
    // Keeps the released stream alive, so the feeding thread's raw pointer stays valid after the
    // server lets go of it.
    std::unique_ptr<StreamSource> kept; // alive until the feeding below has seen it stop
    settings.OnReleaseStream = [&](std::string const& path, std::unique_ptr<StreamSource> stream)
    {
        released.push_back(path);
        // Stopping makes Append return false, which ends the feeding loop.
        stream->Stop();
        kept = std::move(stream);
    };
    Start();
    auto player = Connect();
    int const small = 4096;
    ::setsockopt(player.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string const request = "GET /?fn=x HTTP/1.0\n";
    test::SendText(player, request);
    ASSERT_TRUE(test::WaitFor([&] { return server->ConnectionCount() == 1; }));
    // The feed goes on for as long as the player takes data; this one takes none.
    std::thread feeding(
        [&]
        {
            test::WaitFor([&] { return source != nullptr; });
            // Bounded at 2000 appends of 30 frames in case the stream is never stopped.
            for (int i = 0; i < 2000 && source.load()->Append(Frames(30)); ++i)
            {
            }
        });
    EXPECT_TRUE(test::WaitFor([&] { return server->ConnectionCount() == 0; }, 15s));
    feeding.join();
    EXPECT_EQ(released, (std::vector<std::string>{ "?fn=x" }));
}

TEST_F(MP3ServerTest, StoppingTheServerStopsEverySourceAndEndsEveryConnection)
{
    std::atomic<int> needed{ 0 };
    need = [&](std::string const&)
    {
        ++needed;
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(3), false) }; // never finishes
    };
    Start();
    std::vector<platform::Socket> players;
    std::string const request = "GET /?fn=x HTTP/1.0\n";
    for (int i = 0; i < 3; ++i)
    {
        players.push_back(Connect());
        test::SendText(players.back(), request);
    }
    ASSERT_TRUE(test::WaitFor([&] { return needed == 3; }));
    // Each player has its header and the three frames; the sources wait for more.
    Bytes expected;
    auto const header = StreamReplyHeader();
    expected.insert(expected.end(), header.begin(), header.end());
    auto const frames = Frames(3);
    expected.insert(expected.end(), frames.begin(), frames.end());
    for (auto& player : players)
    {
        Bytes reply(expected.size());
        // Reads exactly the header and three frames; the connections stay open because the sources
        // never finish.
        ASSERT_EQ(player.ReceiveAll(reply), expected.size());
        EXPECT_EQ(reply, expected);
    }
    // Deactivating is synchronous: straight after it no connection is left and no port is bound.
    server->SetActive(false);
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(server->ListeningPort(), 0);
    for (auto& player : players)
    {
        EXPECT_TRUE(ReceiveAll(player).empty()) << "closed, nothing more";
    }
}

TEST_F(MP3ServerTest, ListensOnTheLoopbackOnly)
{
    need = [](std::string const&)
    {
        return StreamOpening{ HttpStatus::OK, FilledStream(Frames(1)) };
    };
    Start();
    // The IPv4 listener holds 127.0.0.1 itself, not every address: another loopback address on
    // the same port stays free, the same one does not.
    auto second = std::make_unique<TQxMP3Server>(settings);
    second->SetPort(server->ListeningPort());
    EXPECT_THROW(second->SetActive(true), std::system_error);
    std::error_code ec;
    auto other = platform::Listener::Listen("127.0.0.2", server->ListeningPort(), ec);
    EXPECT_FALSE(ec) << ec.message();

    // The IPv6 listener is optional; when present it must serve ::1 just like the IPv4 one.
    if (server->ListensOnIPv6())
    {
        platform::Socket client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(server->ListeningPort());
        target.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::connect(client.Fd(), reinterpret_cast<sockaddr const*>(&target), sizeof target), 0);
        std::string const request = "GET /?fn=x HTTP/1.0\n";
        test::SendText(client, request);
        EXPECT_EQ(ReceiveAll(client).size(), StreamReplyHeader().size() + FrameBytes);
    }
}

} // namespace
} // namespace qx
