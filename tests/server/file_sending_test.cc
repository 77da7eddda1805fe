/*
 * Tests the file sending side. Requests arrive as RECEIVE_FILE or SYNC_FILE bodies on a SERVER
 * session connected to a scripted fake gateway, and each accepted send opens a TRANSFER session
 * back to that same gateway. The fixture builds the sending lazily from settings_, so a test may
 * change settings before its first request. Transferred and ServerErrors split the gateway's
 * received messages by connection, which separates transfer traffic from refusals sent on the
 * SERVER session. FileSyncTest adds a download pool and a gate-held gateway handler that answers
 * the sending's own requests as the requester would.
 */
#include "server/file_sending.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/download_manager.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "platform/folders.h"
#include "platform/image.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/recording_transfer_prompts.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/shared_folder.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;
using test::ReceivedMessage;
using test::WaitFor;

// The FolderID that the scripted owner's records name, so its messages are the bytes expected
// from a sender.
constexpr char const* FolderId = "{00000000-0000-4000-8000-000000000001}";
// A folder the finder does not know, used for the Invalid FolderID and FolderID not found cases.
constexpr char const* OtherFolderId = "{3C2B1A09-8F7E-4D6C-9B5A-493827160544}";
// The machine written into every request's redirect header, which routed replies and errors must
// carry back unchanged.
constexpr char const* Requester = "{7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}";
constexpr std::int32_t RequesterReference = 0x2A;

// What a receiver answers; to a sender it is just a message that arrived.
OutgoingMessage RoutedAck(std::int32_t action)
{
    // The body starts with the same redirect header the requests use, followed by an
    // acknowledgement naming the acknowledged action, so the sending reads it as the receiver's
    // reply to that step.
    return { ACTION_ACK,
             test::BodyOf(
                 [&](MemoryStream& s)
                 {
                     WriteRedirectHeader(Requester, RequesterReference, s);
                     WriteAck(action, s);
                 }) };
}

// The gateway's own answer to a message it could not relay.
OutgoingMessage NotDelivered()
{
    // An ACTION_ERROR carrying QXERR_NOT_DELIVERED about a gateway notification, with no redirect
    // header; tests script it where a receiver has gone.
    return { ACTION_ERROR,
             test::BodyOf([](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, QXERR_NOT_DELIVERED, s); }) };
}

// A decoded SEND_FILE_ERROR body: the routing header and the error record that follows it.
struct SentError
{
    RedirectHeader Header;
    SendFileErrorRecord Record;
};

SentError ReadSentError(Bytes const& body)
{
    // Reads in the order the body is laid out, header first and record second; reading in another
    // order would misparse it.
    MemoryStream stream{ body };
    SentError error;
    error.Header = ReadRedirectHeader(stream);
    error.Record = ReadSendFileError(stream);
    return error;
}

// A sandbox and a shared folder in it.
class SharedFolderFixture
{
protected:
    test::Sandbox sandbox_;
    test::SharedFolder shared_{ sandbox_.Root(), FolderId };
    // References into shared_. They are valid because shared_ is declared, and so built, before
    // them.
    fs::path const& home_ = shared_.Home;
    fs::path const& extra_ = shared_.Extra;
    fs::path const& outside_ = shared_.Outside;
    fs::path const& junction_ = shared_.Junction;

    auto Finder() const
    {
        return shared_.Finder();
    }
};

