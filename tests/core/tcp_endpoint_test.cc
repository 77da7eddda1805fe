#include "core/tcp_endpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "core/process_log.h"
#include "core/record_stream.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using test::RandomBytes;
using test::TextBytes;

using test::WaitFor;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Peer = TTcpQxComm::Peer;
using SteadyClock = std::chrono::steady_clock;
using test::Since;

// Short waits everywhere except the ones a test is about.
EndpointTimings FastTimings()
{
    EndpointTimings timings;
    timings.ConnectTimeout = 1000ms;
    timings.OpenWait = 2000ms;
    timings.CloseWait = 1000ms;
    timings.ReadPoll = 20ms;
    timings.KeepAliveCheck = 20ms;
    timings.SendTimeout = 2000ms;
    return timings;
}

// What an owner sees of an endpoint: deliveries, and disconnect reports in their order. Declared
// before the endpoints it records, which call it until they are destroyed.
class Recorder
{
public:
    void Attach(TTcpQxComm& endpoint)
    {
        endpoint.SetOnData(
            [this](Peer const& sender, std::span<std::uint8_t const> buffer, platform::TDateTime send_time)
            {
                std::scoped_lock lock{ mutex_ };
                data_.emplace_back(buffer.begin(), buffer.end());
                senders_.push_back(sender);
                send_times_.push_back(send_time);
            });
        endpoint.SetOnPeerDisconnect(
            [this](Peer const& peer)
            {
                std::scoped_lock lock{ mutex_ };
                events_.push_back("peer " + std::to_string(peer ? peer->Id() : 0));
            });
        endpoint.SetOnDisconnectAll(
            [this](TTcpQxComm&)
            {
                std::scoped_lock lock{ mutex_ };
                events_.push_back("all");
            });
    }

    std::size_t DataCount() const
    {
        std::scoped_lock lock{ mutex_ };
        return data_.size();
    }

    Bytes Data(std::size_t index) const
    {
        std::scoped_lock lock{ mutex_ };
        return data_.at(index);
    }

    Peer Sender(std::size_t index) const
    {
        std::scoped_lock lock{ mutex_ };
        return senders_.at(index);
    }

    platform::TDateTime SendTime(std::size_t index) const
    {
        std::scoped_lock lock{ mutex_ };
        return send_times_.at(index);
    }

    std::vector<std::string> Events() const
    {
        std::scoped_lock lock{ mutex_ };
        return events_;
    }

    std::size_t EventCount() const
    {
        std::scoped_lock lock{ mutex_ };
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> data_;
    std::vector<Peer> senders_;
    std::vector<platform::TDateTime> send_times_;
    std::vector<std::string> events_;
};

// A bare TCP peer that speaks frames through the frame routines directly.
platform::Socket RawConnect(std::uint16_t port)
{
    std::error_code ec;
    auto socket = platform::Socket::Connect("127.0.0.1", port, 2000ms, ec);
    EXPECT_FALSE(ec) << ec.message();
    return socket;
}

bool RawSend(platform::Socket& socket, Bytes const& payload, std::uint16_t flags_wanted = 0)
{
    bool const compress = (flags_wanted & QXFRAME_COMPRESSED) != 0;
    bool const encrypt = (flags_wanted & QXFRAME_ENCRYPTED) != 0;
    return IOHandlerSendBuffer(
        socket,
        compress,
        encrypt,
        payload,
        2s,
        platform::ToDateTime(std::chrono::system_clock::now()));
}

// Reads one frame, waiting at most Timeout for it to begin.
std::optional<ReceivedFrame> RawReceive(platform::Socket& socket, std::chrono::milliseconds timeout = 3s)
{
    if (socket.WaitReadable(timeout) != platform::Readiness::Readable)
    {
        return std::nullopt;
    }
    ReceivedFrame frame;
    auto const status = ReceiveFrame(socket, frame, ServerReceiveDumpTitle);
    if (status != FrameReceiveStatus::Frame && status != FrameReceiveStatus::KeepAlive)
    {
        return std::nullopt;
    }
    return frame;
}

Bytes Decoded(ReceivedFrame& frame)
{
    std::vector<std::uint8_t> inflated;
    auto const clear = DecodeFrame(frame.Header, frame.Payload(), inflated);
    return Bytes(clear.begin(), clear.end());
}

// The queues of this host's loopback connection from local port Port (to remote port RemotePort, or
// any when 0), as /proc/net/tcp shows them; none when there is no such connection.
struct TcpQueues
{
    long Unacknowledged = 0; // sent, and not yet acknowledged by the far end's system (tx_queue)
    long Unread = 0; // arrived, and not yet taken by the reader (rx_queue)
};

std::optional<TcpQueues> Queues(std::uint16_t port, std::uint16_t remote_port = 0)
{
    auto const port_of = [](std::string const& address)
    {
        auto const colon = address.find(':');
        return colon == std::string::npos ? -1L : static_cast<long>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues; // tx_queue:rx_queue, in hex
        fields >> slot >> local >> remote >> state >> queues;
        auto const separator = queues.find(':');
        if (separator == std::string::npos || port_of(local) != port ||
            (remote_port != 0 && port_of(remote) != remote_port))
        {
            continue;
        }
        return TcpQueues{ std::stol(queues.substr(0, separator), nullptr, 16),
                          std::stol(queues.substr(separator + 1), nullptr, 16) };
    }
    return std::nullopt;
}

// True once every byte sent from local port From to remote port To has been taken by the reader
// at the far end: acknowledged first (so it is no longer on its way), then no longer unread.
bool ReadByFarEnd(std::uint16_t from, std::uint16_t to)
{
    return WaitFor(
               [&]
               {
                   auto const sent = Queues(from, to);
                   return sent && sent->Unacknowledged == 0;
               }) &&
        WaitFor(
               [&]
               {
                   auto const arrived = Queues(to, from);
                   return arrived && arrived->Unread == 0;
               });
}

// True when the stream ends (after draining what is buffered) within Timeout.
bool StreamEnds(platform::Socket& socket, std::chrono::milliseconds timeout = 5s)
{
    std::uint8_t sink[65536];
    auto const deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline)
    {
        if (socket.WaitReadable(20ms) != platform::Readiness::Readable)
        {
            continue;
        }
        if (socket.Receive(sink) <= 0)
        {
            return true;
        }
    }
    return false;
}

