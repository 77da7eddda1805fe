// Many machines identifying, relaying, querying and disconnecting at the same time through one
// gateway, while machines come and go under the same MachineIDs; and the bookkeeping's own race
// between filing a connection into a machine and deleting that machine.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/messages.h"
#include "platform/identity.h"
#include "platform/socket.h"
#include "server/gateway.h"
#include "tests/server/simulated_machine.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::SimulatedMachine;
using test::WaitFor;

constexpr int StableMachines = 5;
constexpr int ChurningMachines = 5;
constexpr int RequestsPerStableShell = 30;
constexpr int ChurnRounds = 6;

// A machine that stays: its folder server answers every request with a reply to the exact
// connection that sent it.
struct StableMachine
{
    std::string Id = platform::NewGuidText();
    std::unique_ptr<SimulatedMachine> Server;
    std::unique_ptr<SimulatedMachine> Shell;
    std::atomic<int> Served{ 0 };
};

void Serve(StableMachine& machine, std::atomic<bool> const& stop)
{
    while (!stop.load())
    {
        auto const message = machine.Server->Next(20ms);
        if (!message || message->Action != ACTION_SEND_FILE_BEGIN)
        {
            continue; // errors about replies to requesters that left meanwhile
        }
        auto const relayed = test::SplitRelayed(message->Body);
        machine.Server
            ->Redirect(ACTION_SEND_FILE_END, relayed.Header.MachineID, relayed.Header.ReferenceID, relayed.Rest);
        ++machine.Served;
    }
}

// Sends a request (one relayed without a folder's access check) and gives the reply's action, or -1 without one. A failed relay gives
// ACTION_ERROR with `code` set.
std::int32_t Request(
    SimulatedMachine& from,
    std::string const& target,
    std::int32_t& code,
    std::chrono::milliseconds timeout = 10s)
{
    std::vector<std::uint8_t> const rest{ 1, 2, 3, 4 };
    if (!from.Redirect(ACTION_SEND_FILE_BEGIN, target, 0, rest))
    {
        return -1;
    }
    auto const reply = from.Next(timeout);
    if (!reply)
    {
        return -1;
    }
    if (reply->Action == ACTION_ERROR)
    {
        auto body = MemoryStream(reply->Body);
        code = ReadError(body).ErrorCode;
    }
    else if (test::SplitRelayed(reply->Body).Rest != rest)
    {
        return -1;
    }
    return reply->Action;
}

// Filing a connection into a machine and deleting the machine with its last connection race on
// one MachineID: a filed connection must always be in the entry that the list holds, never in
// one that another thread's loss has just deleted.
TEST(GatewayRaceTest, FilingAndLosingConnectionsOfOneMachineNeverOrphansOne)
{
    TQxGWMachineIDList machines;
    std::string const id = platform::NewGuidText();
    std::atomic<int> orphans{ 0 };
    std::atomic<int> deletions{ 0 };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    auto const connection = std::make_shared<TcpConnection>(
                        platform::Socket{},
                        static_cast<std::uint64_t>(t + 1),
                        false,
                        false,
                        1000ms,
                        platform::SystemClock());
                    for (int round = 0; round < 2000; ++round)
                    {
                        auto const filing = machines.File(id, connection, t % 2 == 0 ? "SERVER" : "SHELL", {});
                        auto const listed = machines.Find(id);
                        auto const holder = machines.FindByObject(connection);
                        if (listed != filing.Entry || holder.Entry != filing.Entry ||
                            filing.List->IndexOf(connection) < 0)
                        {
                            ++orphans;
                        }
                        deletions += machines.Detach(connection).EntryDeleted ? 1 : 0;
                    }
                });
        }
    }
    EXPECT_EQ(orphans.load(), 0);
    EXPECT_GT(deletions.load(), 0);
    EXPECT_EQ(machines.Count(), 0);
}