// The sender's side: a SERVER session at a scripted gateway hands requests to the sending,
// whose TRANSFER sessions come back to the same gateway.
class FileSendingTest
    : public ::testing::Test
    , public SharedFolderFixture
{
protected:
    FileSendingTest()
    {
        // Connects the SERVER session and waits for its role announcement. The announcement's
        // connection id is what lets Transferred and ServerErrors tell the SERVER session apart
        // from TRANSFER sessions.
        session_.SetShareHost(FakeGateway::Host());
        session_.SetPort(gateway_.Port());
        session_.Connect();
        EXPECT_TRUE(session_.GetActive());
        EXPECT_TRUE(gateway_.WaitForReceived(1, ACTION_WHO_REMOTE_ROLE));
        server_connection_ = gateway_.Received(ACTION_WHO_REMOTE_ROLE).front().ConnectionId;
        // Receivers acknowledge the end.
        gateway_.Reply(
            ACTION_SEND_FILE_END,
            RoutedAck(ACTION_SEND_FILE_END).Action,
            RoutedAck(ACTION_SEND_FILE_END).Body);
    }

    ~FileSendingTest() override
    {
        // Opening the gate first releases any gateway handler blocked in Wait, so the sending's
        // threads can end. sending_ is reset before pool_ because settings_.Downloads points into
        // the pool.
        gate_->OpenAll();
        sending_.reset();
        pool_.reset();
    }

    FileSendingSettings Settings()
    {
        FileSendingSettings settings;
        // The callback holds its own copy of the shared pointer, so the log lives as long as the
        // callback does.
        settings.Log = [log = log_](int level, std::string const& text)
        {
            log->Add(level, text);
        };
        settings.FindFolder = Finder();
        // A 1ms block wait keeps tests quick; tests where only the gateway's messages may move the
        // sender on raise it to 30s.
        settings.Timings.BlockWait = 1ms;
        settings.Timings.Endpoint = test::FastEndpointTimings();
        settings.Prompts = prompts_;
        settings.AddressCache = &cache_;
        return settings;
    }

    TQxFileSending& Sending()
    {
        // Built on first use from settings_. A test's changes to settings_ therefore count only
        // when made before its first Ask or Sync.
        if (!sending_)
        {
            sending_ = std::make_unique<TQxFileSending>(settings_);
        }
        return *sending_;
    }

    void Ask(
        std::string const& file_name,
        bool thumbnail = false,
        int width = 0,
        int height = 0,
        bool progress = false,
        std::string const& folder_id = FolderId)
    {
        // Writes the redirect header and a RECEIVE_FILE record as a routed request would, then
        // rewinds so the handler reads from the header. Each call takes the next sequence number.
        MemoryStream body;
        WriteRedirectHeader(Requester, RequesterReference, body);
        WriteReceiveFile(
            ReceiveFileRecord{
                .SessionID = "{SESSION}",
                .FolderID = folder_id,
                .FileName = file_name,
                .Thumbnail = thumbnail,
                .Width = width,
                .Height = height,
                .ShowProgress = progress,
            },
            body);
        body.Seek(0);
        Sending().ClientACTION_RECEIVE_FILE(session_, ++seq_no_, body);
    }

    void Sync(
        std::string const& relative_path,
        std::string const& file_name,
        std::string const& folder_id = FolderId,
        std::string const& requester = Requester)
    {
        MemoryStream body;
        WriteRedirectHeader(requester, RequesterReference, body);
        // Built like Ask but for a synchronisation; requester sets the header's machine so the
        // per-machine download bounds can be exercised.
        WriteSyncFile(
            SyncFileRecord{ .FolderID = folder_id, .FileName = file_name, .RelativePath = relative_path },
            body);
        body.Seek(0);
        Sending().ClientACTION_SYNC_FILE(session_, ++seq_no_, body);
    }

    // Every send thread has ended and the gateway has read the last message of the transfer
    // whose messages begin at the index-th (an END or an error: a session's messages arrive in
    // order).
    bool AllEnded(std::size_t from = 0)
    {
        return WaitFor(
            [&]
            {
                // A zero count alone is not enough, because a thread may end before the gateway
                // has read its last message. The newest transfer message must also be END or
                // SEND_FILE_ERROR.
                if (Sending().RunningCount() != 0)
                {
                    return false;
                }
                auto const sent = Transferred(from);
                return !sent.empty() &&
                    (sent.back().Action == ACTION_SEND_FILE_END || sent.back().Action == ACTION_SEND_FILE_ERROR);
            },
            10s);
    }

    // The transfer messages (BEGIN, BLOCK, END, SEND_FILE_ERROR) of the sessions other than the
    // SERVER session, from the index-th on.
    std::vector<ReceivedMessage> Transferred(std::size_t from = 0) const
    {
        std::vector<ReceivedMessage> found;
        for (auto const& message : gateway_.Received())
        {
            // Messages on the SERVER connection are skipped even inside the transfer action range,
            // because refusals made before any send go there.
            if (message.ConnectionId != server_connection_ && message.Action >= ACTION_SEND_FILE_BEGIN &&
                message.Action <= ACTION_SEND_FILE_ERROR)
            {
                found.push_back(message);
            }
        }
        // Clamping from to the count gives an empty list when from lies past the end, for example
        // from 5 with 3 messages.
        found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(from, found.size())));
        return found;
    }

    // The errors sent on the SERVER session.
    std::vector<SentError> ServerErrors() const
    {
        std::vector<SentError> errors;
        for (auto const& message : gateway_.Received(ACTION_SEND_FILE_ERROR))
        {
            if (message.ConnectionId == server_connection_)
            {
                errors.push_back(ReadSentError(message.Body));
            }
        }
        return errors;
    }

    std::shared_ptr<test::RecordingLog> log_ = std::make_shared<test::RecordingLog>();
    std::shared_ptr<test::RecordingTransferPrompts> prompts_ = std::make_shared<test::RecordingTransferPrompts>();
    TQxMachineIDList cache_;
    // What the requester of a synchronisation answers, once the gate opens; empty: it has no
    // such file.
    std::shared_ptr<test::AnswerGate> gate_ = std::make_shared<test::AnswerGate>();
    std::string answer_;
    // After everything its connection threads use.
    FakeGateway gateway_;
    // session_ comes after gateway_, and settings_ after log_, prompts_, cache_ and the fixture's
    // folder, because the constructor and Settings() use them while the fixture is being built.
    TQxMonitorClient session_{ test::FastEndpointTimings() };
    std::uint64_t server_connection_ = 0;
    std::int32_t seq_no_ = 0;
    FileSendingSettings settings_ = Settings();
    // Null in FileSendingTest; FileSyncTest sets it through UsePool, and settings_.Downloads
    // points into it.
    std::unique_ptr<TQxDownloadManager> pool_;
    // Declared last so it is destroyed before the pool and the gateway it talks to; the destructor
    // also resets it explicitly.
    std::unique_ptr<TQxFileSending> sending_;
};

