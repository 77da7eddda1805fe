#include "server/folder_servers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/download_manager.h"
#include "core/file_receive.h"
#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/shared_folder_setup.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/recording_log.h"
#include "tests/support/recording_transfer_prompts.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::ShareSettings;

constexpr char const* FolderA = "{A1A1A1A1-0000-4000-8000-00000000000A}";

FolderServersSettings FastSettings(std::int32_t gateway_port = 0)
{
    FolderServersSettings settings;
    settings.GatewayPort = gateway_port;
    settings.Timings.FirstConnectWait = 20ms;
    settings.Timings.ConnectInterval = 200ms;
    settings.Timings.Endpoint = test::FastEndpointTimings();
    settings.Timings.Publication.QuietTime = 200ms;
    settings.Timings.Publication.CycleWait = 20ms;
    settings.Timings.Publication.ReplyWait = 2000ms;
    settings.Timings.Publication.Endpoint = test::FastEndpointTimings();
    return settings;
}

std::vector<std::string> Keys(TQxServers const& servers)
{
    std::vector<std::string> keys;
    for (auto const& server : servers.Servers())
    {
        keys.push_back(server.Key);
    }
    return keys;
}

class FolderServersTest : public ::testing::Test
{
protected:
    FolderServersTest()
    {
        test::SetMonitorPort(3215);
        std::filesystem::create_directories(home_);
    }

    ~FolderServersTest() override
    {
        // The folder list binds the shared sessions of the folders' gateways.
        gQxClients.Clear();
    }

    ServiceLogFunction LogTo()
    {
        return [this](int level, std::string_view text)
        {
            log_.Add(level, text);
        };
    }

    test::Sandbox sandbox_;
    std::filesystem::path const home_ = sandbox_.Root() / "share";
    test::RecordingLog log_;
};

TEST_F(FolderServersTest, AtTheStartStaleTemporaryFilesLeaveTheJunctionFolders)
{
    namespace fs = std::filesystem;
    fs::path const junction = GetJunctionPath();
    fs::path const stale = junction / "Shared" / ".song.mp3.qxnew-q1W2e3";
    fs::path const fresh = junction / "Shared" / ".other.mp3.qxnew-q1W2e3";
    fs::path const copy = junction / "Shared" / "song.mp3";
    // A home path made inside the junction root holds the user's own files, whatever their names.
    fs::path const own = junction / "Mine" / ".song.mp3.qxnew-q1W2e3";
    test::WriteShare(FolderA, test::ShareSettings{ .Name = "Mine", .Home = junction / "Mine" });
    for (fs::path const& path : { stale, fresh, copy, own })
    {
        test::WriteFile(path, "x");
    }
    auto const old = fs::file_time_type::clock::now() - StaleTemporaryAge - std::chrono::hours{ 1 };
    fs::last_write_time(stale, old);
    fs::last_write_time(copy, old);
    fs::last_write_time(own, old);
    TQxServers servers{ LogTo(), FastSettings() };
    servers.SetActive(true);
    servers.SetActive(false);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(log_.Has(4, "TQxServers.DoStart: 1 stale temporary files removed"));
}

TEST_F(FolderServersTest, AddServerNormalisesTheAddress)
{
    std::string const computer = GetLocalComputerName();
    struct Row
    {
        std::string Host;
        std::int32_t Port;
        std::vector<std::string> Keys;
    };
    std::string const f = FolderA;
    Row const rows[] = {
        { "  gw.example  ", 3215, { f + ".gw.example:3215" } },
        { "", 3215, {} },
        { "   ", 3215, {} },
        { "gw.example", 0, {} },
        { "gw.example", -4, {} },
        { "localhost", 4000, { f + ".127.0.0.1:4000" } },
        { "LocalHost", 4000, { f + ".127.0.0.1:4000" } },
        { computer, 4001, { f + ".127.0.0.1:4001" } },
        { " " + computer + " ", 4001, { f + ".127.0.0.1:4001" } },
    };
    for (auto const& row : rows)
    {
        TQxServers servers{ {} };
        servers.AddServer(std::string{ " " } + FolderA + " ", "Name", row.Host, row.Port, 0, 0);
        EXPECT_EQ(Keys(servers), row.Keys) << "host " << row.Host << " port " << row.Port;
    }
}

