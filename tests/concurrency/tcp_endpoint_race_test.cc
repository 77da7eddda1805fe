// Opens of one endpoint racing each other, in server and in client mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "core/process_log.h"
#include "core/tcp_endpoint.h"
#include "platform/socket.h"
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

// A port probe: connections that close as soon as they are made, while the endpoint logs each
// accept's ENTER and LEAVE lines and reaps every millisecond. A connection may be served, ended
// and freed before its accept has left; the LEAVE line must still name it. On one processor the
// reaping thread most often runs the moment the accepting one lets the connections go.
TEST(TcpEndpointRace, ConnectionsThatEndAtOnceAreLoggedAndReaped)
{
    cpu_set_t every_processor;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof every_processor, &every_processor), 0);
    cpu_set_t one_processor;
    CPU_ZERO(&one_processor);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &every_processor))
        {
            CPU_SET(cpu, &one_processor);
            break;
        }
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one_processor, &one_processor), 0);
    struct AffinityBack
    {
        cpu_set_t const& Set;
        ~AffinityBack()
        {
            pthread_setaffinity_np(pthread_self(), sizeof Set, &Set);
        }
    } const affinity_back{ every_processor };

    test::Sandbox sandbox;
    auto const logs = sandbox.Home() / "logs";
    std::filesystem::create_directory(logs);
    InitLog(5, logs.string());
    struct LogOff
    {
        ~LogOff()
        {
            gQxLog.Set(nullptr);
        }
    } const log_off;

    auto timings = test::FastEndpointTimings();
    timings.KeepAliveCheck = std::chrono::milliseconds{ 1 };
    TTcpQxComm server(true, EndpointOptions{ .ListenAddress = "127.0.0.1" }, timings);
    server.SetPort(0);
    std::atomic<int> accepted = 0;
    server.SetOnAccept(
        [&](TTcpQxComm::Peer const&, std::size_t)
        {
            ++accepted;
            return true;
        });
    ASSERT_TRUE(server.Open());
    constexpr int Probes = 1000;
    for (int i = 0; i < Probes; ++i)
    {
        std::error_code ec;
        auto const probe = platform::Socket::Connect(
            "127.0.0.1",
            server.ListeningPort(),
            std::chrono::milliseconds{ 2000 },
            ec);
        ASSERT_TRUE(probe.Valid()) << ec.message();
    }
    EXPECT_TRUE(WaitFor([&] { return accepted.load() == Probes && server.ConnectionCount() == 0; }));
    server.Close();
    gQxLog.Set(nullptr);

    // Each accept's LEAVE line names the connection its ENTER line named.
    std::string const head = "TTcpQxComm.IdTCPServerConnect - Peer:$";
    std::vector<std::string> entered;
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(logs))
    {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
        {
            auto const at = line.find(head);
            if (at == std::string::npos)
            {
                continue;
            }
            auto const id = line.substr(at + head.size(), 8);
            if (line.find("-> ENTER") != std::string::npos)
            {
                entered.push_back(id);
            }
            else if (line.find("-> LEAVE") != std::string::npos)
            {
                left.push_back(id);
            }
        }
    }
    EXPECT_EQ(entered.size(), static_cast<std::size_t>(Probes));
    std::sort(entered.begin(), entered.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, entered);
}

} // namespace
} // namespace qx