// Blocks are 16384 bytes. 40000 splits into 16384+16384+7232, 32768 fills two blocks and is ended
// by an empty one, and an empty file sends a single empty block. Each transfer is BEGIN, the
// blocks, then END, so it has two messages more than blocks.
TEST_F(FileSendingTest, AFileGoesOutInFullBlocksEndedByAShorterOne)
{
    struct Case
    {
        std::size_t Size;
        std::vector<std::size_t> Blocks;
    };
    Case const cases[] = {
        { 40000, { 16384, 16384, 7232 } },
        { 32768, { 16384, 16384, 0 } },
        { 0, { 0 } },
    };
    for (auto const& [size, blocks] : cases)
    {
        std::string const name = "file" + std::to_string(size) + ".bin";
        Bytes const content = test::RandomBytes(size, static_cast<std::uint32_t>(size) + 1);
        test::WriteFile(home_ / name, content);
        // Only messages after this count belong to the current case, since earlier cases' messages
        // stay in the gateway's record.
        std::size_t const before = Transferred().size();

        Ask((home_ / name).string());
        ASSERT_TRUE(AllEnded(before)) << size;

        // BEGIN names the requested file and, as its real name, the file's own name; every
        // message is routed to the requesting connection.
        auto const expected = test::FileMessages(Requester, RequesterReference, (home_ / name).string(), name, content);
        auto const sent = Transferred(before);
        ASSERT_EQ(sent.size(), expected.size()) << size;
        ASSERT_EQ(sent.size(), blocks.size() + 2) << size;
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(sent[i].Action, expected[i].Action) << size << " #" << i;
            EXPECT_EQ(sent[i].Body, expected[i].Body) << size << " #" << i;
        }
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            // Block i sits in message i+1, after BEGIN; the header is skipped before the block is
            // read.
            MemoryStream body{ sent[i + 1].Body };
            ReadRedirectHeader(body);
            MemoryStream block;
            ReadSendFileBlock(body, block);
            EXPECT_EQ(block.Size(), blocks[i]) << size << " block " << i;
        }
    }
    // Each transfer had a TRANSFER session of its own.
    auto const announcements = gateway_.Received(ACTION_WHO_REMOTE_ROLE);
    // One SERVER announcement plus one TRANSFER announcement for each of the three cases.
    ASSERT_EQ(announcements.size(), 4u);
    EXPECT_EQ(announcements[0].Announcement->RoleName, "SERVER");
    for (std::size_t i = 1; i < announcements.size(); ++i)
    {
        EXPECT_EQ(announcements[i].Announcement->RoleName, "TRANSFER");
    }
    EXPECT_TRUE(ServerErrors().empty());
    // No upload dialog unless the requester asks for one.
    EXPECT_TRUE(prompts_->Dialogs().empty());
}

TEST_F(FileSendingTest, AnUnreadableRequestIsLoggedAndDropped)
{
    // Bytes that do not parse as a header and record. Both handlers must log and return without
    // starting a thread or queuing a download.
    Bytes const garbage{ 0xFF, 0x01, 0x02, 0x7F };
    MemoryStream body{ garbage };
    Sending().ClientACTION_RECEIVE_FILE(session_, 1, body);
    MemoryStream sync_body{ garbage };
    Sending().ClientACTION_SYNC_FILE(session_, 2, sync_body);

    EXPECT_EQ(log_->CountOf("ERROR ClientACTION_RECEIVE_FILE - Sender:$"), 1u);
    EXPECT_EQ(log_->CountOf("ERROR. TQxServers.ClientACTION_SYNC_FILE. Action:ACTION_SYNC_FILE Error:"), 1u);
    EXPECT_EQ(Sending().RunningCount(), 0u);
    // pool_ is null in this fixture, since only FileSyncTest creates a pool; the check holds for
    // either.
    EXPECT_TRUE(pool_ == nullptr || pool_->Items().empty());
}

TEST_F(FileSendingTest, TheReceiverGoingAfterTheSecondBlockCancelsWithCodeOneAndTheBox)
{
    // Only messages move the sender on; the second block is answered as the gateway answers a
    // block whose receiver has gone.
    settings_.Timings.BlockWait = 30s;
    // The first block is acknowledged and the second is answered with NotDelivered, so the sender
    // stops after two blocks: BEGIN, BLOCK, BLOCK, then SEND_FILE_ERROR.
    std::atomic<int> blocks{ 0 };
    gateway_.Reply(ACTION_SEND_FILE_BEGIN, ACTION_ACK, RoutedAck(ACTION_SEND_FILE_BEGIN).Body);
    gateway_.On(
        ACTION_SEND_FILE_BLOCK,
        [&](ReceivedMessage const&)
        { return FakeResponse{ { ++blocks == 1 ? RoutedAck(ACTION_SEND_FILE_BLOCK) : NotDelivered() } }; });
    test::WriteFile(home_ / "big.bin", test::RandomBytes(40000, 9));
    std::string const path = (home_ / "big.bin").string();

    // The last argument asks for the upload dialog, which the recording prompts capture.
    Ask(path, false, 0, 0, true);
    ASSERT_TRUE(AllEnded());

    auto const sent = Transferred();
    std::vector<std::int32_t> actions;
    std::ranges::transform(sent, std::back_inserter(actions), &ReceivedMessage::Action);
    EXPECT_EQ(
        actions,
        (std::vector<std::int32_t>{ ACTION_SEND_FILE_BEGIN,
                                    ACTION_SEND_FILE_BLOCK,
                                    ACTION_SEND_FILE_BLOCK,
                                    ACTION_SEND_FILE_ERROR }));
    auto const error = ReadSentError(sent.back().Body);
    EXPECT_EQ(error.Header, (RedirectHeader{ Requester, RequesterReference }));
    // The cancel is reported with ErrorCode 1, the folder, and the path exactly as it was
    // requested.
    EXPECT_EQ(error.Record, (SendFileErrorRecord{ 1, FolderId, path }));
    EXPECT_EQ(log_->CountOf("CANCEL -> FileName:" + path), 1u);

    auto const dialogs = prompts_->Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].Settings.Title, "Uploading...");
    EXPECT_EQ(dialogs[0].Settings.CancelText, "Operation is cancelled");
    EXPECT_EQ(dialogs[0].Settings.Total, 40000);
    EXPECT_EQ(dialogs[0].Lines.at(1), "Uploading to 127.0.0.1");
    EXPECT_EQ(dialogs[0].Lines.at(2), path);
    EXPECT_EQ(dialogs[0].Lines.at(3).rfind("32768 bytes sent (", 0), 0u) << dialogs[0].Lines.at(3);
    // One position for each block sent, 16384 then 32768, out of the 40000-byte total; no third
    // block follows the failure.
    EXPECT_EQ(dialogs[0].Positions, (std::vector<std::int64_t>{ 16384, 32768 }));
    EXPECT_TRUE(dialogs[0].Closed);
    EXPECT_EQ(
        prompts_->Errors(),
        (std::vector<std::pair<std::string, std::string>>{ { "Uploading Error", "Error Uploading file: " + path } }));
}