TEST(GatewayRaceTest, ManyMachinesIdentifyRelayAndDisconnectAtOnce)
{
    TQxMachineIDList address_cache;
    GatewaySettings settings;
    settings.MachineID = platform::NewGuidText();
    settings.Timings.IdleWait = 200ms;
    settings.Timings.BusyWait = 5000ms;
    settings.Timings.Endpoint = test::FastEndpointTimings();
    settings.ListenAddress = "127.0.0.1";
    settings.AddressCache = &address_cache;
    settings.LogLevel = 0;
    TQxGateway gateway(std::move(settings));
    ASSERT_TRUE(gateway.Open());
    auto const port = gateway.ListeningPort();

    std::vector<StableMachine> stable(StableMachines);
    std::vector<std::string> churning_ids;
    for (int i = 0; i < ChurningMachines; ++i)
    {
        churning_ids.push_back(platform::NewGuidText());
    }

    std::atomic<int> failures{ 0 };
    std::atomic<int> replies{ 0 };
    std::atomic<bool> stop_serving{ false };
    std::latch identified(StableMachines);
    {
        std::vector<std::jthread> servers;
        std::vector<std::jthread> workers;
        for (auto& machine : stable)
        {
            workers.emplace_back(
                [&, &machine = machine]
                {
                    machine.Server = std::make_unique<SimulatedMachine>(port, machine.Id);
                    machine.Shell = std::make_unique<SimulatedMachine>(port, machine.Id);
                    bool const ready = machine.Server->Connect() && machine.Server->IdentifyAndWait("SERVER") &&
                        machine.Shell->Connect() && machine.Shell->IdentifyAndWait("SHELL");
                    failures += ready ? 0 : 1;
                    identified.count_down();
                    identified.wait();
                });
        }
        workers.clear();
        for (auto& machine : stable)
        {
            servers.emplace_back([&, &machine = machine] { Serve(machine, stop_serving); });
        }

        for (int i = 0; i < StableMachines; ++i)
        {
            workers.emplace_back(
                [&, i]
                {
                    for (int k = 0; k < RequestsPerStableShell; ++k)
                    {
                        auto const& target = stable[static_cast<std::size_t>((i + k + 1) % StableMachines)];
                        std::int32_t code = 0;
                        if (Request(*stable[static_cast<std::size_t>(i)].Shell, target.Id, code) ==
                            ACTION_SEND_FILE_END)
                        {
                            ++replies;
                        }
                        else
                        {
                            ++failures;
                        }
                    }
                });
        }
        for (int j = 0; j < ChurningMachines; ++j)
        {
            workers.emplace_back(
                [&, j]
                {
                    std::string const& id = churning_ids[static_cast<std::size_t>(j)];
                    for (int round = 0; round < ChurnRounds; ++round)
                    {
                        SimulatedMachine server(port, id);
                        SimulatedMachine shell(port, id);
                        if (!server.Connect() || !shell.Connect() || !server.IdentifyAndWait("SERVER") ||
                            !shell.IdentifyAndWait("SHELL"))
                        {
                            ++failures;
                            continue;
                        }
                        // Addresses of a stable machine.
                        shell.QueryMachineID(stable[static_cast<std::size_t>(round % StableMachines)].Id);
                        auto const answer = shell.Next(10s);
                        failures += answer && answer->Action == ACTION_ACK ? 0 : 1;

                        // A stable machine answers; another churning one may be away.
                        std::int32_t code = 0;
                        auto const& target = stable[static_cast<std::size_t>((j + round) % StableMachines)];
                        failures += Request(shell, target.Id, code) == ACTION_SEND_FILE_END ? 0 : 1;
                        // The other machine's folder server does not answer (nobody serves it),
                        // so a delivered request gets no reply. A query after the request is the
                        // fence: the gateway handles a connection's messages in order, so an
                        // error for the request comes before the query's answer or not at all.
                        std::string const& other = churning_ids[static_cast<std::size_t>((j + 1) % ChurningMachines)];
                        std::vector<std::uint8_t> const rest{ 1, 2, 3, 4 };
                        shell.Redirect(ACTION_SEND_FILE_BEGIN, other, 0, rest);
                        shell.QueryMachineID(target.Id);
                        auto next = shell.Next(10s);
                        if (next && next->Action == ACTION_ERROR)
                        {
                            auto body = MemoryStream(next->Body);
                            code = ReadError(body).ErrorCode;
                            failures += code == QXERR_INVALID_MACHINEID || code == QXERR_NOT_DELIVERED ? 0 : 1;
                            next = shell.Next(10s);
                        }
                        failures += next && next->Action == ACTION_ACK ? 0 : 1;

                        // Leave in a different order each round; sometimes under another name
                        // first.
                        if (round % 3 == 1)
                        {
                            shell.IdentifyAndWait("TRANSFER", platform::NewGuidText());
                        }
                        if (round % 2 == 0)
                        {
                            server.Disconnect();
                            shell.Disconnect();
                        }
                        else
                        {
                            shell.Disconnect();
                            server.Disconnect();
                        }
                    }
                });
        }
        workers.clear();
        stop_serving.store(true);
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(replies.load(), StableMachines * RequestsPerStableShell);
    int served = 0;
    for (auto const& machine : stable)
    {
        served += machine.Served.load();
    }
    EXPECT_GE(served, StableMachines * RequestsPerStableShell + ChurningMachines * ChurnRounds);

    for (auto& machine : stable)
    {
        machine.Shell->Disconnect();
        machine.Server->Disconnect();
    }
    EXPECT_TRUE(WaitFor([&] { return gateway.Machines().Count() == 0; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return gateway.ReferenceIDs().Count() == 0; }, 10s));
    for (auto const& id : churning_ids)
    {
        EXPECT_EQ(address_cache.Find(id), nullptr);
    }
}

} // namespace
} // namespace qx
