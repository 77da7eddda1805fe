/*
 * Runs an owned body on a pthread: Launch hands a heap-allocated Run to Enter, which owns and
 * destroys it on the new thread while its guard sets Finished. The body's token comes from stop_,
 * so the destructor's RequestStop then Join ends and reaps the thread.
 */
#include "platform/owned_thread.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace qx::platform
{

OwnedThread::~OwnedThread()
{
    RequestStop();
    Join();
}

void OwnedThread::RequestStop()
{
    stop_.request_stop();
}

void OwnedThread::Join()
{
    // Joining the calling thread itself would deadlock, so that case is skipped and joinable_
    // stays true.
    if (joinable_ && pthread_equal(handle_, pthread_self()) == 0)
    {
        pthread_join(handle_, nullptr);
        joinable_ = false;
    }
}

bool OwnedThread::Joinable() const
{
    return joinable_;
}

bool OwnedThread::StopRequested() const
{
    return stop_.stop_requested();
}

void* OwnedThread::Enter(void* argument)
{
    std::unique_ptr<RunBase> const run(static_cast<RunBase*>(argument));
    (*run)();
    return nullptr;
}

void OwnedThread::Launch(std::unique_ptr<RunBase> run, std::size_t stack_size)
{
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0)
    {
        if (stack_size != 0)
        {
            long const page = sysconf(_SC_PAGESIZE);
            std::size_t const page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
            // At least PTHREAD_STACK_MIN, rounded up to whole pages: with 4096-byte pages, 20000
            // bytes becomes 20480.
            std::size_t const rounded = (std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN) + page_size - 1) /
                page_size * page_size;
            error = pthread_attr_setstacksize(&attributes, rounded);
        }
        if (error == 0)
        {
            error = pthread_create(&handle_, &attributes, &OwnedThread::Enter, run.get());
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0)
    {
        // Nothing will run, so waiters on Finished are released at once.
        finished_.Set();
        throw std::system_error(error, std::generic_category(), "A thread cannot be started");
    }
    // The new thread owns it now.
    run.release();
    joinable_ = true;
}

bool SleepFor(std::stop_token const& token, std::chrono::milliseconds duration)
{
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock{ mutex };
    // The stop token's callback wakes the wait; nothing else notifies this variable.
    stopped.wait_for(lock, token, duration, [] { return false; });
    // A stop requested just as the full wait ran out still counts as a stop.
    return !token.stop_requested();
}

} // namespace qx::platform
