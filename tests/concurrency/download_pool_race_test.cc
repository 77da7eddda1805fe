// The download pool through a real gateway: several owners whose folder servers answer every
// request with a sender of its own (a TRANSFER session that sends the file in blocks and waits a
// shortened time for the acknowledgement of its end), while several threads request downloads,
// duplicates among them, and the pool is cleared and shut down under way.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/download_manager.h"
#include "platform/identity.h"
#include "server/gateway.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/recording_transfer_prompts.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::SimulatedMachine;
using test::WaitFor;

// A sender whose END is not acknowledged gives up after this wait and is counted as
// unacknowledged.
constexpr auto AckWait = 500ms; // the sender's wait for ACK(46), shortened

Bytes ReadBytes(fs::path const& path)
{
    std::ifstream in{ path, std::ios::binary };
    // Reads the file's whole content into Bytes.
    return Bytes{ std::istreambuf_iterator<char>{ in }, std::istreambuf_iterator<char>{} };
}

// What the owners saw.
struct OwnerStats
{
    // Guards the counters and the maps; Failures is atomic and is changed without the lock.
    std::mutex Mutex;
    int Foreground = 0; // senders between the request and their END
    // Same as Foreground, for senders of thumbnail requests.
    int Background = 0;
    // Highest value Foreground reached; the tests bound this and MostBackground.
    int MostForeground = 0;
    int MostBackground = 0;
    // Keyed by the lower-cased requested name, so upper- and lower-case requests for one file add
    // up.
    std::map<std::string, int> Acknowledged; // file name: senders whose END was acknowledged
    std::map<std::string, int> Unacknowledged;
    std::atomic<int> Failures{ 0 };
};

// One owner: a folder server session that starts a sender per request.
class Owner
{
public:
    // server_ is declared after id_, so it is built with this owner's already generated id.
    Owner(std::uint16_t port, std::map<std::string, Bytes> files, OwnerStats& stats)
        : port_{ port }
        , files_{ FoldedNames(std::move(files)) }
        , stats_{ stats }
        , server_{ port, id_ }
    {
    }

    ~Owner()
    {
        // stop_ ends Serve's loop, and assigning loop_ joins it before senders_ is cleared, so no
        // sender is added while the senders are being joined.
        stop_ = true;
        loop_ = {};
        senders_.clear();
    }

    std::string const& Id() const
    {
        return id_;
    }

    bool Start()
    {
        // The owner connects to the gateway and identifies as SERVER; on failure no serve loop is
        // started.
        if (!server_.Connect() || !server_.IdentifyAndWait("SERVER"))
        {
            return false;
        }
        loop_ = std::jthread{ [this]
                              {
                                  Serve();
                              } };
        return true;
    }

private:
    static std::string Folded(std::string name)
    {
        // Casting each char to unsigned char keeps tolower defined for bytes above 127.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name;
    }

    // Folded name: the file's own name and its content.
    static std::map<std::string, std::pair<std::string, Bytes>> FoldedNames(std::map<std::string, Bytes> files)
    {
        std::map<std::string, std::pair<std::string, Bytes>> folded;
        for (auto& [name, content] : files)
        {
            // Names differing only in case fall on one key, and the one later in the map's order
            // wins.
            folded[Folded(name)] = { name, std::move(content) };
        }
        return folded;
    }

    void Serve()
    {
        while (!stop_)
        {
            // The 20 ms wait lets the loop notice stop_ between messages.
            auto const message = server_.Next(20ms);
            // Only file requests start a sender; every other message is skipped.
            if (!message || message->Action != ACTION_RECEIVE_FILE)
            {
                continue;
            }
            auto const request = test::ReadRoutedRequest(message->Body);
            // Names compare ignoring case, as on a Windows owner.
            auto const file = files_.find(Folded(request.Record.FileName));
            if (file == files_.end())
            {
                // An unknown name is answered with error code 1 to the requesting machine and
                // reference, and no sender starts.
                auto const error = test::SendError(request.Header.MachineID, request.Header.ReferenceID, 1);
                server_.Send(error.Action, error.Body);
                continue;
            }
            std::scoped_lock lock{ senders_mutex_ };
            // file refers into files_, which is const and outlives every sender, because the
            // destructor joins the senders before the members go.
            senders_.emplace_back([this, request, &file = file->second]
                                  { SendFile(request, file.first, file.second); });
        }
    }

