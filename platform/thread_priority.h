// Thread priorities as niceness: the calling thread is moved below the process's other threads
// (on Linux setpriority with a thread id acts on that thread alone).
#pragma once

namespace qx::platform
{

enum class ThreadPriority
{
    BelowNormal, // one step of niceness above the thread's own
    Lowest, // the highest niceness there is (19)
};

// Lowers the calling thread's scheduling priority. Failing leaves it where it was: nothing
// depends on it.
void LowerThreadPriority(ThreadPriority priority);

} // namespace qx::platform
