/*
 * Tests a synchronizer that takes calls from any thread and runs them only when the host thread
 * calls RunPending, in the order they were queued. Each accepted Queue call also calls the wake-up
 * hook. A bound limits Queue but not QueueAlways. Close drops whatever is still queued and refuses
 * new calls from then on.
 */
#include "automation/synchronizer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx::automation
{
namespace
{

TEST(SynchronizerTest, CallsOfWorkerThreadsRunOnThePumpingThreadInOrder)
{
    TQxSynchronizer synchronizer;
    std::atomic<int> wake_ups{ 0 };
    // The counter is atomic because the worker thread calls the hook while queueing.
    synchronizer.SetWakeUp([&] { ++wake_ups; });
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::thread worker(
        [&]
        {
            for (int i = 0; i < 3; ++i)
            {
                EXPECT_TRUE(synchronizer.Queue(
                    [&ran, &threads, i]
                    {
                        ran.push_back(i);
                        threads.push_back(std::this_thread::get_id());
                    }));
            }
        });
    // Joining before pumping makes every Queue call happen before the checks below, so the three
    // wake-ups and the empty vector cannot race with the worker.
    worker.join();
    EXPECT_EQ(wake_ups.load(), 3);
    EXPECT_TRUE(ran.empty()); // nothing runs until the host pumps
    // RunPending returns how many calls it took off the queue, and it runs them on the calling
    // thread, which the thread ids below confirm.
    EXPECT_EQ(synchronizer.RunPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{ 0, 1, 2 }));
    for (auto const& id : threads)
    {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    // A second pump finds nothing, because the first one emptied the queue.
    EXPECT_EQ(synchronizer.RunPending(), 0u);
}

TEST(SynchronizerTest, AThrowingCallIsDroppedAndTheOthersRun)
{
    TQxSynchronizer synchronizer;
    int ran = 0;
    synchronizer.Queue([] { throw std::runtime_error("boom"); });
    synchronizer.Queue([&] { ++ran; });
    // The throwing call still counts among the two that ran, and its exception does not keep the
    // next call from running.
    EXPECT_EQ(synchronizer.RunPending(), 2u);
    EXPECT_EQ(ran, 1);
}

TEST(SynchronizerTest, AHostThatNeverPumpsCannotMakeTheQueueGrowWithoutEnd)
{
    // With a bound of 2, the third Queue returns false instead of adding, so Pending stays at 2.
    TQxSynchronizer synchronizer(2);
    EXPECT_TRUE(synchronizer.Queue([] {}));
    EXPECT_TRUE(synchronizer.Queue([] {}));
    EXPECT_FALSE(synchronizer.Queue([] {}));
    EXPECT_EQ(synchronizer.Pending(), 2u);
}

TEST(SynchronizerTest, ACallTheCallerBoundsItselfIsQueuedBeyondTheBoundButNotOnceClosed)
{
    TQxSynchronizer synchronizer(1);
    int ran = 0;
    EXPECT_TRUE(synchronizer.Queue([&] { ++ran; }));
    EXPECT_FALSE(synchronizer.Queue([&] { ++ran; }));
    // QueueAlways ignores the bound of 1, so two calls are queued and running them gives 1 + 10 =
    // 11.
    EXPECT_TRUE(synchronizer.QueueAlways([&] { ran += 10; }));
    EXPECT_EQ(synchronizer.RunPending(), 2u);
    EXPECT_EQ(ran, 11);
    synchronizer.Close();
    // Once closed, even QueueAlways is refused and nothing stays pending.
    EXPECT_FALSE(synchronizer.QueueAlways([&] { ++ran; }));
    EXPECT_EQ(synchronizer.Pending(), 0u);
}

TEST(SynchronizerTest, ClosingDropsWhatIsQueuedAndRefusesMore)
{
    TQxSynchronizer synchronizer;
    int ran = 0;
    int wake_ups = 0;
    synchronizer.SetWakeUp([&] { ++wake_ups; });
    synchronizer.Queue([&] { ++ran; });
    synchronizer.Close();
    EXPECT_FALSE(synchronizer.Queue([&] { ++ran; }));
    EXPECT_EQ(synchronizer.RunPending(), 0u);
    EXPECT_EQ(ran, 0);
    // Only the call accepted before Close woke the host, and the refused call did not.
    EXPECT_EQ(wake_ups, 1);
}

} // namespace
} // namespace qx::automation
