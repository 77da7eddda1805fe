// The whole road through the file model over loopback: machine A scans a directory and
// publishes its list at a gateway; machine B, this process's file model, finds the folder by
// name, logs on through its session and lists it with the remote listing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/client.h"
#include "core/file_list_stream.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/remote_listing.h"
#include "core/shellutils.h"
#include "core/vask_file.h"
#include "core/vask_folder.h"
#include "platform/datetime.h"
#include "platform/directory_search.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "server/gateway.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BodyOf;
using Bytes = std::vector<std::uint8_t>;

// Machine A: another machine than this process (B), as the simulated machine names it.
constexpr char const* MachineA = "{A11CE000-0000-4000-8000-00000000000A}";
constexpr char const* FolderName = "Holiday photos";
constexpr char const* PassivePassword = "cGFzc2l2ZQ==";
constexpr char const* ActivePassword = "YWN0aXZlIQ==";
constexpr auto ReplyWait = 5s;

struct PublishedFile
{
    std::string Name;
    std::size_t Size;
    platform::TDateTime Time;
};

// The result code of a reply to the action Of (0 for its ACK, -1 for anything else); Body is
// left after the reply's header.
std::int32_t ReplyCode(std::int32_t action, MemoryStream& body, std::int32_t of)
{
    if (action == ACTION_ACK)
    {
        return ReadAck(body) == of ? QXERR_OK : -1;
    }
    if (action == ACTION_ERROR)
    {
        auto const error = ReadError(body);
        return error.Action == of ? error.ErrorCode : -1;
    }
    return -1;
}

class FolderListingEndToEndTest : public ::testing::Test
{
protected:
    FolderListingEndToEndTest()
    {
        harness_.Start();
    }

    ~FolderListingEndToEndTest() override
    {
        folder_.reset();
        gQxClients.Clear();
        harness_.Gateway.reset();
    }

    // A's list of its directory, scanned and written by the file model as A runs it: in a home
    // of its own whose MachineID is A's.
    Bytes ScanAsMachineA(fs::path const& directory)
    {
        test::Sandbox a_home;
        auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
        EXPECT_TRUE(key && key->WriteString("GlobalId", MachineA));
        EXPECT_EQ(GetGlobalId(), MachineA);
        auto const folder = test::MakeFolder("Holidays", directory.string() + "/");
        folder->PopulateFiles("\\", "home");
        MemoryStream list;
        SaveToStream(folder->Files(), list);
        return list.Bytes();
    }

    // One request of B's session and the result code of its reply.
    static std::int32_t Ask(TQxClient& session, std::int32_t action, Bytes const& body, MemoryStream* rest = nullptr)
    {
        TQxReply reply = session.Request(action, body, ReplyWait);
        if (reply.Status != TQxRequestStatus::Replied)
        {
            ADD_FAILURE() << "no reply to action " << action;
            return -1;
        }
        std::int32_t const code = ReplyCode(reply.Action, reply.Body, action);
        if (rest != nullptr)
        {
            *rest = std::move(reply.Body);
        }
        return code;
    }

    test::Sandbox sandbox_;
    test::ScopedTimeZone zone_{ "UTC" };
    test::GatewayHarness harness_;
    std::shared_ptr<TRVaskFolder> folder_;
};