    // The real file name is the name part of the owner's own file, as an owner reports it.
    void SendFile(test::RoutedRequest const& request, std::string const& path, Bytes const& content)
    {
        // The request's Thumbnail flag decides which pair of counters this sender uses.
        bool const background = request.Record.Thumbnail;
        {
            std::scoped_lock lock{ stats_.Mutex };
            int& running = background ? stats_.Background : stats_.Foreground;
            int& most = background ? stats_.MostBackground : stats_.MostForeground;
            // Counts this sender and raises the peak if needed: with one sender already running,
            // running becomes 2 and most at least 2.
            most = std::max(most, ++running);
        }
        // Every sender opens its own connection with the owner's id and identifies as TRANSFER.
        SimulatedMachine transfer{ port_, id_ };
        bool connected = transfer.Connect() && transfer.IdentifyAndWait("TRANSFER");
        if (connected)
        {
            // The real name reported is the last part of the owner's path, e.g. "File3.bin" for
            // "/srv/share/File3.bin".
            for (auto const& message : test::FileMessages(
                     request.Header.MachineID,
                     request.Header.ReferenceID,
                     request.Record.FileName,
                     fs::path{ path }.filename().string(),
                     content))
            {
                transfer.Send(message.Action, message.Body);
            }
        }
        {
            std::scoped_lock lock{ stats_.Mutex };
            // Decremented once all messages are sent and before the acknowledgement wait, so the
            // peaks count only senders that are still sending.
            --(background ? stats_.Background : stats_.Foreground);
        }
        if (!connected)
        {
            // A sender that could not connect counts as a failure and in neither map.
            ++stats_.Failures;
            return;
        }
        // The end is acknowledged to this connection, or the sender ends after its wait.
        bool acknowledged = false;
        auto const deadline = std::chrono::steady_clock::now() + AckWait;
        while (!acknowledged && std::chrono::steady_clock::now() < deadline)
        {
            auto const reply = transfer.Next(20ms);
            if (reply && reply->Action == ACTION_ACK)
            {
                MemoryStream body{ reply->Body };
                ReadRedirectHeader(body);
                // Only an ACK of ACTION_SEND_FILE_END ends the wait; any other acknowledgement
                // keeps it going.
                acknowledged = ReadAck(body) == ACTION_SEND_FILE_END;
            }
        }
        std::scoped_lock lock{ stats_.Mutex };
        // Each sender adds exactly one to one map, under the folded requested name.
        ++(acknowledged ? stats_.Acknowledged : stats_.Unacknowledged)[Folded(request.Record.FileName)];
    }

    std::uint16_t const port_;
    std::string const id_ = platform::NewGuidText();
    std::map<std::string, std::pair<std::string, Bytes>> const files_;
    OwnerStats& stats_;
    SimulatedMachine server_;
    std::atomic<bool> stop_{ false };
    std::mutex senders_mutex_;
    // Joined by the destructor's clear, after the serve loop has stopped.
    std::vector<std::jthread> senders_;
    std::jthread loop_;
};

constexpr char const* FolderId = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";

class DownloadPoolRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GatewaySettings settings;
        settings.MachineID = platform::NewGuidText();
        settings.Timings.IdleWait = 5000ms;
        settings.Timings.Endpoint = test::FastEndpointTimings();
        settings.ListenAddress = "127.0.0.1";
        // The gateway keeps its own address cache, separate from the pool's cache_.
        settings.AddressCache = &gateway_cache_;
        settings.LogLevel = 0;
        {
            // The folder's registration: the gateway relays file requests only of folders it
            // knows (and a new machine may read them).
            std::scoped_lock lock{ remotes_.Mutex() };
            auto& item = remotes_.Add();
            item.SetId(FolderId);
            item.SetName("Shared");
            item.SetOwner(platform::NewGuidText());
            // A failed ASSERT in SetUp ends SetUp; the gateway is then never opened.
            ASSERT_TRUE(remotes_.SaveItem(item));
        }
        settings.FolderStores = GatewayFolderStores{ &remotes_, &policies_, &policies_lock_ };
        gateway_ = std::make_unique<TQxGateway>(std::move(settings));
        ASSERT_TRUE(gateway_->Open());
        // Owners connect to this port and every Request names it as the gateway port.
        port_ = gateway_->ListeningPort();
        fs::create_directories(downloads_);

        DownloadSettings pool;
        pool.Receive.Endpoint = test::FastEndpointTimings();
        pool.Receive.SilenceLimit = 5s;
        pool.Receive.Step = 20ms;
        pool.AddressCache = &cache_;
        // The pool shares the recording prompts, through which a test can script a cancellation
        // and read reported errors.
        pool.Prompts = prompts_;
        pool_ = std::make_unique<TQxDownloadManager>(pool);
    }

    void TearDown() override
    {
        // The pool goes first so no download waits on owners that are gone; the owners join their
        // threads before the gateway closes.
        pool_.reset();
        owners_.clear();
        gateway_.reset();
    }

    Owner& AddOwner(std::map<std::string, Bytes> files)
    {
        auto& owner = *owners_.emplace_back(std::make_unique<Owner>(port_, std::move(files), stats_));
        EXPECT_TRUE(owner.Start());
        return owner;
    }

    TQxDownloadManager& Pool()
    {
        return *pool_;
    }

    DownloadRequest Request(Owner const& owner, std::string const& name, std::string const& save_as, bool silent) const
    {
        DownloadRequest request;
        request.GatewayHost = "127.0.0.1";
        request.GatewayPort = port_;
        request.MachineID = owner.Id();
        request.FolderID = FolderId;
        request.FileName = name;
        // Every result lands under downloads_, where NoHiddenFiles and the content checks look.
        request.SaveAs = (downloads_ / save_as).string();
        request.Silent = silent;
        return request;
    }

    // True only when no file or directory anywhere under downloads_ has a name starting with a
    // dot.
    bool NoHiddenFiles() const
    {
        return std::ranges::none_of(
            fs::recursive_directory_iterator{ downloads_ },
            [](auto const& entry) { return entry.path().filename().string().starts_with("."); });
    }

    test::Sandbox sandbox_;
    fs::path const downloads_ = sandbox_.Root() / "downloads";
    TQxMachineIDList gateway_cache_;
    TQxMachineIDList cache_;
    std::shared_ptr<test::RecordingTransferPrompts> prompts_ = std::make_shared<test::RecordingTransferPrompts>();
    OwnerStats stats_;
    TQxRemoteFolderCollection remotes_;
    TQxPoliceList policies_;
    std::mutex policies_lock_;
    std::unique_ptr<TQxGateway> gateway_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<Owner>> owners_;
    std::unique_ptr<TQxDownloadManager> pool_;
};

TEST_F(DownloadPoolRaceTest, ManyThreadsDownloadThroughTheGatewayWithinTheLimits)
{
    constexpr int Owners = 3;
    // Sizes cover an empty file, one byte, and one byte either side of 16384.
    std::vector<std::size_t> const sizes{ 0, 1, 16384, 16385, 40000 };
    std::vector<std::map<std::string, Bytes>> contents(Owners);
    for (int o = 0; o < Owners; ++o)
    {
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            // The seed is o * 10 + i, so owner 2's File3 uses seed 23 and no two files share
            // content.
            contents[o]["/srv/share/File" + std::to_string(i) + ".bin"] = test::RandomBytes(
                sizes[i],
                static_cast<std::uint32_t>(o * 10 + i));
        }
        AddOwner(contents[o]);
    }

    // Every thread asks for every file: ordinary ones under their own name, silent ones (even
    // indices) as thumbnails; two of the threads spell the names in upper case.
    std::atomic<int> accepted{ 0 };
    {
        std::vector<std::jthread> requesters;
        for (int t = 0; t < 4; ++t)
        {
            requesters.emplace_back(
                [&, t]
                {
                    for (int o = 0; o < Owners; ++o)
                    {
                        for (std::size_t i = 0; i < sizes.size(); ++i)
                        {
                            std::string name = "/srv/share/File" + std::to_string(i) + ".bin";
                            std::string const save_as = std::to_string(o) + "/File" + std::to_string(i) + ".bin";
                            // Threads 1 and 3 upper-case the whole name, folder path included.
                            if (t % 2 == 1)
                            {
                                std::ranges::transform(name, name.begin(), [](char c) { return std::toupper(c); });
                            }
                            // Four threads ask three owners for five files each: 60 requests for
                            // 15 distinct files, so duplicates race; accepted counts only those
                            // Download returned true for.
                            accepted += Pool().Download(Request(*owners_[o], name, save_as, i % 2 == 0), false) ? 1 : 0;
                        }
                    }
                });
        }
    }
    // Waits up to 60 seconds until nothing is queued or running.
    ASSERT_TRUE(WaitFor([&] { return Pool().Items().empty() && Pool().RunningCount() == 0; }, 60s));

    // At least one acceptance for each of the 15 distinct files.
    EXPECT_GE(accepted.load(), Owners * static_cast<int>(sizes.size()));
    std::scoped_lock lock{ stats_.Mutex };
    // As the owners counted, at most two ordinary and four thumbnail senders were ever sending at
    // once.
    EXPECT_LE(stats_.MostForeground, 2);
    EXPECT_LE(stats_.MostBackground, 4);
    // Every sender connected to the gateway.
    EXPECT_EQ(stats_.Failures.load(), 0);
    for (int o = 0; o < Owners; ++o)
    {
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            fs::path const file = downloads_ / std::to_string(o) / ("File" + std::to_string(i) + ".bin");
            ASSERT_TRUE(fs::exists(file)) << file;
            // Each file must equal its owner's content byte for byte under its save name.
            EXPECT_EQ(ReadBytes(file), contents[o].at("/srv/share/File" + std::to_string(i) + ".bin")) << file;
        }
    }
    EXPECT_TRUE(NoHiddenFiles());
}

