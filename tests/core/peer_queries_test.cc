/*
 * Tests the peer-query layer: QueryMachineID against a scripted fake gateway, the step that gives
 * the process-wide address cache its real query, and the shared-session list that hands out one
 * client per host text and port. The fixture gives each test a sandbox whose log folder is set up
 * before any call, so tests can check the exact lines a call wrote. Its destructor clears the
 * global client list, the cache's query and the log, so no state carries into the next test. Most
 * tests are table-driven: each case gets a fresh FakeGateway that records every message it
 * received. Tests then check the returned code, the outputs, the elapsed time and the messages
 * sent.
 */
#include "core/peer_queries.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BodyOf;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;
using SteadyClock = std::chrono::steady_clock;
using test::Since;

constexpr char const* MachineId = "{7D1C0E52-9A4B-4C1F-8E21-0F6B3A5D9C10}";

// Pairs the fast endpoint timings from the test support with how long a query waits for its reply;
// cases override the 2000ms default, e.g. 300ms for the no-answer case so the timeout path stays
// short.
PeerQueryTimings FastQuery(std::chrono::milliseconds reply_wait = 2000ms)
{
    return PeerQueryTimings{ test::FastEndpointTimings(), reply_wait };
}

class PeerQueriesTest : public ::testing::Test
{
protected:
    // The log folder must exist before InitLog points the process log at it; Logged later reads
    // the lines back from there.
    PeerQueriesTest()
    {
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
    }

    // Resets the process-wide state the tests touch: the shared client list, the query the address
    // cache calls, and the log sink. Without this, a later test would find sessions or a query
    // left by this one.
    ~PeerQueriesTest() override
    {
        gQxClients.Clear();
        gQxMachineIDs.SetQuery({});
        gQxLog.Set(nullptr);
    }

    std::vector<std::string> LogTexts() const
    {
        return test::LogLineTexts(log_folder_);
    }

