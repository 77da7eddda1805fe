/*
 * Tests the gateway's in-memory lists. TQxCommList pools one role's connections as idle or busy
 * and lets callers block for one. TQxGWMachineIDList keys machines by trimmed, case-insensitive ID
 * and files each connection into a role list. TQxGWFolderList holds folder registrations with
 * bounded names. TQxGWReferenceIDs maps non-zero references to connections. Connections are
 * socketless TcpConnection objects, because the lists only compare and hold them. ExpectSound
 * checks the idle and busy split after each change. The blocking tests poll Waiting() until a
 * waiter is parked, and only then make the change that should wake it.
 */
#include "server/gateway_lists.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/identity.h"
#include "platform/socket.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::Since;
using test::WaitFor;

constexpr char const* MachineA = "{5B0C2E4A-1D3F-4A6B-8C9D-0E1F2A3B4C5D}";
constexpr char const* MachineB = "{6C1D3F5B-2E4A-4B7C-9D0E-1F2A3B4C5D6E}";

// A connection object without a socket: the lists only compare and hold them.
GatewayPeer FakeConnection()
{
    // A shared atomic counter gives each fake connection its own id.
    static std::atomic<std::uint64_t> next_id{ 1 };
    return std::make_shared<TcpConnection>(
        platform::Socket{},
        next_id.fetch_add(1),
        false,
        false,
        1000ms,
        platform::SystemClock());
}

// Idle and Busy are disjoint and together exactly All.
void ExpectSound(TQxCommList const& list)
{
    auto const all = list.All();
    auto idle = list.Idle();
    auto busy = list.Busy();
    std::set<GatewayPeer> const idle_set(idle.begin(), idle.end());
    std::set<GatewayPeer> const busy_set(busy.begin(), busy.end());
    std::set<GatewayPeer> const all_set(all.begin(), all.end());
    // A view holding one connection twice would give a smaller set, so equal sizes mean no
    // duplicates.
    EXPECT_EQ(idle_set.size(), idle.size());
    EXPECT_EQ(busy_set.size(), busy.size());
    EXPECT_EQ(all_set.size(), all.size());
    std::vector<GatewayPeer> both;
    // std::set keeps both ranges sorted, as set_intersection requires.
    std::set_intersection(idle_set.begin(), idle_set.end(), busy_set.begin(), busy_set.end(), std::back_inserter(both));
    EXPECT_TRUE(both.empty());
    std::set<GatewayPeer> joined = idle_set;
    joined.insert(busy_set.begin(), busy_set.end());
    EXPECT_EQ(joined, all_set);
}

// ---------------------------------------------------------------------------------------------
// TQxCommList

TEST(CommListTest, FilingTwiceReturnsMinusOneAndKeepsOneIdleCopy)
{
    TQxCommList list("SHELL");
    auto const a = FakeConnection();
    auto const b = FakeConnection();
    // Add returns the new connection's index: 0 for a, then 1 for b.
    EXPECT_EQ(list.Add(a), 0);
    EXPECT_EQ(list.Add(b), 1);
    // Filing a again gives -1 and adds no second copy, so the count stays 2.
    EXPECT_EQ(list.Add(a), -1);
    EXPECT_EQ(list.Count(), 2);
    // Idle lists connections in the order they were filed.
    EXPECT_EQ(list.Idle(), (std::vector<GatewayPeer>{ a, b }));
    EXPECT_EQ(list.IndexOf(b), 1);
    EXPECT_EQ(list.IndexOf(FakeConnection()), -1);
}

TEST(CommListTest, IdleConnectionsAreTakenFirstInFirstOut)
{
    TQxCommList list("SERVER");
    auto const a = FakeConnection();
    auto const b = FakeConnection();
    list.Add(a);
    list.Add(b);
    // A 0ms wait takes an idle connection without blocking; the first filed comes out first.
    EXPECT_EQ(list.AcquireIdle(0ms), a);
    EXPECT_EQ(list.AcquireIdle(0ms), b);
    auto const start = SteadyClock::now();
    // With none idle, a 100ms wait gives nullptr only after the full 100ms has passed.
    EXPECT_EQ(list.AcquireIdle(100ms), nullptr);
    EXPECT_GE(Since(start), 100ms);
    // Released ones queue up behind those idle before them.
    list.Release(b);
    // b is released before a, so b heads the idle queue.
    list.Release(a);
    EXPECT_EQ(list.AcquireIdle(0ms), b);
    ExpectSound(list);
}

