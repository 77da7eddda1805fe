// Calls that worker threads of the library need run on the thread that loaded it (the host's GUI
// thread): a thread-safe queue and a wake-up that tells the host to pump it. The host runs the
// queued calls with RunPending: the explorer from its event loop when woken, tests by hand.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qx::automation
{

class TQxSynchronizer
{
public:
    using Call = std::function<void()>;
    using WakeUp = std::function<void()>;

    // Queued calls beyond this are refused: a host that never pumps cannot make the queue grow
    // without end.
    static constexpr std::size_t DefaultMaxQueued = 1000;

    explicit TQxSynchronizer(std::size_t max_queued = DefaultMaxQueued);

    TQxSynchronizer(TQxSynchronizer const&) = delete;
    TQxSynchronizer& operator=(TQxSynchronizer const&) = delete;

    // From any thread: queues Call and wakes the host (outside the lock). False when the queue is
    // full or the synchronizer is closed; the call is then dropped.
    bool Queue(Call call);

    // The same, but never refused for a full queue: for calls whose number the caller bounds
    // itself (a progress dialog keeps at most one update waiting, and its closing must not be
    // lost). False only once the synchronizer is closed.
    bool QueueAlways(Call call);

    // On the host's thread: runs the calls queued so far, in order; a call that throws is
    // dropped and the others still run. Gives how many ran.
    std::size_t RunPending();

    // Installs the host's wake-up (empty: none); called outside the queue's lock.
    void SetWakeUp(WakeUp wake_up);

    // Removes the wake-up, drops what is queued and refuses new calls.
    void Close();

    std::size_t Pending() const;

private:
    bool Add(Call call, bool bounded);

    std::size_t const max_queued_;
    mutable std::mutex mutex_;
    std::deque<Call> calls_;
    WakeUp wake_up_;
    bool closed_ = false;
};

} // namespace qx::automation
