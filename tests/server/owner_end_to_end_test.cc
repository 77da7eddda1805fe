// Two machines over loopback, every piece real: a gateway in this process, an owner machine whose
// folder servers share a directory (the owner_machine program: a process, and so a MachineID and
// registry, of its own), and this process as the requesting machine: its download pool fetches
// files and thumbnails, and its streaming service plays the owner's music to a player over HTTP.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/download_manager.h"
#include "core/envelope.h"
#include "core/file_receive.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/policies.h"
#include "core/remote_listing.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/image.h"
#include "platform/text.h"
#include "server/mp3_http.h"
#include "server/streaming_service.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/http_client.h"
#include "tests/support/mp3_samples.h"
#include "tests/support/recording_log.h"
#include "tests/support/registry_key.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr char const* OwnerMachine = "{0E0E0E0E-A1B2-4C3D-8E4F-5A6B7C8D9E0F}";
constexpr char const* Folder = "{F01DE500-1234-4ABC-9DEF-0123456789AB}";

ReceiveTimings FastReceive()
{
    ReceiveTimings timings;
    timings.Endpoint = test::FastEndpointTimings();
    timings.SilenceLimit = 5s;
    timings.Step = 20ms;
    return timings;
}

class OwnerEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(GetGlobalId(), OwnerMachine);
        fs::create_directories(share_);
        fs::create_directories(outside_);
        harness_.Start();
        owner_ = std::make_unique<test::ChildProcess>(
            OWNER_MACHINE_PATH,
            std::vector<std::string>{ std::to_string(GatewayPort()), OwnerMachine, Folder, share_.string() },
            owner_home_.Environment(),
            (sandbox_.Root() / "owner.log").string());
        // A new folder of a machine other than the gateway's is filed at its second registration,
        // one connect pass later.
        ASSERT_TRUE(test::WaitFor(
            [&]
            {
                auto const machines = harness_.Gateway->Folders().MachineIDsOf(Folder);
                return machines && machines->size() == 1 && platform::SameText(machines->front(), OwnerMachine);
            },
            20s))
            << test::ReadFile(sandbox_.Root() / "owner.log");
    }

    void TearDown() override
    {
        if (owner_)
        {
            // The owner's folder servers stop: every thread joined, every session closed.
            owner_->Signal(SIGTERM);
            EXPECT_EQ(owner_->Wait(30s), 0) << test::ReadFile(sandbox_.Root() / "owner.log");
        }
        gQxClients.Clear();
    }

    std::int32_t GatewayPort() const
    {
        return harness_.Gateway->ListeningPort();
    }

    // A request for the owner's file as the owner names it (its own absolute path).
    ReceiveRequest OwnersFile(fs::path const& owners_file) const
    {
        ReceiveRequest request;
        request.Host = "127.0.0.1";
        request.Port = GatewayPort();
        request.MachineID = OwnerMachine;
        request.FolderID = Folder;
        request.FileName = owners_file.string();
        return request;
    }

    // First, so that its directory outlives this process's sandbox and its environment is not
    // this process's.
    test::Sandbox owner_home_;
    test::Sandbox sandbox_;
    fs::path const share_ = owner_home_.Root() / "share";
    fs::path const outside_ = owner_home_.Root() / "outside";
    test::GatewayHarness harness_;
    std::unique_ptr<test::ChildProcess> owner_;
};

class OwnerDownloadTest : public OwnerEndToEndTest
{
protected:
    void SetUp() override
    {
        OwnerEndToEndTest::SetUp();
        DownloadSettings settings;
        settings.Receive = FastReceive();
        settings.AddressCache = &cache_;
        pool_ = std::make_unique<TQxDownloadManager>(settings);
        fs::create_directories(downloads_);
    }

    void TearDown() override
    {
        if (pool_)
        {
            pool_->Shutdown();
        }
        OwnerEndToEndTest::TearDown();
    }

    // The owner's file as the owner names it (its own absolute path), saved as SaveAs here.
    DownloadRequest Request(fs::path const& owners_file, std::string const& save_as)
    {
        DownloadRequest request;
        request.GatewayHost = "127.0.0.1";
        request.GatewayPort = GatewayPort();
        request.MachineID = OwnerMachine;
        request.FolderID = Folder;
        request.FileName = owners_file.string();
        request.SaveAs = (downloads_ / save_as).string();
        request.DownloadDir = downloads_.string();
        return request;
    }

    TQxMachineIDList cache_;
    std::unique_ptr<TQxDownloadManager> pool_;
    fs::path const downloads_ = sandbox_.Root() / "downloads";
};

