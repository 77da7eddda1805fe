/*
 * Checks the client sessions of each role against an in-process gateway on loopback. It covers the
 * announcement sent after connecting and how the first readable acknowledgement fills the session
 * state, then waits and requests for replies, sequence numbering, dropped malformed input,
 * connection loss and folder registration from the registry. Each test gets a sandbox whose
 * level-8 process log is read back to check exact log lines. NoticeRecorder copies each OnNotify
 * call under a mutex, because calls arrive on the session's receive thread while the test thread
 * reads them. Most tests connect, wait until CheckSessionID clears, then send and wait.
 */
#include "core/client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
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

// Two fixed folder identifiers, used both as share subkey names under the registry and as
// FolderIDs in messages; the tests only rely on them being distinct.
constexpr char const* FolderA = "{0A6F3C1E-5B2D-4E8A-9C71-2D4B6E8F0A11}";
constexpr char const* FolderB = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";

// What OnNotify saw.
struct Notice
{
    // The sequence number as passed to the callback; 0 for a connection loss.
    std::int32_t SeqNo = 0;
    std::int32_t Action = 0;
    // False when the callback got a null body, which is how a connection loss arrives, as opposed
    // to an empty body.
    bool HasBody = false;
    // The stream position when the callback ran; tests expect 0 to show the body is handed over
    // rewound.
    std::size_t Position = 0;
    // A copy of the body's bytes, so nothing here depends on the stream after the callback
    // returns.
    Bytes Body;
};

// Keeps every OnNotify call of one client so the test thread can count and inspect them later.
class NoticeRecorder
{
public:
    void Attach(TQxClient& client)
    {
        // The callback runs on the client's receive thread, so it only builds a Notice and appends
        // it under the lock.
        client.SetOnNotify(
            [this](TQxClient&, std::int32_t seq_no, platform::TDateTime, MemoryStream* body, std::int32_t action)
            {
                // Position is read before the bytes are copied, so it shows the stream exactly as
                // it was handed over.
                Notice notice{ seq_no, action, body != nullptr, body ? body->Position() : 0, {} };
                if (body)
                {
                    notice.Body = body->Bytes();
                }
                // The lock covers only the append; readers on the test thread take the same mutex.
                std::scoped_lock lock{ mutex_ };
                notices_.push_back(std::move(notice));
            });
    }

    // Returns a copy taken under the lock, so callers can index it while more notices keep
    // arriving.
    std::vector<Notice> Notices() const
    {
        std::scoped_lock lock{ mutex_ };
        return notices_;
    }

    std::size_t Count() const
    {
        std::scoped_lock lock{ mutex_ };
        return notices_.size();
    }