TEST_F(FolderServersTest, EqualAddressesShareOneSession)
{
    // Host "localhost" with the local gateway's own port: one session for both addresses.
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "localhost", .Port = 3215 });
    TQxServers servers{ {} };
    auto const folder = TRVaskFolder::Create(FolderA);
    servers.RegisterFolderServers(*folder);
    auto const list = servers.Servers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Host, "127.0.0.1");
    EXPECT_EQ(list[0].Port, 3215);
    EXPECT_EQ(list[0].Folders, std::vector<std::string>{ FolderA });
    ASSERT_EQ(list[0].RegisteredFolders.size(), 1u);
    EXPECT_EQ(list[0].RegisteredFolders[0].second, "Shared");
}

TEST_F(FolderServersTest, EveryAddressOfTheFolderGetsItsSessionAndBlankOnesNone)
{
    WriteShare(
        FolderA,
        ShareSettings{ .Home = home_,
                       .Host = "gw.example",
                       .Port = 3300,
                       .AlternativeHosts = "alt.example:3301;:3302" });
    TQxServers servers{ {} };
    servers.RegisterFolderServers(*TRVaskFolder::Create(FolderA));
    std::string const f = FolderA;
    EXPECT_EQ(
        Keys(servers),
        (std::vector<std::string>{ f + ".gw.example:3300", f + ".127.0.0.1:3215", f + ".alt.example:3301" }));
}

TEST_F(FolderServersTest, TheLocalSessionUsesThePortTheGatewayReallyListensOn)
{
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "gw.example", .Port = 3300 });
    TQxServers servers{ {} };
    servers.SetGatewayPort(3217); // the gateway fell back from 3215
    servers.RegisterFolderServers(*TRVaskFolder::Create(FolderA));
    std::string const f = FolderA;
    EXPECT_EQ(Keys(servers), (std::vector<std::string>{ f + ".gw.example:3300", f + ".127.0.0.1:3217" }));
}

TEST_F(FolderServersTest, CheckFolderFollowsAChangedAddressAndARemovedFolder)
{
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "old.example", .Port = 3300 });
    TQxServers servers{ LogTo() };
    servers.CheckFolder(FolderA);
    std::string const f = FolderA;
    EXPECT_EQ(Keys(servers), (std::vector<std::string>{ f + ".old.example:3300", f + ".127.0.0.1:3215" }));

    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "new.example", .Port = 3400 });
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(log_.Has(8, "TQxServers.CheckFolder: Action=\"New / Updated\""));
    EXPECT_TRUE(log_.Has(8, "TQxServers.CheckFolder: Deleting connection to Host=\"old.example\" Port=\"3300\""));
    auto keys = Keys(servers);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{ f + ".127.0.0.1:3215", f + ".new.example:3400" }));

    test::DeleteShare(FolderA);
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(log_.Has(8, "TQxServers.CheckFolder: Action=\"Deleted\""));
    EXPECT_TRUE(Keys(servers).empty());
}

