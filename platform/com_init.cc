/*
 * Counts nested initialisations per thread in a thread_local counter; ComUninitialize never takes
 * it below zero, and ComInitialization pairs one increment with one decrement over its lifetime.
 */
#include "platform/com_init.h"

namespace qx::platform
{

namespace
{

std::uint32_t& ThreadCount()
{
    thread_local std::uint32_t count = 0;
    return count;
}

} // namespace

HResult ComInitialize()
{
    // Post-increment: only the call that finds the count at 0 returns S_OK.
    return ThreadCount()++ == 0 ? S_OK : S_FALSE;
}

void ComUninitialize()
{
    if (ThreadCount() > 0)
    {
        --ThreadCount();
    }
}

std::uint32_t ComInitializeCount()
{
    return ThreadCount();
}

ComInitialization::ComInitialization()
    : result_(ComInitialize())
{
}

ComInitialization::~ComInitialization()
{
    ComUninitialize();
}

} // namespace qx::platform