    // Matches whole line texts only, so an expected line must be complete: a prefix or a substring
    // of a logged line does not count.
    bool Logged(std::string const& text) const
    {
        auto const texts = LogTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
};

// Builds the exact error line QueryMachineID is expected to log for a code, pairing the number
// with the text GetErrorDesc gives for it.
std::string ErrorLine(int code)
{
    return "ERROR. QxUtils.QueryMachineID: ErrorCode=\"" + std::to_string(code) + "\" ErrorDesc=\"" +
        GetErrorDesc(code) + "\"";
}

// The acknowledgement record the gateway sends in the success cases; the outputs must hold its
// addresses, ports and SessionID afterwards.
AckQueryMachineIDRecord const Known{ MachineId, "203.0.113.5", 4000, "192.168.1.20", 3216, "{S-9}" };

// --- QueryMachineID

struct QueryCase
{
    char const* Name;
    std::function<void(FakeGateway&)> Script; // none: nothing listens
    int Result;
    bool Addresses = false; // the outputs hold Known
    std::optional<std::string> Line{}; // a log line that must be there
    // Upper bound on how long the call may take for this case.
    std::chrono::milliseconds Within = 2000ms;
    // Passed to FastQuery as the reply wait; in a timeout case the call must also take at least
    // this long.
    std::chrono::milliseconds ReplyWait = 3000ms;
};

TEST_F(PeerQueriesTest, QueryMachineIDGivesEachResultCode)
{
    // Builds a script that makes the gateway answer the query action with the given action and
    // body; both are captured by value, so each case's script owns its bytes after the table is
    // built.
    auto reply = [](std::int32_t action, Bytes body)
    {
        return [action, body](FakeGateway& gateway)
        {
            gateway.Reply(ACTION_QUERY_MACHINEID, action, body);
        };
    };

    // Only the first row fills the outputs. Every other answer that is not a well-formed
    // acknowledgement of this very query must fail: a generic gateway error, an error with code 0,
    // an ack without its record, an ack of another action, or another action. Most of these fail
    // as QXERR_INVALID_MACHINEID.
    QueryCase const cases[] = {
        { "acknowledged with the addresses",
          reply(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAckQueryMachineID(Known, s); })),
          QXERR_OK,
          true,
          "QxUtils.QueryMachineID: MachineID=\"" + std::string{ MachineId } +
              "\" RecvAddr=\"203.0.113.5:4000\" LocalAddr=\"192.168.1.20:3216\"" },
        { "the machine is unknown to the gateway",
          reply(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorQueryMachineID(3, MachineId, s); })),
          QXERR_INVALID_MACHINEID,
          false,
          ErrorLine(3) },
        { "the peer's own error code",
          reply(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorQueryMachineID(9, MachineId, s); })),
          QXERR_INVALID_SESSIONID,
          false,
          ErrorLine(9) },
        { "a generic error of the gateway",
          reply(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, 13, s); })),
          QXERR_NOT_DELIVERED },
        { "an error that claims success is a failed query",
          reply(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorQueryMachineID(0, MachineId, s); })),
          QXERR_INVALID_MACHINEID },
        { "an acknowledgement without its detail record is no success",
          reply(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAck(ACTION_QUERY_MACHINEID, s); })),
          QXERR_INVALID_MACHINEID },
        { "an acknowledgement of another action",
          reply(
              ACTION_ACK,
              BodyOf(
                  [](MemoryStream& s) {
                      // A well-formed body, but for another action, so the query must not take it
                      // as its own record.
                      WriteAckRegisterFolder({ "{F}", "{S}" }, s);
                  })),
          QXERR_INVALID_MACHINEID },
        { "another action altogether", reply(ACTION_SEND_FILELIST, {}), QXERR_INVALID_MACHINEID },
        { "no answer",
          [](FakeGateway& gateway) { gateway.Silent(ACTION_QUERY_MACHINEID); },
          QXERR_TIMEOUT,
          false,
          ErrorLine(11),
          2000ms,
          300ms },
        { "the gateway drops the connection while the query waits",
          [](FakeGateway& gateway) { gateway.Drop(ACTION_QUERY_MACHINEID); },
          QXERR_CONNECTION_FAILURE,
          false,
          ErrorLine(10),
          1500ms },
    };
    // Each case starts from a new gateway and outputs preset to non-empty values. A failing call
    // therefore has to reset them; leaving them untouched would show up as "stale" in the checks
    // below.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        FakeGateway gateway;
        c.Script(gateway);
        MachineAddresses out{ "stale", 1, "stale", 2, "stale" };
        auto const start = SteadyClock::now();
        int const result = QueryMachineID(FakeGateway::Host(), gateway.Port(), MachineId, out, FastQuery(c.ReplyWait));
        auto const took = Since(start);

        EXPECT_EQ(result, c.Result);
        // On failure the outputs must equal a default-constructed record, not the preset values.
        MachineAddresses const expected = c.Addresses ? MachineAddresses{ Known.RecvAddress,
                                                                          Known.RecvPort,
                                                                          Known.LocalAddress,
                                                                          Known.LocalPort,
                                                                          Known.SessionID } :
                                                        MachineAddresses{};
        EXPECT_EQ(out.RecvAddress, expected.RecvAddress);
        EXPECT_EQ(out.RecvPort, expected.RecvPort);
        EXPECT_EQ(out.LocalAddress, expected.LocalAddress);
        EXPECT_EQ(out.LocalPort, expected.LocalPort);
        EXPECT_EQ(out.SessionID, expected.SessionID);
        EXPECT_LT(took, c.Within);
        // A timeout must not come early: with ReplyWait 300ms and Within 2000ms, the call has to
        // take between 0.3s and 2s.
        if (c.Result == QXERR_TIMEOUT)
        {
            EXPECT_GE(took, c.ReplyWait);
        }
        if (c.Line)
        {
            EXPECT_TRUE(Logged(*c.Line)) << *c.Line;
        }

        // A session of its own: announced as SHELL, then the question, then closed.
        auto const received = gateway.Received();
        // Exactly two messages per call: the role announcement and the query. A retry or an extra
        // message fails here.
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].Action, ACTION_WHO_REMOTE_ROLE);
        EXPECT_EQ(received[0].Announcement->RoleName, "SHELL");
        EXPECT_EQ(received[1].Action, ACTION_QUERY_MACHINEID);
        // Each call opens its own session, so the query goes out with sequence number 1 on it.
        EXPECT_EQ(received[1].SeqNo, 1);
        MemoryStream body{ received[1].Body };
        EXPECT_EQ(ReadQueryMachineID(body).MachineID, MachineId);
        // The session must be closed once the call returns, in every case, including errors, the
        // dropped connection and the timeout.
        EXPECT_TRUE(gateway.WaitForConnections(0));
    }
}