class TcpEndpointTest : public ::testing::Test
{
protected:
    TcpEndpointTest()
    {
        gQxLog.Set(nullptr);
        std::filesystem::create_directory(LogFolder());
    }

    ~TcpEndpointTest() override
    {
        gQxLog.Set(nullptr);
    }

    std::filesystem::path LogFolder() const
    {
        return sandbox_.Root() / "logs";
    }

    void StartLog(std::int32_t level)
    {
        InitLog(level, LogFolder().string());
    }

    std::string LogText() const
    {
        return test::ReadLogFiles(LogFolder());
    }

    std::size_t LogCount(std::string const& needle) const
    {
        auto const text = LogText();
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        {
            ++count;
        }
        return count;
    }

    // A listening server endpoint on a free loopback port.
    static std::unique_ptr<TTcpQxComm> StartServer(
        EndpointTimings timings = FastTimings(),
        bool compress = false,
        platform::Clock const& clock = platform::SystemClock())
    {
        auto server = std::make_unique<TTcpQxComm>(
            true,
            EndpointOptions{ .Compress = compress, .ListenAddress = "127.0.0.1" },
            timings,
            clock);
        server->SetPort(0);
        EXPECT_TRUE(server->Open());
        EXPECT_NE(server->ListeningPort(), 0);
        return server;
    }

    static std::unique_ptr<TTcpQxComm> StartClient(
        std::uint16_t port,
        EndpointTimings timings = FastTimings(),
        bool compress = false)
    {
        auto client = std::make_unique<TTcpQxComm>(false, EndpointOptions{ .Compress = compress }, timings);
        client->SetPort(port);
        EXPECT_TRUE(client->Open());
        return client;
    }

    qx::test::Sandbox sandbox_;
};

// ---------------------------------------------------------------------------------------------
// Client mode

TEST_F(TcpEndpointTest, AClientThatCannotConnectSaysSoOnceAndQuickly)
{
    Recorder recorder;
    StartLog(1);
    test::ClosedPort const closed;
    std::uint16_t const port = closed.Port();
    TTcpQxComm client(false); // the real waits
    recorder.Attach(client);
    client.SetPort(port);

    auto const start = SteadyClock::now();
    EXPECT_FALSE(client.Open());
    EXPECT_LT(Since(start), 5000ms);
    EXPECT_FALSE(client.GetActive());
    EXPECT_EQ(
        LogCount(
            "ERROR. TTcpQxThread.Execute: Connection Failure to host=\"127.0.0.1\" port=\"" + std::to_string(port) +
            "\"\r\n"),
        1u);
    EXPECT_EQ(LogCount("Connection Failure"), 1u);
    EXPECT_TRUE(recorder.Events().empty()) << "a connection that never was is not lost";
    EXPECT_FALSE(client.Send(TextBytes(10)));
}

TEST_F(TcpEndpointTest, AClientNeedsAHost)
{
    TTcpQxComm client(false, FastTimings());
    EXPECT_EQ(client.ShareHost(), "127.0.0.1");
    client.SetShareHost("");
    try
    {
        client.Open();
        ADD_FAILURE() << "Open without a host must raise";
    }
    catch (EQxException const& e)
    {
        EXPECT_STREQ(e.what(), "ShareHost cann't be empty");
    }
    EXPECT_FALSE(client.GetActive());
}

