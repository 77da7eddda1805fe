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
#include "core/file_receive.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/remote_listing.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/image.h"
#include "platform/text.h"
#include "server/mp3_http.h"
#include "server/streaming_service.h"
#include "tests/server/gateway_harness.h"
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

TEST_F(OwnerDownloadTest, ARequestLeadingOutOfTheFolderGetsCodeOneAndReadsNothing)
{
    test::WriteFile(outside_ / "secret.txt", test::BytesOf("secret"));
    TQxReceiveClient receive{ FastReceive() };
    ReceiveRequest request;
    request.Host = "127.0.0.1";
    request.Port = GatewayPort();
    request.MachineID = OwnerMachine;
    request.FolderID = Folder;
    request.FileName = share_.string() + "/../outside/secret.txt";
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

} // namespace
} // namespace qx