TEST_F(OwnerDownloadTest, FilesArriveByteIdentical)
{
    for (std::size_t const size : { 0u, 1u, 16384u, 16385u, 10u * 1024u * 1024u })
    {
        std::string const name = "f" + std::to_string(size) + ".bin";
        Bytes const content = test::RandomBytes(size, static_cast<std::uint32_t>(size) + 11);
        test::WriteFile(share_ / name, content);
        ASSERT_TRUE(pool_->Download(Request(share_ / name, name), true)) << size;
        EXPECT_EQ(test::ReadFileBytes(downloads_ / name), content) << size;
    }
}

TEST_F(OwnerDownloadTest, AThumbnailOfAJpegArrivesDecodableInsideTheBox)
{
    test::WriteSampleJpeg(share_ / "photo.jpg", 640, 480);
    auto request = Request(share_ / "photo.jpg", "thumb.jpg");
    request.Silent = true;
    request.ThumbnailWidth = 96;
    request.ThumbnailHeight = 96;
    ASSERT_TRUE(pool_->Download(request, true));
    auto const picture = platform::DecodeImageFile(downloads_ / "thumb.jpg");
    ASSERT_TRUE(picture);
    EXPECT_EQ((platform::ImageSize{ picture->Width, picture->Height }), (platform::ImageSize{ 96, 72 }));
}

TEST_F(OwnerDownloadTest, AThumbnailThatCannotBeMadeFailsAtOnce)
{
    test::WriteFile(share_ / "damaged.jpg", "no picture inside");
    TQxReceiveClient receive{ FastReceive() };
    auto request = OwnersFile(share_ / "damaged.jpg");
    request.Thumbnail = true;
    request.Width = 96;
    request.Height = 96;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receive.Receive(request));
    // Long before the silence limit (5 s here, 15 s in use).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(receive.ErrorCode(), QXERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(receive.OwnBytes().Size(), 0u);
}

TEST_F(OwnerDownloadTest, ARequestLeadingOutOfTheFolderGetsCodeOneAndReadsNothing)
{
    test::WriteFile(outside_ / "secret.txt", test::BytesOf("secret"));
    TQxReceiveClient receive{ FastReceive() };
    auto const request = OwnersFile(share_.string() + "/../outside/secret.txt");
    EXPECT_FALSE(receive.Receive(request));
    EXPECT_EQ(receive.ErrorCode(), QXERR_FILE_NOT_FOUND);
    EXPECT_EQ(receive.OwnBytes().Size(), 0u);

    // Through the pool too: nothing is placed.
    EXPECT_FALSE(pool_->Download(Request(share_ / ".." / "outside" / "secret.txt", "secret.txt"), true));
    EXPECT_FALSE(fs::exists(downloads_ / "secret.txt"));
}

// The child of Entry named Name, from a listing through the gateway; null while the owner's
// published lists do not hold it yet.
std::shared_ptr<TVaskFile> ListedChild(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& session,
    std::string const& name)
{
    RemotePopulate(entry, session);
    for (auto const& child : entry->Files().Items())
    {
        if (child->GetName() == name)
        {
            return child;
        }
    }
    return nullptr;
}