    // Polls until at least count notices arrived; false if test::WaitFor gives up first.
    bool WaitForCount(std::size_t count) const
    {
        return test::WaitFor([&] { return Count() >= count; });
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

class ClientTest : public ::testing::Test
{
protected:
    // Creates a logs folder inside the sandbox and starts the process log there at level 8, which
    // the Logged helpers read back.
    ClientTest()
    {
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
    }

    // Detaches the process-wide log so nothing writes into this sandbox's folder after the test
    // ends.
    ~ClientTest() override
    {
        gQxLog.Set(nullptr);
    }

    // A session of the role class for the fake gateway, not yet connected.
    template<typename Client = TQxShellClient>
    std::unique_ptr<Client> MakeClient()
    {
        // Short endpoint timings keep connect and wait timeouts small in every test.
        auto client = std::make_unique<Client>(test::FastEndpointTimings());
        client->SetShareHost(FakeGateway::Host());
        // The port the gateway fixture listens on; the host is the shared loopback host.
        client->SetPort(gateway_.Port());
        return client;
    }

    // Connects and waits until the gateway's ACK(1) was taken up.
    void ConnectAndAnnounce(TQxClient& client)
    {
        client.Connect();
        ASSERT_TRUE(client.GetActive());
        ASSERT_TRUE(test::WaitFor([&] { return !client.State().CheckSessionID; }));
    }

    std::vector<std::string> LogTexts() const
    {
        return test::LogLineTexts(log_folder_);
    }

    // Exact match against the text part of each time-stamped log line.
    bool Logged(std::string const& text) const
    {
        auto const texts = LogTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // For lines whose tail varies, such as an exception's description.
    bool LoggedPrefix(std::string const& prefix) const
    {
        auto const texts = LogTexts();
        return std::any_of(
            texts.begin(),
            texts.end(),
            [&](std::string const& text) { return text.starts_with(prefix); });
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
    FakeGateway gateway_;
};

// --- Announcement

struct RoleCase
{
    // The class name is also the prefix of the session's log lines.
    char const* ClassName;
    // The role name expected in the announcement.
    std::string_view Role;
    std::function<std::unique_ptr<TQxClient>(ClientOptions)> Make;
};

// Each role builds its own client against the one gateway, so the gateway's announcement count
// grows by one per role and is awaited cumulatively.
TEST_F(ClientTest, EachRoleAnnouncesItselfAndTakesItsSessionFromTheAcknowledgement)
{
    RoleCase const roles[] = {
        { "TQxShellClient",
          "SHELL",
          [](ClientOptions options)
          {
              return std::make_unique<TQxShellClient>(options);
          } },
        { "TQxMonitorClient",
          "SERVER",
          [](ClientOptions options)
          {
              return std::make_unique<TQxMonitorClient>(options);
          } },
        { "TQxTransferClient",
          "TRANSFER",
          [](ClientOptions options)
          {
              return std::make_unique<TQxTransferClient>(options);
          } },
    };
    // Set before any connection, so every acknowledgement of this test reports this address.
    gateway_.SetReportedAddress("198.51.100.7");
    std::size_t announcements = 0;
    for (auto const& role : roles)
    {
        SCOPED_TRACE(role.ClassName);
        auto client = role.Make(
            ClientOptions{ .Timings = test::FastEndpointTimings(), .RecvPort = 4321, .LocalPort = 5555 });
        client->SetShareHost(FakeGateway::Host());
        client->SetPort(gateway_.Port());
        NoticeRecorder notices;
        notices.Attach(*client);

        ConnectAndAnnounce(*client);
        // Waits for the n-th announcement overall, since earlier roles' announcements are still in
        // the gateway's record.
        ASSERT_TRUE(gateway_.WaitForReceived(++announcements, ACTION_WHO_REMOTE_ROLE));
        auto const message = gateway_.Received(ACTION_WHO_REMOTE_ROLE).back();

        // RecvAddress is empty because a first connection knows no address yet. LocalAddress is
        // the loopback address the session connected from.
        WhoRemoteRoleRecord const expected{
            GetGlobalId(), GetLocalComputerName(), GetLocalUserName(), std::string{ role.Role }, "", 4321, "127.0.0.1",
            5555
        };
        // The announcement is the first message of the session, so it carries sequence number 0.
        EXPECT_EQ(message.SeqNo, 0);
        ASSERT_TRUE(message.Announcement.has_value());
        EXPECT_EQ(*message.Announcement, expected);
        // The raw body must equal a fresh encoding of the expected record, not just decode to it.
        EXPECT_EQ(message.Body, BodyOf([&](MemoryStream& s) { WriteWhoRemoteRole(expected, s); }));

        // ACK(1) gave the session its SessionID and address and went no further.
        EXPECT_EQ(client->State().SessionID, gateway_.SessionIDs().back());
        EXPECT_EQ(client->State().RecvAddress, "198.51.100.7");
        EXPECT_EQ(client->State().LocalAddress, "127.0.0.1");
        // The acknowledgement was consumed by the session itself, so no notice, no last action,
        // and a zero wait finds nothing pending.
        EXPECT_EQ(notices.Count(), 0u);
        EXPECT_EQ(client->LastAction(), 0);
        EXPECT_EQ(client->WaitFor(0, true), WaitForTimedOut);

        // Exact log text, including the two spaces after the action name and the empty
        // RecvAddress.
        EXPECT_TRUE(Logged(
            std::string{ role.ClassName } + ".AfterConnect: SEND ACTION_WHO_REMOTE_ROLE  Version=1 MachineID=" +
            GetGlobalId() + " RoleName=" + std::string{ role.Role } +
            " RecvAddress= RecvPort=4321 LocalAddress=127.0.0.1 LocalPort=5555"));
        EXPECT_TRUE(Logged(std::string{ role.ClassName } + ".AfterConnect: LEAVE"));
    }
}

// Three connections: the second follows the owner's Disconnect, the third a dropped connection.
// The gateway numbers the session IDs per connection.
TEST_F(ClientTest, TheAnnouncementCarriesTheAddressTheGatewayReportedLast)
{
    gateway_.SetReportedAddress("198.51.100.7");
    auto client = MakeClient();
    ConnectAndAnnounce(*client);
    EXPECT_EQ(client->State().SessionID, "{FAKE-SESSION-1}");

    // The owner's disconnect forgets the addresses...
    client->Disconnect();
    EXPECT_EQ(client->State().RecvAddress, "");
    EXPECT_EQ(client->State().LocalAddress, "");
    ConnectAndAnnounce(*client);

    // ...a lost connection keeps them for the next announcement.
    gateway_.SetReportedAddress("198.51.100.8");
    // The address reported changes only now, so the third acknowledgement carries .8 while the
    // third announcement must still carry .7.
    gateway_.DropConnections();
    // Reconnecting before the loss has been noticed would race with the old connection.
    ASSERT_TRUE(test::WaitFor([&] { return !client->GetActive(); }));
    ConnectAndAnnounce(*client);
    EXPECT_EQ(client->State().SessionID, "{FAKE-SESSION-3}");
    EXPECT_EQ(client->State().RecvAddress, "198.51.100.8");

    auto const announcements = gateway_.Received(ACTION_WHO_REMOTE_ROLE);
    ASSERT_EQ(announcements.size(), 3u);
    // First: nothing known yet. Second: the owner's disconnect had cleared it. Third: the address
    // from the second acknowledgement, kept across the loss.
    EXPECT_EQ(announcements[0].Announcement->RecvAddress, "");
    EXPECT_EQ(announcements[1].Announcement->RecvAddress, "");
    EXPECT_EQ(announcements[2].Announcement->RecvAddress, "198.51.100.7");
}

// The gateway is told not to answer the announcement, so the test pushes every acknowledgement
// itself and controls their order.
TEST_F(ClientTest, OnlyTheFirstReadableAcknowledgementOfTheAnnouncementIsTakenUp)
{
    gateway_.Silent(ACTION_WHO_REMOTE_ROLE);
    auto client = MakeClient();
    NoticeRecorder notices;
    notices.Attach(*client);
    client->Connect();
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_WHO_REMOTE_ROLE));
    // Still waiting for the announcement's acknowledgement.
    EXPECT_TRUE(client->State().CheckSessionID);

    // An acknowledgement of another action is delivered with its body at the start.
    Bytes const ack_register = BodyOf([](MemoryStream& s) { WriteAckRegisterFolder({ FolderA, "S-0" }, s); });
    ASSERT_TRUE(gateway_.Push(ACTION_ACK, ack_register));
    ASSERT_TRUE(notices.WaitForCount(1));
    EXPECT_EQ(notices.Notices()[0].Action, ACTION_ACK);
    EXPECT_EQ(notices.Notices()[0].Position, 0u);
    EXPECT_EQ(notices.Notices()[0].Body, ack_register);
    // LastBody holds the same bytes as the notice.
    EXPECT_EQ(client->LastBody().Bytes(), ack_register);

    // The list publication forgets the last message before it sends.
    auto const before_reset = client->LastActivity();
    client->ResetLastMessage();
    EXPECT_EQ(client->LastAction(), 0);
    EXPECT_TRUE(client->LastBody().Bytes().empty());
    EXPECT_GE(client->LastActivity(), before_reset);

    // One that cannot be read is dropped; the check goes on.
    ASSERT_TRUE(gateway_.Push(ACTION_ACK, Bytes{ 0x02, 0x07 }));
    ASSERT_TRUE(gateway_.Push(
        ACTION_ACK,
        BodyOf(
            [](MemoryStream& s) {
                WriteAckWhoRemoteRole({ "S-1", "203.0.113.9" }, s);
            })));
    // The readable acknowledgement after it is taken up; the notice count staying at 1 shows that
    // neither ACK reached OnNotify.
    ASSERT_TRUE(test::WaitFor([&] { return client->State().SessionID == "S-1"; }));
    EXPECT_EQ(client->State().RecvAddress, "203.0.113.9");
    EXPECT_FALSE(client->State().CheckSessionID);
    EXPECT_EQ(notices.Count(), 1u);
    EXPECT_TRUE(Logged(
        "EXCEPTION. TQxClient.NotifyEvent -> Authentication error with Host=127.0.0.1:" +
        std::to_string(gateway_.Port()) + ". Description: " + StreamReadErrorText));

    // A second ACK(1) is an ordinary message.
    Bytes const second = BodyOf([](MemoryStream& s) { WriteAckWhoRemoteRole({ "S-2", "203.0.113.10" }, s); });
    ASSERT_TRUE(gateway_.Push(ACTION_ACK, second));
    ASSERT_TRUE(notices.WaitForCount(2));
    EXPECT_EQ(notices.Notices()[1].Body, second);
    EXPECT_EQ(client->State().SessionID, "S-1");
    EXPECT_EQ(client->State().RecvAddress, "203.0.113.9");
}

// Pushes one field to exactly its bound and to one byte more, for SessionID and RecvAddress in
// turn. Member pointers let one loop drive both fields.
TEST_F(ClientTest, AnAcknowledgementOfTheAnnouncementWithATextBeyondItsBoundIsNotTakenUp)
{
    struct Row
    {
        char const* Name;
        // The field written in the acknowledgement.
        std::string AckWhoRemoteRoleRecord::*Field;
        // The session field it should land in.
        std::string TQxSessionState::*Kept;
        std::size_t Bound;
    };
    Row const rows[] = {
        { "SessionID", &AckWhoRemoteRoleRecord::SessionID, &TQxSessionState::SessionID, MaxIdentifierBytes },
        { "RecvAddress", &AckWhoRemoteRoleRecord::RecvAddress, &TQxSessionState::RecvAddress, MaxAddressBytes },
    };
    for (auto const& row : rows)
    {
        // At the bound the value is taken up; one byte over it is refused.
        for (std::size_t const size : { row.Bound, row.Bound + 1 })
        {
            SCOPED_TRACE(std::string{ row.Name } + " of " + std::to_string(size) + " bytes");
            AckWhoRemoteRoleRecord ack{ "{S-1}", "203.0.113.9" };
            // A run of '7' characters of the chosen length replaces the one field under test.
            ack.*row.Field = std::string(size, '7');
            // The acknowledgement, then one of another action as a fence: delivered in either case.
            FakeGateway gateway;
            gateway.On(
                ACTION_WHO_REMOTE_ROLE,
                [&](test::ReceivedMessage const&)
                {
                    // The gateway answers the announcement with two ACKs in order. Once the
                    // second, a registration ACK, has been notified, the first has been handled.
                    return test::FakeResponse{ { { ACTION_ACK,
                                                   BodyOf([&](MemoryStream& s) { WriteAckWhoRemoteRole(ack, s); }) },
                                                 { ACTION_ACK,
                                                   BodyOf(
                                                       [](MemoryStream& s) {
                                                           WriteAckRegisterFolder({ FolderA, "S-0" }, s);
                                                       }) } } };
                });
            TQxShellClient client(test::FastEndpointTimings());
            client.SetShareHost(FakeGateway::Host());
            client.SetPort(gateway.Port());
            NoticeRecorder notices;
            notices.Attach(client);
            client.Connect();
            // Only the fence is expected as a notice; the announcement's ACK is never delivered,
            // whether accepted or refused.
            ASSERT_TRUE(notices.WaitForCount(1));
            EXPECT_EQ(
                notices.Notices()[0].Body,
                BodyOf(
                    [](MemoryStream& s) {
                        WriteAckRegisterFolder({ FolderA, "S-0" }, s);
                    }));

            auto const state = client.State();
            // Refused: nothing taken, the check stays pending, and the reason names the field.
            if (size > row.Bound)
            {
                EXPECT_EQ(state.SessionID, "");
                EXPECT_EQ(state.RecvAddress, "");
                EXPECT_TRUE(state.CheckSessionID);
                EXPECT_TRUE(Logged(
                    "EXCEPTION. TQxClient.NotifyEvent -> Authentication error with Host=127.0.0.1:" +
                    std::to_string(gateway.Port()) + ". Description: The " + row.Name + " is longer than its bound"));
            }
            else
            {
                EXPECT_EQ(state.*row.Kept, ack.*row.Field);
                EXPECT_FALSE(state.CheckSessionID);
            }
            EXPECT_EQ(notices.Count(), 1u);
        }
    }
}

// --- Waiting for replies

TEST_F(ClientTest, AReplyThatCameBeforeTheWaitOrDuringTheRequestersWorkIsTakenAndSilenceTimesOut)
{
    Bytes const reply = BodyOf([](MemoryStream& s) { WriteAckFindFolder({ FolderA, "Holiday", "M" }, s); });
    // Every FIND_FOLDER is answered with the same ACK.
    gateway_.Reply(ACTION_FIND_FOLDER, ACTION_ACK, reply);
    auto client = MakeClient();
    NoticeRecorder notices;
    notices.Attach(*client);
    ConnectAndAnnounce(*client);

    ASSERT_TRUE(client->WriteData(ACTION_FIND_FOLDER));
    // The reply has already been notified before WaitFor starts, so both waits must find it rather
    // than wait for a new message.
    ASSERT_TRUE(notices.WaitForCount(1));
    // Taken at once: far less than either wait.
    auto start = SteadyClock::now();
    EXPECT_EQ(client->WaitFor(60000, true), WaitForDelivered);
    EXPECT_EQ(client->WaitFor(60000, false), WaitForDelivered);
    // 30 seconds is half the minute asked for, so any real wait would fail this.
    EXPECT_LT(Since(start), 30s);
    EXPECT_EQ(client->LastAction(), ACTION_ACK);
    EXPECT_EQ(client->LastMessage().Body.Bytes(), reply);

    // No reply is set up for this action, so the waits below can only time out.
    ASSERT_TRUE(client->WriteData(ACTION_FILELIST_MD5));
    for (bool const plain : { true, false })
    {
        start = SteadyClock::now();
        EXPECT_EQ(client->WaitFor(200, plain), WaitForTimedOut);
        // 190ms rather than 200ms leaves room for timer granularity.
        EXPECT_GE(Since(start), 190ms);
        EXPECT_LT(Since(start), 30s);
    }

    // The same through Request.
    auto const answered = client->Request(ACTION_FIND_FOLDER, {}, 3000ms);
    EXPECT_EQ(answered.Status, TQxRequestStatus::Replied);
    // ResultCode maps Replied to QXERR_OK and TimedOut to QXERR_TIMEOUT.
    EXPECT_EQ(answered.ResultCode(), QXERR_OK);
    EXPECT_EQ(answered.Action, ACTION_ACK);
    EXPECT_EQ(answered.Body.Bytes(), reply);
    start = SteadyClock::now();
    auto const unanswered = client->Request(ACTION_FILELIST_MD5, {}, 200ms);
    EXPECT_EQ(unanswered.Status, TQxRequestStatus::TimedOut);
    EXPECT_EQ(unanswered.ResultCode(), QXERR_TIMEOUT);
    EXPECT_GE(Since(start), 190ms);

    // Work done by the requester between its send and its wait: the reply that comes while it
    // runs is the request's.
    bool worked = false;
    // The callable runs after the send and before the wait. It blocks until the reply has been
    // notified (the third notice: one from WriteData, one from the first Request, one now), so the
    // reply reaches the session before the wait starts.
    auto const answered_meanwhile = client->Request(
        ACTION_FIND_FOLDER,
        {},
        60000ms,
        true,
        [&]
        {
            ASSERT_TRUE(notices.WaitForCount(3));
            worked = true;
        });
    EXPECT_TRUE(worked);
    EXPECT_EQ(answered_meanwhile.Status, TQxRequestStatus::Replied);
    EXPECT_EQ(answered_meanwhile.Body.Bytes(), reply);

    // An exception from the callable leaves Request and reaches the caller.
    EXPECT_THROW(
        client->Request(ACTION_FILELIST_MD5, {}, 60000ms, true, [] { throw std::runtime_error("listing failed"); }),
        std::runtime_error);
    // The request was given up: the next one is served as usual.
    EXPECT_EQ(client->Request(ACTION_FIND_FOLDER, {}, 60000ms).Status, TQxRequestStatus::Replied);
}

// Trace: announcement 0, two writes 1 and 2, a write while disconnected still uses 3, the new
// announcement 4. Then 0xFFFFFFFF is sent as -1 in the signed field and the counter wraps to 0,
// leaving 1 next.
TEST_F(ClientTest, SeqNoCountsOnAcrossReconnectionsAndWraps)
{
    auto client = MakeClient();
    EXPECT_EQ(client->SeqNo(), 0u);
    ConnectAndAnnounce(*client); // 0
    ASSERT_TRUE(client->WriteData(ACTION_FILELIST_MD5)); // 1
    ASSERT_TRUE(client->WriteData(ACTION_FILELIST_MD5)); // 2
    // Each connection is read by its own thread: let the first one's messages arrive first.
    ASSERT_TRUE(gateway_.WaitForReceived(3));
    client->Disconnect();
    // Fails because the session is closed, but the number is consumed.
    EXPECT_FALSE(client->WriteData(ACTION_FILELIST_MD5)); // 3, not sent
    ConnectAndAnnounce(*client); // 4
    client->SetSeqNo(0xFFFFFFFFu);
    ASSERT_TRUE(client->WriteData(ACTION_FILELIST_MD5)); // -1 on the wire
    ASSERT_TRUE(client->WriteData(ACTION_FILELIST_MD5)); // 0
    EXPECT_EQ(client->SeqNo(), 1u);

    // Six messages reached the gateway; the unsent 3 never did.
    ASSERT_TRUE(gateway_.WaitForReceived(6));
    std::vector<std::int32_t> seq_nos;
    for (auto const& message : gateway_.Received())
    {
        seq_nos.push_back(message.SeqNo);
    }
    EXPECT_EQ(seq_nos, (std::vector<std::int32_t>{ 0, 1, 2, 4, -1, 0 }));
}

// Two malformed inputs, then a valid ACK. Each bad one is logged and skipped, and only the valid
// one is notified.
TEST_F(ClientTest, AMessageThatCannotBeReadIsDroppedAndTheSessionStaysUp)
{
    auto client = MakeClient();
    NoticeRecorder notices;
    notices.Attach(*client);
    ConnectAndAnnounce(*client);

    // A well-formed envelope for sequence 7 with a four-byte body, cut two bytes short.
    Bytes truncated = WriteEnvelope(7, ACTION_ACK, Bytes{ 1, 2, 3, 4 });
    truncated.resize(truncated.size() - 2);
    // Bytes that are not an envelope at all: logged with the invalid-format text.
    ASSERT_TRUE(gateway_.PushRaw(Bytes{ 'N', 'O', 'P', 'E', 1, 2, 3 }));
    ASSERT_TRUE(gateway_.PushRaw(truncated));
    Bytes const good = BodyOf([](MemoryStream& s) { WriteAck(ACTION_SEND_FILE_END, s); });
    ASSERT_TRUE(gateway_.Push(ACTION_ACK, good));

    ASSERT_TRUE(notices.WaitForCount(1));
    EXPECT_EQ(notices.Notices()[0].Body, good);
    EXPECT_TRUE(client->GetActive());
    // One log line per malformed input, each with its own error text.
    EXPECT_TRUE(Logged(std::string{ "TQxClient.DataAvailable: EXCEPTION -> " } + InvalidStreamFormatText));
    EXPECT_TRUE(Logged(std::string{ "TQxClient.DataAvailable: EXCEPTION -> " } + StreamReadErrorText));
    EXPECT_EQ(notices.Count(), 1u);
}

// --- Connection loss

TEST_F(ClientTest, ALostConnectionIsDeliveredOnceAndTheOwnersCloseNever)
{
    auto client = MakeClient();
    NoticeRecorder notices;
    notices.Attach(*client);
    ConnectAndAnnounce(*client);

    gateway_.DropConnections();
    ASSERT_TRUE(notices.WaitForCount(1));
    auto const notice = notices.Notices()[0];
    EXPECT_EQ(notice.Action, ACTION_CONNECTION_LOST);
    EXPECT_EQ(notice.SeqNo, 0);
    EXPECT_FALSE(notice.HasBody);
    EXPECT_FALSE(client->GetActive());
    // The loss also becomes the last message, with an empty body.
    EXPECT_EQ(client->LastAction(), ACTION_CONNECTION_LOST);
    EXPECT_TRUE(client->LastBody().Bytes().empty());

    // Reconnect and then close from this side; any notice for that close would have to come before
    // the later gateway notification.
    ConnectAndAnnounce(*client);
    client->Disconnect();
    // A later message is the fence: the closed connection's loss would have come before it.
    ConnectAndAnnounce(*client);
    ASSERT_TRUE(gateway_.Push(ACTION_GATEWAY_NOTIFICATION));
    ASSERT_TRUE(notices.WaitForCount(2));
    EXPECT_EQ(notices.Notices()[1].Action, ACTION_GATEWAY_NOTIFICATION);
    EXPECT_EQ(notices.Count(), 2u);
}

// FIND_FOLDER makes the gateway drop the connection; QUERY_FILELIST is never answered.
TEST_F(ClientTest, ALostConnectionEndsAWaitAtOnce)
{
    gateway_.Drop(ACTION_FIND_FOLDER);
    gateway_.Silent(ACTION_QUERY_FILELIST);
    auto client = MakeClient();
    ConnectAndAnnounce(*client);

    // Each wait below is a minute long: ending well before it is ending at once.
    // Request: the loss is its answer, with the connection-failure code.
    auto start = SteadyClock::now();
    auto const lost = client->Request(ACTION_FIND_FOLDER, {}, 60000ms);
    EXPECT_EQ(lost.Status, TQxRequestStatus::ConnectionLost);
    // A loss during a request reports the connection-failure code.
    EXPECT_EQ(lost.ResultCode(), QXERR_CONNECTION_FAILURE);
    EXPECT_LT(Since(start), 30s);

    // Nothing to send on: the same code, without a wait.
    start = SteadyClock::now();
    // The session is down after the drop, so the request fails before sending, with the same code.
    auto const unsent = client->Request(ACTION_FIND_FOLDER, {}, 60000ms);
    EXPECT_EQ(unsent.Status, TQxRequestStatus::NotSent);
    EXPECT_EQ(unsent.ResultCode(), QXERR_CONNECTION_FAILURE);
    EXPECT_LT(Since(start), 30s);

    // WriteData and WaitFor: the wait ends with the loss as the last message.
    ConnectAndAnnounce(*client);
    ASSERT_TRUE(client->WriteData(ACTION_FIND_FOLDER));
    start = SteadyClock::now();
    // A plain WaitFor counts the loss as the delivered message.
    EXPECT_EQ(client->WaitFor(60000, true), WaitForDelivered);
    EXPECT_EQ(client->LastAction(), ACTION_CONNECTION_LOST);
    EXPECT_LT(Since(start), 30s);

    // The owner closing the session ends a request that waits on it.
    ASSERT_TRUE(test::WaitFor([&] { return !client->GetActive(); }));
    ConnectAndAnnounce(*client);
    // Request blocks for up to a minute, so it runs on another thread while this one closes the
    // session.
    auto pending = std::async(std::launch::async, [&] { return client->Request(ACTION_QUERY_FILELIST, {}, 60000ms); });
    // Ensures the request is sent and waiting before Disconnect runs.
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_QUERY_FILELIST));
    start = SteadyClock::now();
    client->Disconnect();
    auto const closed = pending.get();
    EXPECT_EQ(closed.Status, TQxRequestStatus::ConnectionLost);
    EXPECT_LT(Since(start), 30s);
}