// For each text field of the acknowledgement, a value exactly at its bound is accepted, and one
// byte more rejects the whole answer.
TEST_F(PeerQueriesTest, QueryMachineIDTakesAnAnswerOnlyWithItsTextsWithinTheirBounds)
{
    struct Row
    {
        char const* Name;
        // A member pointer lets one loop set any of the four text fields on a copy of Known.
        std::string AckQueryMachineIDRecord::*Field;
        std::size_t Bound;
    };
    Row const rows[] = {
        { "MachineID", &AckQueryMachineIDRecord::MachineID, MaxIdentifierBytes },
        { "RecvAddress", &AckQueryMachineIDRecord::RecvAddress, MaxAddressBytes },
        { "LocalAddress", &AckQueryMachineIDRecord::LocalAddress, MaxAddressBytes },
        { "SessionID", &AckQueryMachineIDRecord::SessionID, MaxIdentifierBytes },
    };
    for (auto const& row : rows)
    {
        // E.g. for RecvAddress, MaxAddressBytes bytes must pass, while MaxAddressBytes + 1 must
        // give QXERR_INVALID_MACHINEID.
        for (std::size_t const size : { row.Bound, row.Bound + 1 })
        {
            SCOPED_TRACE(std::string{ row.Name } + " of " + std::to_string(size) + " bytes");
            AckQueryMachineIDRecord answer = Known;
            answer.*row.Field = std::string(size, '7');
            FakeGateway gateway;
            gateway.Reply(
                ACTION_QUERY_MACHINEID,
                ACTION_ACK,
                BodyOf([&](MemoryStream& s) { WriteAckQueryMachineID(answer, s); }));
            MachineAddresses out;
            int const result = QueryMachineID(FakeGateway::Host(), gateway.Port(), MachineId, out, FastQuery());
            // A rejected answer clears every output and logs which field was too long, by the
            // field's name.
            if (size > row.Bound)
            {
                EXPECT_EQ(result, QXERR_INVALID_MACHINEID);
                EXPECT_EQ(out.RecvAddress, "");
                EXPECT_EQ(out.LocalAddress, "");
                EXPECT_EQ(out.SessionID, "");
                EXPECT_EQ(out.RecvPort, 0);
                EXPECT_TRUE(Logged(
                    std::string{ "ERROR. QxUtils.QueryMachineID: the answer's " } + row.Name +
                    " is longer than its bound"));
            }
            else
            {
                EXPECT_EQ(result, QXERR_OK);
                EXPECT_EQ(out.RecvAddress, answer.RecvAddress);
                EXPECT_EQ(out.LocalAddress, answer.LocalAddress);
                EXPECT_EQ(out.SessionID, answer.SessionID);
            }
        }
    }
}

