// Two machines as real processes, each a home of its own with its registry, MachineID, session
// bus and qxserver on free ports. Machine A publishes a folder through QxLib (a helper program run
// in A's home) and tells its server with reload over D-Bus; this process is machine B and works
// only through libqxlib.so, loaded through the class store. Later B shares its own copy of a file
// in the folder and starts its qxserver on a second bus, so both machines contribute.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "core/shellutils.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/image.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/e2e/two_machines.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/recording_opener.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using namespace qx::automation;
using platform::ComPtr;
using platform::S_OK;
using test::Merged;
using test::PublishTimeout;
using test::WriteMonitorSettings;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Holidays";
constexpr char const* Password = "sunny-day";
class QxLibEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dbus_send_ = test::FindProgram("dbus-send");
        if (dbus_send_.empty())
        {
            GTEST_SKIP() << "dbus-send is not installed";
        }
        bus_a_ = std::make_unique<test::PrivateSessionBus>();
        if (!bus_a_->Available())
        {
            GTEST_SKIP() << bus_a_->Problem();
        }
        a_environment_ = Merged(
            machine_a_.Environment(),
            { { "DBUS_SESSION_BUS_ADDRESS", bus_a_->Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
    }

    void TearDown() override
    {
        for (auto* server : { &server_b_, &server_a_ })
        {
            if (*server)
            {
                (*server)->Signal(SIGTERM);
                (*server)->Wait(20s);
            }
        }
    }

    test::RunResult Send(
        std::map<std::string, std::string> const& environment,
        std::string const& method,
        std::vector<std::string> const& arguments)
    {
        return test::CallServices(dbus_send_, environment, method, arguments);
    }

    std::unique_ptr<test::ChildProcess> StartServer(
        std::map<std::string, std::string> const& environment,
        fs::path const& output,
        std::uint16_t gateway_port)
    {
        return test::StartQxServer(QXSERVER_PATH, environment, output, gateway_port);
    }

    // Machine A's home first: B's, made after it, is this process's own.
    test::Sandbox machine_a_;
    test::Sandbox machine_b_;
    std::unique_ptr<test::PrivateSessionBus> bus_a_;
    std::string dbus_send_;
    std::map<std::string, std::string> a_environment_;
    std::unique_ptr<test::ChildProcess> server_a_;
    std::unique_ptr<test::ChildProcess> server_b_;
};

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
    server_a_ = StartServer(a_environment_, machine_a_.Root() / "qxserver.out", gateway_port);
    ASSERT_TRUE(server_a_->Running());
    ASSERT_TRUE(
        test::WaitFor([&] { return Send(a_environment_, "reload", { "string:" + folder_id }).Status == 0; }, 30s));

    // B, through QxLib only.
    platform::ComInitialization initialization;
    ASSERT_EQ(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer), S_OK);
    ComPtr<IQxFolders> folders;
    ASSERT_EQ(platform::CreateInstance(CLSID_QxFolders, folders), S_OK);

    std::string found_id;
    std::int32_t code = -1;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            return folders->FindFolderByName("127.0.0.1", gateway_port, FolderName, &found_id, &code) == S_OK &&
                code == 0;
        },
        PublishTimeout))
        << code;
    EXPECT_EQ(found_id, folder_id);

    std::string msg;
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, "wrong", "", &msg, &code), S_OK);
    EXPECT_EQ(code, 8);
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, Password, "", &msg, &code), S_OK);
    EXPECT_EQ(code, 0);

    // B joins: its own copy of the folder, saved, then listed.
    ComPtr<IQxFolder> joined;
    ASSERT_EQ(folders->NewVaskFolder(folder_id, joined.Put()), S_OK);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->put_name(FolderName), S_OK);
    ASSERT_EQ(joined->put_Host("127.0.0.1"), S_OK);
    ASSERT_EQ(joined->put_Port(gateway_port), S_OK);
    ASSERT_EQ(joined->put_PassivePassword(Password), S_OK);
    ASSERT_EQ(joined->SaveToRegistry(), S_OK);
    ComPtr<IQxFiles> shared;
    ASSERT_EQ(folders->Populate("", shared.Put()), S_OK);
    ComPtr<IQxFile> root;
    ASSERT_EQ(folders->FileById(folder_id, root.Put()), S_OK);
    ASSERT_TRUE(root);
    ComPtr<IQxFolder> folder;
    ASSERT_EQ(root->get_VaskFolder(folder.Put()), S_OK);
    platform::HResult logon = -1;
    ASSERT_EQ(folder->Logon("", &logon), S_OK);
    EXPECT_EQ(logon, 0);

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
    fs::path const b_logs = machine_b_.Root() / "logs";
    fs::create_directories(b_logs);
    test::HeldPorts b_ports{ 2 };
    WriteMonitorSettings(b_ports.Base(), static_cast<std::uint16_t>(b_ports.Base() + 1), b_logs);
    ASSERT_EQ(folder->put_HomePath(b_share.string() + "/"), S_OK);
    ASSERT_EQ(folder->SaveToRegistry(), S_OK);
    test::PrivateSessionBus bus_b;
    ASSERT_TRUE(bus_b.Available()) << bus_b.Problem();
    auto const b_environment = Merged(
        machine_b_.Environment(),
        { { "DBUS_SESSION_BUS_ADDRESS", bus_b.Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
    b_ports.ReleaseAll();
    server_b_ = StartServer(b_environment, machine_b_.Root() / "qxserver.out", b_ports.Base());
    ASSERT_TRUE(server_b_->Running());
    ASSERT_TRUE(
        test::WaitFor([&] { return Send(b_environment, "reload", { "string:" + folder_id }).Status == 0; }, 30s));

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
