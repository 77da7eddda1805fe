// Two machines as real processes, each a home of its own with its registry, session bus and
// qxserver on free ports. Machine A owns a workflow folder whose side files (in its junction
// directory) hold its files' attribute values; this process is machine B, a member, working only
// through libqxlib.so: it lists the folder, which brings A's side files into B's junction
// directory, and then contributes its own copies through a qxserver of its own. A listing that
// brings nothing new writes no side file: B's stay as its first listing wrote them, and A's own
// listing (a helper run in A's home) leaves A's side files and their directories as they were.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/files.h"
#include "tests/e2e/qxlib_machines.h"
#include "tests/e2e/two_machines.h"
#include "tests/support/file_text.h"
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

using SideFilesEndToEndTest = test::QxLibMachines;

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
    auto written = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
    if (written.time_since_epoch().count() % 2 == 0)
    {
        written += 1s;
    }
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
    ASSERT_EQ(FindAtGateway(*folders, gateway_port, FolderName), folder_id);
    std::string msg;
    std::int32_t code = -1;
    ASSERT_EQ(folders->LogonToFolder("127.0.0.1", gateway_port, folder_id, false, Password, "", &msg, &code), S_OK);
    ASSERT_EQ(code, 0);
    // Its Sub too: a junction directory's directories are not listed, and B's lists walk into
    // those of its home path.
    fs::path const b_share = machine_b_.Root() / "share";
    fs::create_directories(b_share / "Sub");
    auto const root = Join(*folders, folder_id, gateway_port, FolderName, Password, b_share).Root;
    ASSERT_TRUE(root);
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
    ASSERT_FALSE(StartServerB(folder_id).empty());
    auto const updated = [&](std::string const& relative)
    {
        for (auto const& line : test::LogLineTexts(BLogs()))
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
    // Each of the three rounds listed the top level and Sub, A's entries with B's merged beside
    // them, alike.
    EXPECT_EQ(listed.Output, "3\n2\n3\n2\n3\n2\n");
    EXPECT_EQ(StampsOf(a_junction), a_before);
    ASSERT_TRUE(list_b());
    EXPECT_EQ(StampsOf(b_junction), b_received);
}

} // namespace
} // namespace qx