TEST_F(DownloadPoolRaceTest, ACancelledReceiverLeavesTheSenderWithoutAcknowledgementAndNoFile)
{
    // Five owner blocks, so the cancellation comes well before the end.
    Bytes const content = test::RandomBytes(5 * test::OwnerBlockSize, 1);
    auto& owner = AddOwner({ { "big.bin", content }, { "small.bin", Bytes{ 1, 2, 3 } } });

    // The user cancels after the second block.
    prompts_->CancelAfterPositions(3);
    DownloadRequest request = Request(owner, "big.bin", "big.bin", false);
    request.FileSize = static_cast<std::int64_t>(content.size());
    // The cancelled download is reported as false and leaves no file behind.
    EXPECT_FALSE(Pool().Download(request, true));
    EXPECT_FALSE(fs::exists(downloads_ / "big.bin"));
    // A cancellation by the user is not reported as an error.
    EXPECT_TRUE(prompts_->Errors().empty());

    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ stats_.Mutex };
            // The sender sent its END, got no acknowledgement and gave up after AckWait.
            return stats_.Unacknowledged["big.bin"] == 1;
        }));
    // -1 is passed here so that the next download is not cancelled.
    prompts_->CancelAfterPositions(-1);
    // Same owner, new sender: this time the END must be acknowledged.
    EXPECT_TRUE(Pool().Download(Request(owner, "small.bin", "small.bin", false), true));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ stats_.Mutex };
            return stats_.Acknowledged["small.bin"] == 1;
        }));
    std::scoped_lock lock{ stats_.Mutex };
    // The cancelled transfer never had its END acknowledged.
    EXPECT_EQ(stats_.Acknowledged["big.bin"], 0);
}

TEST_F(DownloadPoolRaceTest, ClearingAndShuttingDownWhileThreadsRequestLeavesOnlyWholeFiles)
{
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 12; ++i)
    {
        // Sizes 20000 to 20011 with seed i, so every file's content differs.
        files["f" + std::to_string(i)] = test::RandomBytes(
            20000 + static_cast<std::size_t>(i),
            static_cast<std::uint32_t>(i));
    }
    auto& owner = AddOwner(files);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 3; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    // Thread t asks for t, t + 3, t + 6 and t + 9, splitting the twelve files
                    // three ways; even indices are silent.
                    for (int i = t; i < 12; i += 3)
                    {
                        Pool().Download(
                            Request(owner, "f" + std::to_string(i), "f" + std::to_string(i), i % 2 == 0),
                            false);
                    }
                });
        }
        // A fifth thread clears the queue and rechecks the list five times while requests arrive.
        threads.emplace_back(
            [&]
            {
                for (int k = 0; k < 5; ++k)
                {
                    Pool().ClearItems();
                    Pool().CheckDownloadList();
                }
            });
    }
    // Runs after every thread has joined; afterwards nothing may run or remain queued.
    Pool().Shutdown();
    EXPECT_EQ(Pool().RunningCount(), 0);
    EXPECT_TRUE(Pool().Items().empty());
    EXPECT_TRUE(NoHiddenFiles());
    // Files may be missing after clearing, but any that exists must be complete and equal to its
    // source.
    for (auto const& entry : fs::directory_iterator{ downloads_ })
    {
        EXPECT_EQ(ReadBytes(entry.path()), files.at(entry.path().filename().string())) << entry.path();
    }
}