TEST(CommListTest, AcquireOfABusyConnectionGivesNothingAndLeavesItBusy)
{
    TQxCommList list("SHELL");
    auto const a = FakeConnection();
    list.Add(a);
    EXPECT_EQ(list.Acquire(a), a);
    // a is already busy, so a second Acquire gives nullptr and a stays busy.
    EXPECT_EQ(list.Acquire(a), nullptr);
    EXPECT_EQ(list.Busy(), std::vector<GatewayPeer>{ a });
    // A connection that was never filed cannot be acquired either.
    EXPECT_EQ(list.Acquire(FakeConnection()), nullptr);
    // Release of a connection that is not busy does nothing.
    list.Release(FakeConnection());
    EXPECT_EQ(list.Busy(), std::vector<GatewayPeer>{ a });
    ExpectSound(list);
}

TEST(CommListTest, AWaitIsWokenByAReleaseOrAnAdd)
{
    // The same scenario runs twice: once woken by a Release, once by an Add.
    for (bool const by_release : { true, false })
    {
        TQxCommList list("SERVER");
        auto const a = FakeConnection();
        if (by_release)
        {
            list.Add(a);
            // a is made busy, so the waiter below finds nothing idle.
            ASSERT_EQ(list.AcquireIdle(0ms), a);
        }
        // The wait is a minute long: being woken well before that is being woken by the change.
        auto const start = SteadyClock::now();
        auto waiter = std::async(std::launch::async, [&] { return list.AcquireIdle(60000ms); });
        // The change must come only after the waiter is parked; otherwise AcquireIdle could find a
        // without ever having been woken.
        ASSERT_TRUE(WaitFor([&] { return list.Waiting() == 1; }));
        if (by_release)
        {
            list.Release(a);
        }
        else
        {
            list.Add(a);
        }
        EXPECT_EQ(waiter.get(), a) << by_release;
        // 30s is half the wait, so the waiter returned because of the change and not its timeout.
        EXPECT_LT(Since(start), 30s);
        EXPECT_EQ(list.Waiting(), 0);
        // The woken waiter took a, so a is now busy.
        EXPECT_EQ(list.Busy(), std::vector<GatewayPeer>{ a });
        ExpectSound(list);
    }
}

TEST(CommListTest, TheIdleWaitHasOneDeadlineHoweverOftenItIsWoken)
{
    TQxCommList list("SERVER");
    auto const other = FakeConnection();
    std::atomic<bool> done{ false };
    auto const start = SteadyClock::now();
    // Removing a connection wakes the waiters without giving them anything. It stops by itself,
    // so that a wait that starts over with every wake-up ends too, late.
    std::jthread disturber(
        [&]
        {
            while (!done.load() && Since(start) < 20s)
            {
                // Every 10ms a Remove of a connection that was never filed wakes the waiter, about
                // 30 times within its 300ms wait.
                list.Remove(other);
                std::this_thread::sleep_for(10ms);
            }
        });
    // The wait must still end at 300ms after start, counted once from its beginning.
    EXPECT_EQ(list.AcquireIdle(300ms), nullptr);
    auto const waited = Since(start);
    // This stops the disturber's loop; the jthread joins when it goes out of scope.
    done.store(true);
    EXPECT_GE(waited, 300ms);
    // A wait that started over with every wake-up would last as long as the disturber.
    EXPECT_LT(waited, 10s);
}

TEST(CommListTest, AStopRequestEndsTheWaitAtOnce)
{
    TQxCommList list("SERVER");
    std::stop_source stop;
    auto const start = SteadyClock::now();
    // The stop token is passed into the wait, so request_stop ends it without any change to the
    // list.
    auto waiter = std::async(std::launch::async, [&] { return list.AcquireIdle(60000ms, stop.get_token()); });
    ASSERT_TRUE(WaitFor([&] { return list.Waiting() == 1; }));
    stop.request_stop();
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_LT(Since(start), 30s);
}

TEST(CommListTest, ALastConnectionGoingEndsTheWaitForAnIdleOneAndLaterWaitsAtOnce)
{
    TQxCommList list("SERVER");
    // Deserted is false for a list that never held a connection, and stays false after removing
    // one it never held.
    EXPECT_FALSE(list.Deserted()) << "a list that never had a connection";
    list.Remove(FakeConnection());
    EXPECT_FALSE(list.Deserted()) << "removing what was never filed";

    // Filed busy (as identification files it): a delivery waits for it to become idle.
    auto const a = FakeConnection();
    // The second argument files a busy, so the waiter cannot take it.
    list.Add(a, true);
    auto const start = SteadyClock::now();
    auto waiter = std::async(std::launch::async, [&] { return list.AcquireIdle(60000ms); });
    ASSERT_TRUE(WaitFor([&] { return list.Waiting() == 1; }));
    // Removing the last connection ends the wait with nullptr, even though that connection was
    // busy.
    list.Remove(a);
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_TRUE(list.Deserted());
    // While deserted, a minute-long wait gives nullptr at once; 360 checks this against the same
    // start time.
    EXPECT_EQ(list.AcquireIdle(60000ms), nullptr);
    EXPECT_LT(Since(start), 30s);

    // A connection filed again ends it.
    auto const b = FakeConnection();
    // Filing any connection ends the deserted state, and that connection is idle.
    list.Add(b);
    EXPECT_FALSE(list.Deserted());
    EXPECT_EQ(list.AcquireIdle(0ms), b);
    ExpectSound(list);
}

