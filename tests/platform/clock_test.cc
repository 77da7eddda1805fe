/*
 * Checks the system clock against the standard clocks and shows that ManualClock moves only
 * through Advance and SetWall, including under concurrent advances.
 */
#include "platform/clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheRealClocks)
{
    Clock const& clock = SystemClock();
    // Readings taken before and after bracket the clock's values, so both must lie between them.
    auto const wall_before = std::chrono::system_clock::now();
    auto const steady_before = std::chrono::steady_clock::now();
    auto const wall = clock.WallNow();
    auto const steady = clock.MonotonicNow();
    EXPECT_LE(wall_before, wall);
    EXPECT_LE(steady_before, steady);
    EXPECT_LE(wall, std::chrono::system_clock::now());
    // Each call returns the same instance.
    EXPECT_EQ(&SystemClock(), &clock);
}

TEST(ManualClock, MovesOnlyWhenTold)
{
    std::chrono::system_clock::time_point const start{ std::chrono::seconds{ 1773147909 } };
    ManualClock clock{ start };
    auto const monotonic_start = clock.MonotonicNow();
    EXPECT_EQ(clock.WallNow(), start);

    // Advance moves the wall and monotonic readings by the same amount.
    clock.Advance(1500ms);
    EXPECT_EQ(clock.WallNow(), start + 1500ms);
    EXPECT_EQ(clock.MonotonicNow(), monotonic_start + 1500ms);

    // Setting the wall clock back does not move the monotonic one.
    clock.SetWall(start - 1h);
    EXPECT_EQ(clock.WallNow(), start - 1h);
    EXPECT_EQ(clock.MonotonicNow(), monotonic_start + 1500ms);
}

TEST(ManualClock, SeveralThreadsAdvanceItTogether)
{
    // A default-constructed clock starts its wall time at the epoch, which the final check relies
    // on.
    ManualClock clock;
    auto const monotonic_start = clock.MonotonicNow();
    {
        // The jthreads join when this block ends, so every advance is finished before the checks.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
        {
            threads.emplace_back(
                [&clock]
                {
                    for (int step = 0; step < 1000; ++step)
                    {
                        clock.Advance(1ms);
                        (void)clock.WallNow();
                    }
                });
        }
    }
    // Four threads times 1000 steps of 1 ms gives 4000 ms, so no concurrent advance was lost.
    EXPECT_EQ(clock.MonotonicNow() - monotonic_start, 4000ms);
    EXPECT_EQ(clock.WallNow().time_since_epoch(), 4000ms);
}

} // namespace
} // namespace qx::platform