TEST_F(TcpEndpointTest, AnIdleClientSendsEmptyFramesAndIgnoresReceivedOnes)
{
    Recorder recorder;
    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto timings = FastTimings();
    timings.ClientKeepAliveAfter = 200ms;
    TTcpQxComm client(false, EndpointOptions{ .Compress = true }, timings);
    recorder.Attach(client);
    client.SetPort(listener.Port());
    client.SetEncrypt(true);
    // Taken before the connection is made: the client counts its idle time from the moment it
    // connected, which Open returns only after.
    auto const opened = SteadyClock::now();
    ASSERT_TRUE(client.Open());
    auto far_end = listener.Accept();
    ASSERT_TRUE(far_end.Valid());

    // The far end keeps sending keep-alives; they do not count as the client's traffic.
    std::atomic<bool> stop{ false };
    std::thread chatter(
        [&]
        {
            while (!stop && RawSend(far_end, {}))
            {
                std::this_thread::sleep_for(30ms);
            }
        });

    auto first = RawReceive(far_end);
    auto const first_after = Since(opened);
    auto second = RawReceive(far_end);
    auto const second_after = Since(opened);
    stop = true;
    chatter.join();

    ASSERT_TRUE(first && second);
    for (auto const* frame : { &*first, &*second })
    {
        // A compressing and encrypting endpoint's empty frame.
        EXPECT_EQ(frame->Header.PayloadSize, 0);
        EXPECT_EQ(frame->Header.Flags, QXFRAME_EMPTY | QXFRAME_ENCRYPTED);
    }
    EXPECT_GE(first_after, 200ms);
    EXPECT_GE(second_after, 350ms);
    // The gap between the two is taken from their send times: a loaded machine may read the first
    // late and the second on time.
    double const gap_ms = (second->Header.SendTime - first->Header.SendTime) * 86400000.0;
    EXPECT_GE(gap_ms, 150.0);
    EXPECT_EQ(recorder.DataCount(), 0u) << "empty frames are never delivered";
    EXPECT_TRUE(client.GetActive());
}

TEST_F(TcpEndpointTest, EncryptOnAConnectedClientWaitsForTheNextOpen)
{
    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    TTcpQxComm client(false, FastTimings());
    client.SetPort(listener.Port());
    ASSERT_TRUE(client.Open());
    auto first = listener.Accept();
    ASSERT_TRUE(first.Valid());

    // LocalIP and LocalPort name the connected socket, as the far end sees it.
    auto const seen = first.PeerAddress();
    ASSERT_TRUE(seen);
    EXPECT_EQ(client.LocalIP(), seen->Host);
    EXPECT_EQ(client.LocalPort(), seen->Port);

    Bytes const payload = TextBytes(16);
    client.SetEncrypt(true);
    ASSERT_TRUE(client.Send(payload));
    auto frame = RawReceive(first);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Header.Flags, 0);
    EXPECT_EQ(Bytes(frame->Payload().begin(), frame->Payload().end()), payload);

    ASSERT_TRUE(client.Open());
    auto second = listener.Accept();
    ASSERT_TRUE(second.Valid());
    EXPECT_TRUE(StreamEnds(first)) << "Open ends the previous connection";
    ASSERT_TRUE(client.Send(payload));
    frame = RawReceive(second);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Header.Flags, QXFRAME_ENCRYPTED);
    EXPECT_NE(Bytes(frame->Payload().begin(), frame->Payload().end()), payload);
    EXPECT_EQ(Decoded(*frame), payload);

    client.Close();
    EXPECT_EQ(client.LocalIP(), "");
    EXPECT_EQ(client.LocalPort(), 0);
}

TEST_F(TcpEndpointTest, CloseWakesAClientBlockedInTheMiddleOfAFrame)
{
    Recorder recorder;
    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto timings = FastTimings();
    timings.CloseWait = 60s; // it must not be needed
    TTcpQxComm client(false, timings);
    recorder.Attach(client);
    client.SetPort(listener.Port());
    ASSERT_TRUE(client.Open());
    auto far_end = listener.Accept();
    ASSERT_TRUE(far_end.Valid());

    // A header announcing 100 bytes, and only 10 of them.
    auto const header = EncodeFrameHeader({ 100, 0.0, 0 });
    ASSERT_EQ(far_end.SendAll(header, 1s), header.size());
    ASSERT_EQ(far_end.SendAll(TextBytes(10), 1s), 10u);
    // Once the client has read all 24 bytes, it waits for the other 90.
    ASSERT_TRUE(ReadByFarEnd(listener.Port(), static_cast<std::uint16_t>(client.LocalPort())));

    auto const start = SteadyClock::now();
    std::async(std::launch::async, [&] { client.Close(); }).get();
    EXPECT_LT(Since(start), 30s);
    EXPECT_FALSE(client.GetActive());
    EXPECT_TRUE(StreamEnds(far_end));
    EXPECT_EQ(recorder.DataCount(), 0u);
    EXPECT_TRUE(recorder.Events().empty()) << "the owner's own Close is not reported";
}

TEST_F(TcpEndpointTest, AClientReportsALostConnectionOnceAndItsOwnCloseNever)
{
    Recorder recorder;
    auto server = StartServer();
    auto client = StartClient(server->ListeningPort());
    recorder.Attach(*client);
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 1; }));

    server->SetPort(server->ListeningPort()); // to listen there again below
    server->Close();
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 1; }));
    EXPECT_FALSE(client->GetActive());
    EXPECT_EQ(client->LocalPort(), 0);

    ASSERT_TRUE(server->Open());
    // Open has waited for the lost connection's thread to end: all it reports is in.
    ASSERT_TRUE(client->Open());
    EXPECT_EQ(recorder.EventCount(), 1u);
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 1; }));
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
    EXPECT_EQ(recorder.EventCount(), 1u);
}