// Uses the overload with separate output variables; a port with nothing listening must fail
// quickly, reset each output, and log the entry, the failure and LEAVE.
TEST_F(PeerQueriesTest, QueryMachineIDWhereNothingListens)
{
    test::ClosedPort const closed;
    std::int32_t const port = closed.Port();
    std::string recv_address = "stale";
    std::string local_address = "stale";
    std::string session_id = "stale";
    std::int32_t recv_port = 1;
    std::int32_t local_port = 2;
    auto const start = SteadyClock::now();
    EXPECT_EQ(
        QueryMachineID(
            FakeGateway::Host(),
            port,
            MachineId,
            recv_address,
            recv_port,
            local_address,
            local_port,
            session_id,
            FastQuery()),
        QXERR_CONNECTION_FAILURE);
    EXPECT_LT(Since(start), 2000ms);
    EXPECT_EQ(recv_address, "");
    EXPECT_EQ(recv_port, 0);
    EXPECT_EQ(local_address, "");
    EXPECT_EQ(local_port, 0);
    EXPECT_EQ(session_id, "");
    EXPECT_TRUE(Logged(
        "ERROR. QxUtils.QueryMachineID: Connection failure to host=\"127.0.0.1\" on port=\"" + std::to_string(port) +
        "\""));
    // The two spaces before MachineID are part of the expected text; Logged needs an exact match.
    EXPECT_TRUE(Logged(
        "QxUtils.QueryMachineID: host=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"  MachineID=\"" + MachineId +
        "\""));
    EXPECT_TRUE(Logged("QxUtils.QueryMachineID: LEAVE"));
}

// Before InitPeerQueries, the cache's query fails with a connection failure and never reaches the
// gateway; afterwards, the same call returns Known's addresses.
TEST_F(PeerQueriesTest, InitPeerQueriesGivesTheAddressCacheTheRealQuery)
{
    FakeGateway gateway;
    gateway.Reply(
        ACTION_QUERY_MACHINEID,
        ACTION_ACK,
        BodyOf([](MemoryStream& s) { WriteAckQueryMachineID(Known, s); }));
    MachineAddresses out;
    EXPECT_EQ(gQxMachineIDs.Query(FakeGateway::Host(), gateway.Port(), MachineId, out), QXERR_CONNECTION_FAILURE);
    // No message arrived, so the failure above came from the query the cache held before
    // InitPeerQueries, not from the network.
    EXPECT_TRUE(gateway.Received().empty());

    InitPeerQueries(FastQuery());
    EXPECT_EQ(gQxMachineIDs.Query(FakeGateway::Host(), gateway.Port(), MachineId, out), QXERR_OK);
    EXPECT_EQ(out.RecvAddress, Known.RecvAddress);
    EXPECT_EQ(out.LocalPort, Known.LocalPort);
}

// --- Shared sessions

TEST_F(PeerQueriesTest, OneSharedSessionPerHostTextAndPort)
{
    // Sessions are keyed by host text, compared with case, and by port. The receive port only
    // counts when a session is created: the second call's 200 is ignored, and the first keeps 100.
    TQxClientList list;
    auto const first = list.GetClientByHostPort("gw.example.net", 3215, 100);
    auto const again = list.GetClientByHostPort("gw.example.net", 3215, 200);
    auto const other_case = list.GetClientByHostPort("GW.example.net", 3215, 300);
    auto const other_port = list.GetClientByHostPort("gw.example.net", 3216, 400);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->Options().RecvPort, 100);
    EXPECT_NE(other_case, first);
    EXPECT_NE(other_port, first);
    EXPECT_EQ(other_case->ShareHost(), "GW.example.net");
    EXPECT_EQ(other_case->Options().RecvPort, 300);
    EXPECT_EQ(list.Count(), 3u);
    // A session that has been handed out is not yet connected.
    EXPECT_FALSE(first->GetActive());

    // The process-wide list behaves the same.
    auto const shared = GetClientByHostPort("gw.example.net", 3215, 1);
    // The free function uses gQxClients; the fixture's destructor clears it, so exactly one entry
    // is expected here.
    EXPECT_EQ(GetClientByHostPort("gw.example.net", 3215, 2), shared);
    EXPECT_EQ(gQxClients.Count(), 1u);
}