// What each change a watcher reports queues, for a folder published at "localhost" and one
// alternative gateway (never for the proxy or the local gateway's own address).
TEST_F(FolderServersTest, WatcherChangesQueueTheDirectoriesThatChanged)
{
    std::filesystem::create_directories(home_ / "sub");
    std::filesystem::create_directories(home_ / "newdir");
    std::ofstream{ home_ / "sub" / "b.txt" } << "b";
    std::ofstream{ home_ / "top.txt" } << "t";
    std::ofstream{ home_ / ".hidden" } << "h";
    std::ofstream{ home_ / "list.cache" } << "c";
    std::filesystem::create_directories(home_ / "Caf\xE9");
    std::ofstream{ home_ / "Caf\xE9" / "inner.txt" } << "i"; // Latin-1, as an old archive names it
    std::ofstream{ home_ / "caf\xE9.txt" } << "c";
    WriteShare(
        FolderA,
        ShareSettings{ .Home = home_, .Host = "localhost", .Port = 3215, .AlternativeHosts = "alt.example:4000" });
    using platform::DirectoryChange;
    using platform::DirectoryEvent;
    std::string const f = FolderA;
    struct Row
    {
        char const* What;
        DirectoryEvent Event;
        std::vector<std::string> Keys;
    };
    Row const rows[] = {
        { "a file written",
          { DirectoryChange::Modified, "top.txt", "", false },
          { "localhost:3215" + f + "False", "alt.example:4000" + f + "False" } },
        { "a file in a directory",
          { DirectoryChange::Created, "sub/b.txt", "", false },
          { "localhost:3215" + f + "\\sub\\\\False", "alt.example:4000" + f + "\\sub\\\\False" } },
        { "a new directory",
          { DirectoryChange::Created, "newdir", "", true },
          { "localhost:3215" + f + "False",
            "alt.example:4000" + f + "False",
            "localhost:3215" + f + "\\newdir\\False",
            "alt.example:4000" + f + "\\newdir\\False" } },
        { "a hidden file", { DirectoryChange::Created, ".hidden", "", false }, {} },
        { "a list cache", { DirectoryChange::Modified, "list.cache", "", false }, {} },
        // No list carries a name that is not UTF-8, nor anything below it.
        { "a name that is not UTF-8", { DirectoryChange::Modified, "caf\xE9.txt", "", false }, {} },
        { "a file below such a name", { DirectoryChange::Created, "Caf\xE9/inner.txt", "", false }, {} },
        { "a deleted file",
          { DirectoryChange::Deleted, "sub/gone.txt", "", false },
          { "localhost:3215" + f + "\\sub\\\\False", "alt.example:4000" + f + "\\sub\\\\False" } },
        { "a file that is gone again", { DirectoryChange::Created, "sub/brief.txt", "", false }, {} },
        { "moved out of a directory",
          { DirectoryChange::Renamed, "top.txt", "sub/top.txt", false },
          { "localhost:3215" + f + "\\sub\\\\False",
            "alt.example:4000" + f + "\\sub\\\\False",
            "localhost:3215" + f + "False",
            "alt.example:4000" + f + "False" } },
        { "hidden by a rename",
          { DirectoryChange::Renamed, ".hidden", "top.txt", false },
          { "localhost:3215" + f + "False", "alt.example:4000" + f + "False" } },
        { "a rescan",
          { DirectoryChange::Rescan, "", "", true },
          { "localhost:3215" + f + "False", "alt.example:4000" + f + "False" } },
    };
    TQxServers servers{ {} };
    servers.CheckFolder(FolderA);
    std::string const watcher = home_.string() + "/";
    for (auto const& row : rows)
    {
        servers.FileChanges().Clear();
        servers.DirMonFileChanged(watcher, row.Event);
        EXPECT_EQ(servers.FileChanges().Keys(), row.Keys) << row.What;
    }
    servers.FileChanges().Clear();
    servers.DirMonFileChanged(watcher, DirectoryEvent{ DirectoryChange::Rescan, "", "", true });
    EXPECT_TRUE(servers.FileChanges().Changes().front().Recursive);
    servers.FileChanges().Clear();
    servers.DirMonFileChanged(
        sandbox_.Root().string() + "/elsewhere/",
        DirectoryEvent{ DirectoryChange::Modified, "top.txt", "", false });
    EXPECT_EQ(servers.FileChanges().Count(), 0u) << "a watcher of no folder";
}

