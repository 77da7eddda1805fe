/*
 * Tests LogonToFolder and FindFolder. Each opens its own session to a gateway, sends one request,
 * waits for a reply and turns it into a result code and an output string. A RequestCase scripts
 * the FakeGateway to reply, stay silent or drop the connection. Check runs the call, times it
 * against the case's ReplyWait and looks for the expected log line; it also checks that the
 * gateway got a SHELL role announcement and then the request on the same connection, which is
 * closed afterwards. Check keeps the request body in last_request_ so that each test can decode
 * what was sent.
 */
#include "core/folder_requests.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "core/shellutils.h"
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
using SteadyClock = std::chrono::steady_clock;
using test::Since;

constexpr char const* FolderId = "{F0C4A7E1-1111-4222-8333-444455556666}";
constexpr char const* GrantedId = "{F0C4A7E1-9999-4222-8333-444455556666}";

// The reply wait is the one value a case varies; the endpoint timings stay the fast test ones.
PeerQueryTimings FastRequest(std::chrono::milliseconds reply_wait)
{
    return PeerQueryTimings{ test::FastEndpointTimings(), reply_wait };
}

using Script = std::function<void(FakeGateway&, std::int32_t action)>;

Script Replies(std::int32_t reply_action, Bytes body)
{
    // The body is captured by copy, so the script can be stored and run after the caller's Bytes
    // are gone.
    return [reply_action, body](FakeGateway& gateway, std::int32_t action)
    {
        gateway.Reply(action, reply_action, body);
    };
}

// The gateway takes the request but never answers, so the call waits for its whole ReplyWait.
Script const NoAnswer = [](FakeGateway& gateway, std::int32_t action)
{
    gateway.Silent(action);
};
// The gateway closes the connection while the request waits for its reply.
Script const Drops = [](FakeGateway& gateway, std::int32_t action)
{
    gateway.Drop(action);
};

// One outcome of a request: the gateway's behaviour, the result code and the text output.
struct RequestCase
{
    char const* Name;
    Script Gateway;
    int Result;
    std::string Output;
    // Checked only when set.
    std::optional<std::string> Line{}; // a log line that must be there
    // Cases that expect a timeout lower this to 300 ms so that they do not wait the full default.
    std::chrono::milliseconds ReplyWait = 3000ms;
};

class FolderRequestsTest : public ::testing::Test
{
protected:
    FolderRequestsTest()
    {
        // The folder exists before InitLog gets it, so the log files land where Logged reads them.
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
    }

    ~FolderRequestsTest() override
    {
        // Detaching the global log keeps it from writing into the sandbox, which is destroyed
        // after this body runs.
        gQxLog.Set(nullptr);
    }

    bool Logged(std::string const& text) const
    {
        // Matches a whole line's text exactly, never part of one.
        auto const texts = test::LogLineTexts(log_folder_);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Runs the request against a gateway scripted by the case and checks what every request
    // shares: the time, the log line, and a session of its own (announced as SHELL, one request,
    // then closed).
    template<typename Call>
    void Check(RequestCase const& c, std::int32_t action, Call const& call)
    {
        SCOPED_TRACE(c.Name);
        FakeGateway gateway;
        c.Gateway(gateway, action);
        auto const start = SteadyClock::now();
        call(gateway.Port(), FastRequest(c.ReplyWait));
        auto const took = Since(start);
        // Timeouts must have waited at least ReplyWait, and every other result must come sooner;
        // this shows that a prompt reply or a dropped connection ended the wait, not the clock.
        if (c.Result == QXERR_TIMEOUT)
        {
            EXPECT_GE(took, c.ReplyWait);
        }
        else
        {
            EXPECT_LT(took, c.ReplyWait); // a reply that came at once was not missed
        }
        if (c.Line)
        {
            EXPECT_TRUE(Logged(*c.Line)) << *c.Line;
        }
        auto const received = gateway.Received();
        // Exactly two messages, the role announcement and the request, so the call never retries.
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].Action, ACTION_WHO_REMOTE_ROLE);
        EXPECT_EQ(received[0].Announcement->RoleName, "SHELL");
        EXPECT_EQ(received[1].Action, action);
        EXPECT_EQ(received[1].ConnectionId, received[0].ConnectionId);
        // Waits until the gateway has no open connection, which shows that the call closed its
        // session.
        EXPECT_TRUE(gateway.WaitForConnections(0));
        last_request_ = received[1].Body;
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
    Bytes last_request_;
};

std::string ErrorLine(std::string const& routine, int code)
{
    // For example, ErrorLine("FindFolder", 6) gives ERROR. QxUtils.FindFolder: ErrorCode="6"
    // ErrorDesc="…", with GetErrorDesc(6) inside the last quotes.
    return "ERROR. QxUtils." + routine + ": ErrorCode=\"" + std::to_string(code) + "\" ErrorDesc=\"" +
        GetErrorDesc(code) + "\"";
}