TEST_F(FileSendingTest, TheUserCancellingTheDialogSendsCodeOneWithoutABox)
{
    // The prompts report a cancel once the dialog has had one position, so only BEGIN, one BLOCK
    // and the error are sent.
    prompts_->CancelAfterPositions(1);
    test::WriteFile(home_ / "big.bin", test::RandomBytes(40000, 4));

    Ask((home_ / "big.bin").string(), false, 0, 0, true);
    ASSERT_TRUE(AllEnded());

    auto const sent = Transferred();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].Action, ACTION_SEND_FILE_BLOCK);
    EXPECT_EQ(sent[2].Action, ACTION_SEND_FILE_ERROR);
    EXPECT_EQ(ReadSentError(sent[2].Body).Record.ErrorCode, 1);
    // A cancel by the user shows no error box, unlike a receiver going away.
    EXPECT_TRUE(prompts_->Errors().empty());
}

TEST_F(FileSendingTest, WithoutAnAcknowledgementOfTheEndTheSenderEndsAfterItsWait)
{
    // END goes unanswered, so the sender can leave only after the 300ms EndAckWait, which the
    // elapsed time checks.
    settings_.Timings.EndAckWait = 300ms;
    gateway_.Silent(ACTION_SEND_FILE_END);
    test::WriteFile(home_ / "small.txt", test::BytesOf("small"));
    auto const start = std::chrono::steady_clock::now();

    Ask((home_ / "small.txt").string());
    ASSERT_TRUE(AllEnded());

    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(Transferred().back().Action, ACTION_SEND_FILE_END);
    // The thread still leaves, and it closes the file exactly once after the wait.
    EXPECT_TRUE(log_->Has(8, "TQXSendFileThread.Execute: LEAVE"));
    EXPECT_EQ(log_->CountOf("FILE CLOSE -> FileName:" + (home_ / "small.txt").string()), 1u);
}

TEST_F(FileSendingTest, OnlyExistingFilesInsideTheFolderAreServed)
{
    test::WriteFile(outside_ / "secret.txt", test::BytesOf("secret"));
    fs::create_directories(home_ / "sub");
    // A link whose target never exists, for a not-found case.
    fs::create_symlink(outside_ / "gone.txt", home_ / "dangling");
    struct Case
    {
        std::string FolderID;
        std::string FileName;
    };
    // Ten refusals, each answered on the SERVER session with QXERR_FILE_NOT_FOUND; their log lines
    // split 1, 6 and 3 across the three reasons checked at the end.
    Case const refused[] = {
        { OtherFolderId, (home_ / "sub").string() },
        { FolderId, (outside_ / "secret.txt").string() },
        { FolderId, home_.string() + "/../outside/secret.txt" },
        { FolderId, home_.string() + "/./sub/../../outside/secret.txt" },
        { FolderId, "secret.txt" },
        { FolderId, "" },
        { FolderId, (home_ / "sub").string() },
        { FolderId, (home_ / "missing.txt").string() },
        { FolderId, (home_ / "dangling").string() },
        { FolderId, home_.string() },
    };
    std::size_t count = 0;
    for (auto const& [folder_id, file_name] : refused)
    {
        Ask(file_name, false, 0, 0, false, folder_id);
        ++count;
        // Waits for this request's error before sending the next, so errors and cases match one to
        // one.
        ASSERT_TRUE(WaitFor([&] { return ServerErrors().size() == count; })) << file_name;
        auto const error = ServerErrors().back();
        EXPECT_EQ(error.Header, (RedirectHeader{ Requester, RequesterReference })) << file_name;
        EXPECT_EQ(error.Record, (SendFileErrorRecord{ QXERR_FILE_NOT_FOUND, folder_id, file_name })) << file_name;
    }
    EXPECT_EQ(Sending().RunningCount(), 0u);
    EXPECT_TRUE(Transferred().empty());
    // Only the SERVER announcement is seen, because refusals here are sent before any TRANSFER
    // session is opened.
    EXPECT_EQ(gateway_.Received(ACTION_WHO_REMOTE_ROLE).size(), 1u); // no transfer session
    EXPECT_EQ(log_->CountOf("Invalid FolderID"), 1u);
    EXPECT_EQ(log_->CountOf("File outside the folder"), 6u);
    EXPECT_EQ(log_->CountOf("File not found"), 3u);
}

