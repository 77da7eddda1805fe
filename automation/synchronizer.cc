/*
 * Holds calls from worker threads in a queue guarded by one mutex and runs them when the host
 * calls RunPending; Close ends the queue for good. Add tests the closed flag and the bound,
 * appends the call and copies the wake-up while locked, then calls that copy unlocked, so a
 * wake-up that queues more calls does not block on the mutex.
 */
#include "automation/synchronizer.h"

#include <utility>

namespace qx::automation
{

TQxSynchronizer::TQxSynchronizer(std::size_t max_queued)
    : max_queued_(max_queued)
{
}

bool TQxSynchronizer::Queue(Call call)
{
    return Add(std::move(call), true);
}

bool TQxSynchronizer::QueueAlways(Call call)
{
    return Add(std::move(call), false);
}

bool TQxSynchronizer::Add(Call call, bool bounded)
{
    WakeUp wake_up;
    {
        std::scoped_lock lock{ mutex_ };
        if (closed_ || (bounded && calls_.size() >= max_queued_))
        {
            return false;
        }
        calls_.push_back(std::move(call));
        wake_up = wake_up_;
    }
    if (wake_up)
    {
        wake_up();
    }
    return true;
}

std::size_t TQxSynchronizer::RunPending()
{
    std::deque<Call> calls;
    {
        std::scoped_lock lock{ mutex_ };
        // Swapping out the whole deque means calls queued while this loop runs wait for the next
        // RunPending.
        calls.swap(calls_);
    }
    std::size_t ran = 0;
    for (auto& call : calls)
    {
        try
        {
            call();
        }
        catch (...)
        {
            // A queued call has no caller to report to; the others still run.
        }
        ++ran;
    }
    return ran;
}

void TQxSynchronizer::SetWakeUp(WakeUp wake_up)
{
    std::scoped_lock lock{ mutex_ };
    wake_up_ = std::move(wake_up);
}

void TQxSynchronizer::Close()
{
    // The dropped calls are destroyed only when dropped leaves scope, after the lock is released,
    // so their captures are freed without the mutex held.
    std::deque<Call> dropped;
    {
        std::scoped_lock lock{ mutex_ };
        closed_ = true;
        wake_up_ = {};
        dropped.swap(calls_);
    }
}

std::size_t TQxSynchronizer::Pending() const
{
    std::scoped_lock lock{ mutex_ };
    return calls_.size();
}

} // namespace qx::automation