TEST(CommListTest, AcquireWhenFreeWaitsForTheOneConnection)
{
    TQxCommList list("SHELL");
    auto const a = FakeConnection();
    auto const b = FakeConnection();
    list.Add(a);
    list.Add(b);
    ASSERT_EQ(list.Acquire(a), a);
    // AcquireWhenFree waits for a alone and ignores any other idle connection.
    auto waiter = std::async(std::launch::async, [&] { return list.AcquireWhenFree(a, 60000ms); });
    ASSERT_TRUE(WaitFor([&] { return list.Waiting() == 1; }));
    // Another idle connection is no use to it.
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    list.Release(a);
    EXPECT_EQ(waiter.get(), a);

    // A connection removed while waited for, or never filed, gives nothing at once.
    auto removed = std::async(std::launch::async, [&] { return list.AcquireWhenFree(a, 60000ms); });
    ASSERT_TRUE(WaitFor([&] { return list.Waiting() == 1; }));
    // Removing the connection being waited for gives that waiter nullptr at once.
    list.Remove(a);
    EXPECT_EQ(removed.get(), nullptr);
    auto const start = SteadyClock::now();
    // For a connection never filed there is nothing to wait for, so nullptr comes back at once.
    EXPECT_EQ(list.AcquireWhenFree(FakeConnection(), 60000ms), nullptr);
    EXPECT_LT(Since(start), 30s);
    ExpectSound(list);
}

TEST(CommListTest, IdleAndBusyStayDisjointAndCompleteUnderAnyOrderOfOperations)
{
    TQxCommList list("TRANSFER");
    std::vector<GatewayPeer> pool;
    for (int i = 0; i < 6; ++i)
    {
        pool.push_back(FakeConnection());
    }
    // The fixed seed repeats the same 2000 steps on every run, so the reported step number always
    // names the same state.
    std::mt19937 random{ 20240611 };
    for (int step = 0; step < 2000; ++step)
    {
        auto const& connection = pool[random() % pool.size()];
        switch (random() % 5)
        {
        case 0:
            list.Add(connection);
            break;
        case 1:
            list.Acquire(connection);
            break;
        case 2:
            list.AcquireIdle(0ms);
            break;
        case 3:
            list.Release(connection);
            break;
        case 4:
            // Remove happens on only one draw in three, so removals are rarer than the other four
            // operations.
            if (random() % 3 == 0)
            {
                list.Remove(connection);
            }
            break;
        }
        ExpectSound(list);
        // Stops at the first step that breaks the split and reports which step it was.
        if (HasFailure())
        {
            FAIL() << "after step " << step;
        }
    }
}

// Eight threads make 200 deliveries each over four connections, 1600 in all; none may hold a
// connection another thread holds.
TEST(CommListTest, ConcurrentDeliveriesNeverShareAConnection)
{
    TQxCommList list("SERVER");
    for (int i = 0; i < 4; ++i)
    {
        list.Add(FakeConnection());
    }
    std::mutex mutex;
    std::set<GatewayPeer> in_use;
    std::atomic<int> clashes{ 0 };
    std::atomic<int> deliveries{ 0 };
    {
        // The jthreads join at the end of this inner scope, before the counts below are checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back(
                [&]
                {
                    for (int i = 0; i < 200; ++i)
                    {
                        // A timed-out wait skips its delivery, which would leave the total below
                        // 1600.
                        auto const taken = list.AcquireIdle(2000ms);
                        if (!taken)
                        {
                            continue;
                        }
                        {
                            std::scoped_lock lock{ mutex };
                            // insert gives second == false when the connection is already in
                            // in_use, meaning another thread holds it too.
                            clashes += in_use.insert(taken).second ? 0 : 1;
                        }
                        // Yielding while holding the connection widens the window in which another
                        // thread could wrongly take it.
                        std::this_thread::yield();
                        {
                            std::scoped_lock lock{ mutex };
                            in_use.erase(taken);
                        }
                        list.Release(taken);
                        ++deliveries;
                    }
                });
        }
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(deliveries.load(), 1600);
    // After every release, all four connections are back in Idle.
    EXPECT_EQ(list.Idle().size(), 4u);
    ExpectSound(list);
}

// ---------------------------------------------------------------------------------------------
// TQxGWMachineIDList

TQxGWMachineInfo SomeInfo()
{
    return TQxGWMachineInfo{ "PC-1", "alice", "203.0.113.5", 3215, "192.168.1.20", 4000 };
}

