// QxLib's shared pieces under several threads: handles made and resolved while entries are
// dropped, wrappers read while a listing frees their entries, and the synchronizer fed by
// worker threads while the host pumps it.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/handle_table.h"
#include "automation/qx_file.h"
#include "automation/synchronizer.h"
#include "core/vask_folder.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

constexpr int Rounds = 300;

TEST(AutomationRaceTest, HandlesAreMadeAndResolvedWhileEntriesAreDropped)
{
    qx::test::Sandbox sandbox;
    auto const folder = qx::test::MakeFolder("Race");
    TQxHandleTable table(64);
    std::atomic<bool> done{ false };
    std::atomic<std::int32_t> latest{ 0 };
    std::thread resolver(
        [&]
        {
            while (!done)
            {
                // The entry of a handle is the one it was made for, or none once that one went.
                if (auto const entry = table.Find(latest.load()))
                {
                    EXPECT_EQ(entry->Root(), folder);
                }
            }
        });
    for (int i = 0; i < Rounds; ++i)
    {
        auto entry = TVaskFile::Create(folder);
        std::int32_t const handle = table.HandleOf(entry);
        latest = handle;
        EXPECT_EQ(table.Find(handle), entry);
        entry.reset();
        // The resolver may hold the entry for a moment; once it lets go, the handle finds nothing.
        EXPECT_TRUE(qx::test::WaitFor([&] { return table.Find(handle) == nullptr; }));
    }
    done = true;
    resolver.join();
}

TEST(AutomationRaceTest, WrappersReadWhileAListingFreesTheirEntries)
{
    qx::test::Sandbox sandbox;
    auto const folder = qx::test::MakeFolder("Race");
    for (int round = 0; round < Rounds / 10; ++round)
    {
        std::vector<ComPtr<IQxFile>> wrappers;
        {
            auto const lock = folder->Guard();
            for (int i = 0; i < 10; ++i)
            {
                auto entry = TVaskFile::Create(folder);
                folder->Files().Add(entry);
                wrappers.push_back(TQxFile::Wrap(entry));
            }
        }
        std::thread reader(
            [&]
            {
                for (auto const& wrapper : wrappers)
                {
                    std::string name;
                    HResult const hr = wrapper->get_name(&name);
                    EXPECT_TRUE(hr == platform::S_OK || hr == platform::E_UNEXPECTED);
                }
            });
        {
            auto const lock = folder->Guard();
            folder->Files().Clear();
        }
        reader.join();
    }
}

TEST(AutomationRaceTest, WorkersQueueWhileTheHostPumps)
{
    TQxSynchronizer synchronizer(100000);
    std::atomic<int> wake_ups{ 0 };
    synchronizer.SetWakeUp([&] { ++wake_ups; });
    int ran = 0; // only the pumping thread touches it
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
    {
        workers.emplace_back(
            [&]
            {
                for (int i = 0; i < Rounds; ++i)
                {
                    EXPECT_TRUE(synchronizer.Queue([&ran] { ++ran; }));
                }
            });
    }
    std::size_t pumped = 0;
    while (pumped < 4 * Rounds)
    {
        pumped += synchronizer.RunPending();
        std::this_thread::yield();
    }
    for (auto& worker : workers)
    {
        worker.join();
    }
    EXPECT_EQ(ran, 4 * Rounds);
    EXPECT_EQ(wake_ups.load(), 4 * Rounds);
}

} // namespace
} // namespace qx::automation