TEST_F(FileSendingTest, FilesOfEveryRootAreServedAndALinkInsideOneSendsItsTarget)
{
    test::WriteFile(home_ / "a.txt", test::BytesOf("home"));
    test::WriteFile(extra_ / "deep" / "b.txt", test::BytesOf("extra"));
    test::WriteFile(junction_ / "c.txt", test::BytesOf("junction"));
    test::WriteFile(extra_ / "target.txt", test::BytesOf("linked"));
    // A link in the home root to a file in the extra root, which is inside the folder, so the
    // target is sent.
    fs::create_symlink(extra_ / "target.txt", home_ / "link.txt");
    struct Case
    {
        fs::path Path;
        std::string RealName;
        std::string Content;
    };
    // RealName is what BEGIN reports: the file's own name, or the target's name for the link.
    // FileName stays the requested path.
    Case const served[] = {
        { home_ / "a.txt", "a.txt", "home" },
        { extra_ / "deep" / "b.txt", "b.txt", "extra" },
        { junction_ / "c.txt", "c.txt", "junction" },
        { home_ / "link.txt", "target.txt", "linked" },
    };
    for (auto const& [path, real_name, content] : served)
    {
        std::size_t const before = Transferred().size();
        Ask(path.string());
        ASSERT_TRUE(AllEnded(before)) << path;
        auto const expected = test::FileMessages(
            Requester,
            RequesterReference,
            path.string(),
            real_name,
            test::BytesOf(content));
        auto const sent = Transferred(before);
        ASSERT_EQ(sent.size(), expected.size()) << path;
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(sent[i].Body, expected[i].Body) << path << " #" << i;
        }
    }
    EXPECT_EQ(log_->CountOf("-> This file is a shortcut"), 1u);
    EXPECT_TRUE(ServerErrors().empty());
}

TEST_F(FileSendingTest, LinksAreFollowedOnlyWhileWhatTheyLeadToLiesInsideTheFolder)
{
    test::WriteFile(home_ / "sub" / "inner.txt", test::BytesOf("inner"));
    test::WriteFile(outside_ / "secret.txt", test::BytesOf("secret"));
    test::WriteFile(outside_ / "dir" / "below.txt", test::BytesOf("below"));
    test::WriteSampleJpeg(outside_ / "picture.jpg", 400, 300);
    fs::create_symlink(home_ / "sub" / "inner.txt", home_ / "inside.txt");
    fs::create_symlink(outside_ / "secret.txt", home_ / "outside.txt");
    fs::create_symlink(outside_ / "dir", home_ / "outside-dir");
    fs::create_symlink(outside_ / "picture.jpg", home_ / "picture.jpg");
    // Listed while it led inside, swapped before the request.
    fs::create_symlink(home_ / "sub" / "inner.txt", home_ / "swapped.txt");
    // Recreating the link under the same name makes it point outside after it first pointed
    // inside.
    fs::remove(home_ / "swapped.txt");
    fs::create_symlink(outside_ / "secret.txt", home_ / "swapped.txt");
    struct Case
    {
        char const* Name;
        fs::path Path;
        bool Thumbnail;
        char const* Content; // nullptr: refused with code 1
    };
    Case const cases[] = {
        { "a plain file", home_ / "sub" / "inner.txt", false, "inner" },
        { "a link to a file inside", home_ / "inside.txt", false, "inner" },
        { "a link to a file outside", home_ / "outside.txt", false, nullptr },
        { "a file below a link to a directory outside", home_ / "outside-dir" / "below.txt", false, nullptr },
        { "a thumbnail of a link outside", home_ / "picture.jpg", true, nullptr },
        { "a link swapped after the listing", home_ / "swapped.txt", false, nullptr },
    };
    std::size_t refused = 0;
    for (auto const& [name, path, thumbnail, content] : cases)
    {
        std::size_t const before = Transferred().size();
        // Every case asks for a 96x96 box, but only the thumbnail case uses it; that case is
        // refused just like the plain links leading outside.
        Ask(path.string(), thumbnail, 96, 96);
        if (content != nullptr)
        {
            ASSERT_TRUE(AllEnded(before)) << name;
            // Both served cases resolve to sub/inner.txt, so BEGIN reports inner.txt as the real
            // name.
            auto const expected = test::FileMessages(
                Requester,
                RequesterReference,
                path.string(),
                "inner.txt",
                test::BytesOf(content));
            auto const sent = Transferred(before);
            ASSERT_EQ(sent.size(), expected.size()) << name;
            for (std::size_t i = 0; i < sent.size(); ++i)
            {
                EXPECT_EQ(sent[i].Body, expected[i].Body) << name << " #" << i;
            }
            continue;
        }
        ++refused;
        ASSERT_TRUE(WaitFor([&] { return ServerErrors().size() == refused; })) << name;
        EXPECT_EQ(ServerErrors().back().Record, (SendFileErrorRecord{ QXERR_FILE_NOT_FOUND, FolderId, path.string() }))
            << name;
        // A refused request opens no transfer, so the count of transfer messages is unchanged.
        EXPECT_EQ(Transferred().size(), before) << name;
    }
    EXPECT_EQ(Sending().RunningCount(), 0u);
}

TEST_F(FileSendingTest, AThumbnailThatCannotBeMadeIsRefusedAtOnce)
{
    test::WriteFile(home_ / "damaged.jpg", test::BytesOf("not a picture at all"));
    test::WriteFile(home_ / "notes.txt", test::BytesOf("text"));
    // A file that does not decode as a picture and a text file both fail thumbnailing.
    for (fs::path const& path : { home_ / "damaged.jpg", home_ / "notes.txt" })
    {
        std::size_t const before = Transferred().size();
        Ask(path.string(), true, 96, 96);
        ASSERT_TRUE(AllEnded(before)) << path;
        auto const sent = Transferred(before);
        // The refusal comes on a TRANSFER session as a lone SEND_FILE_ERROR with
        // QXERR_CANNOT_OPEN_FILE, with no BEGIN and no blocks.
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(sent[0].Action, ACTION_SEND_FILE_ERROR);
        auto const error = ReadSentError(sent[0].Body);
        EXPECT_EQ(error.Header, (RedirectHeader{ Requester, RequesterReference }));
        EXPECT_EQ(error.Record, (SendFileErrorRecord{ QXERR_CANNOT_OPEN_FILE, FolderId, path.string() }));
    }
}