// Pending, connect passes, the real port and the registration: against a real gateway.
class FolderServersGatewayTest : public FolderServersTest
{
protected:
    void SetUp() override
    {
        gateway_.Start();
        port_ = gateway_.Gateway->ListeningPort();
    }

    // Waits until the gateway holds the folder's registration under Name, from a connection of
    // its owner.
    bool RegisteredAs(std::string const& name, std::chrono::milliseconds timeout)
    {
        return test::WaitFor(
            [&]
            {
                std::scoped_lock lock{ gateway_.Remotes.Mutex() };
                auto const* remote = gateway_.Remotes.FindById(FolderA);
                return remote != nullptr && remote->Name() == name &&
                    gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value();
            },
            timeout);
    }

    // Folder servers for FolderA, registered as "Before" with a gateway of their own that hands its
    // log lines about unregistrations to OnUnregistration (on the connection's thread, as the gateway
    // reads it); no regular connect pass comes within a
    std::unique_ptr<TQxServers> RegisteredBeforeAReload(
        std::function<void(std::string_view)> on_unregistration,
        std::chrono::milliseconds unregister_wait)
    {
        gateway_.Start(
            [on_unregistration = std::move(on_unregistration)](int, std::string_view text)
            {
                if (text.find("GWACTION_UNREGISTER_FOLDER: ") != std::string_view::npos)
                {
                    on_unregistration(text);
                }
            });
        port_ = gateway_.Gateway->ListeningPort();
        auto settings = FastSettings(port_);
        settings.Timings.FirstConnectWait = 0ms;
        settings.Timings.ConnectInterval = 1h;
        settings.Timings.UnregisterWait = unregister_wait;
        WriteShare(FolderA, ShareSettings{ .Name = "Before", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
        auto servers = std::make_unique<TQxServers>(LogTo(), settings);
        servers->SetActive(true);
        EXPECT_TRUE(RegisteredAs("Before", 10s));
        WriteShare(FolderA, ShareSettings{ .Name = "After", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
        return servers;
    }

    test::GatewayHarness gateway_;
    std::int32_t port_ = 0;
};

TEST_F(FolderServersGatewayTest, AFallenBackLocalGatewayIsReachedAndTheFolderRegistered)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    // The configured port is held by something else: only the port the gateway took reaches it.
    test::HeldPorts held{ 1 };
    test::SetMonitorPort(held.Base());
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "", .Port = held.Base() });
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);
    EXPECT_TRUE(test::WaitFor([&] { return gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value(); }, 10s));
    auto const list = servers.Servers();
    auto const local = std::find_if(list.begin(), list.end(), [&](auto const& server) { return server.Port == port_; });
    ASSERT_NE(local, list.end());
    EXPECT_TRUE(local->Connected);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](auto const& s) { return s.Port == held.Base(); }));
    servers.SetActive(false);
}

TEST_F(FolderServersGatewayTest, APendingRegistrationIsSentAgainAtTheNextConnectPass)
{
    // Another machine than the gateway's: a new folder of it waits for approval at first.
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);
    EXPECT_TRUE(test::WaitFor([&] { return log_.CountOf("pending at Host=") > 0; }, 10s));
    EXPECT_TRUE(test::WaitFor([&] { return log_.CountOf("TAutoConnectThread.Execute: Registering again") > 0; }, 10s));
    EXPECT_TRUE(test::WaitFor([&] { return gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value(); }, 10s));
    servers.SetActive(false);
}