TEST_F(FolderRequestsTest, LogonToFolderGivesEachResultCode)
{
    // An error record's FolderID reaches the output even when the record names another action,
    // while a generic gateway error carries none and leaves the output empty. An error claiming
    // code 0, a wrong acknowledgement, another message or a dropped connection all give
    // QXERR_FOLDER_NOT_FOUND.
    RequestCase const cases[] = {
        { "acknowledged",
          Replies(
              ACTION_ACK,
              BodyOf(
                  [](MemoryStream& s) {
                      WriteAckLogonToFolder({ GrantedId, true }, s);
                  })),
          QXERR_OK,
          GrantedId,
          "QxUtils.LogonToFolder: FolderID=\"" + std::string(GrantedId) + "\" is OK" },
        { "refused by a policy: the code and the FolderID of the error record",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorLogonToFolder(QXERR_DENIED, GrantedId, s); })),
          QXERR_DENIED,
          GrantedId,
          ErrorLine("LogonToFolder", QXERR_DENIED) },
        { "a wrong password",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorLogonToFolder(8, FolderId, s); })),
          QXERR_INVALID_CREDENTIALS,
          FolderId,
          ErrorLine("LogonToFolder", 8) },
        { "a generic error of the gateway has no FolderID",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, 13, s); })),
          QXERR_NOT_DELIVERED,
          "",
          ErrorLine("LogonToFolder", QXERR_NOT_DELIVERED) },
        { "an error naming another action: its code and its key 112",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorFindFolder(6, GrantedId, s); })),
          QXERR_FOLDERNAME_NOT_FOUND,
          GrantedId,
          ErrorLine("LogonToFolder", QXERR_FOLDERNAME_NOT_FOUND) },
        { "an error that claims success is no usable reply",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorLogonToFolder(0, FolderId, s); })),
          QXERR_FOLDER_NOT_FOUND,
          FolderId },
        { "an acknowledgement of another action",
          Replies(
              ACTION_ACK,
              BodyOf(
                  [](MemoryStream& s) {
                      WriteAckFindFolder({ GrantedId, "N", "" }, s);
                  })),
          QXERR_FOLDER_NOT_FOUND,
          "" },
        { "an acknowledgement whose detail does not read",
          Replies(ACTION_ACK, Bytes{ 0x02, 0xFF }),
          QXERR_FOLDER_NOT_FOUND,
          "" },
        { "another message altogether", Replies(ACTION_SEND_FILELIST, {}), QXERR_FOLDER_NOT_FOUND, "" },
        { "no answer", NoAnswer, QXERR_TIMEOUT, "", ErrorLine("LogonToFolder", 11), 300ms },
        { "the connection ends while the request waits: connected, no usable reply",
          Drops,
          QXERR_FOLDER_NOT_FOUND,
          "",
          ErrorLine("LogonToFolder", QXERR_FOLDER_NOT_FOUND) },
    };
    for (auto const& c : cases)
    {
        // Starting from "stale" shows that every outcome overwrites msg, even when it writes an
        // empty text.
        std::string msg = "stale";
        int result = -1;
        Check(
            c,
            ACTION_LOGON_TO_FOLDER,
            [&](std::int32_t port, PeerQueryTimings const& timings)
            { result = LogonToFolder(FakeGateway::Host(), port, FolderId, true, "secret", "CERT", msg, timings); });
        EXPECT_EQ(result, c.Result) << c.Name;
        EXPECT_EQ(msg, c.Output) << c.Name;
        MemoryStream body{ last_request_ };
        // Every case sent the same record, with the password encoded by EncryptPassword together
        // with the folder ID.
        EXPECT_EQ(
            ReadLogonToFolder(body),
            (LogonToFolderRecord{ FolderId, true, EncryptPassword("secret", FolderId), "CERT" }))
            << c.Name;
        // The leave line is written on every outcome.
        EXPECT_TRUE(Logged("QxUtils.LogonToFolder: LEAVE"));
    }
}