TEST_F(FileSendingTest, AThumbnailIsMadeWithinTheClampedBoxSentFromATemporaryFileAndRemoved)
{
    test::WriteSampleJpeg(home_ / "p.jpg", 400, 300);
    std::string const path = (home_ / "p.jpg").string();
    struct Case
    {
        int Width;
        int Height;
        platform::ImageSize Size;
    };
    // From a 400x300 picture the aspect is kept. A 96x96 box gives 96x72, a huge box is clamped so
    // the result is 1024x768, and a zero or negative box gives 1x1.
    Case const cases[] = {
        { 96, 96, { 96, 72 } },
        { 100000, 100000, { 1024, 768 } },
        { 0, -5, { 1, 1 } },
    };
    for (auto const& [width, height, size] : cases)
    {
        std::size_t const before = Transferred().size();
        Ask(path, true, width, height);
        ASSERT_TRUE(AllEnded(before)) << width;
        auto const sent = Transferred(before);
        ASSERT_GE(sent.size(), 3u) << width;
        ASSERT_EQ(sent.front().Action, ACTION_SEND_FILE_BEGIN);
        ASSERT_EQ(sent.back().Action, ACTION_SEND_FILE_END);

        MemoryStream begin_body{ sent.front().Body };
        ReadRedirectHeader(begin_body);
        auto const begin = ReadSendFileBegin(begin_body);
        EXPECT_EQ(begin.FileName, path);
        // The real name is the temporary file's, which starts with qx; that file is gone once the
        // transfer ends.
        EXPECT_EQ(begin.RealFileName.rfind("qx", 0), 0u) << begin.RealFileName;
        EXPECT_FALSE(fs::exists(platform::TemporaryFolder() / begin.RealFileName)) << begin.RealFileName;

        Bytes jpeg;
        // The messages between BEGIN and END carry the blocks; joined, they must decode as a
        // picture of the expected size.
        for (std::size_t i = 1; i + 1 < sent.size(); ++i)
        {
            MemoryStream body{ sent[i].Body };
            ReadRedirectHeader(body);
            MemoryStream block;
            ReadSendFileBlock(body, block);
            jpeg.insert(jpeg.end(), block.Bytes().begin(), block.Bytes().end());
        }
        auto const picture = platform::DecodeImage(jpeg);
        ASSERT_TRUE(picture) << width;
        EXPECT_EQ((platform::ImageSize{ picture->Width, picture->Height }), size) << width;
    }
}

TEST_F(FileSendingTest, StopEndsRunningSendsAtOnceAndRefusesLaterRequests)
{
    settings_.Timings.BlockWait = 30s;
    // BEGIN goes unanswered and the 30s block wait holds the thread, so one send stays running
    // until Stop.
    gateway_.Silent(ACTION_SEND_FILE_BEGIN);
    test::WriteFile(home_ / "big.bin", test::RandomBytes(40000, 5));
    Ask((home_ / "big.bin").string());
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_SEND_FILE_BEGIN));
    EXPECT_EQ(Sending().RunningCount(), 1u);

    auto const start = std::chrono::steady_clock::now();
    Sending().Stop();
    // Stop must not wait out the 30s block wait; finishing in under 10s shows it ended the thread
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(Sending().RunningCount(), 0u);

    // After Stop, a new request is refused on the SERVER session with QXERR_CANNOT_OPEN_FILE
    // instead of starting a thread.
    Ask((home_ / "big.bin").string());
    ASSERT_TRUE(WaitFor([&] { return ServerErrors().size() == 1; }));
    EXPECT_EQ(ServerErrors()[0].Record.ErrorCode, QXERR_CANNOT_OPEN_FILE);
}

TEST_F(FileSendingTest, ARequestBeyondTheTransferBoundIsRefusedWithCodeTwo)
{
    settings_.Timings.BlockWait = 30s;
    // With one transfer allowed and the first held by an unanswered BEGIN, the second request is
    // over the bound.
    settings_.MaxTransfers = 1;
    gateway_.Silent(ACTION_SEND_FILE_BEGIN);
    test::WriteFile(home_ / "a.bin", test::RandomBytes(100, 1));
    Ask((home_ / "a.bin").string());
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_SEND_FILE_BEGIN));

    Ask((home_ / "a.bin").string());
    ASSERT_TRUE(WaitFor([&] { return ServerErrors().size() == 1; }));
    EXPECT_EQ(ServerErrors()[0].Record.ErrorCode, QXERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(Sending().RunningCount(), 1u);
}

// ---- Synchronisation: the requester, behind the same gateway, owns the file.

class FileSyncTest : public FileSendingTest
{
protected:
    FileSyncTest()
    {
        // Two downloads may run at once, so a sync request normally starts fetching straight away.
        UsePool(2);
        gateway_.On(
            ACTION_RECEIVE_FILE,
            [this](ReceivedMessage const& message)
            {
                // Runs on the gateway's thread and blocks on the gate until a test opens it, which
                // lets tests inspect state while a fetch is in flight.
                auto const request = test::ReadRoutedRequest(message.Body);
                gate_->Wait("answer");
                if (answer_.empty())
                {
                    // With no file, the requester's error is routed back with reference 5;
                    // otherwise the reply is BEGIN, the blocks and END, naming real_name_.
                    return FakeResponse{ { test::SendError(Requester, 5, QXERR_FILE_NOT_FOUND) } };
                }
                return FakeResponse{
                    test::FileMessages(Requester, 5, request.Record.FileName, real_name_, test::BytesOf(answer_))
                };
            });
    }

