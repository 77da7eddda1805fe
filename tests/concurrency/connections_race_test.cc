// Resolutions, probes and Delete of the address cache racing on one MachineID.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/messages.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;

constexpr char const* MachineId = "{7D1C0E52-9A4B-4C1F-8E21-0F6B3A5D9C10}";
constexpr char const* GatewayHost = "gw.example.net";
constexpr std::int32_t GatewayPort = 3215;
constexpr char const* LocalHost = "192.168.1.20";
constexpr std::int32_t LocalPort = 3216;
// Besides the gateway, only this endpoint answers SlowQuery; the local endpoint fails with
// QXERR_CONNECTION_FAILURE.
constexpr char const* RecvHost = "203.0.113.5";
constexpr std::int32_t RecvPort = 4000;

// The gateway knows the machine, its local address refuses, its received address answers; each
// question takes a little time.
int SlowQuery(std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)
{
    // The pause widens the window in which resolutions, probes and Delete overlap.
    std::this_thread::sleep_for(300us);
    // Cleared first, so every path except the gateway one returns with empty addresses.
    out = {};
    if (machine_id != MachineId)
    {
        // Any MachineID other than MachineId is refused before any endpoint is looked at.
        return QXERR_INVALID_MACHINEID;
    }
    if (host == GatewayHost && port == GatewayPort)
    {
        out = MachineAddresses{ RecvHost, RecvPort, LocalHost, LocalPort, "S-1" };
        return QXERR_OK;
    }
    if (host == RecvHost && port == RecvPort)
    {
        // A probe of the received address succeeds and leaves out empty.
        return QXERR_OK;
    }
    return QXERR_CONNECTION_FAILURE;
}

// What the cache may hold for the machine at any moment: at most the received address, enabled,
// and the local one, disabled (recorded once an entry exists), each once.
bool CandidatesAreSound(std::vector<TQxRemoteConnection> const& candidates)
{
    // With only two permitted candidates, a third means at least one of them is a duplicate.
    if (candidates.size() > 2)
    {
        return false;
    }
    int recv = 0;
    int local = 0;
    for (auto const& candidate : candidates)
    {
        // Equality compares the enabled flag, port and host, so the received address recorded as
        // disabled falls to the else branch and fails.
        if (candidate == TQxRemoteConnection{ true, RecvPort, RecvHost })
        {
            ++recv;
        }
        else if (candidate == TQxRemoteConnection{ false, LocalPort, LocalHost })
        {
            ++local;
        }
        else
        {
            return false;
        }
    }
    // Either candidate may be absent; two of the same kind fail.
    return recv <= 1 && local <= 1;
}

TEST(ConnectionsRaceTest, ManyThreadsResolveAndDeleteOneMachine)
{
    // SlowQuery serves both the gateway question and the probes of the addresses it returns.
    TQxMachineIDList list{ SlowQuery };
    constexpr int Resolvers = 6;
    constexpr int Resolutions = 60;
    constexpr int Deleters = 2;

    std::atomic<int> wrong_results{ 0 };
    std::atomic<int> unsound_states{ 0 };
    // Lets the deleters and the checker stop once all six resolvers have finished.
    std::atomic<int> resolvers_left{ Resolvers };
    // Six resolvers, two deleters and the checker: nine threads released together.
    std::latch start{ Resolvers + Deleters + 1 };
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Resolvers; ++i)
        {
            threads.emplace_back(
                [&]
                {
                    start.arrive_and_wait();
                    for (int n = 0; n < Resolutions; ++n)
                    {
                        std::string host;
                        std::int32_t port = 0;
                        // Six threads resolving 60 times each make 360 resolutions, each answered
                        // from the cache or by a fresh gateway query and probes.
                        bool const ok = ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port);
                        // Whether from the cache or from the probes: always the received address.
                        if (!ok || host != RecvHost || port != RecvPort)
                        {
                            ++wrong_results;
                        }
                    }
                    --resolvers_left;
                });
        }
        for (int i = 0; i < Deleters; ++i)
        {
            threads.emplace_back(
                [&]
                {
                    start.arrive_and_wait();
                    while (resolvers_left > 0)
                    {
                        // Drops the entry while resolutions are under way, so a resolver may lose
                        // its entry between the query and the probes.
                        list.Delete(MachineId);
                        std::this_thread::sleep_for(200us);
                    }
                });
        }
        threads.emplace_back(
            [&]
            {
                start.arrive_and_wait();
                while (resolvers_left > 0)
                {
                    // Only one MachineID is ever used, so a second entry would mean racing adds
                    // made a duplicate.
                    if (list.Count() > 1)
                    {
                        ++unsound_states;
                    }
                    // The candidates are checked while resolvers and deleters change them, not
                    // only at the end.
                    if (auto const entry = list.Find(MachineId); entry && !CandidatesAreSound(entry->Candidates()))
                    {
                        ++unsound_states;
                    }
                    std::this_thread::yield();
                }
            });
    }

    // The jthreads joined when their vector went out of scope, so these counts are final.
    EXPECT_EQ(wrong_results.load(), 0);
    EXPECT_EQ(unsound_states.load(), 0);
    EXPECT_LE(list.Count(), 1u);
    if (auto const entry = list.Find(MachineId))
    {
        EXPECT_TRUE(CandidatesAreSound(entry->Candidates()));
    }
}

