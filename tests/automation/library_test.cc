/*
 * Tests for starting and shutting down the automation library around a RunningLibraryScope. Shares
 * written to the registry before start become folders in gQxFolderList, and TQxFolders::Populate
 * wraps them as IQxFiles objects. The tests check that loading reads shares without connecting,
 * that starting twice returns the same library, and that wrappers kept past shutdown fail with
 * E_UNEXPECTED and an error description. They also check that shutdown closes the sessions and
 * logs its finalization steps in order.
 */
#include "automation/library.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "automation/host_windows.h"
#include "automation/qx_folders.h"
#include "core/client.h"
#include "core/peer_queries.h"
#include "core/vask_folder.h"
#include "platform/error_info.h"
#include "tests/automation/running_library.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

using platform::ComPtr;

constexpr char const* FolderA = "{AAAAAAAA-0000-4000-8000-00000000000A}";
constexpr char const* FolderB = "{BBBBBBBB-0000-4000-8000-00000000000B}";

class LibraryTest : public ::testing::Test
{
protected:
    // Writes one share's name, host and port under the folder's key; the default port is for tests
    // that never connect.
    static void Share(std::string const& folder_id, std::string const& name, std::int32_t port = 3215)
    {
        auto key = qx::test::OpenKey(ShareKeyPath(folder_id));
        key.WriteString("Name", name);
        key.WriteString("Host", "127.0.0.1");
        key.WriteInteger("Port", port);
    }

    static std::int32_t CountOf(IQxFiles& files)
    {
        // Starts at -1, so a call that leaves the count unset shows up in the check.
        std::int32_t count = -1;
        EXPECT_EQ(files.get_Count(&count), platform::S_OK);
        return count;
    }

    static ComPtr<IQxFiles> PopulateAll()
    {
        auto const folders = platform::MakeComObject<TQxFolders>();
        ComPtr<IQxFiles> files;
        EXPECT_EQ(folders->Populate("", files.Put()), platform::S_OK);
        return files;
    }

    qx::test::Sandbox sandbox_;
};

TEST_F(LibraryTest, LoadingWithoutSharesGivesAnEmptyList)
{
    test::RunningLibraryScope running;
    ASSERT_TRUE(gQxFolderList.Get());
    EXPECT_EQ(gQxFolderList.Get()->Count(), 0u);
    auto const files = PopulateAll();
    ASSERT_TRUE(files);
    EXPECT_EQ(CountOf(*files), 0);
}

TEST_F(LibraryTest, LoadingReadsTheSharesAtOnceWithoutTouchingTheNetwork)
{
    Share(FolderA, "Alpha");
    Share(FolderB, "Beta");
    test::RunningLibraryScope running;
    auto const list = gQxFolderList.Get();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ(list->FindById(FolderA)->Settings().Name, "Alpha");
    EXPECT_EQ(list->FindById(FolderB)->Settings().Name, "Beta");
    // Each folder is bound to its gateway's shared session, which is not connected.
    for (auto const& [id, folder] : list->Lines())
    {
        auto const client = folder->Client();
        ASSERT_TRUE(client) << id;
        // No folder is connected after loading, so loading never touched the network.
        EXPECT_FALSE(client->GetActive()) << id;
    }

    auto const files = PopulateAll();
    ASSERT_EQ(CountOf(*files), 2);
    ComPtr<IQxFile> root;
    // Index 1 is the second share written, Beta.
    ASSERT_EQ(files->get_Items(1, root.Put()), platform::S_OK);
    std::string name;
    EXPECT_EQ(root->get_name(&name), platform::S_OK);
    EXPECT_EQ(name, "Beta");
}

TEST_F(LibraryTest, StartingTwiceKeepsTheRunningState)
{
    test::RunningLibraryScope running;
    // A second StartLibrary returns the library the scope already started.
    EXPECT_EQ(&StartLibrary(), &running.Library());
    EXPECT_EQ(&RunningLibrary(), &running.Library());
}

TEST_F(LibraryTest, ShutDownFreesTheFoldersAndWrappersHeldOverItFailCleanly)
{
    Share(FolderA, "Alpha");
    ComPtr<IQxFiles> files;
    ComPtr<IQxFile> root;
    {
        test::RunningLibraryScope running;
        files = PopulateAll();
        ASSERT_EQ(files->get_Items(0, root.Put()), platform::S_OK);
    }
    EXPECT_FALSE(gQxFolderList.Get());
    EXPECT_THROW(RunningLibrary(), std::logic_error);

    // Preset to non-default values, to show that the failing calls reset their outputs to 0 and
    // "".
    std::int32_t count = 7;
    EXPECT_EQ(files->get_Count(&count), platform::E_UNEXPECTED);
    EXPECT_EQ(count, 0);
    std::string name = "stale";
    EXPECT_EQ(root->get_name(&name), platform::E_UNEXPECTED);
    EXPECT_EQ(name, "");
    auto const error = platform::GetErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Description, ObjectGoneText);
}

TEST_F(LibraryTest, ShutDownStopsTheSessionsReceiveThreadsAndWritesItsStepsInOrder)
{
    std::filesystem::path const log_dir = sandbox_.Root() / "logs";
    std::filesystem::create_directories(log_dir);
    {
        // Sets the debug level and log directory before the library starts, so the running library
        // writes its log into log_dir.
        auto product = qx::test::OpenKey("SOFTWARE\\Harlund\\VaskFolders");
        product.WriteInteger("Debug", 9);
        product.WriteString("LogDir", log_dir.string() + "/");
    }
    qx::test::FakeGateway gateway;
    Share(FolderA, "Alpha", gateway.Port());
    std::weak_ptr<TQxShellClient> session;
    {
        test::RunningLibraryScope running;
        auto const client = gQxFolderList.Get()->FindById(FolderA)->Client();
        ASSERT_TRUE(client);
        client->Connect();
        ASSERT_TRUE(client->GetActive());
        ASSERT_TRUE(gateway.WaitForConnections(1));
        // A weak reference, to show the session object is freed by shutdown.
        session = client;
    }
    EXPECT_TRUE(session.expired());
    EXPECT_EQ(gQxClients.Count(), 0u);
    // The fake gateway must see its connection closed by the shutdown.
    EXPECT_TRUE(qx::test::WaitFor([&] { return gateway.ConnectionCount() == 0; }));

    std::string text;
    for (auto const& file : std::filesystem::directory_iterator(log_dir))
    {
        std::ifstream in(file.path());
        std::stringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    std::size_t at = 0;
    for (std::string_view const line : { "QxFiles.finalization: ENTER",
                                         "QxFiles.finalization: LEAVE",
                                         "QxDownloadPool.finalization: ENTER",
                                         "QxDownloadPool.finalization: LEAVE",
                                         "QxUtils.finalization: ENTER",
                                         "QxUtils.finalization: LEAVE" })
    {
        // Each search starts at the previous match, so the lines must appear in exactly this
        // order.
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
}

TEST_F(LibraryTest, AHostWithoutAQtApplicationGetsNoWindowsAndPumpsByHand)
{
    // Without a Qt application, the host gets no prompts and no wake-up.
    TQxSynchronizer synchronizer;
    HostInteraction const interaction = QtHostInteraction(synchronizer);
    EXPECT_FALSE(interaction.Prompts);
    EXPECT_FALSE(interaction.WakeUp);
}

} // namespace
} // namespace qx::automation