// Music of the owner's shared folder, which this machine has joined: the file is found in the
// lists the owner published, and a player asks this machine's streaming service for it, which
// fetches it from the owner through the folder's gateway.
TEST_F(OwnerEndToEndTest, AnotherMachinesMusicStreamsAndDecodesToTheSameFrames)
{
    std::string const lame = test::FindProgram("lame");
    std::string const mpg123 = test::FindProgram("mpg123");
    if (lame.empty() || mpg123.empty())
    {
        GTEST_SKIP() << "lame and mpg123 are needed";
    }
    // In a directory the owner publishes after its start; names a player must encode.
    fs::path const mp3 = share_ / "Albums" / "Tone & Co" / "tone 1+1.mp3";
    fs::create_directories(mp3.parent_path());
    auto const encoded = test::MakeTaggedMP3(lame, mp3, 3);
    ASSERT_EQ(encoded.Status, 0) << encoded.Output;

    auto share = test::OpenKey(ShareKeyPath(Folder));
    share.WriteString("Name", "Owner's music");
    share.WriteString("Host", "127.0.0.1");
    share.WriteInteger("Port", GatewayPort());
    ListingTimings timings;
    timings.AckWait = 5s;
    timings.ListWait = 5s;
    timings.AllListsWait = 10s;
    timings.Endpoint = test::FastEndpointTimings();
    auto const folder = TRVaskFolder::Create(Folder, timings);
    folder->LoggedOn = true;
    std::shared_ptr<TVaskFile> entry = folder;
    for (std::string const name : { "Albums", "Tone & Co", "tone 1+1.mp3" })
    {
        std::shared_ptr<TVaskFile> child;
        ASSERT_TRUE(test::WaitFor([&] { return (child = ListedChild(entry, folder->Client(), name)) != nullptr; }, 20s))
            << name;
        entry = child;
    }
    // The owner's own name of the file.
    std::string const owners_name = entry->GetRemoteFileName();
    EXPECT_EQ(owners_name, mp3.string());

    test::RecordingLog log;
    StreamingServiceOptions options;
    options.Stream.Receive = FastReceive();
    auto const service = MakeStreamingService([&](int level, std::string_view text) { log.Add(level, text); }, options);
    service->SetPort(0);
    service->SetActive(true);
    ASSERT_TRUE(service->Active());
    auto const reply = test::HttpExchange(
        service->ListeningPort(),
        "GET /?mid=" + std::string{ OwnerMachine } + "&fid=" + Folder + "&fn=" + test::PercentEncoded(owners_name) +
            " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    service->SetActive(false);
    std::string head;
    Bytes const body = test::ReplyBody(reply, &head);
    EXPECT_EQ(head, StreamReplyHeader());
    test::ExpectTheSameSound(mpg123, mp3, 3, body, sandbox_.Root() / "streamed.mp3");
}

// ---- Access: every file request of the folder obeys the gateway's policies for the machine the
// gateway identified.

constexpr char const* Uploader = "{5A5A5A5A-6B6B-4C7C-8D8D-9E9E9E9E9E9E}";

// MPEG audio frames (128 kbit/s at 44.1 kHz, 417 bytes each) as a player receives them.
Bytes Frames(int count)
{
    Bytes bytes;
    for (int i = 0; i < count; ++i)
    {
        bytes.insert(bytes.end(), { 0xFF, 0xFB, 0x90, 0x64 });
        bytes.insert(bytes.end(), 413, static_cast<std::uint8_t>(0x20 + i));
    }
    return bytes;
}

class OwnerAccessTest : public OwnerDownloadTest
{
protected:
    void SetUp() override
    {
        OwnerDownloadTest::SetUp();
        test::WriteFile(share_ / "a.txt", "the owner's text\n");
        test::WriteSampleJpeg(share_ / "photo.jpg", 640, 480);
        fs::create_directories(junction_);
        test::WriteFile(junction_ / "existing.txt", "the owner's copy\n");
    }

    // Both levels of a machine for the folder at the gateway.
    void SetLevels(std::string const& machine_id, TQxPolAccess read, TQxPolAccess collaboration)
    {
        std::scoped_lock lock{ harness_.PoliciesLock };
        harness_.Policies.AddRequest(Folder, "Owner's music", machine_id, "PC", "user", false);
        harness_.Policies.SetAccessBoth(Folder, machine_id, read, collaboration);
    }

    // A machine that uploads: identified as a folder server whose local address is the gateway's
    // (so that the owner reaches it at once).
    std::unique_ptr<test::SimulatedMachine> ConnectUploader()
    {
        auto machine = std::make_unique<test::SimulatedMachine>(GatewayPort(), Uploader);
        EXPECT_TRUE(machine->Connect());
        EXPECT_TRUE(machine->IdentifyAsReachableFolderServer());
        return machine;
    }

    // "Upload to" the owner: the owner is asked to fetch the uploader's Name into its junction.
    static void AskToFetch(test::SimulatedMachine& uploader, std::string const& name)
    {
        MemoryStream record;
        WriteSyncFile(SyncFileRecord{ .FolderID = Folder, .FileName = "/up/" + name, .RelativePath = "\\" }, record);
        EXPECT_TRUE(uploader.Redirect(ACTION_SYNC_FILE, OwnerMachine, 0, record.Bytes()));
    }

    ReceiveRequest Receive(std::string const& name, bool thumbnail) const
    {
        auto request = OwnersFile(share_ / name);
        request.Thumbnail = thumbnail;
        request.Width = 96;
        request.Height = 96;
        return request;
    }

    // The owner's music as this machine's streaming service plays it: what the player gets.
    Bytes PlayedMusic()
    {
        test::WriteFile(share_ / "song.mp3", Frames(8));
        auto share = test::OpenKey(ShareKeyPath(Folder));
        share.WriteString("Name", "Owner's music");
        share.WriteString("Host", "127.0.0.1");
        share.WriteInteger("Port", GatewayPort());
        StreamingServiceOptions options;
        options.Stream.Receive = FastReceive();
        auto const service = MakeStreamingService({}, options);
        service->SetPort(0);
        service->SetActive(true);
        auto const reply = test::HttpExchange(
            service->ListeningPort(),
            "GET /?mid=" + std::string{ OwnerMachine } + "&fid=" + Folder +
                "&fn=" + test::PercentEncoded((share_ / "song.mp3").string()) + " HTTP/1.0\r\n\r\n");
        service->SetActive(false);
        return test::ReplyBody(reply);
    }

    fs::path const junction_ = fs::path{ owner_home_.Environment().at("XDG_DATA_HOME") } / "vaskfolders" /
        "My VaskFolders" / "Owner's music";
};

TEST_F(OwnerAccessTest, AMachineThePoliciesDisableGetsNothingAndWritesNothing)
{
    SetLevels(GetGlobalId(), TQxPolAccess::paDisabled, TQxPolAccess::paDisabled);
    SetLevels(Uploader, TQxPolAccess::paDisabled, TQxPolAccess::paDisabled);

    // A file and a thumbnail: refused by the gateway at once, nothing received.
    for (bool const thumbnail : { false, true })
    {
        TQxReceiveClient receive{ FastReceive() };
        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(receive.Receive(Receive(thumbnail ? "photo.jpg" : "a.txt", thumbnail))) << thumbnail;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << thumbnail;
        EXPECT_EQ(receive.ErrorCode(), QXERR_DENIED) << thumbnail;
        EXPECT_EQ(receive.OwnBytes().Size(), 0u) << thumbnail;
    }
    EXPECT_FALSE(pool_->Download(Request(share_ / "a.txt", "a.txt"), true));
    EXPECT_FALSE(fs::exists(downloads_ / "a.txt"));

    // The music feed: the player gets the reply header and no frames.
    EXPECT_TRUE(PlayedMusic().empty());

    // "Upload to" the owner, over its existing copy: refused to the uploader, never asked back.
    auto const uploader = ConnectUploader();
    AskToFetch(*uploader, "existing.txt");
    auto const answer = uploader->Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Action, ACTION_ERROR);
    MemoryStream error_body{ answer->Body };
    auto const error = ReadError(error_body);
    EXPECT_EQ(error.Action, ACTION_SYNC_FILE);
    EXPECT_EQ(error.ErrorCode, QXERR_DENIED);
    // A file the uploader may read cannot be fetched either: the owner never asked for one.
    EXPECT_FALSE(uploader->Next(500ms));
    EXPECT_EQ(test::ReadFile(junction_ / "existing.txt"), "the owner's copy\n");
}

