#include "server/file_list_publication.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "platform/clock.h"
#include "server/folder_servers.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/shared_folder_setup.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/camera_files.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ShareSettings;

constexpr char const* FolderA = "{B2B2B2B2-0000-4000-8000-00000000000B}";

void Touch(std::filesystem::path const& path)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{ path } << "x";
}

FileChange Change(std::string relative, bool recursive = false, std::string host = "gw")
{
    return FileChange{ std::move(host), 3215, FolderA, std::move(relative), recursive };
}

// A fake gateway that asks for every list it is offered.
void AskForEveryList(test::FakeGateway& fake)
{
    fake.On(
        ACTION_FILELIST_MD5,
        [](test::ReceivedMessage const& message)
        {
            MemoryStream body(message.Body);
            auto const offer = ReadFileListMD5(body);
            test::FakeResponse response;
            response.Messages.push_back(
                { ACTION_ACK,
                  test::BodyOf(
                      [&](MemoryStream& s) {
                          WriteAckFileListMD5(AckFileListMD5Record{ offer.FolderID, offer.RelativePath, true }, s);
                      }) });
            return response;
        });
}

// A fake gateway's answer to a list it keeps.
test::FakeResponse ListKept(FileListSendRecord const& sent)
{
    test::FakeResponse response;
    response.Messages.push_back(
        { ACTION_ACK,
          test::BodyOf(
              [&](MemoryStream& s) {
                  WriteAckFileListSend(AckFileListSendRecord{ sent.FolderID, sent.RelativePath, "" }, s);
              }) });
    return response;
}

// ---- The change list

TEST(FileChangeListTest, KeysNameTheGatewaysHostAndPortAndLeaveOutRecursiveAndIgnoreCase)
{
    struct Row
    {
        std::string Relative;
        std::string Key;
    };
    Row const rows[] = {
        { "\\", std::string{ "gw:3215" } + FolderA + "False" },
        { "\\Sub", std::string{ "gw:3215" } + FolderA + "\\Sub\\False" },
        { "\\Sub\\", std::string{ "gw:3215" } + FolderA + "\\Sub\\\\False" },
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(TFileChangeList::Key("gw", 3215, FolderA, row.Relative), row.Key);
    }
    ServersLogSink log;
    TFileChangeList list{ log };
    list.Add(Change("\\Sub", false));
    list.Add(Change("\\sub", true, "GW"));
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_TRUE(list.Changes()[0].Recursive);
    EXPECT_EQ(list.Changes()[0].Host, "gw");

    // The machine's own gateway and an SSH tunnel's local end on one host: one entry each.
    auto tunnel = Change("\\Sub");
    tunnel.Port = 4215;
    list.Add(tunnel);
    list.Add(Change("\\Sub"));
    EXPECT_EQ(
        list.Keys(),
        (std::vector<std::string>{ "gw:4215" + std::string{ FolderA } + "\\Sub\\False",
                                   "gw:3215" + std::string{ FolderA } + "\\Sub\\False" }));
    auto const found = list.Find("GW:4215" + std::string{ FolderA } + "\\SUB\\FALSE");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Change, tunnel);
    EXPECT_EQ(list.Find("gw" + std::string{ FolderA } + "\\Sub\\False"), std::nullopt);
}