TEST_F(FolderRequestsTest, FindFolderGivesEachResultCode)
{
    // Unlike LogonToFolder, an error record of the other action leaves the output empty here,
    // though its code still decides the result.
    RequestCase const cases[] = {
        { "acknowledged",
          Replies(
              ACTION_ACK,
              BodyOf(
                  [](MemoryStream& s) {
                      WriteAckFindFolder({ GrantedId, "Pictures", "{M}" }, s);
                  })),
          QXERR_OK,
          GrantedId },
        { "an unknown name: the code and key 112 of the error record",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorFindFolder(6, "Pictures", s); })),
          QXERR_FOLDERNAME_NOT_FOUND,
          "Pictures",
          ErrorLine("FindFolder", 6) },
        { "an ambiguous name",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorFindFolder(7, "Pictures", s); })),
          QXERR_FOLDERNAME_AMBIGUOUS,
          "Pictures" },
        { "an error of another action gives its code and leaves the FolderID",
          Replies(ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteErrorLogonToFolder(5, GrantedId, s); })),
          QXERR_FOLDERID_NOT_FOUND,
          "" },
        { "an acknowledgement of another action",
          Replies(
              ACTION_ACK,
              BodyOf(
                  [](MemoryStream& s) {
                      WriteAckLogonToFolder({ GrantedId, false }, s);
                  })),
          QXERR_FOLDER_NOT_FOUND,
          "" },
        { "no answer", NoAnswer, QXERR_TIMEOUT, "", ErrorLine("FindFolder", 11), 300ms },
        { "the connection ends while the request waits: connected, no usable reply",
          Drops,
          QXERR_FOLDER_NOT_FOUND,
          "",
          ErrorLine("FindFolder", QXERR_FOLDER_NOT_FOUND) },
    };
    for (auto const& c : cases)
    {
        std::string folder_id;
        int result = -1;
        Check(
            c,
            ACTION_FIND_FOLDER,
            [&](std::int32_t port, PeerQueryTimings const& timings)
            { result = FindFolder(FakeGateway::Host(), port, folder_id, "Pictures", "", timings); });
        EXPECT_EQ(result, c.Result) << c.Name;
        EXPECT_EQ(folder_id, c.Output) << c.Name;
        MemoryStream body{ last_request_ };
        // The request carries only the name; the other two fields are empty.
        EXPECT_EQ(ReadFindFolder(body), (FindFolderRecord{ "", "Pictures", "" })) << c.Name;
    }
}

TEST_F(FolderRequestsTest, WhereNothingListensTheResultIsTenWithEmptyOutputs)
{
    // Both calls fail to connect, return QXERR_CONNECTION_FAILURE and clear their output strings.
    // The log holds each call's opening line with host and port, and then its connection-failure
    // line.
    test::ClosedPort const closed;
    std::int32_t const port = closed.Port();
    std::string msg = "stale";
    EXPECT_EQ(
        LogonToFolder(FakeGateway::Host(), port, FolderId, false, "", "", msg, FastRequest(2000ms)),
        QXERR_CONNECTION_FAILURE);
    EXPECT_EQ(msg, "");
    std::string folder_id;
    EXPECT_EQ(
        FindFolder(FakeGateway::Host(), port, folder_id, "Name", "", FastRequest(2000ms)),
        QXERR_CONNECTION_FAILURE);
    EXPECT_EQ(folder_id, "");
    std::string const where = "host=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"";
    EXPECT_TRUE(Logged("QxUtils.LogonToFolder: " + where + " FolderID=\"" + FolderId + "\""));
    EXPECT_TRUE(Logged("QxUtils.FindFolder: " + where + " FolderID=\"\" FolderName=\"Name\""));
    std::string const on = "host=\"127.0.0.1\" on port=\"" + std::to_string(port) + "\"";
    EXPECT_TRUE(Logged("ERROR. QxUtils.LogonToFolder: Connection failure to " + on));
    EXPECT_TRUE(Logged("ERROR. QxUtils.FindFolder: Connection failure to " + on));
}

TEST_F(FolderRequestsTest, EachCallOpensAndClosesItsOwnSessionAndNeverMissesAnEarlyReply)
{
    // One reply, set up once, serves every call.
    FakeGateway gateway;
    gateway.Reply(
        ACTION_LOGON_TO_FOLDER,
        ACTION_ACK,
        BodyOf(
            [](MemoryStream& s) {
                WriteAckLogonToFolder({ GrantedId, false }, s);
            }));
    // The gateway answers as the request arrives, often before the caller starts to wait; a
    // missed reply would cost the whole wait.
    constexpr int Calls = 10;
    auto const start = SteadyClock::now();
    for (int i = 0; i < Calls; ++i)
    {
        std::string msg;
        ASSERT_EQ(
            LogonToFolder(FakeGateway::Host(), gateway.Port(), FolderId, false, "", "", msg, FastRequest(5000ms)),
            QXERR_OK);
        EXPECT_EQ(msg, GrantedId);
    }
    // Ten calls finish well inside one wait, while a single missed reply would cost 5000 ms on its
    // own and break this bound.
    EXPECT_LT(Since(start), 5000ms);
    EXPECT_TRUE(gateway.WaitForConnections(0));
    auto const requests = gateway.Received(ACTION_LOGON_TO_FOLDER);
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(Calls));
    // Comparing each request with the one before it shows that no two calls in a row shared a
    // connection.
    for (std::size_t i = 1; i < requests.size(); ++i)
    {
        EXPECT_NE(requests[i].ConnectionId, requests[i - 1].ConnectionId);
    }
    // An empty password goes as the encoding of an empty text.
    MemoryStream body{ requests[0].Body };
    EXPECT_EQ(ReadLogonToFolder(body).Password, EncryptPassword("", FolderId));
    // No client is left in gQxClients once the calls return.
    EXPECT_EQ(gQxClients.Count(), 0u);
}

} // namespace
} // namespace qx