TEST(ConnectionsRaceTest, RacingAddsMakeOneEntry)
{
    // Constructed without a query function: only Add and Count are used here.
    TQxMachineIDList list;
    constexpr int Threads = 8;
    for (int round = 0; round < 20; ++round)
    {
        // Thread i writes only found[i], and all slots are read after the jthreads have joined.
        std::vector<std::shared_ptr<TQxMachineIDConnections>> found(Threads);
        std::latch start{ Threads };
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < Threads; ++i)
            {
                threads.emplace_back(
                    [&, i]
                    {
                        start.arrive_and_wait();
                        // Letter case aside, one MachineID.
                        found[i] = list.Add(i % 2 == 0 ? "{abc-def}" : "{ABC-DEF}");
                    });
            }
        }
        // The round number is printed on failure; ASSERT stops the test at the first bad round.
        ASSERT_EQ(list.Count(), 1u) << "round " << round;
        for (auto const& entry : found)
        {
            // Every thread gets the same shared entry, whether its Add created it or found it.
            EXPECT_EQ(entry, found[0]);
        }
        // Empties the list so the next round races to create the entry again.
        list.FreeList();
    }
}

// Probes that run on their own while others delete the machine; the list joins them when it goes.
TEST(ConnectionsRaceTest, BackgroundProbesWhileTheMachineIsDeleted)
{
    std::atomic<int> started{ 0 };
    std::atomic<int> ended{ 0 };
    {
        // The wrapped query counts each probe's start and end around SlowQuery.
        TQxMachineIDList list{
            [&](std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)
            {
                ++started;
                int const rc = SlowQuery(host, port, machine_id, out);
                ++ended;
                return rc;
            }
        };
        constexpr int Threads = 4;
        std::latch start{ Threads };
        std::vector<std::jthread> threads;
        for (int i = 0; i < Threads; ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    start.arrive_and_wait();
                    for (int n = 0; n < 20; ++n)
                    {
                        // Threads alternate between the answering received address and the
                        // refusing local one; even index i starts with the received one.
                        bool const recv = (i + n) % 2 == 0;
                        // Check is expected to return true for both endpoints, the refusing one
                        // included.
                        EXPECT_TRUE(
                            list.Check(MachineId, recv ? RecvHost : LocalHost, recv ? RecvPort : LocalPort, false));
                        // At n = 0, 5, 10 and 15 each thread deletes the machine: four deletes per
                        // thread, sixteen in all.
                        if (n % 5 == 0)
                        {
                            list.Delete(MachineId);
                        }
                    }
                });
        }
        // Joins the four threads while the list still lives, so probes they started may still be
        // running.
        threads.clear();
        if (auto const entry = list.Find(MachineId))
        {
            EXPECT_TRUE(CandidatesAreSound(entry->Candidates()));
        }
    }
    // Four threads times 20 Checks makes 80 probes; ended matching started shows the list's
    // destruction waited for every probe to return.
    EXPECT_EQ(started.load(), 80);
    EXPECT_EQ(ended.load(), 80);
}

} // namespace
} // namespace qx