TEST_F(TcpEndpointTest, AClientSkipsAFrameThatDoesNotInflateAndGoesOn)
{
    Recorder recorder;
    StartLog(1);
    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto client = StartClient(listener.Port());
    recorder.Attach(*client);
    auto far_end = listener.Accept();
    ASSERT_TRUE(far_end.Valid());

    // A few kilobytes that would inflate beyond the cap, then a good frame.
    Bytes const zeros(MaxInflatedPayloadSize + 1, 0);
    uLongf length = compressBound(static_cast<uLong>(zeros.size()));
    Bytes bomb(length);
    ASSERT_EQ(compress2(bomb.data(), &length, zeros.data(), static_cast<uLong>(zeros.size()), 1), Z_OK);
    bomb.resize(length);
    auto const header = EncodeFrameHeader({ static_cast<std::int32_t>(bomb.size()), 0.0, QXFRAME_COMPRESSED });
    ASSERT_EQ(far_end.SendAll(header, 1s), header.size());
    ASSERT_EQ(far_end.SendAll(bomb, 1s), bomb.size());
    Bytes const good = TextBytes(5000);
    ASSERT_TRUE(RawSend(far_end, good, QXFRAME_COMPRESSED));

    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    EXPECT_EQ(recorder.Data(0), good);
    EXPECT_TRUE(client->GetActive());
    EXPECT_EQ(LogCount("TTcpQxThread.Execute: EXCEPTION (3) -> "), 1u);
}

TEST_F(TcpEndpointTest, AClientClosesOnAnOversizeHeaderAndReportsIt)
{
    Recorder recorder;
    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto client = StartClient(listener.Port());
    recorder.Attach(*client);
    auto far_end = listener.Accept();
    ASSERT_TRUE(far_end.Valid());

    auto const header = EncodeFrameHeader({ -5, 0.0, 0 });
    ASSERT_EQ(far_end.SendAll(header, 1s), header.size());
    EXPECT_TRUE(StreamEnds(far_end));
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 1; }));
    EXPECT_FALSE(client->GetActive());
}

// ---------------------------------------------------------------------------------------------
// Server mode

TEST_F(TcpEndpointTest, FramesTravelBothWaysCompressedAndEncrypted)
{
    Recorder at_server;
    Recorder at_client;
    auto server = StartServer(FastTimings(), true);
    server->SetEncrypt(true);
    ASSERT_TRUE(server->Open()); // already listening on that port: nothing happens
    at_server.Attach(*server);
    auto client = StartClient(server->ListeningPort(), FastTimings(), true);
    client->SetEncrypt(true);
    ASSERT_TRUE(client->Open()); // takes the settings over
    at_client.Attach(*client);

    Bytes const request = TextBytes(60000);
    Bytes const untouched = request;
    auto const before = platform::ToDateTime(std::chrono::system_clock::now());
    ASSERT_TRUE(client->Send(request));
    EXPECT_EQ(request, untouched) << "the caller's buffer is never enciphered";
    ASSERT_TRUE(WaitFor([&] { return at_server.DataCount() == 1; }));
    EXPECT_EQ(at_server.Data(0), request);
    EXPECT_GE(at_server.SendTime(0), before - 1.0 / 86400.0);

    Bytes const reply = RandomBytes(3000, 4);
    ASSERT_TRUE(server->Send(reply, at_server.Sender(0)));
    ASSERT_TRUE(WaitFor([&] { return at_client.DataCount() == 1; }));
    EXPECT_EQ(at_client.Data(0), reply);
}

TEST_F(TcpEndpointTest, AServerTellsItsFrameObserverEachFrameOnceItsHandlerReturned)
{
    struct Seen
    {
        Bytes Clear;
        std::size_t HandledBefore = 0;
        SteadyClock::duration Spent{};
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<std::size_t> handled{ 0 };
    // How long each handler call took, as the handler measured it.
    std::vector<SteadyClock::duration> handler_took;
    auto server = std::make_unique<TTcpQxComm>(
        true,
        EndpointOptions{ .ListenAddress = "127.0.0.1",
                         .OnFrameHandled =
                             [&](std::span<std::uint8_t const> clear, SteadyClock::duration spent)
                         {
                             std::scoped_lock lock{ mutex };
                             seen.push_back(Seen{ Bytes(clear.begin(), clear.end()), handled.load(), spent });
                         } },
        FastTimings());
    server->SetOnData(
        [&](Peer const&, std::span<std::uint8_t const>, platform::TDateTime)
        {
            // The handler's own work, which the time handed to the observer covers: the handler
            // takes the observer's lock, so it is not done before the observer has been told of
            // the frames before this one.
            auto const started = SteadyClock::now();
            std::scoped_lock lock{ mutex };
            handler_took.push_back(SteadyClock::now() - started);
            ++handled;
        });
    server->SetPort(0);
    ASSERT_TRUE(server->Open());
    auto client = StartClient(server->ListeningPort(), FastTimings(), true);

    // A compressed frame and a plain one: the observer sees the clear bytes the handler saw.
    Bytes const frames[] = { TextBytes(20000), RandomBytes(300, 7) };
    for (auto const& frame : frames)
    {
        ASSERT_TRUE(client->Send(frame));
    }
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ mutex };
            return seen.size() == 2;
        }));
    // An empty frame (a keep-alive) is handled by nobody and observed by nobody; the next frame
    // is the fence.
    ASSERT_TRUE(client->Send({}));
    ASSERT_TRUE(client->Send(frames[1]));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ mutex };
            return seen.size() >= 3;
        }));
    std::scoped_lock lock{ mutex };
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ(seen[i].Clear, frames[std::min<std::size_t>(i, 1)]) << i;
        EXPECT_EQ(seen[i].HandledBefore, i + 1) << i;
        ASSERT_LT(i, handler_took.size());
        EXPECT_GE(seen[i].Spent, handler_took[i]) << i;
    }
}