TEST_F(PeerQueriesTest, ASessionThatCannotBeMadeIsAnErrorTheCallerSees)
{
    // An exception from the factory reaches the caller, is logged with its message, and leaves no
    // entry in the list.
    TQxClientList throwing{ [](ClientOptions const&) -> std::shared_ptr<TQxShellClient>
                            {
                                throw std::runtime_error("out of descriptors");
                            } };
    EXPECT_THROW(throwing.GetClientByHostPort("gw.example.net", 3215, 0), std::runtime_error);
    EXPECT_EQ(throwing.Count(), 0u);
    EXPECT_TRUE(Logged("GetClientByHostPort (TQxShellClient.Create): Exception out of descriptors"));

    // A factory that returns an empty pointer is also reported to the caller as
    // std::runtime_error, and nothing is kept.
    TQxClientList empty{ [](ClientOptions const&)
                         {
                             return std::shared_ptr<TQxShellClient>{};
                         } };
    EXPECT_THROW(empty.GetClientByHostPort("gw.example.net", 3215, 0), std::runtime_error);
    EXPECT_EQ(empty.Count(), 0u);
}

// The gateway answers every find with the FolderID it was asked for, after a short random pause.
void EchoFinds(FakeGateway& gateway)
{
    gateway.On(
        ACTION_FIND_FOLDER,
        [](test::ReceivedMessage const& message)
        {
            MemoryStream body{ message.Body };
            auto const request = ReadFindFolder(body);
            // Each thread that runs the handler has its own generator, so the random pause of
            // under 1.5ms needs no lock. The pause varies the order in which replies leave.
            thread_local std::minstd_rand random{ std::random_device{}() };
            std::this_thread::sleep_for(std::chrono::microseconds{ random() % 1500 });
            return FakeResponse{ { OutgoingMessage{
                                     ACTION_ACK,
                                     BodyOf(
                                         [&](MemoryStream& s) {
                                             // The FolderID and name are echoed back, so each
                                             // requester can tell whether the reply answers its
                                             // own request.
                                             WriteAckFindFolder({ request.FolderID, request.FolderName, "M" }, s);
                                         }) } },
                                 false };
        });
}

// 6 threads × 25 requests = 150 requests share one connected session. Each must get the reply that
// carries its own FolderID, which shows replies reach the request they answer, whatever order they
// arrive in.
TEST_F(PeerQueriesTest, RequestsOfSeveralThreadsOnASharedSessionEachGetTheirOwnReply)
{
    gQxLog.Set(nullptr); // thousands of lines would only slow the race down
    FakeGateway gateway;
    EchoFinds(gateway);
    auto const session = GetClientByHostPort(FakeGateway::Host(), gateway.Port(), 0, test::FastEndpointTimings());
    session->Connect();
    ASSERT_TRUE(session->GetActive());

    constexpr int Threads = 6;
    constexpr int Requests = 25;
    std::atomic<int> own{ 0 };
    std::atomic<int> wrong{ 0 };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    for (int n = 0; n < Requests; ++n)
                    {
                        // Unique per thread and request, e.g. "{REQUEST-2-17}" for thread 2's
                        // eighteenth request.
                        std::string const folder = "{REQUEST-" + std::to_string(t) + "-" + std::to_string(n) + "}";
                        MemoryStream body;
                        WriteFindFolder({ folder, folder, "" }, body);
                        auto reply = session->Request(ACTION_FIND_FOLDER, body.Bytes(), 3000ms);
                        // A request counts as its own only when it was replied to with an ACK of
                        // the find action that carries its FolderID; a timeout or another
                        // request's reply counts as wrong.
                        if (reply.Status == TQxRequestStatus::Replied && reply.Action == ACTION_ACK &&
                            ReadAck(reply.Body) == ACTION_FIND_FOLDER &&
                            ReadAckFindFolder(reply.Body).FolderID == folder)
                        {
                            ++own;
                        }
                        else
                        {
                            ++wrong;
                        }
                    }
                });
        }
    }
    EXPECT_EQ(own.load(), Threads * Requests);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace qx
