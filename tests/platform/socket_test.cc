/*
 * Exercises the Socket and Listener wrappers over loopback TCP: connecting, sending, receiving,
 * addresses, timeouts and waking a blocked call from another thread. Connect builds a linked
 * client and server by accepting on a second thread while the test thread connects.
 */
#include "platform/socket.h"

#include <future>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/ports.h"

namespace qx::platform
{
namespace
{

using namespace std::chrono_literals;

struct ConnectedPair
{
    Listener listener;
    Socket client;
    Socket server;
};

ConnectedPair Connect()
{
    ConnectedPair pair;
    std::error_code ec;
    pair.listener = Listener::Listen("127.0.0.1", 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Accept blocks until a client arrives, so it runs on its own thread. get() joins that thread
    // before pair is returned.
    auto accepted = std::async(std::launch::async, [&] { return pair.listener.Accept(); });
    pair.client = Socket::Connect("127.0.0.1", pair.listener.Port(), 2000ms, ec);
    EXPECT_FALSE(ec) << ec.message();
    pair.server = accepted.get();
    return pair;
}

TEST(Socket, CarriesBytesBothWaysAndKnowsItsAddresses)
{
    auto pair = Connect();
    ASSERT_TRUE(pair.client.Valid());
    ASSERT_TRUE(pair.server.Valid());

    std::vector<std::uint8_t> const hello = { 'h', 'e', 'l', 'l', 'o' };
    EXPECT_EQ(pair.client.SendAll(hello, 1000ms), hello.size());
    std::vector<std::uint8_t> received(hello.size());
    EXPECT_EQ(pair.server.ReceiveAll(received), hello.size());
    EXPECT_EQ(received, hello);

    auto const local = pair.client.LocalAddress();
    auto const peer = pair.server.PeerAddress();
    ASSERT_TRUE(local && peer);
    EXPECT_EQ(local->Host, "127.0.0.1");
    // The client's local port is the peer port the server sees, so both ends name the same
    // connection.
    EXPECT_EQ(local->Port, peer->Port);
    EXPECT_TRUE(pair.server.SetKeepAlive(true));
}

TEST(Socket, ConnectToAPortWhereNothingListensFailsQuickly)
{
    std::error_code ec;
    test::ClosedPort const closed;
    std::uint16_t const port = closed.Port();
    auto const start = std::chrono::steady_clock::now();
    // With nothing accepting, the connect is refused at once. The 2500ms bound, just above the
    // 2000ms timeout, fails only if the call waited the timeout out.
    Socket socket = Socket::Connect("127.0.0.1", port, 2000ms, ec);
    EXPECT_FALSE(socket.Valid());
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(Socket, ConnectToAnUnknownHostFails)
{
    std::error_code ec;
    // Names under the .invalid top-level domain never resolve, so the failure comes from the
    // lookup.
    Socket socket = Socket::Connect("no-such-host.invalid", 1, 1000ms, ec);
    EXPECT_FALSE(socket.Valid());
    EXPECT_TRUE(ec);
}

TEST(Socket, ShutdownFromAnotherThreadWakesABlockedReader)
{
    auto pair = Connect();
    auto reader = std::async(
        std::launch::async,
        [&]
        {
            std::uint8_t byte = 0;
            return pair.server.Receive({ &byte, 1 });
        });
    // The 100ms wait shows the reader is really blocked before Shutdown is called from this
    // thread. The read must then return 0, as at end of stream.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    pair.server.Shutdown();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
}

TEST(Socket, PeerCloseReadsAsEndOfStream)
{
    auto pair = Connect();
    pair.client.Close();
    EXPECT_EQ(pair.server.WaitReadable(2000ms), Readiness::Readable);
    std::uint8_t byte = 0;
    EXPECT_EQ(pair.server.Receive({ &byte, 1 }), 0);
}

TEST(Socket, WaitReadableTimesOutWithoutData)
{
    auto pair = Connect();
    EXPECT_EQ(pair.server.WaitReadable(50ms), Readiness::Timeout);
}

TEST(Socket, SendToAPeerThatDoesNotReadGivesUpAtItsTimeOut)
{
    auto pair = Connect();
    // With 4 KiB buffers on both sides and a server that never reads, 32 MiB cannot drain. SendAll
    // stalls and must stop near its 300ms timeout with fewer bytes sent; 250ms allows for timer
    // slack.
    pair.client.SetBufferSizes(4096, 4096);
    pair.server.SetBufferSizes(4096, 4096);
    std::vector<std::uint8_t> const big(32 * 1024 * 1024, 0x5A);
    auto const start = std::chrono::steady_clock::now();
    std::size_t const sent = pair.client.SendAll(big, 300ms);
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(sent, big.size());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(Listener, ReportsAPortInUse)
{
    std::error_code ec;
    auto first = Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto second = Listener::Listen("127.0.0.1", first.Port(), ec);
    EXPECT_FALSE(second.Valid());
    // Binding the exact port the first listener holds must fail with address_in_use.
    EXPECT_EQ(ec, std::errc::address_in_use);
}

TEST(Listener, ListensOnTheIPv6LoopbackBesideIPv4OnOnePort)
{
    std::error_code ec;
    auto v4 = Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    auto v6 = Listener::Listen("::1", v4.Port(), ec);
    // Hosts without an IPv6 loopback report one of these two errors and skip; any other error
    // fails.
    if (ec == std::errc::address_not_available || ec == std::errc::address_family_not_supported)
    {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(v6.Port(), v4.Port());

    // A raw socket connected with ::connect reaches the v6 listener without going through
    // Socket::Connect.
    Socket client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(v6.Port());
    target.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(client.Fd(), reinterpret_cast<sockaddr const*>(&target), sizeof target), 0);
    auto accepted = v6.Accept();
    EXPECT_TRUE(accepted.Valid());

    // A host text with a stray colon is rejected as invalid_argument.
    EXPECT_FALSE(Listener::Listen("::1:", 0, ec).Valid());
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST(Listener, ShutdownWakesABlockedAccept)
{
    std::error_code ec;
    auto listener = Listener::Listen("127.0.0.1", 0, ec);
    auto accepting = std::async(std::launch::async, [&] { return listener.Accept(); });
    EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
    listener.Shutdown();
    ASSERT_EQ(accepting.wait_for(2s), std::future_status::ready);
    // Shutdown ends the blocked Accept, which then returns an invalid socket.
    EXPECT_FALSE(accepting.get().Valid());
}

} // namespace
} // namespace qx::platform