TEST(MachineListTest, FindTrimsAndIgnoresCaseButDeleteTakesTheTextAsGiven)
{
    TQxGWMachineIDList machines;
    // The ID is padded with spaces and a tab; the entry stores it trimmed, as 496 checks.
    auto const entry = machines.Add(std::string{ "  " } + MachineA + "\t");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->MachineID(), MachineA);
    // Add creates a session ID in GUID text form.
    EXPECT_TRUE(platform::IsGuidText(entry->SessionID()));

    std::string lower = MachineA;
    std::transform(
        lower.begin(),
        lower.end(),
        lower.begin(),
        [](char c) { return static_cast<char>(std::tolower(c)); });
    // Find ignores case and surrounding blanks: lower case, padded or not, finds the same entry.
    EXPECT_EQ(machines.Find(lower), entry);
    EXPECT_EQ(machines.Find(" " + lower + " "), entry);
    EXPECT_EQ(machines.IndexOf(" " + lower), 0);
    EXPECT_EQ(machines.Find(MachineB), nullptr);
    EXPECT_EQ(machines.IndexOf(MachineB), -1);

    // Delete does not trim: the padded text removes nothing, while the unpadded lower-case text
    // removes the entry.
    machines.Delete(" " + lower + " ");
    EXPECT_EQ(machines.Count(), 1);
    machines.Delete(lower);
    EXPECT_EQ(machines.Count(), 0);
}

TEST(MachineListTest, AddOfAPresentMachineGivesNothingAndKeepsTheEntry)
{
    TQxGWMachineIDList machines;
    auto const entry = machines.Add(MachineA);
    ASSERT_NE(entry, nullptr);
    std::string const session = entry->SessionID();
    // Adding a machine that is already present, even padded, gives nullptr and leaves the entry
    // and its session as they were.
    EXPECT_EQ(machines.Add(std::string{ " " } + MachineA), nullptr);
    EXPECT_EQ(machines.Find(MachineA), entry);
    EXPECT_EQ(entry->SessionID(), session);
    EXPECT_EQ(machines.Count(), 1);
}

TEST(MachineListTest, FilingIndexesTheConnectionByRoleAndKeepsTheSession)
{
    TQxGWMachineIDList machines;
    auto const shell = FakeConnection();
    auto const server = FakeConnection();
    auto const transfer = FakeConnection();
    // Role names match without regard to case: "shell", "Server" and "TRANSFER" are all filed. A
    // non-null List means a role list took the connection.
    auto const first = machines.File(MachineA, shell, "shell", SomeInfo());
    ASSERT_TRUE(first.List != nullptr);
    // A second filing for the same machine returns the existing entry.
    EXPECT_EQ(machines.File(MachineA, server, "Server", SomeInfo()).Entry, first.Entry);
    machines.File(MachineA, transfer, "TRANSFER", SomeInfo());

    struct Case
    {
        GatewayPeer Connection;
        std::string_view Role;
    };
    for (auto const& [connection, role] :
         { Case{ shell, ShellRoleName }, Case{ server, ServerRoleName }, Case{ transfer, TransferRoleName } })
    {
        // FindByObject gives the entry and the canonical role name, and it tests false when
        // nothing holds the connection.
        auto const sender = machines.FindByObject(connection);
        ASSERT_TRUE(sender) << role;
        EXPECT_EQ(sender.Entry, first.Entry);
        EXPECT_EQ(sender.RoleName, role);
    }
    EXPECT_FALSE(machines.FindByObject(FakeConnection()));
    // A miss reports UnknownRoleName.
    EXPECT_EQ(machines.FindByObject(FakeConnection()).RoleName, UnknownRoleName);
    EXPECT_EQ(first.Entry->Info(), SomeInfo());
    // The three filings added one connection to each role, three in all.
    EXPECT_EQ(first.Entry->ConnectionCount(), 3);
}

TEST(MachineListTest, AnUnknownRoleFilesNothingAndKeepsNoNewEntry)
{
    TQxGWMachineIDList machines;
    auto const connection = FakeConnection();
    // An unknown role files nothing: List is nullptr. The returned Entry is not kept, so Count
    // stays 0.
    auto const filing = machines.File(MachineA, connection, "OBSERVER", SomeInfo());
    EXPECT_EQ(filing.List, nullptr);
    ASSERT_NE(filing.Entry, nullptr);
    EXPECT_FALSE(machines.FindByObject(connection));
    EXPECT_EQ(machines.Count(), 0);
}

