/*
 * Lowers the calling thread's scheduling priority through its niceness: Lowest sets the ceiling of
 * 19, while BelowNormal reads the thread's current niceness and adds one step. Any failure leaves
 * the priority as it was.
 */
#include "platform/thread_priority.h"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace qx::platform
{

namespace
{

constexpr int HighestNiceness = 19;
constexpr int BelowNormalNiceStep = 1;

} // namespace

void LowerThreadPriority(ThreadPriority priority)
{
    auto const thread = static_cast<id_t>(::gettid());
    int niceness = HighestNiceness;
    if (priority == ThreadPriority::BelowNormal)
    {
        // -1 is also a valid niceness: only errno tells a failure.
        errno = 0;
        int const current = ::getpriority(PRIO_PROCESS, thread);
        if (errno != 0)
        {
            return;
        }
        // Capped so the step never passes the ceiling: a current niceness of 19 gives min(20, 19)
        // = 19.
        niceness = std::min(current + BelowNormalNiceStep, HighestNiceness);
    }
    (void)::setpriority(PRIO_PROCESS, thread, niceness);
}

} // namespace qx::platform