TEST_F(FolderServersGatewayTest, StoppingJoinsEveryThreadAndDisconnectsTheSessions)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);
    EXPECT_TRUE(test::WaitFor([&] { return servers.ConnectPasses() >= 2; }, 10s));
    EXPECT_FALSE(servers.WatchedPaths().empty());
    servers.SetActive(false);
    EXPECT_TRUE(servers.WatchedPaths().empty());
    for (auto const& server : servers.Servers())
    {
        EXPECT_FALSE(server.Connected) << server.Key;
    }
    auto const passes = servers.ConnectPasses();
    // Started again, the same sessions connect again.
    servers.SetActive(true);
    EXPECT_TRUE(test::WaitFor([&] { return servers.ConnectPasses() > passes; }, 10s));
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            auto const list = servers.Servers();
            return std::all_of(list.begin(), list.end(), [](auto const& s) { return s.Connected; });
        },
        10s));
}

TEST_F(FolderServersGatewayTest, AReloadWithTheSameAddressRegistersTheNewSettingsAndADeletedFolderLeaves)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    WriteShare(FolderA, ShareSettings{ .Name = "Before", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);
    EXPECT_TRUE(RegisteredAs("Before", 10s));

    WriteShare(FolderA, ShareSettings{ .Name = "After", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(log_.Has(
        8,
        "TQxServers.CheckFolder: Unregistering FolderID from Host=\"127.0.0.1\" Port=\"" + std::to_string(port_) +
            "\""));
    EXPECT_TRUE(RegisteredAs("After", 10s));
    ASSERT_EQ(servers.Servers().size(), 1u) << "the same session, registered again";

    test::DeleteShare(FolderA);
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(servers.Servers().empty());
    // Its last SERVER connection gone, the gateway forgets the machine's registration.
    EXPECT_TRUE(test::WaitFor([&] { return !gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value(); }, 10s));
    servers.SetActive(false);
}

// A folder shared, or changed, while the servers run reaches its gateway at once: no regular
// connect pass comes within the test, so only the reload's own pass can register it.
TEST_F(FolderServersGatewayTest, AReloadedFolderReachesItsGatewayWithoutWaitingForTheNextConnectPass)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    auto settings = FastSettings(port_);
    settings.Timings.FirstConnectWait = 1h;
    settings.Timings.ConnectInterval = 1h;
    TQxServers servers{ LogTo(), settings };
    servers.SetActive(true);

    WriteShare(FolderA, ShareSettings{ .Name = "Before", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(RegisteredAs("Before", 5s)) << "a new folder";

    WriteShare(FolderA, ShareSettings{ .Name = "After", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    servers.CheckFolder(FolderA);
    EXPECT_TRUE(RegisteredAs("After", 5s)) << "a changed folder, disconnected to register anew";
    servers.SetActive(false);
}

// A reload unregisters the folder on its session, closes it and registers the folder anew on a
// new connection. The gateway reads each connection on a thread of its own: held up there, the
// unregistration must still come before the new registration, never undo it.
TEST_F(FolderServersGatewayTest, AReloadsUnregistrationNeverUndoesTheRegistrationAfterIt)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    std::atomic<bool> unregistered = false;
    // Only the gateway's answer ends the wait within the test.
    auto const servers = RegisteredBeforeAReload(
        [&](std::string_view text)
        {
            if (text.ends_with("ENTER"))
            {
                // Until the folder servers wait for the answer, or the folder is registered again
                // on another connection.
                test::WaitFor(
                    [&] {
                        return log_.CountOf("Waiting for the gateway's answer to the unregistration") > 0 ||
                            RegisteredAs("After", 0ms);
                    },
                    20s);
            }
            else if (text.ends_with("LEAVE"))
            {
                unregistered = true;
            }
        },
        1h);
    servers->CheckFolder(FolderA);
    EXPECT_TRUE(test::WaitFor([&] { return unregistered.load(); }, 20s));
    EXPECT_TRUE(RegisteredAs("After", 10s));
    EXPECT_EQ(log_.CountOf("no answer to the unregistration"), 0u);
    servers->SetActive(false);
}

// A gateway that does not answer the unregistration holds a reload up only for UnregisterWait.
TEST_F(FolderServersGatewayTest, AnUnansweredUnregistrationDisconnectsOnceItsWaitRunsOut)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    std::atomic<bool> release = false;
    auto const servers = RegisteredBeforeAReload(
        [&](std::string_view text)
        {
            if (text.ends_with("ENTER"))
            {
                test::WaitFor([&] { return release.load(); }, 20s);
            }
        },
        100ms);
    servers->CheckFolder(FolderA);
    EXPECT_EQ(
        log_.CountOf(
            "TQxServers.CheckFolder: no answer to the unregistration of FolderID=\"" + std::string{ FolderA } +
            "\" from Host=\"127.0.0.1\" Port=\"" + std::to_string(port_) + "\"; disconnecting"),
        1u);
    release = true;
    servers->SetActive(false);
}

// The first connect pass, due at once here, goes through the sessions of the folders shared
// before the start: no regular pass comes within the test to register them later.
TEST_F(FolderServersGatewayTest, TheFirstConnectPassRegistersTheFoldersSharedBeforeTheStart)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    WriteShare(FolderA, ShareSettings{ .Name = "Shared", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    auto settings = FastSettings(port_);
    settings.Timings.FirstConnectWait = 0ms;
    settings.Timings.ConnectInterval = 1h;
    TQxServers servers{ LogTo(), settings };
    servers.SetActive(true);
    EXPECT_TRUE(RegisteredAs("Shared", 10s));
    servers.SetActive(false);
}

// A folder shared while a connect pass is past its sessions lies behind that pass: the pass goes
// round once more for it, as no regular pass comes within the test.
TEST_F(FolderServersGatewayTest, AFolderSharedWhileAConnectPassRunsMakesThePassGoRoundOnceMore)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    bool released = false;
    auto settings = FastSettings(port_);
    settings.Timings.FirstConnectWait = 0ms;
    settings.Timings.ConnectInterval = 1h;
    // The first pass, through no session yet, is held between its round and its end.
    settings.ConnectRoundEnded = [&]
    {
        std::unique_lock lock{ mutex };
        ++rounds;
        changed.notify_all();
        if (rounds == 1)
        {
            changed.wait_for(lock, 20s, [&] { return released; });
        }
    };
    TQxServers servers{ LogTo(), settings };
    servers.SetActive(true);
    {
        std::unique_lock lock{ mutex };
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return rounds == 1; }));
    }

    WriteShare(FolderA, ShareSettings{ .Name = "Shared", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    servers.CheckFolder(FolderA);
    {
        std::scoped_lock lock{ mutex };
        released = true;
        changed.notify_all();
    }
    EXPECT_TRUE(RegisteredAs("Shared", 5s));
    servers.SetActive(false);
}

// A published folder's junction directory is watched from the start, though it comes into being
// only with the folder's first download or attribute value: what comes into it reaches the
// gateway's lists without a reload.
TEST_F(FolderServersGatewayTest, WhatComesIntoAPublishedFoldersNewJunctionDirectoryReachesItsLists)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    std::ofstream{ home_ / "one.txt" } << "1";
    WriteShare(FolderA, ShareSettings{ .Name = "Shared", .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    std::filesystem::path const junction = GetJunctionPath() + "Shared";
    ASSERT_FALSE(std::filesystem::exists(junction));
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);

    test::SimulatedMachine reader{ static_cast<std::uint16_t>(port_), test::GatewayHarness::OwnMachine };
    ASSERT_TRUE(reader.Connect());
    ASSERT_TRUE(reader.IdentifyAndWait(ShellRoleName));
    auto const lists = [&](std::vector<std::string> const& expected)
    {
        return test::WaitFor(
            [&] { return test::GatewayNames(reader, FolderA, "\\").value_or(std::vector<std::string>{}) == expected; },
            10s);
    };
    ASSERT_TRUE(lists({ "one.txt" })) << "the tree published after the registration";

    std::filesystem::create_directories(junction);
    std::ofstream{ junction / "one.txt.qxmetadata" } << "[Attributes]\r\nStatus=Open\r\n";
    EXPECT_TRUE(lists({ "one.txt", "one.txt.qxmetadata" }));
    servers.SetActive(false);
}

TEST_F(FolderServersGatewayTest, ARequestAskingForProgressShowsTheServersUploadDialog)
{
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    auto const file = home_ / "up.bin";
    test::WriteFile(file, test::RandomBytes(40000, 7));
    auto const prompts = std::make_shared<test::RecordingTransferPrompts>();
    auto settings = FastSettings(port_);
    settings.Timings.FileSending.BlockWait = 1ms;
    settings.Timings.FileSending.Endpoint = test::FastEndpointTimings();
    settings.Prompts = prompts;
    TQxServers servers{ LogTo(), settings };
    servers.SetActive(true);
    ASSERT_TRUE(test::WaitFor([&] { return gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value(); }, 10s));

    ReceiveTimings timings;
    timings.Endpoint = test::FastEndpointTimings();
    timings.SilenceLimit = 5s;
    TQxReceiveClient receive{ timings };
    ReceiveRequest request;
    request.Host = "127.0.0.1";
    request.Port = port_;
    request.MachineID = test::GatewayHarness::OwnMachine;
    request.FolderID = FolderA;
    request.FileName = file.string();
    request.ProgressFlag = true;
    ASSERT_TRUE(receive.Receive(request));

    auto const dialogs = prompts->Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].Settings.Title, "Uploading...");
    EXPECT_EQ(dialogs[0].Positions.back(), 40000);
    servers.SetActive(false);
}