TEST(MachineListTest, IdentifyingUnderAnotherMachineLeavesTheOldOne)
{
    TQxGWMachineIDList machines;
    auto const connection = FakeConnection();
    auto const stays = FakeConnection();
    machines.File(MachineA, connection, "SERVER", SomeInfo());
    machines.File(MachineA, stays, "SHELL", SomeInfo());
    auto const old_entry = machines.Find(MachineA);

    // Refiling a connection under MachineB reports where it came from: MachineA's SERVER list, now
    // with no server left. MachineA's entry stays because it still holds stays.
    auto const filing = machines.File(MachineB, connection, "SHELL", SomeInfo());
    EXPECT_EQ(filing.Previous.Entry, old_entry);
    EXPECT_EQ(filing.Previous.RoleName, ServerRoleName);
    EXPECT_TRUE(filing.Previous.LastServerGone);
    EXPECT_FALSE(filing.Previous.EntryDeleted);
    EXPECT_EQ(old_entry->ServerList().Count(), 0);
    EXPECT_EQ(machines.FindByObject(connection).Entry, filing.Entry);

    // Its last connection moves too: the old machine goes.
    auto const last = machines.File(MachineB, stays, "SHELL", SomeInfo());
    EXPECT_TRUE(last.Previous.EntryDeleted);
    EXPECT_EQ(machines.Find(MachineA), nullptr);
    EXPECT_EQ(machines.Count(), 1);
}

TEST(MachineListTest, IdentifyingAgainInTheSameMachineKeepsItsEntry)
{
    TQxGWMachineIDList machines;
    auto const connection = FakeConnection();
    auto const first = machines.File(MachineA, connection, "SERVER", SomeInfo());
    // Refiling the same connection in the same machine and role reports no loss and files it only
    // once.
    auto const again = machines.File(MachineA, connection, "SERVER", SomeInfo());
    EXPECT_EQ(again.Entry, first.Entry);
    EXPECT_FALSE(again.Previous.LastServerGone);
    EXPECT_FALSE(again.Previous.EntryDeleted);
    EXPECT_EQ(first.Entry->ServerList().Count(), 1);
}

TEST(MachineListTest, AnEntryGoesOnlyWithItsLastConnection)
{
    struct Step
    {
        char const* Lost;
        bool LastServerGone;
        bool EntryDeleted;
    };
    // Two SERVER connections, one SHELL, one TRANSFER, lost in the order given.
    std::vector<std::vector<Step>> const orders = {
        { { "shell", false, false },
          { "server1", false, false },
          { "server2", true, false },
          { "transfer", true, true } },
        { { "server1", false, false },
          { "transfer", false, false },
          { "server2", true, false },
          { "shell", true, true } },
        { { "transfer", false, false },
          { "shell", false, false },
          { "server1", false, false },
          { "server2", true, true } },
    };
    for (auto const& order : orders)
    {
        TQxGWMachineIDList machines;
        std::map<std::string, GatewayPeer> connections;
        for (auto const& [name, role] : { std::pair{ "shell", "SHELL" },
                                          std::pair{ "server1", "SERVER" },
                                          std::pair{ "server2", "SERVER" },
                                          std::pair{ "transfer", "TRANSFER" } })
        {
            connections[name] = FakeConnection();
            machines.File(MachineA, connections[name], role, SomeInfo());
        }
        for (auto const& step : order)
        {
            // Detach removes the connection and reports the entry it left, along with both flags.
            auto const detached = machines.Detach(connections[step.Lost]);
            ASSERT_NE(detached.Entry, nullptr) << step.Lost;
            EXPECT_EQ(detached.LastServerGone, step.LastServerGone) << step.Lost;
            EXPECT_EQ(detached.EntryDeleted, step.EntryDeleted) << step.Lost;
            // The entry can be found until the step that deletes it.
            EXPECT_EQ(machines.Find(MachineA) != nullptr, !step.EntryDeleted) << step.Lost;
            EXPECT_FALSE(machines.FindByObject(connections[step.Lost]));
        }
        // A second report of a loss finds nothing.
        EXPECT_EQ(machines.Detach(connections["shell"]).Entry, nullptr);
    }
}

TEST(MachineListTest, AnEntryHeldByAnotherThreadOutlivesItsDeletion)
{
    TQxGWMachineIDList machines;
    auto const connection = FakeConnection();
    machines.File(MachineA, connection, "SERVER", SomeInfo());
    // Find hands out a shared pointer, so the entry stays usable after Delete takes it out of the
    // list.
    auto const held = machines.Find(MachineA);
    machines.Delete(MachineA);
    EXPECT_EQ(machines.Find(MachineA), nullptr);
    EXPECT_FALSE(machines.FindByObject(connection));
    // Still usable by whoever found it.
    EXPECT_EQ(held->MachineID(), MachineA);
    EXPECT_EQ(held->ServerList().Count(), 1);
}

