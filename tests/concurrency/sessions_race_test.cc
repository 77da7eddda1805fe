// Threads sharing one gateway session while others resolve and forget one machine over real
// (loopback) gateways.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/connections.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::BodyOf;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;

constexpr char const* MachineId = "{7D1C0E52-9A4B-4C1F-8E21-0F6B3A5D9C10}";

PeerQueryTimings FastQuery()
{
    return PeerQueryTimings{ test::FastEndpointTimings(), 3000ms };
}

class SessionsRaceTest : public ::testing::Test
{
protected:
    // Clearing the global session list after each case keeps one case's session from counting in
    // the next case's Count checks.
    ~SessionsRaceTest() override
    {
        gQxClients.Clear();
    }

    test::Sandbox sandbox_;
};

TEST_F(SessionsRaceTest, RacingLookupsMakeOneSharedSession)
{
    constexpr int Threads = 8;
    std::vector<std::shared_ptr<TQxShellClient>> found(Threads);
    // The latch holds all eight threads until each has arrived, so the lookups start together.
    std::latch start{ Threads };
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Threads; ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    start.arrive_and_wait();
                    // Every thread passes the same host and port but its own third argument, and
                    // all must still receive one shared session.
                    found[i] = GetClientByHostPort("gw.example.net", 3215, i);
                });
        }
    }
    EXPECT_EQ(gQxClients.Count(), 1u);
    for (auto const& session : found)
    {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session, found[0]);
    }
}

TEST_F(SessionsRaceTest, ManyThreadsShareOneSessionWhileOthersResolveAndDeleteOneMachine)
{
    // The folder's gateway knows the machine and answers finds; the machine's local address
    // does not know it, its received address does.
    FakeGateway local;
    FakeGateway recv;
    FakeGateway gateway;
    // The record gives recv's port as the machine's received address and local's port as its local
    // one. Both are on the fake host.
    AckQueryMachineIDRecord const known{ MachineId,           FakeGateway::Host(), recv.Port(),
                                         FakeGateway::Host(), local.Port(),        "{S-1}" };
    auto const ack = BodyOf([&](MemoryStream& s) { WriteAckQueryMachineID(known, s); });
    // The folder's gateway and recv answer the machine query with the record, while local answers
    // with an invalid-machine error. A correct resolution therefore ends at recv's port.
    gateway.Reply(ACTION_QUERY_MACHINEID, ACTION_ACK, ack);
    recv.Reply(ACTION_QUERY_MACHINEID, ACTION_ACK, ack);
    local.Reply(
        ACTION_QUERY_MACHINEID,
        ACTION_ERROR,
        BodyOf([](MemoryStream& s) { WriteErrorQueryMachineID(QXERR_INVALID_MACHINEID, MachineId, s); }));
    // The find-folder handler echoes the request's folder ID and name in its ack, so each
    // requester can tell its own reply from one meant for another thread.
    gateway.On(
        ACTION_FIND_FOLDER,
        [](test::ReceivedMessage const& message)
        {
            MemoryStream body{ message.Body };
            auto const request = ReadFindFolder(body);
            return FakeResponse{ { OutgoingMessage{
                                     ACTION_ACK,
                                     BodyOf(
                                         [&](MemoryStream& s) {
                                             WriteAckFindFolder({ request.FolderID, request.FolderName, "M" }, s);
                                         }) } },
                                 false };
        });

    TQxMachineIDList list{ PeerMachineQuery(FastQuery()) };
    constexpr int Requesters = 4;
    constexpr int Requests = 20;
    constexpr int Resolvers = 3;
    constexpr int Resolutions = 6;

    std::atomic<int> wrong_replies{ 0 };
    std::atomic<int> wrong_resolutions{ 0 };
    std::atomic<int> resolvers_left{ Resolvers };
    // One latch slot each for four requesters, three resolvers and the deleting thread, eight in
    // all.
    std::latch start{ Requesters + Resolvers + 1 };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Requesters; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    // Each requester fetches its session before the latch, so all four requesters
                    // hold the one shared session before any request is sent.
                    auto const session = GetClientByHostPort(
                        FakeGateway::Host(),
                        gateway.Port(),
                        0,
                        test::FastEndpointTimings());
                    start.arrive_and_wait();
                    for (int n = 0; n < Requests; ++n)
                    {
                        session->Connect(); // racing connects: one connection
                        // The folder ID is unique per thread and request, for example "{R-2-7}"
                        // for thread 2's eighth request.
                        std::string const folder = "{R-" + std::to_string(t) + "-" + std::to_string(n) + "}";
                        MemoryStream body;
                        WriteFindFolder({ folder, folder, "" }, body);
                        auto reply = session->Request(ACTION_FIND_FOLDER, body.Bytes(), 3000ms);
                        bool own = false;
                        // A reply counts as this thread's own only if it arrived as an ack to a
                        // find-folder request that names this thread's folder ID. Timeouts, errors
                        // and crossed replies all count as wrong.
                        if (reply.Status == TQxRequestStatus::Replied && reply.Action == ACTION_ACK)
                        {
                            own = ReadAck(reply.Body) == ACTION_FIND_FOLDER &&
                                ReadAckFindFolder(reply.Body).FolderID == folder;
                        }
                        if (!own)
                        {
                            ++wrong_replies;
                        }
                    }
                });
        }
        for (int t = 0; t < Resolvers; ++t)
        {
            threads.emplace_back(
                [&]
                {
                    start.arrive_and_wait();
                    for (int n = 0; n < Resolutions; ++n)
                    {
                        std::string host;
                        std::int32_t port = 0;
                        // Every resolution must give the fake host and recv's port, even while the
                        // machine's entry is being deleted around it.
                        bool const
                            ok = ResolveConnectionIP(list, FakeGateway::Host(), gateway.Port(), MachineId, host, port);
                        if (!ok || host != FakeGateway::Host() || port != recv.Port())
                        {
                            ++wrong_resolutions;
                        }
                    }
                    // Each resolver decrements the counter only after its last resolution, which
                    // lets the deleting thread stop.
                    --resolvers_left;
                });
        }
        threads.emplace_back(
            [&]
            {
                start.arrive_and_wait();
                // The machine is deleted every 2 ms for as long as any resolver runs, so its entry
                // can vanish before or during any resolution.
                while (resolvers_left > 0)
                {
                    list.Delete(MachineId);
                    std::this_thread::sleep_for(2ms);
                }
            });
    }

    EXPECT_EQ(wrong_replies.load(), 0);
    EXPECT_EQ(wrong_resolutions.load(), 0);
    // After the deletions and re-resolutions, the list may hold the machine once or not at all,
    // never twice.
    EXPECT_LE(list.Count(), 1u);
    EXPECT_EQ(gQxClients.Count(), 1u);
    // One shared connection carried every find: one announcement on it.
    std::size_t shell_announcements = 0;
    // Only announcements on the connection that carried the first find are counted. Because every
    // find shares that connection, exactly one is expected.
    for (auto const& message : gateway.Received(ACTION_WHO_REMOTE_ROLE))
    {
        shell_announcements += message.ConnectionId == gateway.Received(ACTION_FIND_FOLDER)[0].ConnectionId ? 1 : 0;
    }
    EXPECT_EQ(shell_announcements, 1u);
}

} // namespace
} // namespace qx