TEST_F(TcpEndpointTest, AServerDeliversNoEmptyFrameAndCompletesSlowHeaders)
{
    Recorder recorder;
    auto server = StartServer();
    recorder.Attach(*server);
    auto peer = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(peer, {}, QXFRAME_COMPRESSED | QXFRAME_ENCRYPTED));

    // The next frame's bytes one at a time.
    Bytes const payload = TextBytes(40);
    auto const header = EncodeFrameHeader({ 40, 46091.5, 0 });
    Bytes wire(header.begin(), header.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    for (auto const byte : wire)
    {
        ASSERT_EQ(peer.SendAll(std::span<std::uint8_t const>(&byte, 1), 1s), 1u);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    EXPECT_EQ(recorder.Data(0), payload);
    EXPECT_EQ(recorder.SendTime(0), 46091.5);
    // A later frame is the fence: nothing came between the two.
    Bytes const fence = TextBytes(3);
    ASSERT_TRUE(RawSend(peer, fence));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() >= 2; }));
    EXPECT_EQ(recorder.DataCount(), 2u);
    EXPECT_EQ(recorder.Data(1), fence);
}

TEST_F(TcpEndpointTest, AServerClosesASilentConnectionAtTheIdleLimit)
{
    // The server measures idle times on a clock that moves only when the test moves it; its
    // watcher looks every KeepAliveCheck of real time.
    platform::ManualClock clock;
    Recorder recorder;
    auto timings = FastTimings();
    timings.ServerIdleLimit = 1000ms;
    auto server = StartServer(timings, false, clock);
    auto const port = server->ListeningPort();
    recorder.Attach(*server);
    std::mutex mutex;
    std::vector<Peer> accepted;
    server->SetOnAccept(
        [&](Peer const& peer, std::size_t)
        {
            std::scoped_lock lock{ mutex };
            accepted.push_back(peer);
            return true;
        });
    // The server's end of the connection from local port From.
    auto const accepted_from = [&](std::uint16_t from)
    {
        Peer found;
        WaitFor(
            [&]
            {
                std::scoped_lock lock{ mutex };
                auto const at = std::ranges::find_if(
                    accepted,
                    [&](Peer const& peer) { return peer->PeerPort() == from; });
                found = at == accepted.end() ? nullptr : *at;
                return found != nullptr;
            });
        return found;
    };
    // A peer that begins a header and then says nothing: once the server has taken the byte, the
    // connection's thread waits for the rest and the connection's last activity is fixed.
    auto const go_silent = [&](platform::Socket& socket)
    {
        std::uint8_t const first = 0;
        auto const from = socket.LocalAddress().value().Port;
        return socket.SendAll(std::span<std::uint8_t const>(&first, 1), 1s) == 1u && ReadByFarEnd(from, port) ?
            accepted_from(from) :
            nullptr;
    };

    // A client endpoint that keeps its connection alive (on the real clock), beside two silent
    // peers, the second one millisecond younger than the first.
    auto client_timings = FastTimings();
    client_timings.ClientKeepAliveAfter = 100ms;
    auto client = StartClient(port, client_timings);
    auto const kept = accepted_from(static_cast<std::uint16_t>(client->LocalPort()));
    ASSERT_TRUE(kept);
    auto older = RawConnect(port);
    auto const older_peer = go_silent(older);
    ASSERT_TRUE(older_peer);
    clock.Advance(1ms);
    auto younger = RawConnect(port);
    auto const younger_peer = go_silent(younger);
    ASSERT_TRUE(younger_peer);
    // A keep-alive received since the clock last moved.
    auto const kept_alive = [&]
    {
        return WaitFor([&] { return kept->LastActivity() == clock.MonotonicNow(); });
    };

    // The younger one and the client reach the limit, the older one passes it: only the older one
    // goes. Every check from then on reads the same time, so once the older one has gone, the
    // others have been through a check at exactly the limit.
    ASSERT_TRUE(kept_alive());
    clock.Advance(timings.ServerIdleLimit);
    ASSERT_TRUE(StreamEnds(older));
    EXPECT_FALSE(older_peer->Connected());
    EXPECT_FALSE(older_peer->Expired()) << "closed for its silence, not for a deadline";
    EXPECT_TRUE(younger_peer->Connected()) << "closed at the limit, not after it";
    EXPECT_TRUE(kept->Connected());
    EXPECT_EQ(younger.WaitReadable(0ms), platform::Readiness::Timeout);
    // A closed connection is reported, then leaves the server's list.
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 1 && server->ConnectionCount() == 2; }));

    // One millisecond later the younger one has passed it too; the client has kept its connection
    // alive.
    ASSERT_TRUE(kept_alive());
    clock.Advance(1ms);
    ASSERT_TRUE(StreamEnds(younger));
    EXPECT_FALSE(younger_peer->Expired());
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 2 && server->ConnectionCount() == 1; }));
    EXPECT_EQ(
        recorder.Events(),
        (std::vector<std::string>{ "peer " + std::to_string(older_peer->Id()),
                                   "peer " + std::to_string(younger_peer->Id()) }));

    // A frame the client sends now arriving shows that its connection was kept.
    ASSERT_TRUE(client->Send(TextBytes(4)));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    EXPECT_EQ(recorder.Sender(0), kept);
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_EQ(recorder.EventCount(), 2u);
    EXPECT_TRUE(client->GetActive());
}