TEST(MachineListTest, FindByObjectTracesEachEntryAndRoleItLooksThrough)
{
    std::vector<std::string> lines;
    // The log callback receives a level and a line of text; here each call is recorded as "level
    // text".
    TQxGWMachineIDList machines([&](int level, std::string_view text)
                                { lines.push_back(std::to_string(level) + " " + std::string{ text }); });
    auto const server = FakeConnection();
    auto const transfer = FakeConnection();
    machines.File(MachineA, server, "SERVER", SomeInfo());
    machines.File(MachineB, transfer, "TRANSFER", SomeInfo());
    std::string const head = "8 TQxGWMachineIDList.FindByObject: ";
    auto const role = [&](char const* lock)
    {
        // Each role lock is traced once before it is taken and once after.
        return std::vector<std::string>{ head + "Locking " + lock + ": Before", head + "Locking " + lock + ": After" };
    };
    auto const entry = [&](int index, std::string const& machine_id, std::vector<char const*> const& locks)
    {
        // Each entry examined is traced with its index and MachineID, then with the locks taken on
        // it.
        std::vector<std::string> run{ head + "Index=" + std::to_string(index) + " MachineID=" + machine_id };
        for (auto const* lock : locks)
        {
            auto const pair = role(lock);
            run.insert(run.end(), pair.begin(), pair.end());
        }
        return run;
    };
    auto const all = std::vector<char const*>{ "LockShellList", "LockMonitorList", "LockTransferList" };
    struct Case
    {
        char const* Name;
        GatewayPeer Connection;
        std::vector<std::vector<std::string>> Runs;
        std::string Leave;
        char const* Role;
    };
    // The search stops at the lock where the connection is found. A SERVER connection of the first
    // entry is traced after two locks and leaves with "(2)". A TRANSFER connection of the second
    // entry is traced after every lock of both entries and leaves with "(3)". A miss walks every
    // entry and every lock and leaves with a bare "LEAVE".
    Case const cases[] = {
        { "SERVER of the first",
          server,
          { entry(0, MachineA, { "LockShellList", "LockMonitorList" }) },
          "LEAVE (2)",
          "SERVER" },
        { "TRANSFER of the second",
          transfer,
          { entry(0, MachineA, all), entry(1, MachineB, all) },
          "LEAVE (3)",
          "TRANSFER" },
        { "held by none", FakeConnection(), { entry(0, MachineA, all), entry(1, MachineB, all) }, "LEAVE", nullptr },
    };
    for (auto const& c : cases)
    {
        lines.clear();
        auto const sender = machines.FindByObject(c.Connection);
        std::vector<std::string> expected{ head + "ENTER" };
        for (auto const& run : c.Runs)
        {
            expected.insert(expected.end(), run.begin(), run.end());
        }
        expected.push_back(head + c.Leave);
        EXPECT_EQ(lines, expected) << c.Name;
        EXPECT_EQ(sender ? sender.RoleName : std::string{}, c.Role ? c.Role : "") << c.Name;
    }

    // Without a log nothing is traced and the same is found.
    TQxGWMachineIDList quiet;
    quiet.File(MachineA, server, "SERVER", SomeInfo());
    EXPECT_EQ(quiet.FindByObject(server).RoleName, "SERVER");
}

TEST(MachineListTest, FilingTracesEachOfItsStepsBeforeAndAfter)
{
    TQxGWMachineIDList machines;
    using Step = TQxGWMachineIDList::FilingStep;
    std::vector<std::pair<Step, bool>> steps;
    auto const trace = [&](Step step, bool done)
    {
        steps.emplace_back(step, done);
    };
    auto const connection = FakeConnection();
    // A valid role and an unknown one both go through all three steps, each traced before and
    // after.
    for (auto const* role : { "SERVER", "NOT A ROLE" })
    {
        steps.clear();
        machines.File(MachineA, connection, role, SomeInfo(), trace);
        EXPECT_EQ(
            steps,
            (std::vector<std::pair<Step, bool>>{
                { Step::DeletingPreviousInfo, false },
                { Step::DeletingPreviousInfo, true },
                { Step::AddingCurrentInfo, false },
                { Step::AddingCurrentInfo, true },
                { Step::AddingIntoRightList, false },
                { Step::AddingIntoRightList, true },
            }))
            << role;
    }
}

// ---------------------------------------------------------------------------------------------
// TQxGWFolderList

constexpr char const* FolderF = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";

// Each registration gets its own password, so a test can tell which registration's credentials
// were kept.
TQxGWFolderMachineNode Logon(std::string password)
{
    TQxGWFolderMachineNode node;
    node.PassiveLogonMethod = 1;
    node.PassivePassword = std::move(password);
    return node;
}

