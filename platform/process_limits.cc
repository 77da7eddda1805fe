/*
 * Reads the soft limit on open descriptors and raises it to the hard limit, falling back to
 * UnknownLimit when getrlimit fails.
 */
#include "platform/process_limits.h"

#include <sys/resource.h>

namespace qx::platform
{

namespace
{

constexpr std::uint64_t UnknownLimit = 1024;

} // namespace

std::uint64_t OpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return UnknownLimit;
    }
    return limit.rlim_cur;
}

std::uint64_t RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return UnknownLimit;
    }
    if (limit.rlim_cur != limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            return raised.rlim_cur;
        }
    }
    // Reached when the limits are already equal or setrlimit refused, so the soft limit is
    // unchanged.
    return limit.rlim_cur;
}

} // namespace qx::platform
