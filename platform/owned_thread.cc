#include "platform/owned_thread.h"

#include <condition_variable>
#include <mutex>

namespace qx::platform
{

OwnedThread::~OwnedThread()
{
    RequestStop();
    Join();
}

void OwnedThread::RequestStop()
{
    thread_.request_stop();
}

void OwnedThread::Join()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    {
        thread_.join();
    }
}

bool OwnedThread::Joinable() const
{
    return thread_.joinable();
}

bool OwnedThread::StopRequested() const
{
    return thread_.get_stop_token().stop_requested();
}

bool SleepFor(std::stop_token const& token, std::chrono::milliseconds duration)
{
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock{ mutex };
    // The stop token's callback wakes the wait; nothing else notifies this variable.
    stopped.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

} // namespace qx::platform