TEST(FolderListTest, UnregisteringTheLastMachineRemovesTheFolderAndItsNames)
{
    TQxGWFolderList folders;
    folders.Register(FolderF, "Photos", Logon("a"), MachineA);
    folders.Register(FolderF, "Photos", Logon("b"), MachineB);
    // Unregistering MachineA leaves the folder registered by MachineB alone.
    folders.UnregisterMachine(MachineA);
    auto const node = folders.Find(FolderF);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->MachineIDs(), std::vector<std::string>{ MachineB });

    // When the last machine is unregistered, the folder goes with its names, so a new registration
    // starts with only "Pictures".
    folders.Unregister(FolderF, MachineB);
    EXPECT_EQ(folders.Find(FolderF), nullptr);
    EXPECT_EQ(folders.Count(), 0);

    folders.Register(FolderF, "Pictures", Logon("c"), MachineA);
    EXPECT_EQ(folders.Find(FolderF)->Names(), std::vector<std::string>{ "Pictures" });
}

TEST(FolderListTest, ARepeatedRegistrationAddsANameButKeepsTheFirstCredentials)
{
    TQxGWFolderList folders;
    folders.Register(FolderF, "Photos", Logon("first"), MachineA);
    std::string lower = FolderF;
    std::transform(
        lower.begin(),
        lower.end(),
        lower.begin(),
        [](char c) { return static_cast<char>(std::tolower(c)); });
    // The lower-case folder ID reaches the same folder. "PHOTOS" matches "Photos" without regard
    // to case, so it adds no name, while "Holidays" adds one. The password stays "first".
    folders.Register(lower, "PHOTOS", Logon("second"), MachineA);
    folders.Register(FolderF, "Holidays", Logon("third"), MachineA);
    EXPECT_EQ(folders.Count(), 1);
    auto const node = folders.Find(lower);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Names(), (std::vector<std::string>{ "Photos", "Holidays" }));
    EXPECT_EQ(node->MachineIDs().size(), 1u);
    ASSERT_NE(node->Machine(MachineA), nullptr);
    EXPECT_EQ(node->Machine(MachineA)->PassivePassword, "first");
    EXPECT_EQ(node->Machine(MachineB), nullptr);
}

TEST(FolderListTest, AFoldersNamesAreBoundedPerMachineAndInAll)
{
    TQxGWFolderList folders;
    // A machine that makes up names keeps its first few; known names cost nothing, and the
    // machine stays filed whatever its name.
    std::vector<std::string> kept;
    // One machine may add at most MaxFolderNamesPerMachine new names; each name after that makes
    // Register return false and is dropped.
    for (std::size_t i = 0; i < MaxFolderNamesPerMachine + 3; ++i)
    {
        std::string const name = std::string{ "A" }.append(std::to_string(i));
        bool const fits = i < MaxFolderNamesPerMachine;
        EXPECT_EQ(folders.Register(FolderF, name, Logon("a"), MachineA), fits) << name;
        if (fits)
        {
            kept.push_back(name);
        }
    }
    // "a0" matches the kept "A0" without regard to case, so it adds nothing and succeeds although
    // MachineA is at its bound.
    EXPECT_TRUE(folders.Register(FolderF, "a0", Logon("a"), MachineA));
    auto const node = folders.Find(FolderF);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Names(), kept);
    EXPECT_EQ(node->MachineIDs(), std::vector<std::string>{ MachineA });

    // A name longer than a name may be is left out.
    EXPECT_TRUE(folders.Register(FolderF, "A1", Logon("b"), MachineB));
    // A name one byte over MaxFolderNameBytes is refused; one of exactly that length is kept,
    // adding one name.
    EXPECT_FALSE(folders.Register(FolderF, std::string(MaxFolderNameBytes + 1, 'x'), Logon("b"), MachineB));
    EXPECT_TRUE(folders.Register(FolderF, std::string(MaxFolderNameBytes, 'x'), Logon("b"), MachineB));
    EXPECT_EQ(node->Names().size(), kept.size() + 1);

    // Many machines fill the folder up to its bound; the next name is left out, its machine filed.
    std::size_t machines = 2;
    while (node->Names().size() < MaxFolderNames)
    {
        std::string const machine = platform::NewGuidText();
        for (std::size_t i = 0; i < MaxFolderNamesPerMachine; ++i)
        {
            folders.Register(FolderF, machine + std::to_string(i), Logon("m"), machine);
        }
        ++machines;
    }
    EXPECT_EQ(node->Names().size(), MaxFolderNames);
    std::string const last = platform::NewGuidText();
    // At MaxFolderNames a new name is refused. A known name still succeeds, and either way the
    // machine is filed, giving machines + 1 in 860.
    EXPECT_FALSE(folders.Register(FolderF, "Last", Logon("l"), last));
    EXPECT_TRUE(folders.Register(FolderF, "A0", Logon("l"), last));
    EXPECT_EQ(node->Names().size(), MaxFolderNames);
    EXPECT_EQ(node->MachineIDs().size(), machines + 1);
    EXPECT_NE(node->Machine(last), nullptr);
}