// WaitFor and Request called from inside OnNotify run on the receive thread that would deliver
// their reply. Both must refuse at once instead of waiting out the minute.
TEST_F(ClientTest, WaitingOnTheSessionsOwnReceiveThreadIsRefusedAtOnce)
{
    auto client = MakeClient();
    // Carries both results out of the callback to the test thread.
    std::promise<std::pair<std::int32_t, TQxRequestStatus>> outcome;
    std::chrono::milliseconds took{};
    client->SetOnNotify(
        [&](TQxClient& sender, std::int32_t, platform::TDateTime, MemoryStream*, std::int32_t action)
        {
            // Only the pushed notification triggers the calls.
            if (action != ACTION_GATEWAY_NOTIFICATION)
            {
                return;
            }
            auto const start = SteadyClock::now();
            auto const waited = sender.WaitFor(60000, true);
            auto const requested = sender.Request(ACTION_FIND_FOLDER, {}, 60000ms).Status;
            took = Since(start);
            outcome.set_value({ waited, requested });
        });
    ConnectAndAnnounce(*client);
    ASSERT_TRUE(gateway_.Push(ACTION_GATEWAY_NOTIFICATION));

    auto result = outcome.get_future();
    // Bounded so a blocking call fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    auto const [waited, requested] = result.get();
    EXPECT_EQ(waited, WaitForOnReceiveThread);
    EXPECT_EQ(requested, TQxRequestStatus::OnReceiveThread);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(LoggedPrefix("ERROR. TQxClient.WaitFor: called on the session's own receive thread"));
    EXPECT_TRUE(LoggedPrefix("ERROR. TQxClient.Request - Action:13: called on the session's own receive thread"));
    // The refused request sent nothing.
    EXPECT_TRUE(gateway_.Received(ACTION_FIND_FOLDER).empty());
}