TEST_F(FolderListingEndToEndTest, BListsTheFilesAPublishedWithAsMachineID)
{
    // A's shared directory: real files with known sizes and times.
    std::vector<PublishedFile> const published = {
        { "beach.jpg", 1234, test::At(2024, 7, 14, 9, 30, 12) },
        { "notes.txt", 0, test::At(2019, 1, 2, 23, 59, 58) },
        { "sunset.png", 70000, test::At(2025, 12, 31, 18, 0, 4) },
    };
    fs::path const share = sandbox_.Root() / "a-share";
    fs::create_directories(share);
    for (auto const& file : published)
    {
        std::ofstream(share / file.Name, std::ios::binary) << std::string(file.Size, 'x');
        ASSERT_TRUE(platform::SetLastWriteTime(
            share / file.Name,
            platform::FromFileTime(platform::DateTimeToFileTime(file.Time))));
    }
    Bytes const list = ScanAsMachineA(share);
    ASSERT_NE(GetGlobalId(), MachineA);

    // A registers the folder as its owner: a new folder of another machine waits for the
    // gateway's user at its first registration and is filed at the next one (A's session
    // registers its folders after every connect). Then it publishes the list.
    std::string const folder_id = platform::NewGuidText();
    auto a = harness_.Machine(MachineA);
    RegisterFolderRecord registration;
    registration.FolderID = folder_id;
    registration.FolderName = FolderName;
    registration.PassiveLogonMethod = TQxLogonMethod::lmPassword;
    registration.PassivePassword = PassivePassword;
    registration.ActiveLogonMethod = TQxLogonMethod::lmPassword;
    registration.ActivePassword = ActivePassword;
    registration.Owner = true;
    // A's request and the result code of its reply; Rest gets the reply after its header.
    auto const ask_a = [&](std::int32_t action, Bytes const& body, MemoryStream* rest = nullptr)
    {
        EXPECT_TRUE(a->Send(action, body));
        auto const message = a->Next();
        if (!message)
        {
            ADD_FAILURE() << "A got no reply to action " << action;
            return -1;
        }
        MemoryStream reply(message->Body);
        std::int32_t const code = ReplyCode(message->Action, reply, action);
        if (rest != nullptr)
        {
            *rest = std::move(reply);
        }
        return code;
    };
    Bytes const register_body = BodyOf([&](MemoryStream& s) { WriteRegisterFolder(registration, s); });
    ASSERT_EQ(ask_a(ACTION_REGISTER_FOLDER, register_body), QXERR_PENDING);
    ASSERT_EQ(ask_a(ACTION_REGISTER_FOLDER, register_body), QXERR_OK);
    MemoryStream md5_reply;
    ASSERT_EQ(
        ask_a(
            ACTION_FILELIST_MD5,
            BodyOf(
                [&](MemoryStream& s) {
                    WriteFileListMD5({ folder_id, "\\", StreamMD5(list) }, s);
                }),
            &md5_reply),
        QXERR_OK);
    ASSERT_TRUE(ReadAckFileListMD5(md5_reply).UpdateOrder);
    ASSERT_EQ(
        ask_a(
            ACTION_FILELIST_SEND,
            BodyOf(
                [&](MemoryStream& s) {
                    WriteFileListSend({ folder_id, "\\" }, list, s);
                })),
        QXERR_OK);

    // B finds the folder by name over its shared session to the gateway.
    std::string const host = "127.0.0.1";
    std::int32_t const port = harness_.Gateway->ListeningPort();
    auto const session = GetClientByHostPort(host, port, 0, test::FastEndpointTimings());
    session->SetActive(true);
    ASSERT_TRUE(session->GetActive());
    MemoryStream found;
    ASSERT_EQ(
        Ask(*session,
            ACTION_FIND_FOLDER,
            BodyOf(
                [&](MemoryStream& s) {
                    WriteFindFolder({ "", "holiday PHOTOS", "" }, s);
                }),
            &found),
        QXERR_OK);
    std::string const found_id = ReadAckFindFolder(found).FolderID;
    ASSERT_EQ(found_id, folder_id);

    // B joins: the share key names the folder and its gateway.
    {
        auto key = platform::RegistryKey::Open(ShareKeyPath(found_id), true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->WriteString("Name", "Holidays"));
        ASSERT_TRUE(key->WriteString("Host", host));
        ASSERT_TRUE(key->WriteInteger("Port", port));
    }
    ListingTimings timings;
    timings.AckWait = ReplyWait;
    timings.ListWait = ReplyWait;
    timings.AllListsWait = 2 * ReplyWait;
    timings.Endpoint = test::FastEndpointTimings();
    folder_ = TRVaskFolder::Create(found_id, timings);
    ASSERT_EQ(folder_->Client(), session);

    // B logs on through the folder's session, then lists the folder.
    ASSERT_EQ(
        Ask(*folder_->Client(),
            ACTION_LOGON_TO_FOLDER,
            BodyOf(
                [&](MemoryStream& s) {
                    WriteLogonToFolder({ found_id, false, PassivePassword, "" }, s);
                })),
        QXERR_OK);
    folder_->LoggedOn = true;
    auto const start = std::chrono::steady_clock::now();
    folder_->PopulateFiles(folder_);
    // Every announced list came: the listing did not wait out its bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, ReplyWait);

    auto const entries = folder_->Files().Items();
    ASSERT_EQ(entries.size(), published.size());
    for (std::size_t i = 0; i < published.size(); ++i)
    {
        auto const& expected = published[i];
        SCOPED_TRACE(expected.Name);
        auto const lock = entries[i]->Guard();
        TVaskFile const& entry = *entries[i];
        EXPECT_EQ(entry.GetName(), expected.Name);
        EXPECT_EQ(entry.MachineID, MachineA);
        EXPECT_FALSE(entry.IsLocal);
        EXPECT_EQ(entry.RelativePath, "\\");
        EXPECT_EQ(entry.RemoteHomePath, share.string() + "/");
        // A's clock is this machine's: the gateway stamps no offset worth a second.
        EXPECT_NEAR(entry.ClockOffset, 0, 1.0 / 86400);
        auto const find = platform::DecodeFindData(entry.SearchRec().FindData);
        EXPECT_EQ(find.FileName, expected.Name);
        EXPECT_EQ(FindDataSize64(entry.SearchRec().FindData), expected.Size);
        EXPECT_EQ(entry.SearchRec().Size, static_cast<std::int32_t>(expected.Size));
        EXPECT_EQ(find.LastWriteTime, platform::DateTimeToFileTime(expected.Time));
        EXPECT_EQ(
            entry.SearchRec().Time,
            static_cast<std::int32_t>(platform::ToDosDateTime(expected.Time).value_or(0)));
    }
    auto const lock = folder_->Guard();
    ASSERT_EQ(folder_->Machines.size(), 1u);
    EXPECT_EQ(folder_->Machines[0].first, MachineA);
}

} // namespace
} // namespace qx
