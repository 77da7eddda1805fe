// Two machines as real processes, each a home of its own with its registry, session bus and
// qxserver on free ports. Machine A owns a workflow folder whose side files (in its junction
// directory) hold its files' attribute values; this process is machine B, a member, working only
// through libqxlib.so: it lists the folder, which brings A's side files into B's junction
// directory, and then contributes its own copies through a qxserver of its own. A listing that
// brings nothing new writes no side file: B's stay as its first listing wrote them, and A's own
// listing (a helper run in A's home) leaves A's side files and their directories as they were.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/files.h"
#include "tests/e2e/two_machines.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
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
namespace fs = std::filesystem;

constexpr char const* FolderName = "Flow";
constexpr char const* Password = "in-review";

// What a write, a rename or a change of times would change: the inode and the times of the
// entry (the status change time included).
struct Stamp
{
    ino_t Inode = 0;
    std::int64_t Modified = 0; // ns
    std::int64_t Changed = 0; // ns

    bool operator==(Stamp const&) const = default;
};

void PrintTo(Stamp const& stamp, std::ostream* out)
{
    *out << "inode " << stamp.Inode << ", modified " << stamp.Modified << " ns, changed " << stamp.Changed << " ns";
}

Stamp StampOf(fs::path const& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    auto const ns = [](timespec const& time)
    {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return Stamp{ status.st_ino, ns(status.st_mtim), ns(status.st_ctim) };
}

// The stamps of a junction directory's side files and directories.
std::map<std::string, Stamp> StampsOf(fs::path const& junction)
{
    std::map<std::string, Stamp> stamps;
    for (auto const& path :
         { junction, junction / "postcard.txt.qxmetadata", junction / "Sub", junction / "Sub" / "b.doc.qxmetadata" })
    {
        stamps[path.lexically_relative(junction.parent_path()).string()] = StampOf(path);
    }
    return stamps;
}

class SideFilesEndToEndTest : public ::testing::Test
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

    bool Reload(std::map<std::string, std::string> const& environment, std::string const& folder_id)
    {
        return test::WaitFor(
            [&]
            { return test::CallServices(dbus_send_, environment, "reload", { "string:" + folder_id }).Status == 0; },
            30s);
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

TEST_F(SideFilesEndToEndTest, ListingsThatBringNothingNewWriteNoSideFileOnTheMemberNorOnTheOwner)
{
    // A's folder: two files, and their attribute values in its junction directory.
    fs::path const share = machine_a_.Root() / "share";
    test::WriteFile(share / "postcard.txt", "postcard from the sea\n");
    test::WriteFile(share / "Sub" / "b.doc", "draft\n");
    std::string problem;
    auto const published = test::PublishFolder(
        PUBLISH_FOLDER_PATH,
        a_environment_,
        machine_a_.Root(),
        FolderName,
        share,
        Password,
        &problem,
        "Status;Open;Done");
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::string const& folder_id = published.FolderId;
    std::uint16_t const gateway_port = published.GatewayPort;
    fs::path const a_junction = fs::path{ machine_a_.Environment().at("XDG_DATA_HOME") } / "vaskfolders" /
        "My VaskFolders" / FolderName;
    // Written a while ago, at an odd second: versions count in two-second steps.
    auto const written = std::chrono::system_clock::now() - 1h + 1s;
    for (auto const& [path, status] : { std::pair{ a_junction / "postcard.txt.qxmetadata", "Open" },
                                        std::pair{ a_junction / "Sub" / "b.doc.qxmetadata", "Done" } })
    {
        test::WriteFile(path, std::string("[Attributes]\r\nStatus=") + status + "\r\n");
        ASSERT_TRUE(platform::SetLastWriteTime(path, written));
    }
    auto const a_before = StampsOf(a_junction);
    server_a_ = test::StartQxServer(QXSERVER_PATH, a_environment_, machine_a_.Root() / "qxserver.out", gateway_port);
    ASSERT_TRUE(server_a_->Running());
    ASSERT_TRUE(Reload(a_environment_, folder_id));

    // B joins, with a directory of its own to contribute, and lists the folder.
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
    std::string msg;
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, Password, "", &msg, &code), S_OK);
    ASSERT_EQ(code, 0);
    // Its Sub too: a junction directory's directories are not listed, and B's lists walk into
    // those of its home path.
    fs::path const b_share = machine_b_.Root() / "share";
    fs::create_directories(b_share / "Sub");
    {
        ComPtr<IQxFolder> joined;
        ASSERT_EQ(folders->NewVaskFolder(folder_id, joined.Put()), S_OK);
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->put_name(FolderName), S_OK);
        ASSERT_EQ(joined->put_Host("127.0.0.1"), S_OK);
        ASSERT_EQ(joined->put_Port(gateway_port), S_OK);
        ASSERT_EQ(joined->put_PassivePassword(Password), S_OK);
        ASSERT_EQ(joined->put_HomePath(b_share.string() + "/"), S_OK);
        ASSERT_EQ(joined->SaveToRegistry(), S_OK);
    }
    ComPtr<IQxFiles> shared;
    ASSERT_EQ(folders->Populate("", shared.Put()), S_OK);
    ComPtr<IQxFile> root;
    ASSERT_EQ(folders->FileById(folder_id, root.Put()), S_OK);
    ASSERT_TRUE(root);
    {
        ComPtr<IQxFolder> folder;
        ASSERT_EQ(root->get_VaskFolder(folder.Put()), S_OK);
        platform::HResult logon = -1;
        ASSERT_EQ(folder->Logon("", &logon), S_OK);
        ASSERT_EQ(logon, 0);
    }
    std::string junction_root;
    ASSERT_EQ(folders->get_JunctionPath(&junction_root), S_OK);
    fs::path const b_junction = fs::path{ junction_root } / FolderName;
    // The top level, then Sub, each listed anew.
    auto const list_b = [&]
    {
        ComPtr<IQxFiles> files;
        if (root->ClearCache() != S_OK || folders->Populate(folder_id, files.Put()) != S_OK)
        {
            return false;
        }
        ComPtr<IQxFile> sub;
        std::string id;
        ComPtr<IQxFiles> sub_files;
        return folders->FileByPath((b_junction / "Sub").string(), sub.Put()) == S_OK && sub &&
            sub->ClearCache() == S_OK && sub->get_Id(&id) == S_OK && folders->Populate(id, sub_files.Put()) == S_OK;
    };
    // A's lists reach its gateway a few seconds after its registration.
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            return list_b() &&
                test::ReadFile(b_junction / "Sub" / "b.doc.qxmetadata") == "[Attributes]\r\nStatus=Done\r\n" &&
                test::ReadFile(b_junction / "postcard.txt.qxmetadata") == "[Attributes]\r\nStatus=Open\r\n";
        },
        PublishTimeout));
    auto const b_received = StampsOf(b_junction);

    // Listings that bring nothing new leave B's side files and directories as they were.
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE(list_b());
    }
    EXPECT_EQ(StampsOf(b_junction), b_received);

    // B contributes: its qxserver publishes its home path and its junction directory, copies of
    // A's side files included, to A's gateway.
    fs::path const b_logs = machine_b_.Root() / "logs";
    fs::create_directories(b_logs);
    test::HeldPorts b_ports{ 2 };
    test::WriteMonitorSettings(b_ports.Base(), static_cast<std::uint16_t>(b_ports.Base() + 1), b_logs);
    test::PrivateSessionBus bus_b;
    ASSERT_TRUE(bus_b.Available()) << bus_b.Problem();
    auto const b_environment = Merged(
        machine_b_.Environment(),
        { { "DBUS_SESSION_BUS_ADDRESS", bus_b.Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
    b_ports.ReleaseAll();
    server_b_ = test::StartQxServer(QXSERVER_PATH, b_environment, machine_b_.Root() / "qxserver.out", b_ports.Base());
    ASSERT_TRUE(server_b_->Running());
    ASSERT_TRUE(Reload(b_environment, folder_id));
    auto const updated = [&](std::string const& relative)
    {
        for (auto const& line : test::LogLineTexts(b_logs))
        {
            if (line.find("TQxSendFileList.CheckRelativePath: UPDATED -> ") != std::string::npos &&
                line.find("RelativePath=\"" + relative + "\"") != std::string::npos)
            {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::WaitFor([&] { return updated("\\") && updated("\\Sub\\"); }, PublishTimeout));

    // A lists its folder (its own lists and B's, with B's copies of its side files): A's side files
    // and their directories stay as they were; so do B's as B lists again.
    auto const listed = test::RunProgram(LIST_FOLDER_PATH, { folder_id, "3", "Sub" }, 60s, a_environment_);
    ASSERT_EQ(listed.Status, 0) << listed.Output;
    // Each of the three rounds listed the top level and Sub.
    EXPECT_EQ(std::count(listed.Output.begin(), listed.Output.end(), '\n'), 6) << listed.Output;
    EXPECT_EQ(listed.Output.find('-'), std::string::npos) << listed.Output;
    EXPECT_EQ(StampsOf(a_junction), a_before);
    ASSERT_TRUE(list_b());
    EXPECT_EQ(StampsOf(b_junction), b_received);
}

} // namespace
} // namespace qx
