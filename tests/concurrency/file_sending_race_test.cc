// File sending through a real gateway under concurrent load: many receivers fetch files (and
// paths outside the folder) at once from one owner whose SERVER session hands every request to
// the sending, and the sending is stopped while transfers and requests are under way.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client.h"
#include "core/file_receive.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "server/file_sending.h"
#include "tests/server/file_sending_owner.h"
#include "tests/server/gateway_harness.h"
#include "tests/support/file_text.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/shared_folder.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::WaitFor;

constexpr char const* FolderId = "{5E4D3C2B-1A09-4F8E-8D7C-6B5A49382716}";

class FileSendingRaceTest : public ::testing::Test
{
protected:
    // The order matters: the gateway is started first, since the folder registration and
    // ConnectFileOwner both use it, and the sending must exist before the owner connects to hand
    // requests to it.
    void Start(std::chrono::milliseconds block_wait)
    {
        harness_.Start();
        ASSERT_TRUE(harness_.AddRemoteFolder(FolderId, "Shared", machine_id_));
        FileSendingSettings settings;
        settings.FindFolder = shared_.Finder();
        settings.Timings.BlockWait = block_wait;
        settings.Timings.EndAckWait = 2s;
        settings.Timings.Endpoint = test::FastEndpointTimings();
        sending_ = std::make_unique<TQxFileSending>(settings);
        ASSERT_TRUE(test::ConnectFileOwner(owner_, harness_.Gateway->ListeningPort(), *sending_));
    }

    ~FileSendingRaceTest() override
    {
        // In the second test Stop has already run once; here it runs again before the owner
        // leaves.
        sending_->Stop();
        owner_.Disconnect();
    }

    // One receive; its code and bytes.
    std::pair<std::int32_t, Bytes> Fetch(std::string const& file_name)
    {
        ReceiveTimings timings;
        timings.Endpoint = test::FastEndpointTimings();
        // Bounds how long a receive waits with no data, which is how a receiver ends when the
        // sending has stopped mid-transfer.
        timings.SilenceLimit = 5s;
        timings.Step = 20ms;
        TQxReceiveClient receive{ timings };
        ReceiveRequest request;
        request.Host = "127.0.0.1";
        request.Port = harness_.Gateway->ListeningPort();
        request.MachineID = machine_id_;
        request.FolderID = FolderId;
        request.FileName = file_name;
        bool const ok = receive.Receive(request);
        auto const& bytes = receive.OwnBytes().Bytes();
        return { ok ? 0 : receive.ErrorCode(), Bytes(bytes.begin(), bytes.end()) };
    }

    test::Sandbox sandbox_;
    test::SharedFolder shared_{ sandbox_.Root(), FolderId };
    // Used for the folder's registration and for each request's MachineID, so requests reach the
    // owner.
    std::string const machine_id_ = GetGlobalId();
    test::GatewayHarness harness_;
    std::unique_ptr<TQxFileSending> sending_;
    TQxMonitorClient owner_{ test::FastEndpointTimings() };
};

TEST_F(FileSendingRaceTest, ManyReceiversAtOnceGetTheirFilesOrCodeOne)
{
    Start(1ms);
    std::vector<Bytes> contents;
    for (std::size_t i = 0; i < 4; ++i)
    {
        // Sizes 1, 20001, 40001 and 60001 bytes, each seeded by its index so every file's content
        // differs.
        contents.push_back(test::RandomBytes(i * 20000 + 1, static_cast<std::uint32_t>(i)));
        test::WriteFile(shared_.Home / ("f" + std::to_string(i)), contents.back());
    }
    // Lies outside Home; the receivers ask for it through a path that climbs out of the folder and
    // must be refused.
    test::WriteFile(shared_.Outside / "secret", test::RandomBytes(10, 9));

    std::atomic<int> good{ 0 };
    std::atomic<int> refused{ 0 };
    std::atomic<bool> done{ false };
    std::vector<std::jthread> receivers;
    for (int t = 0; t < 8; ++t)
    {
        receivers.emplace_back(
            [&, t]
            {
                for (std::size_t i = 0; i < contents.size(); ++i)
                {
                    // Each thread starts at a different file, so threads fetch different files at
                    // the same moment; 8 threads times 4 files gives the 32 expected good fetches.
                    std::size_t const which = (i + static_cast<std::size_t>(t)) % contents.size();
                    auto const [code, bytes] = Fetch((shared_.Home / ("f" + std::to_string(which))).string());
                    if (code == 0 && bytes == contents[which])
                    {
                        ++good;
                    }
                }
                auto const [code, bytes] = Fetch(shared_.Home.string() + "/../outside/secret");
                if (code == QXERR_FILE_NOT_FOUND && bytes.empty())
                {
                    ++refused;
                }
            });
    }
    // Reads the running count while transfers start and end, racing the sending's own bookkeeping.
    std::jthread watcher{ [&]
                          {
                              while (!done)
                              {
                                  (void)sending_->RunningCount();
                                  std::this_thread::yield();
                              }
                          } };
    // Joins the receivers; done then ends the watcher, which is joined when it leaves scope.
    receivers.clear();
    done = true;

    EXPECT_EQ(good.load(), 32);
    EXPECT_EQ(refused.load(), 8);
    // Sending threads may still wind down after the last receive returns, so this waits rather
    // than checking once.
    EXPECT_TRUE(WaitFor([&] { return sending_->RunningCount() == 0; }, 10s));
}

TEST_F(FileSendingRaceTest, StoppingWhileTransfersAndRequestsRunJoinsEveryThread)
{
    Start(20ms); // about 13 blocks: a quarter of a second per transfer
    test::WriteFile(shared_.Home / "big", test::RandomBytes(200000, 1));

    std::atomic<int> ended{ 0 };
    std::vector<std::jthread> receivers;
    for (int t = 0; t < 12; ++t)
    {
        receivers.emplace_back(
            [&]
            {
                for (int i = 0; i < 3; ++i)
                {
                    Fetch((shared_.Home / "big").string());
                }
                ++ended;
            });
    }
    // At least 4 transfers must be running, so Stop meets work in progress.
    ASSERT_TRUE(WaitFor([&] { return sending_->RunningCount() >= 4; }, 10s));
    sending_->Stop();
    // Zero right after Stop, so Stop has joined every sending thread before returning.
    EXPECT_EQ(sending_->RunningCount(), 0u);

    // Every receiver ends: refused at once, or at its silence limit.
    receivers.clear();
    // All 12 receivers with 3 fetches each finished, none hung after the stop.
    EXPECT_EQ(ended.load(), 12);
    EXPECT_EQ(sending_->RunningCount(), 0u);
}

} // namespace
} // namespace qx