TEST_F(OwnerAccessTest, AnAllowedMachineIsServedAndItsUploadIsWritten)
{
    SetLevels(GetGlobalId(), TQxPolAccess::paAllowed, TQxPolAccess::paAllowed);
    SetLevels(Uploader, TQxPolAccess::paAllowed, TQxPolAccess::paAllowed);
    // The owner's own machine keeps every right, whatever the policies say of it.
    SetLevels(OwnerMachine, TQxPolAccess::paDisabled, TQxPolAccess::paDisabled);

    ASSERT_TRUE(pool_->Download(Request(share_ / "a.txt", "a.txt"), true));
    EXPECT_EQ(test::ReadFile(downloads_ / "a.txt"), "the owner's text\n");
    TQxReceiveClient thumbnail{ FastReceive() };
    ASSERT_TRUE(thumbnail.Receive(Receive("photo.jpg", true)));
    EXPECT_TRUE(platform::DecodeImage(thumbnail.OwnBytes().Bytes()));
    EXPECT_EQ(PlayedMusic(), Frames(8));

    // "Upload to" the owner: it asks the uploader for the file and replaces its copy.
    auto const uploader = ConnectUploader();
    AskToFetch(*uploader, "existing.txt");
    auto const asked = uploader->Next(20s);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->Action, ACTION_RECEIVE_FILE);
    auto const request = test::ReadRoutedRequest(asked->Body);
    EXPECT_EQ(request.Header.MachineID, OwnerMachine);
    EXPECT_EQ(request.Record.FileName, "/up/existing.txt");
    for (auto const& message : test::FileMessages(
             OwnerMachine,
             request.Header.ReferenceID,
             "/up/existing.txt",
             "existing.txt",
             test::BytesOf("the uploader's version\n")))
    {
        ASSERT_TRUE(uploader->Send(message.Action, message.Body));
    }
    EXPECT_TRUE(
        test::WaitFor([&] { return test::ReadFile(junction_ / "existing.txt") == "the uploader's version\n"; }, 20s));
}

} // namespace
} // namespace qx