    // A pool that runs ForegroundLimit downloads at once (0: every one waits).
    void UsePool(int foreground_limit)
    {
        DownloadSettings settings;
        settings.ForegroundLimit = foreground_limit;
        settings.Receive.Endpoint = test::FastEndpointTimings();
        settings.Receive.SilenceLimit = 5s;
        settings.Receive.Step = 20ms;
        settings.AddressCache = &cache_;
        pool_ = std::make_unique<TQxDownloadManager>(settings);
        // Must run before the first request, because the sending copies settings_ when it is
        // built; assigning pool_ destroys any earlier pool.
        settings_.Downloads = pool_.get();
    }

    bool PoolIdle()
    {
        // The pool drops items once their downloads end, so an empty list means every fetch is
        // over.
        return WaitFor([&] { return pool_->Items().empty(); }, 10s);
    }

    // A request fetched as always, sent after others as a fence: once the pool is idle, it is the
    // one file that was asked for, and it arrived.
    void SyncFence()
    {
        // Exactly one RECEIVE_FILE at the gateway, and that one for the fence, shows that none of
        // the requests sent before asked the requester for anything.
        answer_ = "fence";
        gate_->OpenAll();
        Sync("\\", "/x/fence.doc");
        ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_RECEIVE_FILE));
        ASSERT_TRUE(PoolIdle());
        ASSERT_EQ(gateway_.Received(ACTION_RECEIVE_FILE).size(), 1u);
        EXPECT_EQ(
            test::ReadRoutedRequest(gateway_.Received(ACTION_RECEIVE_FILE)[0].Body).Record.FileName,
            "/x/fence.doc");
        EXPECT_EQ(test::ReadFile(junction_ / "fence.doc"), "fence");
    }

    // The name the requester reports in its BEGIN; empty: none.
    std::string real_name_;
};

TEST_F(FileSyncTest, TheFileIsFetchedIntoTheJunctionAndReplacesTheCopyOnlyWhenItArrived)
{
    fs::path const target = junction_ / "Sub" / "a.doc";
    test::WriteFile(target, test::BytesOf("old copy"));
    answer_ = "new copy";

    Sync("\\Sub\\", "/home/r/share/Sub/a.doc");
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_RECEIVE_FILE));
    // Asked from the requester, with its own name for the file; its upload dialog is asked for.
    auto const request = test::ReadRoutedRequest(gateway_.Received(ACTION_RECEIVE_FILE)[0].Body);
    EXPECT_EQ(request.Header.MachineID, Requester);
    EXPECT_EQ(request.Record.FolderID, FolderId);
    EXPECT_EQ(request.Record.FileName, "/home/r/share/Sub/a.doc");
    EXPECT_TRUE(request.Record.ShowProgress);
    // While the gate holds back the answer, the old copy is untouched.
    EXPECT_EQ(test::ReadFile(target), "old copy");

    gate_->OpenAll();
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(test::ReadFile(target), "new copy");
}

TEST_F(FileSyncTest, AFailedFetchLeavesTheExistingCopy)
{
    fs::path const target = junction_ / "a.doc";
    test::WriteFile(target, test::BytesOf("old copy"));
    gate_->OpenAll();

    // With answer_ empty the requester answers FILE_NOT_FOUND; the old copy stays and no other
    // entry is left in the junction.
    Sync("\\", "C:\\Users\\r\\a.doc");
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_RECEIVE_FILE));
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(test::ReadFile(target), "old copy");
    EXPECT_EQ(std::distance(fs::directory_iterator{ junction_ }, fs::directory_iterator{}), 1);
}

TEST_F(FileSyncTest, AFileOfTheUsersOwnWhereTheHomePathIsTheJunctionIsNeverReplaced)
{
    // The folder published the directory made for it inside the junction root.
    shared_.Folder->SetHomePath(junction_.string() + "/");
    fs::path const own = junction_ / "a.doc";
    test::WriteFile(own, test::BytesOf("mine"));
    // If this request reached the gateway, the fence's count of one RECEIVE_FILE would fail.
    Sync("\\", "/x/a.doc");
    // A request for a name the user has no file of: fetched as always.
    ASSERT_NO_FATAL_FAILURE(SyncFence());
    EXPECT_EQ(test::ReadFile(own), "mine");
    EXPECT_EQ(log_->CountOf("-> A file of this machine's own is there"), 1u);
}

TEST_F(FileSyncTest, APathOrNameLeadingOutOfTheJunctionOrAnUnknownFolderFetchesNothing)
{
    struct Case
    {
        std::string RelativePath;
        std::string FileName;
    };
    // Eight refusals: climbing out with .., mixed separators, a name that is .. or empty or ends
    // in a separator, and paths through a link leading out, one of which would need a directory
    // made there.
    Case const refused[] = {
        { "\\..\\", "/x/a.doc" },
        { "\\Sub\\..\\..\\", "/x/a.doc" },
        { "\\Sub/..\\", "/x/a.doc" },
        { "\\", "/x/.." },
        { "\\", "/x/" },
        { "\\", "" },
        { "\\out\\", "/x/a.doc" }, // a link in the junction leading out of it
        { "\\out\\made\\", "/x/a.doc" },
    };
    // The link is made after the array is built but before the first Sync.
    fs::create_symlink(outside_, junction_ / "out");
    for (auto const& [relative, name] : refused)
    {
        Sync(relative, name);
    }
    // A folder the finder does not know fails in its own way, logged once.
    Sync("\\", "/x/a.doc", OtherFolderId);
    ASSERT_NO_FATAL_FAILURE(SyncFence());
    EXPECT_EQ(log_->CountOf("-> Invalid path"), std::size(refused));
    EXPECT_EQ(log_->CountOf("-> FolderID not found"), 1u);
    EXPECT_FALSE(fs::exists(sandbox_.Root() / "a.doc"));
    EXPECT_FALSE(fs::exists(outside_ / "made"));
}

