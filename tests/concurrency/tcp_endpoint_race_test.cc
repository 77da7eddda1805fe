// Opens of one endpoint racing each other, in server and in client mode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tcp_endpoint.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using test::WaitFor;

constexpr int Openers = 8;

// Runs Open on the endpoint from Openers threads at once; gives what each saw right after.
template<typename AfterOpen>
std::vector<std::uint16_t> OpenAtOnce(TTcpQxComm& endpoint, AfterOpen after_open)
{
    std::vector<std::uint16_t> seen(Openers);
    std::atomic<int> failed = 0;
    std::latch start(Openers);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Openers; ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    start.arrive_and_wait();
                    if (!endpoint.Open())
                    {
                        ++failed;
                    }
                    seen[static_cast<std::size_t>(i)] = after_open();
                });
        }
    }
    EXPECT_EQ(failed.load(), 0);
    return seen;
}

TEST(TcpEndpointRace, ServerOpensAtOnceListenOnce)
{
    test::Sandbox sandbox;
    TTcpQxComm server(true, EndpointOptions{ .ListenAddress = "127.0.0.1" }, test::FastEndpointTimings());
    server.SetPort(0);
    auto const ports = OpenAtOnce(server, [&] { return server.ListeningPort(); });
    ASSERT_NE(server.ListeningPort(), 0);
    for (auto const port : ports)
    {
        EXPECT_EQ(port, server.ListeningPort());
    }

    std::atomic<int> delivered = 0;
    server.SetOnData([&](TTcpQxComm::Peer const&, std::span<std::uint8_t const>, platform::TDateTime) { ++delivered; });
    TTcpQxComm client(false, test::FastEndpointTimings());
    client.SetPort(server.ListeningPort());
    ASSERT_TRUE(client.Open());
    std::uint8_t const byte = 1;
    ASSERT_TRUE(client.Send({ &byte, 1 }));
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == 1; }));
    // Every thread the opens started is joined: Close returns.
    server.Close();
    EXPECT_FALSE(server.GetActive());
}

TEST(TcpEndpointRace, ClientOpensAtOnceLeaveOneConnection)
{
    test::Sandbox sandbox;
    TTcpQxComm server(true, EndpointOptions{ .ListenAddress = "127.0.0.1" }, test::FastEndpointTimings());
    server.SetPort(0);
    ASSERT_TRUE(server.Open());
    std::atomic<int> delivered = 0;
    server.SetOnData([&](TTcpQxComm::Peer const&, std::span<std::uint8_t const>, platform::TDateTime) { ++delivered; });

    TTcpQxComm client(false, test::FastEndpointTimings());
    client.SetPort(server.ListeningPort());
    // Each Open succeeds (a later one may already have replaced its connection when it returns).
    OpenAtOnce(client, [&] { return client.LocalPort(); });
    EXPECT_TRUE(client.GetActive());
    EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
    std::uint8_t const byte = 1;
    ASSERT_TRUE(client.Send({ &byte, 1 }));
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == 1; }));
}

} // namespace
} // namespace qx