TEST(FolderListTest, UnknownKeysChangeNothing)
{
    TQxGWFolderList folders;
    folders.Register(FolderF, "Photos", Logon("a"), MachineA);
    // Unknown keys change nothing: a machine not registered for the folder, a folder ID that is
    // not filed (MachineB), and an unknown machine.
    folders.Unregister(FolderF, MachineB);
    folders.Unregister(MachineB, MachineA);
    folders.UnregisterMachine(MachineB);
    ASSERT_NE(folders.Find(FolderF), nullptr);
    EXPECT_EQ(folders.Find(FolderF)->MachineIDs(), std::vector<std::string>{ MachineA });
}

TEST(FolderListTest, UnregisterMachineLeavesEveryFolderWithoutIt)
{
    TQxGWFolderList folders;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i)
    {
        ids.push_back(platform::NewGuidText());
        // Five folders are registered by MachineA, and the odd ones (1 and 3) by MachineB as well.
        // Removing MachineA leaves only those two, in filing order.
        folders.Register(ids.back(), std::string{ "F" }.append(std::to_string(i)), Logon("a"), MachineA);
        if (i % 2 == 1)
        {
            folders.Register(ids.back(), std::string{ "F" }.append(std::to_string(i)), Logon("b"), MachineB);
        }
    }
    folders.UnregisterMachine(MachineA);
    EXPECT_EQ(folders.FolderIDs(), (std::vector<std::string>{ ids[1], ids[3] }));
}

TEST(FolderListTest, MachineIDsOfIsACopyInRegistrationOrder)
{
    TQxGWFolderList folders;
    // An unknown folder gives nullopt, not an empty list.
    EXPECT_EQ(folders.MachineIDsOf(FolderF), std::nullopt);
    folders.Register(FolderF, "Photos", Logon("a"), MachineB);
    folders.Register(FolderF, "Photos", Logon("b"), MachineA);
    // The copy is taken before both unregistrations and keeps registration order, MachineB first.
    auto const copy = folders.MachineIDsOf(FolderF);
    folders.Unregister(FolderF, MachineB);
    folders.Unregister(FolderF, MachineA);
    EXPECT_EQ(copy, (std::vector<std::string>{ MachineB, MachineA }));
    EXPECT_EQ(folders.MachineIDsOf(FolderF), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// TQxGWReferenceIDs

TEST(ReferenceIDsTest, EachLiveConnectionHasItsOwnNonZeroReference)
{
    // A source that repeats itself and gives 0 now and then.
    std::vector<std::uint32_t> values{ 0, 7, 7, 0, 0xFFFFFFF9u, 7, 9 };
    std::size_t next = 0;
    TQxGWReferenceIDs references([&] { return values[next++ % values.size()]; });
    auto const a = FakeConnection();
    auto const b = FakeConnection();
    auto const c = FakeConnection();
    EXPECT_EQ(references.Assign(a), 7);
    EXPECT_EQ(references.Assign(b), -7);
    EXPECT_EQ(references.Assign(a), 7);
    EXPECT_EQ(references.Assign(c), 9);
    EXPECT_EQ(references.Connection(7), a);
    EXPECT_EQ(references.Connection(-7), b);
    EXPECT_EQ(references.Connection(0), nullptr);

    // Forget drops a's reference; forgetting it again leaves the count at 2.
    references.Forget(a);
    EXPECT_EQ(references.Connection(7), nullptr);
    EXPECT_EQ(references.Count(), 2u);
    references.Forget(a);
    EXPECT_EQ(references.Count(), 2u);
}

// With the default source, 200 connections get 200 distinct non-zero references. Fewer than three
// of them come exactly one above the previous, so they are not handed out by counting.
TEST(ReferenceIDsTest, ReferencesAreNotACounter)
{
    TQxGWReferenceIDs references;
    std::vector<GatewayPeer> connections;
    std::set<std::int32_t> seen;
    int ascending_by_one = 0;
    std::int32_t previous = 0;
    for (int i = 0; i < 200; ++i)
    {
        connections.push_back(FakeConnection());
        auto const reference = references.Assign(connections.back());
        EXPECT_NE(reference, 0);
        seen.insert(reference);
        ascending_by_one += reference == previous + 1 ? 1 : 0;
        previous = reference;
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_LT(ascending_by_one, 3);
}

TEST(ReferenceIDsTest, AFreedConnectionNamesNothing)
{
    TQxGWReferenceIDs references;
    auto connection = FakeConnection();
    auto const reference = references.Assign(connection);
    // The references do not keep a connection alive: once its last owner lets go, its reference
    // finds nothing.
    connection.reset();
    EXPECT_EQ(references.Connection(reference), nullptr);
}

} // namespace
} // namespace qx