// The requester names the file it uploads in its request; the name its BEGIN reports changes
// nothing.
TEST_F(FileSyncTest, TheFileIsPlacedUnderTheRequestedNameWhateverTheRequesterReports)
{
    answer_ = "uploaded";
    // The requester reports a different name, yet the file must land under the requested name
    // a.doc.
    real_name_ = ".bash_aliases";
    gate_->OpenAll();
    Sync("\\", "/home/r/share/a.doc");
    ASSERT_TRUE(gateway_.WaitForReceived(1, ACTION_RECEIVE_FILE));
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(test::ReadFile(junction_ / "a.doc"), "uploaded");
    EXPECT_FALSE(fs::exists(junction_ / ".bash_aliases"));
    EXPECT_EQ(std::distance(fs::directory_iterator{ junction_ }, fs::directory_iterator{}), 1);
}

// What one machine, and all machines together, can make this one hold: waiting synchronisation
// downloads up to their bounds, each request beyond them refused with one line and nothing made
// for it.
TEST_F(FileSyncTest, WaitingDownloadsAreBoundedInTotalAndPerRequester)
{
    constexpr char const* Other = "{0F1E2D3C-4B5A-4968-8776-655443322110}";
    // Nothing runs, so every accepted request stays queued and counts against the bounds.
    UsePool(0); // every download waits
    settings_.SyncDownloads = PeerDownloadLimits{ .Total = 3, .PerMachine = 2 };
    // The requester's a1 and a2 fill its bound of 2, so a3 is refused; Other's b1 brings the total
    // to 3, so b2 is refused. The refused requests name subdirectories so the test can show none
    // were made.
    Sync("\\", "/r/a1.doc");
    Sync("\\", "/r/a2.doc");
    Sync("\\A3\\", "/r/a3.doc"); // beyond the requester's own bound
    Sync("\\", "/o/b1.doc", FolderId, Other);
    Sync("\\B2\\", "/o/b2.doc", FolderId, Other); // beyond the bound of all
    std::vector<std::string> queued;
    for (auto const& item : pool_->Items())
    {
        queued.push_back(item->Request().FileName);
    }
    EXPECT_EQ(queued, (std::vector<std::string>{ "/r/a1.doc", "/r/a2.doc", "/o/b1.doc" }));
    EXPECT_EQ(log_->CountOf("-> Too many downloads waiting"), 2u);
    EXPECT_FALSE(fs::exists(junction_ / "A3"));
    EXPECT_FALSE(fs::exists(junction_ / "B2"));

    // Items that leave the queue make room again.
    pool_->ClearItems();
    Sync("\\", "/r/a3.doc");
    ASSERT_EQ(pool_->Items().size(), 1u);
    EXPECT_EQ(pool_->Items()[0]->Request().FileName, "/r/a3.doc");
}

// Long names count against a machine's share of what the queue holds: a requester whose waiting
// downloads hold their bytes of names is refused further ones, another requester is not.
TEST_F(FileSyncTest, WaitingDownloadsAreBoundedByTheBytesOfTheirNames)
{
    constexpr char const* Other = "{0F1E2D3C-4B5A-4968-8776-655443322110}";
    UsePool(0); // every download waits
    // Each request below holds a little over 1,000 bytes of names (its file name, target and FolderID).
    settings_.SyncDownloads =
        PeerDownloadLimits{ .Total = 100, .PerMachine = 100, .NameBytes = 4000, .NameBytesPerMachine = 2600 };
    std::string const padding(1000, 'p');
    Sync("\\", "/r/" + padding + "/a1.doc");
    Sync("\\", "/r/" + padding + "/a2.doc");
    Sync("\\", "/r/" + padding + "/a3.doc"); // beyond the requester's bytes
    Sync("\\", "/o/" + padding + "/b1.doc", FolderId, Other);
    Sync("\\", "/o/" + padding + "/b2.doc", FolderId, Other); // beyond the bytes of all
    std::vector<std::string> queued;
    for (auto const& item : pool_->Items())
    {
        queued.push_back(fs::path(item->Request().FileName).filename());
    }
    EXPECT_EQ(queued, (std::vector<std::string>{ "a1.doc", "a2.doc", "b1.doc" }));
    EXPECT_EQ(log_->CountOf("-> Too many downloads waiting"), 2u);
}

// A request whose names exceed the bound is refused before anything is made or kept, with one line
// that does not repeat them.
TEST_F(FileSyncTest, ARequestWithOverlongNamesFetchesNothing)
{
    // 60000 characters, far past the bound; the log must not contain even its first 300.
    std::string const long_name(60000, 'n');
    struct Case
    {
        std::string RelativePath;
        std::string FileName;
    };
    Case const refused[] = {
        { "\\", "/x/" + long_name },
        { "\\" + std::string(5000, 'd') + "\\", "/x/a.doc" },
    };
    for (auto const& [relative, name] : refused)
    {
        Sync(relative, name);
    }
    // An overlong FolderID is the third refusal; all three are logged before the fence.
    Sync("\\", "/x/a.doc", std::string(5000, 'f'));
    ASSERT_NO_FATAL_FAILURE(SyncFence());
    EXPECT_EQ(log_->CountOf("-> Name too long"), 3u);
    EXPECT_EQ(log_->CountOf(long_name.substr(0, 300)), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator{ junction_ }, fs::directory_iterator{}),
              1); // fence.doc alone
}

} // namespace
} // namespace qx