TEST_F(TcpEndpointTest, EachLostConnectionIsReportedOnceThenDisconnectAll)
{
    Recorder recorder;
    auto server = StartServer();
    recorder.Attach(*server);
    auto client = StartClient(server->ListeningPort());
    ASSERT_TRUE(client->Send(TextBytes(5)));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    auto const client_id = recorder.Sender(0)->Id();

    auto failing = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(failing, TextBytes(7)));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 2; }));
    auto const failing_peer = recorder.Sender(1);
    EXPECT_NE(failing_peer->Id(), client_id);
    EXPECT_EQ(server->ConnectionCount(), 2u);

    // An oversize header is a receive failure: the connection goes, reported once.
    auto const header = EncodeFrameHeader({ MaxPayloadSize + 1, 0.0, 0 });
    ASSERT_EQ(failing.SendAll(header, 1s), header.size());
    EXPECT_TRUE(StreamEnds(failing));
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 1; }));
    EXPECT_FALSE(failing_peer->Connected());
    EXPECT_FALSE(server->Send(TextBytes(3), failing_peer));

    client->Close();
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 3; }));
    // Closing joins every connection's thread: nothing can be reported after it.
    server->Close();
    EXPECT_EQ(
        recorder.Events(),
        (std::vector<std::string>{ "peer " + std::to_string(failing_peer->Id()),
                                   "peer " + std::to_string(client_id),
                                   "all" }));
}

TEST_F(TcpEndpointTest, SendWithoutAPeerGoesToEveryConnection)
{
    auto server = StartServer();
    EXPECT_FALSE(server->Send(TextBytes(10))) << "nobody to send to";

    auto first = RawConnect(server->ListeningPort());
    auto second = RawConnect(server->ListeningPort());
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 2; }));
    Bytes const payload = TextBytes(100);
    EXPECT_TRUE(server->Send(payload));
    for (auto* socket : { &first, &second })
    {
        auto frame = RawReceive(*socket);
        ASSERT_TRUE(frame);
        EXPECT_EQ(Decoded(*frame), payload);
    }
}

TEST_F(TcpEndpointTest, OpeningAgainOnTheSamePortKeepsConnectionsAndAPortInUseIsReported)
{
    Recorder recorder;
    auto server = StartServer();
    recorder.Attach(*server);
    auto const port = server->ListeningPort();
    server->SetPort(port);
    ASSERT_TRUE(server->Open()); // now explicitly on that port: a new listener, no connections yet
    auto client = StartClient(port);
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 1; }));

    EXPECT_TRUE(server->Open());
    EXPECT_TRUE(server->GetActive());
    EXPECT_EQ(server->ListeningPort(), port);
    EXPECT_EQ(server->ConnectionCount(), 1u);
    ASSERT_TRUE(client->Send(TextBytes(9)));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));

    TTcpQxComm second(true, EndpointOptions{ .ListenAddress = "127.0.0.1" }, FastTimings());
    second.SetPort(port);
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastError(), std::errc::address_in_use);
    EXPECT_FALSE(second.GetActive());
}

TEST_F(TcpEndpointTest, AServerEndsAConnectionWhoseFrameDoesNotDecode)
{
    Recorder recorder;
    StartLog(1);
    auto server = StartServer();
    recorder.Attach(*server);
    auto peer = RawConnect(server->ListeningPort());
    Bytes const garbage = RandomBytes(64, 8);
    auto const header = EncodeFrameHeader({ 64, 0.0, QXFRAME_COMPRESSED });
    ASSERT_EQ(peer.SendAll(header, 1s), header.size());
    ASSERT_EQ(peer.SendAll(garbage, 1s), garbage.size());
    EXPECT_TRUE(StreamEnds(peer));
    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 2; }));
    EXPECT_EQ(recorder.Events().back(), "all");
    EXPECT_EQ(recorder.DataCount(), 0u);
}

TEST_F(TcpEndpointTest, ALargeFramesMemoryIsGivenBackBeforeTheNextFrame)
{
    std::mutex mutex;
    std::vector<std::size_t> in_use; // the budget held during each delivery
    auto server = StartServer();
    server->SetOnData(
        [&](Peer const&, std::span<std::uint8_t const>, platform::TDateTime)
        {
            std::scoped_lock lock{ mutex };
            in_use.push_back(FrameMemoryBudget().InUse());
        });
    auto peer = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(peer, Bytes(MaxInflatedPayloadSize, 0), QXFRAME_COMPRESSED));
    ASSERT_TRUE(RawSend(peer, TextBytes(100)));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ mutex };
            return in_use.size() == 2;
        }));
    EXPECT_GT(in_use[0], MaxInflatedPayloadSize);
    EXPECT_EQ(in_use[1], 0u);
}

