/*
 * Checks that RaiseOpenFileLimit lifts the soft RLIMIT_NOFILE limit to the hard one and returns
 * the new soft limit, and that OpenFileLimit reports the current soft limit; the limits found at
 * the start are put back at the end.
 */
#include "platform/process_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

TEST(ProcessLimits, RaisingTakesTheSoftLimitToTheHardOne)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Lowered first, so that there is something to raise.
    if (before.rlim_cur > 64)
    {
        rlimit lowered = before;
        lowered.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(OpenFileLimit(), 64u);
    }
    auto const raised = RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(raised, after.rlim_cur);
    EXPECT_EQ(OpenFileLimit(), after.rlim_cur);
    // With an infinite hard limit the raised value is not pinned to it, so the exact check is made
    // only for a finite one.
    if (before.rlim_max != RLIM_INFINITY)
    {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
} // namespace qx::platform