// A synchronisation request of Machine, as QxServer makes it.
DownloadRequest Sync(std::string const& machine, std::string const& name, std::string const& save_as)
{
    return TQxDownloadManager::ServerRequest("127.0.0.1", 1, machine, "{F}", name, save_as, true);
}

// Other machines' requests arrive on several session threads at once while the queue is cleared:
// the bounds hold at every moment, and what leaves the queue is counted out again.
TEST(PeerDownloadBoundsRaceTest, ConcurrentRequestsNeverExceedTheBoundsAndClearingFreesThem)
{
    test::Sandbox sandbox;
    DownloadSettings settings;
    // With no download started, queued items stay until ClearItems removes them, so the bounds are
    // tested on a full queue.
    settings.ForegroundLimit = 0; // every download waits
    TQxDownloadManager pool{ settings };
    // At most 40 queued peer downloads in all and 15 per machine.
    PeerDownloadLimits const limits{ .Total = 40, .PerMachine = 15 };
    std::vector<std::string> const machines{ platform::NewGuidText(),
                                             platform::NewGuidText(),
                                             platform::NewGuidText(),
                                             platform::NewGuidText() };
    std::atomic<bool> over{ false };
    // Checks a snapshot of Items: more than 15 for one machine or more than 40 in all sets over.
    auto const check = [&]
    {
        auto const items = pool.Items();
        std::map<std::string, std::size_t> per_machine;
        for (auto const& item : items)
        {
            if (++per_machine[item->Request().MachineID] > limits.PerMachine)
            {
                over = true;
            }
        }
        if (items.size() > limits.Total)
        {
            over = true;
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 8; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    for (int i = 0; i < 200; ++i)
                    {
                        // Thread and index make every name distinct, so none is refused as a
                        // duplicate.
                        std::string const name = "/f/" + std::to_string(t) + "-" + std::to_string(i);
                        pool.DownloadForPeer(
                            Sync(
                                machines[(t + static_cast<std::size_t>(i)) % machines.size()],
                                name,
                                (sandbox.Root() / std::to_string(t) / std::to_string(i)).string()),
                            limits);
                        check();
                        // Thread 0 clears after i = 49, 99, 149 and 199: four clears racing the
                        // other threads' adds.
                        if (t == 0 && i % 50 == 49)
                        {
                            pool.ClearItems();
                        }
                    }
                });
        }
    }
    EXPECT_FALSE(over.load());
    pool.ClearItems();
    ASSERT_TRUE(pool.Items().empty());
    for (auto const& machine : machines)
    {
        // After the last clear, every machine's count has been given back.
        EXPECT_TRUE(pool.PeerDownloadFits(machine, limits));
    }
    // Fifteen distinct names fill machine 0's per-machine bound exactly.
    for (int i = 0; i < 15; ++i)
    {
        EXPECT_EQ(
            pool.DownloadForPeer(Sync(machines[0], "/again/" + std::to_string(i), "/nowhere"), limits),
            DownloadQueued::Queued);
    }
    // The sixteenth request for machine 0 goes past PerMachine.
    EXPECT_EQ(pool.DownloadForPeer(Sync(machines[0], "/again/15", "/nowhere"), limits), DownloadQueued::OverLimit);
    // A name already in the queue is answered AlreadyQueued even though machine 0 is full.
    EXPECT_EQ(pool.DownloadForPeer(Sync(machines[0], "/again/0", "/nowhere"), limits), DownloadQueued::AlreadyQueued);
    // Shuts down with fifteen downloads still waiting.
    pool.Shutdown();
}

} // namespace
} // namespace qx