TEST_F(TcpEndpointTest, AConnectionWhoseThreadCannotStartIsClosedAndTheServerGoesOn)
{
    Recorder recorder;
    StartLog(1);
    auto server = StartServer();
    recorder.Attach(*server);
    std::atomic<int> calls = 0;
    server->SetBeforeConnectionThread(
        [&calls]
        {
            if (++calls == 1)
            {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
        });
    auto refused = RawConnect(server->ListeningPort());
    EXPECT_TRUE(StreamEnds(refused));
    auto served = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(served, TextBytes(10)));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    EXPECT_EQ(server->ConnectionCount(), 1u);
    // Never served, so never reported lost.
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_EQ(LogCount("TTcpQxComm.IdTCPServerConnect: EXCEPTION -> "), 1u);
}

TEST_F(TcpEndpointTest, ASenderRefusesAnOversizeMessageAndKeepsItsConnection)
{
    Recorder recorder;
    auto server = StartServer();
    recorder.Attach(*server);
    auto client = std::make_unique<TTcpQxComm>(false, EndpointOptions{ .Compress = true }, FastTimings());
    client->SetPort(server->ListeningPort());
    ASSERT_TRUE(client->Open());

    EXPECT_FALSE(client->Send(RandomBytes(MaxPayloadSize + 1, 2)));
    EXPECT_TRUE(client->GetActive());
    Bytes const largest = RandomBytes(MaxPayloadSize, 3);
    EXPECT_TRUE(client->Send(largest));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
    EXPECT_EQ(recorder.Data(0), largest);
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(TcpEndpointTest, APeerThatStopsReadingIsClosedWithoutStallingTheOthers)
{
    Recorder recorder;
    auto timings = FastTimings();
    timings.SendTimeout = 2000ms;
    auto server = StartServer(timings);
    recorder.Attach(*server);

    auto stalled = RawConnect(server->ListeningPort());
    stalled.SetBufferSizes(4096, 4096);
    ASSERT_TRUE(RawSend(stalled, { 'A' }));
    auto reading = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(reading, { 'B' }));
    ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 2; }));
    auto const stalled_peer = recorder.Data(0) == Bytes{ 'A' } ? recorder.Sender(0) : recorder.Sender(1);
    auto const reading_peer = recorder.Data(0) == Bytes{ 'A' } ? recorder.Sender(1) : recorder.Sender(0);

    std::atomic<bool> done{ false };
    std::thread drain(
        [&]
        {
            std::uint8_t sink[65536];
            while (!done)
            {
                if (reading.WaitReadable(10ms) == platform::Readiness::Readable && reading.Receive(sink) <= 0)
                {
                    break;
                }
            }
        });
    auto flooding = std::async(
        std::launch::async,
        [&]
        {
            Bytes const noise = RandomBytes(100000, 5);
            auto const deadline = SteadyClock::now() + 20s;
            while (SteadyClock::now() < deadline)
            {
                if (!server->Send(noise, stalled_peer))
                {
                    return true;
                }
            }
            return false;
        });

    // Meanwhile frames to the reading peer go out at once.
    std::chrono::milliseconds slowest{ 0 };
    int sent = 0;
    while (flooding.wait_for(10ms) != std::future_status::ready)
    {
        auto const start = SteadyClock::now();
        EXPECT_TRUE(server->Send(TextBytes(50), reading_peer));
        slowest = std::max(slowest, Since(start));
        ++sent;
    }
    EXPECT_TRUE(flooding.get()) << "the stalled peer's send timed out";
    EXPECT_GT(sent, 0);
    // Far below the stalled peer's send time-out, which a send waiting behind it would take; a
    // loaded machine may still hold a send back for a while.
    EXPECT_LT(slowest, 1000ms);

    ASSERT_TRUE(WaitFor([&] { return recorder.EventCount() == 1; }));
    EXPECT_EQ(recorder.Events()[0], "peer " + std::to_string(stalled_peer->Id()));
    EXPECT_FALSE(stalled_peer->Connected());
    EXPECT_TRUE(reading_peer->Connected());
    EXPECT_TRUE(server->Send(TextBytes(50), reading_peer));
    done = true;
    drain.join();
}

TEST_F(TcpEndpointTest, StoppingAServerEndsEveryConnectionPromptly)
{
    Recorder recorder;
    auto server = StartServer();
    recorder.Attach(*server);
    std::vector<std::unique_ptr<TTcpQxComm>> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(StartClient(server->ListeningPort()));
    }
    // One more, stopped in the middle of a header.
    auto halfway = RawConnect(server->ListeningPort());
    auto const header = EncodeFrameHeader({ 10, 0.0, 0 });
    ASSERT_EQ(halfway.SendAll(std::span<std::uint8_t const>(header).first(5), 1s), 5u);
    ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 4; }));

    // Far within the idle limit (120 s) that would otherwise end the reads.
    auto const start = SteadyClock::now();
    server->Close();
    EXPECT_LT(Since(start), 30s);
    EXPECT_FALSE(server->GetActive());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    auto const events = recorder.Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto const& e) { return e.starts_with("peer "); }), 4);
    EXPECT_EQ(events.back(), "all");

    EXPECT_TRUE(StreamEnds(halfway));
    for (auto const& client : clients)
    {
        EXPECT_TRUE(WaitFor([&] { return !client->GetActive(); }));
    }
    EXPECT_FALSE(server->Send(TextBytes(1)));
}