// --- Folder registration

void WriteShareKey(std::string const& folder_id, std::function<void(platform::RegistryKey&)> const& fill)
{
    auto key = platform::RegistryKey::Open(std::string{ platform::ProductKeyPath } + "\\Shares\\" + folder_id, true);
    ASSERT_TRUE(key.has_value());
    fill(*key);
}

// Registry values to write and the registration record they must produce.
struct RegistrationCase
{
    char const* Name;
    std::function<void(platform::RegistryKey&)> Fill;
    RegisterFolderRecord Expected;
};

// Each case rewrites the folder's share key and re-registers it. Case one: passive method 2 sends
// an empty password with the certificate, and active method 3 sends both. Case two: passive method
// 1 sends only the password, and with no active method the active password is not sent.
TEST_F(ClientTest, RegisteredFolderSendsTheShareKeysSettings)
{
    RegistrationCase const cases[] = {
        { "browse by certificate: empty password and the certificate; collaboration by both",
          [](platform::RegistryKey& key)
          {
              key.WriteInteger("SecPassiveLogonMethod", 2);
              key.WriteString("SecPassivePassword", "ENCODED-BROWSE");
              key.WriteString("SecPassiveCertificate", "CERT-BROWSE");
              key.WriteInteger("SecActiveLogonMethod", 3);
              key.WriteString("SecActivePassword", "ENCODED-COLLAB");
              key.WriteString("SecActiveCertificate", "CERT-COLLAB");
              key.WriteBool("Owner", true);
              key.WriteBool("WorkflowFolder", true); // value names ignore case
              key.WriteString("Attributes", "Status|Owner|");
          },
          { FolderA,
            "Holiday",
            TQxLogonMethod::lmCertificate,
            "",
            "CERT-BROWSE",
            TQxLogonMethod::lmPasswordAndCertificate,
            "ENCODED-COLLAB",
            "CERT-COLLAB",
            true,
            true,
            "Status|Owner|" } },
        { "browse by password only; no collaboration; absent values default",
          [](platform::RegistryKey& key)
          {
              key.WriteInteger("SecPassiveLogonMethod", 1);
              key.WriteString("SecPassivePassword", "ENCODED-BROWSE");
              key.WriteString("SecPassiveCertificate", "CERT-BROWSE");
              key.WriteString("SecActivePassword", "ENCODED-COLLAB");
          },
          { FolderA,
            "Holiday",
            TQxLogonMethod::lmPassword,
            "ENCODED-BROWSE",
            "",
            TQxLogonMethod::lmNone,
            "",
            "",
            false,
            false,
            "" } },
    };
    auto client = MakeClient();
    // Set before connecting; with no share key yet, only the announcement goes out.
    client->SetRegisteredFolder(FolderA, "Holiday");
    ConnectAndAnnounce(*client); // no share key yet: nothing registered
    std::size_t sent = 0;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto store = platform::RegistryKey::Open(std::string{ platform::ProductKeyPath } + "\\Shares", true);
        ASSERT_TRUE(store.has_value());
        // Removes the previous case's values so absent values really are absent.
        store->DeleteSubkey(FolderA);
        WriteShareKey(FolderA, c.Fill);

        // Reads the key and sends at once, so the message count grows by one per case.
        EXPECT_TRUE(client->RegisteredFolder(FolderA));
        ASSERT_TRUE(gateway_.WaitForReceived(++sent, ACTION_REGISTER_FOLDER));
        MemoryStream body{ gateway_.Received(ACTION_REGISTER_FOLDER).back().Body };
        EXPECT_EQ(ReadRegisterFolder(body), c.Expected);
    }
    EXPECT_TRUE(Logged(
        std::string{ "TQxClient.RegisteredFolder: SEND ACTION_REGISTER_FOLDER  Version=1 FolderID=" } + FolderA +
        " FolderName=Holiday"));
}