TEST(FileChangeListTest, AMergedChangeIsRestampedAndMovesToTheEnd)
{
    test::RecordingLog lines;
    ServersLogSink log{ [&](int level, std::string_view text)
                        {
                            lines.Add(level, text);
                        } };
    TFileChangeList list{ log };
    auto const t0 = Clock::now();
    list.Add(Change("\\A\\"), t0);
    list.Add(Change("\\B\\"), t0 + 1s);
    list.Add(Change("\\A\\"), t0 + 2s);
    EXPECT_EQ(list.Changes(), (std::vector<FileChange>{ Change("\\B\\"), Change("\\A\\") }));
    EXPECT_TRUE(lines.Has(8, "TQxServers.AddFileChangeList: Adding FileName=\"\\A\\\" to the list"));
    EXPECT_TRUE(
        lines.Has(8, "TQxServers.AddFileChangeList: FileName=\"\\A\\\" already exists. Moving it to the end of list"));

    // Quiet for the whole time since the last change, oldest first.
    EXPECT_EQ(list.PickQuiet(5s, t0 + 5s), nullptr);
    auto const first = list.PickQuiet(5s, t0 + 6s);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Change.RelativePath, "\\B\\");
    EXPECT_EQ(list.PickQuiet(5s, t0 + 6s), nullptr);
    auto const second = list.PickQuiet(5s, t0 + 7s);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Change.RelativePath, "\\A\\");
    list.Finish(first);
    list.Finish(second);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(FileChangeListTest, AChangeDuringTheSendIsQueuedAgainAfterIt)
{
    ServersLogSink log;
    TFileChangeList list{ log };
    auto const t0 = Clock::now();
    list.Add(Change("\\A\\"), t0);
    auto const sending = list.PickQuiet(5s, t0 + 5s);
    ASSERT_NE(sending, nullptr);
    list.Add(Change("\\A\\", true), t0 + 6s);
    EXPECT_EQ(list.PickQuiet(0s, t0 + 20s), nullptr) << "one sender per entry";
    list.Finish(sending);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_TRUE(list.Changes()[0].Recursive);
    EXPECT_EQ(list.PickQuiet(5s, t0 + 10s), nullptr) << "quiet again from the later change";
    auto const again = list.PickQuiet(5s, t0 + 11s);
    ASSERT_NE(again, nullptr);
    list.Finish(again);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(FileChangeListTest, AFullListQueuesTheWholeTreeInstead)
{
    ServersLogSink log;
    TFileChangeList list{ log, 2 };
    list.Add(Change("\\A\\"));
    list.Add(Change("\\B\\"));
    list.Add(Change("\\C\\"));
    list.Add(Change("\\D\\"));
    EXPECT_EQ(list.Changes(), (std::vector<FileChange>{ Change("\\A\\"), Change("\\B\\"), Change("\\", true) }));
}

// ---- Publication against a real gateway over loopback

class PublicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::SetMachineID(test::GatewayHarness::OwnMachine);
        test::SetMonitorPort(3215);
        gateway_.Start();
        port_ = gateway_.Gateway->ListeningPort();
        std::filesystem::create_directories(home_);
        test::WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = port_ });
        timings_.QuietTime = 200ms;
        timings_.CycleWait = 20ms;
        timings_.ReplyWait = 3000ms;
        timings_.Endpoint = test::FastEndpointTimings();
    }

    void TearDown() override
    {
        // The folder list binds the shared sessions of the folders' gateways.
        gQxClients.Clear();
    }

    // One sender of the whole tree, on this thread.
    std::unique_ptr<TQxSendFileList> Publish(std::int32_t port)
    {
        auto sender = std::make_unique<TQxSendFileList>(
            FileChange{ "127.0.0.1", port, FolderA, "\\", true },
            active_,
            log_,
            timings_);
        sender->Execute(std::stop_token{});
        return sender;
    }

    std::vector<std::string> OfferedPaths() const
    {
        std::vector<std::string> paths;
        for (auto const& line : lines_.Lines())
        {
            std::string const marker = "TQxSendFileList.CheckRelativePath: ENTER -> ";
            if (line.find(marker) != std::string::npos)
            {
                paths.push_back(line.substr(line.rfind("RelativePath=") + 13));
            }
        }
        return paths;
    }

    test::Sandbox sandbox_;
    test::GatewayHarness gateway_;
    std::int32_t port_ = 0;
    std::filesystem::path const home_ = sandbox_.Root() / "share";
    test::RecordingLog lines_;
    ServersLogSink log_{ [this](int level, std::string_view text)
                         {
                             lines_.Add(level, text);
                         } };
    std::atomic<bool> active_{ true };
    PublicationTimings timings_;
};

TEST_F(PublicationTest, TheFirstPublicationSendsEveryDirectoryDepthFirstAndTheNextOnlyOffers)
{
    Touch(home_ / "top.txt");
    Touch(home_ / "a" / "x" / "deep.txt");
    Touch(home_ / "b" / "file.txt");
    Touch(home_ / ".hidden" / "secret.txt");

    auto const first = Publish(port_);
    EXPECT_EQ(first->Offers(), 4u);
    EXPECT_EQ(first->ListsSent(), 4u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: UPDATED -> "), 4u);
    auto const paths = OfferedPaths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], "\"\\\"");
    auto const a = std::find(paths.begin(), paths.end(), "\"\\a\\\"");
    ASSERT_NE(a, paths.end());
    ASSERT_NE(a + 1, paths.end());
    EXPECT_EQ(*(a + 1), "\"\\a\\x\\\"") << "the subtree of a before its siblings";

    auto const second = Publish(port_);
    EXPECT_EQ(second->Offers(), 4u);
    EXPECT_EQ(second->ListsSent(), 0u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: SKIPPED -> "), 4u);
}