// Another folder of this machine may publish a directory that lies in this folder's junction
// directory: a machine that uploads into this folder replaces none of those files either.
TEST_F(FolderServersGatewayTest, AnUploadReplacesNoFileOfAnotherFoldersHomePathInTheJunction)
{
    constexpr char const* FolderB = "{B2B2B2B2-0000-4000-8000-00000000000B}";
    constexpr char const* Uploader = "{C3C3C3C3-0000-4000-8000-00000000000C}";
    test::SetMachineID(test::GatewayHarness::OwnMachine);
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = port_ });
    auto const junction = std::filesystem::path{ GetJunctionPath() } / "Shared";
    WriteShare(FolderB, ShareSettings{ .Name = "Docs", .Home = junction / "Docs", .CanRegister = false });
    test::WriteFile(junction / "Docs" / "a.doc", "mine");
    {
        std::scoped_lock lock{ gateway_.PoliciesLock };
        gateway_.Policies.AddRequest(FolderA, "Shared", Uploader, "UPLOADER", "user", false);
        gateway_.Policies.SetAccessBoth(FolderA, Uploader, TQxPolAccess::paAllowed, TQxPolAccess::paAllowed);
    }
    TQxServers servers{ LogTo(), FastSettings(port_) };
    servers.SetActive(true);
    ASSERT_TRUE(test::WaitFor([&] { return gateway_.Gateway->Folders().MachineIDsOf(FolderA).has_value(); }, 10s));

    // The uploader, a folder server the owner reaches through the gateway's own address.
    test::SimulatedMachine uploader{ static_cast<std::uint16_t>(port_), Uploader };
    ASSERT_TRUE(uploader.Connect());
    ASSERT_TRUE(uploader.IdentifyAsReachableFolderServer());
    auto const upload = [&](std::string const& relative, std::string const& name)
    {
        MemoryStream record;
        WriteSyncFile(
            SyncFileRecord{ .FolderID = FolderA, .FileName = "/up/" + name, .RelativePath = relative },
            record);
        EXPECT_TRUE(uploader.Redirect(ACTION_SYNC_FILE, test::GatewayHarness::OwnMachine, 0, record.Bytes()));
    };
    upload("\\Docs\\", "a.doc");
    // A file the user has none of, as a fence: the owner asks for it, and for nothing before it.
    upload("\\", "fence.doc");
    auto const asked = uploader.Next(20s);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->Action, ACTION_RECEIVE_FILE);
    EXPECT_EQ(test::ReadRoutedRequest(asked->Body).Record.FileName, "/up/fence.doc");
    EXPECT_EQ(test::ReadFile(junction / "Docs" / "a.doc"), "mine");
    EXPECT_EQ(log_.CountOf("-> A file of this machine's own is there"), 1u);
    servers.SetActive(false);
    // The fetch of the fence waits for an answer that never comes, in the process's download
    // pool: it is stopped and joined before the test ends, not by the pool's destructor at the
    // exit, after the statics its threads use have gone.
    auto const from_uploader = [&](TQxDownloadItem const& item)
    {
        return item.Request().MachineID == Uploader;
    };
    gQxDownloadManager.CancelDownloads(from_uploader, from_uploader);
    EXPECT_TRUE(
        std::ranges::none_of(gQxDownloadManager.Items(), [&](auto const& item) { return from_uploader(*item); }));
}