// Folders set on the session are registered after each announcement in the order they were set, B
// then A, not by ID. Registrations that fail send nothing.
TEST_F(ClientTest, RegistrationsFollowEveryAnnouncementAndFailuresSendNothing)
{
    // Minimal keys: one value each is enough to register.
    WriteShareKey(FolderA, [](platform::RegistryKey& key) { key.WriteInteger("SecPassiveLogonMethod", 0); });
    WriteShareKey(FolderB, [](platform::RegistryKey& key) { key.WriteBool("Owner", true); });
    auto client = MakeClient();
    client->SetRegisteredFolder(FolderB, "Second");
    client->SetRegisteredFolder(FolderA, "First");
    ConnectAndAnnounce(*client);
    // The announcement plus one registration per folder.
    ASSERT_TRUE(gateway_.WaitForReceived(3));
    auto const received = gateway_.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].Action, ACTION_WHO_REMOTE_ROLE);
    std::vector<std::string> order;
    for (std::size_t i = 1; i < received.size(); ++i)
    {
        EXPECT_EQ(received[i].Action, ACTION_REGISTER_FOLDER);
        MemoryStream body{ received[i].Body };
        order.push_back(ReadRegisterFolder(body).FolderID);
    }
    EXPECT_EQ(order, (std::vector<std::string>{ FolderB, FolderA }));

    // Not registered with the session, no share key, a value of the wrong type: false, nothing sent.
    EXPECT_FALSE(client->RegisteredFolder("{99999999-0000-4000-8000-000000000000}"));
    client->SetRegisteredFolder("{99999999-0000-4000-8000-000000000000}", "Gone");
    // Known to the session but without a share key: still false.
    EXPECT_FALSE(client->RegisteredFolder("{99999999-0000-4000-8000-000000000000}"));
    // A logon method stored as a string instead of an integer makes the read throw; the exception
    // is logged and false returned.
    WriteShareKey(FolderA, [](platform::RegistryKey& key) { key.WriteString("SecPassiveLogonMethod", "2"); });
    EXPECT_FALSE(client->RegisteredFolder(FolderA));
    EXPECT_TRUE(LoggedPrefix("TQxClient.RegisteredFolder: EXCEPTION -> "));

    // Unregistering sends the FolderID and, with remove, forgets the entry.
    EXPECT_TRUE(client->UnRegisteredFolder(FolderB, true));
    EXPECT_FALSE(client->UnRegisteredFolder(FolderB, true));
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_UNREGISTER_FOLDER));
    MemoryStream body{ gateway_.Received(ACTION_UNREGISTER_FOLDER)[0].Body };
    EXPECT_EQ(ReadUnregisterFolder(body).FolderID, FolderB);
    // Announcement, two registrations and one unregistration; none of the failed calls sent
    // anything.
    EXPECT_EQ(gateway_.Received().size(), 4u);
}

} // namespace
} // namespace qx