TEST_F(PublicationTest, ALostGatewayConnectionIsRetriedOnce)
{
    test::FakeGateway fake;
    std::atomic<int> offers{ 0 };
    fake.On(
        ACTION_FILELIST_MD5,
        [&](test::ReceivedMessage const&)
        {
            test::FakeResponse response;
            if (offers++ == 0)
            {
                response.Drop = true;
                return response;
            }
            response.Messages.push_back({ ACTION_ACK,
                                          test::BodyOf(
                                              [](MemoryStream& s) {
                                                  WriteAckFileListMD5(AckFileListMD5Record{ FolderA, "\\", false }, s);
                                              }) });
            return response;
        });
    auto const sender = Publish(fake.Port());
    EXPECT_EQ(offers.load(), 2);
    EXPECT_EQ(lines_.CountOf("CANN'T NOTIFY"), 1u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: Reconnecting..."), 1u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: SKIPPED -> "), 1u);

    // A gateway that never answers: one reconnect, then the sender gives up.
    test::FakeGateway silent;
    silent.Drop(ACTION_FILELIST_MD5);
    Publish(silent.Port());
    EXPECT_EQ(silent.Received(ACTION_FILELIST_MD5).size(), 2u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: Reconnecting..."), 2u);
}

TEST_F(PublicationTest, AListTheGatewayRefusesEndsItsDirectoryNotTheWalk)
{
    Touch(home_ / "top.txt");
    Touch(home_ / "a" / "x" / "deep.txt");
    Touch(home_ / "b" / "file.txt");
    // Every list is asked for; the one of \a\ is refused as a gateway refuses a list too large
    // for its listings.
    test::FakeGateway fake;
    AskForEveryList(fake);
    fake.On(
        ACTION_FILELIST_SEND,
        [](test::ReceivedMessage const& message)
        {
            MemoryStream body(message.Body);
            MemoryStream list;
            auto const sent = ReadFileListSend(body, list);
            if (sent.RelativePath != "\\a\\")
            {
                return ListKept(sent);
            }
            test::FakeResponse response;
            response.Messages.push_back(
                { ACTION_ERROR,
                  test::BodyOf([](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION, s); }) });
            return response;
        });
    auto const sender = Publish(fake.Port());
    EXPECT_EQ(sender->Offers(), 4u) << "every directory, \\a\\x\\ below the refused one and \\b\\ after it too";
    EXPECT_EQ(sender->ListsSent(), 4u);
    EXPECT_EQ(fake.Received(ACTION_FILELIST_SEND).size(), 4u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: REFUSED -> "), 1u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: UPDATED -> "), 3u);
    EXPECT_EQ(lines_.CountOf("Reconnecting..."), 0u);
}

TEST_F(PublicationTest, ANameThatIsNotUtf8IsLeftOutAndFailsNoDirectory)
{
    Touch(home_ / "plain.txt");
    Touch(home_ / "caf\xE9.txt"); // Latin-1, as an old archive names it
    Touch(home_ / "Caf\xE9" / "inner.txt");
    Touch(home_ / "b" / "file.txt");
    // A gateway that takes every list and keeps it.
    test::FakeGateway fake;
    AskForEveryList(fake);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> lists;
    fake.On(
        ACTION_FILELIST_SEND,
        [&](test::ReceivedMessage const& message)
        {
            MemoryStream body(message.Body);
            MemoryStream list;
            auto const sent = ReadFileListSend(body, list);
            {
                std::scoped_lock lock{ mutex };
                lists.emplace_back(sent.RelativePath, list.Bytes());
            }
            return ListKept(sent);
        });
    auto const sender = Publish(fake.Port());
    EXPECT_EQ(sender->Offers(), 2u) << "\\ and \\b\\: the directory of a name no list carries is not walked";
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: UPDATED -> "), 2u);
    EXPECT_EQ(lines_.CountOf("CANN'T NOTIFY"), 0u);

    std::scoped_lock lock{ mutex };
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].first, "\\");
    auto const member = TVaskFolder::Create("");
    MemoryStream top(lists[0].second);
    ASSERT_TRUE(LoadFromStream(member->Files(), top, 0));
    std::vector<std::string> names;
    for (auto const& entry : member->Files().Items())
    {
        names.push_back(entry->GetName());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "b", "plain.txt" }));
}