TEST_F(FolderServersTest, StoppingEndsASenderThatWaitsForAnAnswer)
{
    test::FakeGateway fake;
    fake.Reply(
        ACTION_REGISTER_FOLDER,
        ACTION_ACK,
        test::BodyOf(
            [](MemoryStream& s) {
                WriteAckRegisterFolder(AckRegisterFolderRecord{ FolderA, "{S}" }, s);
            }));
    fake.Silent(ACTION_FILELIST_MD5);
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = fake.Port() });
    auto settings = FastSettings(fake.Port());
    settings.Timings.Publication.ReplyWait = 120s;
    TQxServers servers{ LogTo(), settings };
    servers.SetActive(true);
    ASSERT_TRUE(fake.WaitForReceived(1, ACTION_FILELIST_MD5, 10s));
    auto const start = std::chrono::steady_clock::now();
    servers.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(servers.FileChanges().Count(), 0u);
}

TEST_F(FolderServersTest, AnAcknowledgementNamingAFolderOfAnotherGatewayPublishesNothingThere)
{
    constexpr char const* FolderB = "{B2B2B2B2-0000-4000-8000-00000000000B}";
    test::FakeGateway fake;
    fake.Silent(ACTION_REGISTER_FOLDER);
    fake.Silent(ACTION_FILELIST_MD5);
    test::ClosedPort const closed;
    WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = fake.Port() });
    WriteShare(FolderB, ShareSettings{ .Name = "Other", .Home = home_, .Host = "127.0.0.1", .Port = closed.Port() });
    // Every folder registers at the local gateway too: that one is closed as well, so folder B is
    // never registered on the fake's session and its acknowledgement there names a stranger.
    TQxServers servers{ LogTo(), FastSettings(closed.Port()) };
    servers.SetActive(true);
    ASSERT_TRUE(fake.WaitForReceived(1, ACTION_REGISTER_FOLDER, 10s));

    auto const ack = [&](char const* folder_id)
    {
        return test::BodyOf(
            [&](MemoryStream& s) {
                WriteAckRegisterFolder(AckRegisterFolderRecord{ folder_id, "{S}" }, s);
            });
    };
    // The other folder's acknowledgement first; the own one is the fence.
    ASSERT_TRUE(fake.Push(ACTION_ACK, ack(FolderB)));
    ASSERT_TRUE(fake.Push(ACTION_ACK, ack(FolderA)));
    ASSERT_TRUE(fake.WaitForReceived(1, ACTION_FILELIST_MD5, 10s));
    for (auto const& offer : fake.Received(ACTION_FILELIST_MD5))
    {
        MemoryStream body{ offer.Body };
        EXPECT_EQ(ReadFileListMD5(body).FolderID, FolderA);
    }
    servers.SetActive(false);
}

} // namespace
} // namespace qx
