#include "core/memory_budget.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::WaitFor;

TEST(MemoryBudget, LeasesHoldWhatTheyGrewToUntilReleased)
{
    MemoryBudget budget(1000);
    {
        MemoryBudget::Lease first(budget);
        MemoryBudget::Lease second(budget);
        EXPECT_TRUE(first.GrowTo(300, 0ms));
        EXPECT_TRUE(first.GrowTo(600, 0ms));
        EXPECT_TRUE(first.GrowTo(100, 0ms)); // never shrinks
        EXPECT_EQ(first.Held(), 600u);
        EXPECT_TRUE(second.GrowTo(400, 0ms));
        EXPECT_EQ(budget.InUse(), 1000u);

        // Spent: refused after the wait, and what it held stays.
        EXPECT_FALSE(second.GrowTo(401, 20ms));
        EXPECT_EQ(second.Held(), 400u);
        second.Release();
        EXPECT_EQ(budget.InUse(), 600u);
    }
    EXPECT_EQ(budget.InUse(), 0u);

    // More than the whole budget can never come: refused at once, whatever the wait.
    MemoryBudget::Lease lease(budget);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lease.GrowTo(1001, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(MemoryBudget, AWaitingLeaseGetsWhatAnotherGivesBack)
{
    MemoryBudget budget(1000);
    MemoryBudget::Lease holder(budget);
    ASSERT_TRUE(holder.GrowTo(800, 0ms));
    std::atomic<bool> granted = false;
    std::thread waiter(
        [&]
        {
            MemoryBudget::Lease lease(budget);
            granted = lease.GrowTo(500, 60s);
        });
    // Released only once the other one waits for it.
    ASSERT_TRUE(WaitFor([&] { return budget.Waiting() == 1; }));
    EXPECT_FALSE(granted);
    holder.Release();
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(budget.InUse(), 0u);
}

} // namespace
} // namespace qx
