/*
 * Checks the per-thread COM initialisation count. On a thread, the first ComInitialize gives S_OK
 * and nested calls give S_FALSE. Each thread keeps its own count, a ComUninitialize at zero is
 * ignored, and a ComInitialization object initialises for its scope. Each test has to leave the
 * count at zero, because the next test runs on the same thread and begins by asserting that.
 */
#include "platform/com_init.h"

#include <thread>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

TEST(ComInitialize, FirstCallPerThreadIsOkAndNestedOnesAreFalse)
{
    ASSERT_EQ(ComInitializeCount(), 0u);
    EXPECT_EQ(ComInitialize(), S_OK);
    EXPECT_EQ(ComInitialize(), S_FALSE);
    EXPECT_EQ(ComInitializeCount(), 2u);

    // Another thread counts for itself: its first call is the first.
    HResult other_first = E_FAIL;
    HResult other_second = E_FAIL;
    // 99 is a preset that the other thread has to overwrite with its own count of 0.
    std::uint32_t other_count_at_start = 99;
    std::thread other(
        [&]
        {
            other_count_at_start = ComInitializeCount();
            other_first = ComInitialize();
            other_second = ComInitialize();
            ComUninitialize();
            ComUninitialize();
        });
    other.join();
    EXPECT_EQ(other_count_at_start, 0u);
    EXPECT_EQ(other_first, S_OK);
    EXPECT_EQ(other_second, S_FALSE);
    EXPECT_EQ(ComInitializeCount(), 2u);

    ComUninitialize();
    // One uninitialise left the count at 1, so this call is nested and takes it back to 2, which
    // needs two more uninitialises.
    EXPECT_EQ(ComInitialize(), S_FALSE); // still initialised once
    ComUninitialize();
    ComUninitialize();
    EXPECT_EQ(ComInitializeCount(), 0u);
    EXPECT_EQ(ComInitialize(), S_OK); // balanced: the next one is a first call again
    ComUninitialize();
}

TEST(ComInitialize, AnUnbalancedUninitializeIsIgnored)
{
    // The count stays 0 rather than going below it, so the scoped initialisation below is a first
    // call.
    ComUninitialize();
    EXPECT_EQ(ComInitializeCount(), 0u);
    {
        ComInitialization const initialization;
        EXPECT_EQ(initialization.Result(), S_OK);
        EXPECT_EQ(ComInitializeCount(), 1u);
    }
    EXPECT_EQ(ComInitializeCount(), 0u);
}

} // namespace
} // namespace qx::platform
