// Two machines as real processes, each a home of its own with its registry, MachineID, session
// bus and qxserver on free ports. Machine A publishes a folder through QxLib (a helper program run
// in A's home) and tells its server with reload over D-Bus; this process is machine B and works
// only through libqxlib.so, loaded through the class store. Later B shares its own copy of a file
// in the folder and starts its qxserver on a second bus, so both machines contribute.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "core/shellutils.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/image.h"
#include "platform/text.h"
#include "tests/e2e/qxlib_machines.h"
#include "tests/e2e/two_machines.h"
#include "tests/support/file_text.h"
#include "tests/support/recording_opener.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using namespace qx::automation;
using platform::ComPtr;
using platform::S_OK;
using test::PublishTimeout;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Holidays";
constexpr char const* Password = "sunny-day";
using QxLibEndToEndTest = test::QxLibMachines;

TEST_F(QxLibEndToEndTest, BFindsLogsOnListsFetchesOpensAndSeesBothMachinesOfAFolderAPublished)
{
    // A's shared directory.
    fs::path const share = machine_a_.Root() / "share";
    fs::create_directories(share);
    std::string const text = "postcard from the sea\n";
    std::ofstream(share / "postcard.txt", std::ios::binary) << text;
    std::ofstream(share / "notes.txt", std::ios::binary) << "a, b, c\n";
    platform::RgbImage photo_image{ 200, 100, std::vector<std::uint8_t>(200 * 100 * 3, 0x80) };
    ASSERT_TRUE(platform::WriteJpegFile(photo_image, share / "photo.jpg", 90));
    std::string problem;
    auto const published = test::PublishFolder(
        PUBLISH_FOLDER_PATH,
        a_environment_,
        machine_a_.Root(),
        FolderName,
        share,
        Password,
        &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::uint16_t const gateway_port = published.GatewayPort;
    std::string const& folder_id = published.FolderId;
    std::string const& machine_a = published.MachineId;
    server_a_ = test::StartQxServer(QXSERVER_PATH, a_environment_, machine_a_.Root() / "qxserver.out", gateway_port);
    ASSERT_TRUE(server_a_->Running());
    ASSERT_TRUE(Reload(a_environment_, folder_id));

    // B, through QxLib only.
    platform::ComInitialization initialization;
    ASSERT_EQ(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer), S_OK);
    ComPtr<IQxFolders> folders;
    ASSERT_EQ(platform::CreateInstance(CLSID_QxFolders, folders), S_OK);
    EXPECT_EQ(FindAtGateway(*folders, gateway_port, FolderName), folder_id);

    std::string msg;
    std::int32_t code = -1;
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, "wrong", "", &msg, &code), S_OK);
    EXPECT_EQ(code, 8);
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, Password, "", &msg, &code), S_OK);
    EXPECT_EQ(code, 0);

    // B joins: its own copy of the folder, saved, then listed.
    auto [root, folder] = Join(*folders, folder_id, gateway_port, FolderName, Password);
    ASSERT_TRUE(root);

    // A's lists reach the gateway a few seconds after its registration.
    ComPtr<IQxFiles> files;
    std::int32_t count = 0;
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            root->ClearCache();
            files.Reset();
            return folders->Populate(folder_id, files.Put()) == S_OK && files->get_Count(&count) == S_OK && count == 3;
        },
        PublishTimeout))
        << count;
    for (std::int32_t i = 0; i < count; ++i)
    {
        ComPtr<IQxFile> file;
        ASSERT_EQ(files->get_Items(i, file.Put()), S_OK);
        std::string machine;
        bool local = true;
        EXPECT_EQ(file->get_MachineId(&machine), S_OK);
        EXPECT_EQ(file->get_Local(&local), S_OK);
        EXPECT_TRUE(platform::SameText(machine, machine_a)) << machine;
        EXPECT_FALSE(local);
    }

    ComPtr<IQxFile> postcard;
    std::string junction;
    ASSERT_EQ(folders->get_JunctionPath(&junction), S_OK);
    ASSERT_EQ(folders->FileByPath(junction + FolderName + "/postcard.txt", postcard.Put()), S_OK);
    ASSERT_TRUE(postcard);
    std::string name;
    EXPECT_EQ(postcard->get_name(&name), S_OK);
    EXPECT_EQ(name, "postcard.txt");

    // A synchronous download arrives whole.
    fs::path const downloads = machine_b_.Root() / "downloads";
    fs::create_directories(downloads);
    bool done = false;
    ASSERT_EQ(postcard->Download(downloads.string(), true, &done), S_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(test::ReadFile(downloads / "postcard.txt"), text);

    // Open: the launcher gets a read-only temporary copy.
    {
        test::RecordingOpener opener(machine_b_.Root());
        ASSERT_EQ(postcard->Open(), S_OK);
        ASSERT_TRUE(test::WaitFor([&] { return fs::exists(opener.Record()); }, 20s));
        std::string temp;
        ASSERT_EQ(postcard->get_TempFilename(&temp), S_OK);
        EXPECT_EQ(test::ReadFile(opener.Record()), temp + "\n");
        EXPECT_EQ(test::ReadFile(temp), text);
        EXPECT_EQ(
            fs::status(temp).permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
    }

    // A picture of a JPEG fits the box it was asked for; it is kept outside the junction folder,
    // never under the picture's own name there.
    ComPtr<IQxFile> photo;
    ASSERT_EQ(folders->FileByPath(junction + FolderName + "/photo.jpg", photo.Put()), S_OK);
    ASSERT_TRUE(photo);
    ASSERT_EQ(photo->DownloadPicture("", 64, 48, true, &done), S_OK);
    EXPECT_TRUE(done);
    std::string cache;
    ASSERT_EQ(photo->get_CacheFilename(&cache), S_OK);
    EXPECT_FALSE(fs::exists(cache));
    std::string const thumbnail = ThumbnailCopyFileName(cache);
    auto const picture = platform::DecodeImageFile(thumbnail);
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->Width, 0);
    EXPECT_GT(picture->Height, 0);
    EXPECT_LE(picture->Width, 64);
    EXPECT_LE(picture->Height, 48);

    // B shares its own postcard in the folder: both machines now contribute to it.
    fs::path const b_share = machine_b_.Root() / "share";
    fs::create_directories(b_share);
    std::ofstream(b_share / "postcard.txt", std::ios::binary) << "postcard from the hills\n";
    ASSERT_EQ(folder->put_HomePath(b_share.string() + "/"), S_OK);
    ASSERT_EQ(folder->SaveToRegistry(), S_OK);
    ASSERT_FALSE(StartServerB(folder_id).empty());

    std::int32_t siblings = 0;
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            root->ClearCache();
            files.Reset();
            postcard.Reset();
            ComPtr<IQxFiles> others;
            return folders->Populate(folder_id, files.Put()) == S_OK &&
                folders->FileByPath(junction + FolderName + "/postcard.txt", postcard.Put()) == S_OK && postcard &&
                postcard->get_Siblings(others.Put()) == S_OK && others->get_Count(&siblings) == S_OK && siblings == 1;
        },
        PublishTimeout))
        << siblings;
    std::string tip;
    ASSERT_EQ(postcard->get_InfoTip(&tip), S_OK);
    EXPECT_TRUE(tip.starts_with("2 source(s):\r\n\r\nOwner: ")) << tip;
    EXPECT_NE(tip.find("\r\n\r\nOwner: "), tip.rfind("\r\n\r\nOwner: ")) << tip;

    // Removing the folder while its objects are held: they fail cleanly.
    ASSERT_EQ(folders->RemoveFolder(folder_id), S_OK);
    root.Reset();
    folder.Reset();
    std::int64_t size = 0;
    EXPECT_NE(postcard->get_Size(&size), S_OK);
    EXPECT_NE(files->get_Count(&count), S_OK);
}

} // namespace
} // namespace qx
