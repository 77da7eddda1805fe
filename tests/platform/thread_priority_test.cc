/*
 * Checks that LowerThreadPriority changes only the calling thread's niceness: BelowNormal raises
 * it by one, capped at 19, and Lowest sets it to 19.
 */
#include "platform/thread_priority.h"

#include <algorithm>
#include <future>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qx::platform
{
namespace
{

struct Niceness
{
    int Before = 0;
    int After = 0;
};

// On a thread of its own: a thread cannot take its niceness back.
Niceness LoweredOnAThread(ThreadPriority priority)
{
    // getpriority with PRIO_PROCESS and a gettid id reads one thread's niceness on Linux. Lowering
    // it back needs privilege, so each change is made on a fresh thread and leaves the test's
    // thread untouched.
    return std::async(
               std::launch::async,
               [priority]
               {
                   auto const self = static_cast<id_t>(::gettid());
                   Niceness niceness;
                   niceness.Before = ::getpriority(PRIO_PROCESS, self);
                   LowerThreadPriority(priority);
                   niceness.After = ::getpriority(PRIO_PROCESS, self);
                   return niceness;
               })
        .get();
}

TEST(ThreadPriority, BelowNormalIsOneStepAboveTheThreadsOwnNiceness)
{
    test::Sandbox const sandbox;
    auto const niceness = LoweredOnAThread(ThreadPriority::BelowNormal);
    // A thread already at 19, the highest niceness, stays there.
    EXPECT_EQ(niceness.After, std::min(niceness.Before + 1, 19));
}

TEST(ThreadPriority, LowestIsTheHighestNicenessAndLeavesTheCallersAlone)
{
    test::Sandbox const sandbox;
    int const callers = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(LoweredOnAThread(ThreadPriority::Lowest).After, 19);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), callers);
}

} // namespace
} // namespace qx::platform