// A directory of 20,000 camera pictures makes a list that no message carries whole: the list
// carries its subdirectory and as many pictures as fit, a member lists them at the gateway (also
// once the gateway read the list back from its cache), and the walk goes on to the next
// directories. A list that this machine will not send at all for its size is not sent, and the
// walk goes on without a new connection.
TEST_F(PublicationTest, ADirectoryTooLargeForOneMessagePublishesWhatFitsAndTheWalkGoesOn)
{
    // The gateway deflates the lists of thousands of entries as it stores them: time enough for
    // that on a machine busy with other work.
    timings_.ReplyWait = 60s;
    test::MakeCameraFiles(home_ / "Big", 20000);
    Touch(home_ / "Big" / "Inner" / "x.txt");
    test::MakeCameraFiles(home_ / "Mid", 4000);
    Touch(home_ / "Small" / "one.txt");
    // The folder's owner stays connected, so that its registration outlives the senders'
    // connections.
    std::unique_ptr<test::SimulatedMachine> owner;
    auto const register_folder = [&]
    {
        owner = std::make_unique<test::SimulatedMachine>(
            static_cast<std::uint16_t>(port_),
            test::GatewayHarness::OwnMachine);
        ASSERT_TRUE(owner->Connect() && owner->IdentifyAndWait(ServerRoleName));
        gateway_.Gateway->Folders().Register(FolderA, "Pictures", {}, test::GatewayHarness::OwnMachine);
    };
    auto const lists = [&](std::string const& relative)
    {
        test::SimulatedMachine member{ static_cast<std::uint16_t>(port_), platform::NewGuidText() };
        EXPECT_TRUE(member.Connect() && member.IdentifyAndWait(ShellRoleName));
        // Lists of thousands of entries: time enough on a machine busy with other work.
        return test::GatewayNames(member, FolderA, relative, 60s).value_or(std::vector<std::string>{});
    };

    register_folder();
    auto const sender = Publish(port_);
    EXPECT_EQ(sender->Offers(), 5u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: UPDATED -> "), 5u);
    EXPECT_EQ(lines_.CountOf("Reconnecting..."), 0u);
    EXPECT_EQ(lines_.CountOf("\\Big\\\": "), 1u) << "one line for the directory cut";
    EXPECT_EQ(lines_.CountOf("entries are left out of its list"), 1u);

    auto const big = lists("\\Big\\");
    EXPECT_GE(big.size(), 3501u);
    EXPECT_LT(big.size(), 20001u);
    EXPECT_TRUE(std::find(big.begin(), big.end(), "Inner") != big.end());
    EXPECT_EQ(lists("\\Big\\Inner\\"), std::vector<std::string>{ "x.txt" });
    EXPECT_EQ(lists("\\Mid\\").size(), 4000u);
    EXPECT_EQ(lists("\\Small\\"), std::vector<std::string>{ "one.txt" });
    // A new gateway reads the lists from its cache files and lists them the same.
    owner.reset();
    gateway_.Start();
    port_ = gateway_.Gateway->ListeningPort();
    register_folder();
    EXPECT_EQ(lists("\\Big\\"), big);
    EXPECT_EQ(lists("\\Mid\\").size(), 4000u);

    // Fitted to a limit above what one message carries: the whole list of \Big\ is offered, asked
    // for and not sent; the directories after it are offered all the same.
    std::size_t const skipped = lines_.CountOf("TQxSendFileList.CheckRelativePath: SKIPPED -> ");
    TQxSendFileList unfitted{ FileChange{ "127.0.0.1", port_, FolderA, "\\", true },
                              active_,
                              log_,
                              timings_,
                              1024 * 1024 };
    unfitted.Execute(std::stop_token{});
    EXPECT_EQ(unfitted.Offers(), 5u);
    EXPECT_EQ(unfitted.ListsSent(), 0u);
    EXPECT_EQ(lines_.CountOf("bytes in one message; not sent"), 1u);
    EXPECT_EQ(lines_.CountOf("TQxSendFileList.CheckRelativePath: SKIPPED -> "), skipped + 4);
    EXPECT_EQ(lines_.CountOf("Reconnecting..."), 0u);
    EXPECT_EQ(lists("\\Big\\"), big) << "the gateway keeps what it had";
}

// The whole path: registration, the tree queued, the watchers' changes published.
TEST_F(PublicationTest, ChangesReachTheGatewaysListWithinTheQuietTime)
{
    Touch(home_ / "one.txt");
    Touch(home_ / "sub" / "inner.txt");
    FolderServersSettings settings;
    settings.GatewayPort = port_;
    settings.Timings.FirstConnectWait = 20ms;
    settings.Timings.ConnectInterval = 500ms;
    settings.Timings.Endpoint = test::FastEndpointTimings();
    settings.Timings.Publication = timings_;
    TQxServers servers{ [this](int level, std::string_view text) { lines_.Add(level, text); }, settings };
    servers.SetActive(true);

    test::SimulatedMachine reader{ static_cast<std::uint16_t>(port_), test::GatewayHarness::OwnMachine };
    ASSERT_TRUE(reader.Connect());
    ASSERT_TRUE(reader.IdentifyAndWait(ShellRoleName));
    auto const names = [&](std::string const& relative)
    {
        return test::GatewayNames(reader, FolderA, relative).value_or(std::vector<std::string>{});
    };
    auto const lists = [&](std::string const& relative, std::vector<std::string> const& expected)
    {
        return test::WaitFor([&] { return names(relative) == expected; }, 10s);
    };

    EXPECT_TRUE(lists("\\", { "one.txt", "sub" }));
    EXPECT_TRUE(lists("\\sub\\", { "inner.txt" }));

    Touch(home_ / "two.txt");
    EXPECT_TRUE(lists("\\", { "one.txt", "sub", "two.txt" }));
    Touch(home_ / ".hidden.txt");
    std::filesystem::remove(home_ / "one.txt");
    EXPECT_TRUE(lists("\\", { "sub", "two.txt" }));
    std::filesystem::rename(home_ / "two.txt", home_ / "renamed.txt");
    EXPECT_TRUE(lists("\\", { "renamed.txt", "sub" }));
    // Moved out of a directory: the directory it left is published too.
    std::filesystem::rename(home_ / "sub" / "inner.txt", home_ / "moved.txt");
    EXPECT_TRUE(lists("\\", { "moved.txt", "renamed.txt", "sub" }));
    EXPECT_TRUE(lists("\\sub\\", {}));
    servers.SetActive(false);
}

// Every folder registers at the machine's own gateway too, which may share its host with the
// folder's gateway (an SSH tunnel's local end): after both registrations each of the two gateways
// is offered, and sent, the lists of the whole tree.
TEST_F(PublicationTest, TwoGatewaysOnOneHostEachGetTheWholeTreeAfterRegistration)
{
    Touch(home_ / "top.txt");
    Touch(home_ / "sub" / "inner.txt");
    test::FakeGateway own;
    test::FakeGateway tunnel;
    for (auto* fake : { &own, &tunnel })
    {
        fake->Reply(
            ACTION_REGISTER_FOLDER,
            ACTION_ACK,
            test::BodyOf(
                [](MemoryStream& s) {
                    WriteAckRegisterFolder(AckRegisterFolderRecord{ FolderA, "{S}" }, s);
                }));
        AskForEveryList(*fake);
        fake->On(
            ACTION_FILELIST_SEND,
            [](test::ReceivedMessage const& message)
            {
                MemoryStream body(message.Body);
                MemoryStream list;
                return ListKept(ReadFileListSend(body, list));
            });
    }
    test::WriteShare(FolderA, ShareSettings{ .Home = home_, .Host = "127.0.0.1", .Port = tunnel.Port() });
    FolderServersSettings settings;
    settings.GatewayPort = own.Port();
    settings.Timings.FirstConnectWait = 20ms;
    settings.Timings.Endpoint = test::FastEndpointTimings();
    settings.Timings.Publication = timings_;
    TQxServers servers{ [this](int level, std::string_view text) { lines_.Add(level, text); }, settings };
    servers.SetActive(true);

    auto const sent_paths = [](test::FakeGateway const& fake)
    {
        std::vector<std::string> paths;
        for (auto const& message : fake.Received(ACTION_FILELIST_SEND))
        {
            MemoryStream body(message.Body);
            MemoryStream list;
            paths.push_back(ReadFileListSend(body, list).RelativePath);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    std::vector<std::string> const tree{ "\\", "\\sub\\" };
    EXPECT_TRUE(test::WaitFor([&] { return sent_paths(own) == tree && sent_paths(tunnel) == tree; }, 10s))
        << "own gateway: " << sent_paths(own).size() << " lists, the tunnel's: " << sent_paths(tunnel).size();
    servers.SetActive(false);
}

// Three saves, half the quiet time apart, are published once, after the quiet time that follows
// the last; a directory quiet for the quiet time is published meanwhile. The quiet time runs on a
// clock of the test's. After each step a change in a directory of its own (a fence: one watcher
// event) tells that the servers took the step's changes, and the change thread's looks that end
// afterwards tell what it published of them.
TEST_F(PublicationTest, SavesWithinTheQuietTimeArePublishedOnce)
{
    Touch(home_ / "one.txt");
    for (char const* fence : { "fence0", "fence1", "fence2" })
    {
        Touch(home_ / fence / "f.txt");
    }
    platform::ManualClock clock;
    std::atomic<std::size_t> looks{ 0 };
    FolderServersSettings settings;
    settings.GatewayPort = port_;
    settings.Timings.FirstConnectWait = 20ms;
    settings.Timings.ConnectInterval = 1h;
    settings.Timings.Endpoint = test::FastEndpointTimings();
    settings.Timings.Publication = timings_;
    settings.Timings.Publication.QuietTime = 1s;
    settings.Timings.Publication.MonotonicClock = &clock;
    settings.ChangeLookEnded = [&]
    {
        ++looks;
    };
    TQxServers servers{ [this](int level, std::string_view text) { lines_.Add(level, text); }, settings };
    servers.SetActive(true);
    auto const offers = [&](std::string const& relative)
    {
        return lines_.CountOf(
            "TQxSendFileList.CheckRelativePath: ENTER -> GW=\"127.0.0.1:" + std::to_string(port_) + "\" FolderID=\"" +
            FolderA + "\" RelativePath=\"" + relative + "\"");
    };
    auto const fence = [&](std::string const& directory)
    {
        // Its permissions changed: exactly one event.
        std::filesystem::permissions(
            home_ / directory / "f.txt",
            std::filesystem::perms::owner_exec,
            std::filesystem::perm_options::add);
        return test::WaitFor(
            [&] {
                return lines_.CountOf("TQxServers.DirMonFileChanged: LEAVE -> FileName=\"" + directory + "\\f.txt\"") ==
                    1;
            },
            10s);
    };
    // Of three looks that end from now on, the second begins after every change taken so far and
    // the third after the send that the second started, if any: two quiet entries are published.
    auto const looked = [&]
    {
        std::size_t const from = looks.load();
        return test::WaitFor([&] { return looks.load() >= from + 3; }, 10s);
    };

    // The registration's publication of the whole tree, once its entry is quiet.
    ASSERT_TRUE(test::WaitFor([&] { return lines_.CountOf("Adding FileName=\"\\\"") == 1; }, 10s));
    ASSERT_TRUE(looked());
    EXPECT_EQ(offers("\\"), 0u);
    clock.Advance(1s);
    ASSERT_TRUE(test::WaitFor([&] { return offers("\\") == 1 && servers.FileChanges().Count() == 0; }, 10s));
    ASSERT_EQ(offers("\\fence0\\"), 1u);

    for (int save = 0; save < 3; ++save)
    {
        SCOPED_TRACE(save);
        if (save > 0)
        {
            clock.Advance(500ms);
        }
        std::ofstream{ home_ / "three.txt" } << "version " << save;
        ASSERT_TRUE(fence("fence" + std::to_string(save)));
        ASSERT_TRUE(looked());
        EXPECT_EQ(offers("\\"), 1u) << "published before it was quiet";
    }
    // The first fence's directory has been quiet for the quiet time.
    EXPECT_EQ(offers("\\fence0\\"), 2u);
    EXPECT_EQ(offers("\\fence1\\"), 1u);
    clock.Advance(1s);
    EXPECT_TRUE(test::WaitFor([&] { return offers("\\") == 2 && servers.FileChanges().Count() == 0; }, 10s));
    servers.SetActive(false);
    EXPECT_EQ(offers("\\"), 2u);
    EXPECT_EQ(offers("\\fence1\\"), 2u);
    EXPECT_EQ(offers("\\fence2\\"), 2u);
}

} // namespace
} // namespace qx