TEST_F(TcpEndpointTest, CloseFromTheEndpointsOwnCallbacksCompletes)
{
    std::atomic<int> server_closes{ 0 };
    auto server = StartServer();
    server->SetOnData(
        [&](Peer const&, std::span<std::uint8_t const>, platform::TDateTime)
        {
            server->Close(); // on the connection's own thread
            ++server_closes;
        });
    auto bystander = RawConnect(server->ListeningPort());
    auto closer = RawConnect(server->ListeningPort());
    ASSERT_TRUE(RawSend(closer, TextBytes(3)));
    ASSERT_TRUE(WaitFor([&] { return server_closes == 1; }));
    EXPECT_FALSE(server->GetActive());
    EXPECT_TRUE(StreamEnds(bystander));
    EXPECT_TRUE(StreamEnds(closer));
    server.reset(); // joins the thread that could not join itself

    std::error_code ec;
    auto listener = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    std::atomic<int> client_closes{ 0 };
    auto client = StartClient(listener.Port());
    client->SetOnData(
        [&](Peer const&, std::span<std::uint8_t const>, platform::TDateTime)
        {
            client->Close(); // on the receive thread itself
            ++client_closes;
        });
    auto far_end = listener.Accept();
    ASSERT_TRUE(RawSend(far_end, TextBytes(3)));
    ASSERT_TRUE(WaitFor([&] { return client_closes == 1; }));
    EXPECT_FALSE(client->GetActive());
    EXPECT_TRUE(StreamEnds(far_end));
    client.reset();
}

TEST_F(TcpEndpointTest, EntryAndExitLinesAtLevelFive)
{
    StartLog(5);
    auto server = StartServer();
    EXPECT_FALSE(server->Send(TextBytes(1)));
    server->Close();
    EXPECT_EQ(LogCount(" TTcpQxComm.Open: ENTER\r\n"), 1u);
    EXPECT_EQ(LogCount(" TTcpQxComm.Open: LEAVE\r\n"), 1u);
    EXPECT_EQ(LogCount(" TTcpQxComm.Send: Result = False\r\n"), 1u);
    EXPECT_GE(LogCount(" TTcpQxComm.Close: ENTER\r\n"), 1u);
}

TEST_F(TcpEndpointTest, EveryOperationAndHandlerWritesItsEntryAndExitAtLevelFiveAndNotBelow)
{
    for (int const level : { 4, 5 })
    {
        SCOPED_TRACE(level);
        gQxLog.Set(nullptr);
        std::filesystem::remove_all(LogFolder());
        std::filesystem::create_directory(LogFolder());
        StartLog(level);

        Recorder recorder;
        auto server = StartServer();
        recorder.Attach(*server);
        auto client = StartClient(server->ListeningPort());
        ASSERT_TRUE(client->Send(TextBytes(10)));
        ASSERT_TRUE(WaitFor([&] { return recorder.DataCount() == 1; }));
        char peer[16];
        std::snprintf(peer, sizeof peer, "%.8X", static_cast<unsigned>(recorder.Sender(0)->Id()));
        client->Close();
        ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
        client.reset();
        server.reset();

        bool const written = level >= 5;
        for (std::string const name : { "TTcpQxComm.Create",
                                        "TTcpQxComm.Destroy",
                                        "TTcpQxComm.Open",
                                        "TTcpQxComm.Close",
                                        "TServerKeepAliveThread.Execute",
                                        "TTcpQxThread.Execute",
                                        "TTcpQxThread.Send",
                                        "TTcpQxThread.Stop",
                                        "TTcpQxComm.Connected",
                                        "TTcpQxComm.Disconnected" })
        {
            EXPECT_EQ(LogCount(" " + name + ": ENTER\r\n") > 0, written) << name;
            EXPECT_EQ(LogCount(" " + name + ": LEAVE\r\n"), LogCount(" " + name + ": ENTER\r\n")) << name;
        }
        // The server's handlers name the connection they serve; IdTCPServerExecute runs once for
        // the frame and once more until it finds the connection closed.
        for (std::string const handler :
             { "TTcpQxComm.IdTCPServerConnect", "TTcpQxComm.IdTCPServerExecute", "TTcpQxComm.IdTCPServerDisconnect" })
        {
            std::string const line = " " + handler + " - Peer:$" + peer + " -> ";
            auto const entries = LogCount(line + "ENTER\r\n");
            EXPECT_EQ(entries, written ? (handler.ends_with("Execute") ? 2u : 1u) : 0u) << handler;
            EXPECT_EQ(LogCount(line + "LEAVE\r\n"), entries) << handler;
        }
        if (!written)
        {
            EXPECT_EQ(LogCount(" TTcpQxComm."), 0u);
            EXPECT_EQ(LogCount(" TTcpQxThread."), 0u);
            EXPECT_EQ(LogCount(" TServerKeepAliveThread."), 0u);
        }
    }
}

} // namespace
} // namespace qx
