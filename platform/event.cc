#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace qx::platform
{

namespace detail
{

// One waiting call. Every event it waits on holds a pointer to it while the call runs and sets
// notified on Set; the call checks the events again whenever notified is set.
struct EventWaiter
{
    EventWaiter() = default;

    // Leaves every event however the call ends.
    ~EventWaiter()
    {
        for (Event* event : watched)
        {
            event->RemoveWaiter(this);
        }
    }

    EventWaiter(EventWaiter const&) = delete;
    EventWaiter& operator=(EventWaiter const&) = delete;

    void Watch(Event* event)
    {
        watched.reserve(watched.size() + 1);
        event->AddWaiter(this);
        watched.push_back(event);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool notified = false;
    std::vector<Event*> watched;

    // Called with the event's mutex held, which keeps the waiter alive: the waiting call must take
    // that mutex to unregister before it ends. The waiting thread is woken after the waiter's
    // mutex is let go, so that it does not wake only to wait again for that mutex.
    void Notify()
    {
        {
            std::scoped_lock lock{ mutex };
            notified = true;
        }
        changed.notify_one();
    }
};

} // namespace detail

namespace
{

using Clock = std::chrono::steady_clock;

// How often a pumping wait looks at the thread's messages when no one wakes it.
constexpr auto PumpSlice = std::chrono::milliseconds(10);

thread_local MessagePump* thread_pump = nullptr;

} // namespace

Event::Event(EventReset reset, bool initial_state)
    : signalled_(initial_state)
    , manual_(reset == EventReset::Manual)
{
}

void Event::Set()
{
    std::scoped_lock lock{ mutex_ };
    signalled_ = true;
    for (detail::EventWaiter* waiter : waiters_)
    {
        waiter->Notify();
    }
}

void Event::Reset()
{
    std::scoped_lock lock{ mutex_ };
    signalled_ = false;
}

bool Event::IsSet() const
{
    std::scoped_lock lock{ mutex_ };
    return signalled_;
}

std::size_t Event::WaiterCount() const
{
    std::scoped_lock lock{ mutex_ };
    return waiters_.size();
}

bool Event::Wait(std::uint32_t timeout_ms)
{
    Event* const self = this;
    return WaitForEvents(std::span<Event* const>(&self, 1), timeout_ms, false) == 0;
}

bool Event::TryTake()
{
    std::scoped_lock lock{ mutex_ };
    if (!signalled_)
    {
        return false;
    }
    if (!manual_)
    {
        signalled_ = false;
    }
    return true;
}

void Event::AddWaiter(detail::EventWaiter* waiter)
{
    std::scoped_lock lock{ mutex_ };
    waiters_.push_back(waiter);
}

void Event::RemoveWaiter(detail::EventWaiter* waiter)
{
    std::scoped_lock lock{ mutex_ };
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
    {
        if (*it == waiter)
        {
            waiters_.erase(it);
            return;
        }
    }
}

void MessagePump::Wake()
{
    wake_.Set();
}

MessagePump* SetThreadMessagePump(MessagePump* pump)
{
    MessagePump* const previous = thread_pump;
    thread_pump = pump;
    return previous;
}

MessagePump* ThreadMessagePump()
{
    return thread_pump;
}

bool ProcessThreadMessages()
{
    return thread_pump != nullptr && thread_pump->ProcessPending();
}

std::int32_t WaitForEvents(std::span<Event* const> events, std::uint32_t timeout_ms, bool pump)
{
    if (events.empty())
    {
        return WaitFailed;
    }
    for (Event const* event : events)
    {
        if (event == nullptr)
        {
            return WaitFailed;
        }
    }

    MessagePump* const message_pump = pump ? thread_pump : nullptr;
    std::optional<Clock::time_point> deadline;
    if (timeout_ms != InfiniteTimeout)
    {
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }

    detail::EventWaiter waiter;
    for (Event* event : events)
    {
        waiter.Watch(event);
    }
    if (message_pump != nullptr)
    {
        waiter.Watch(&message_pump->wake_);
    }

    // The lowest signalled index wins; only that event is taken.
    auto const take = [events]() -> std::int32_t
    {
        for (std::size_t i = 0; i < events.size(); ++i)
        {
            if (events[i]->TryTake())
            {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    };

    for (;;)
    {
        {
            // Cleared before the events are checked, so a Set after the check is not missed.
            std::scoped_lock lock{ waiter.mutex };
            waiter.notified = false;
        }
        if (std::int32_t const index = take(); index >= 0)
        {
            return index;
        }
        if (message_pump != nullptr)
        {
            message_pump->wake_.Reset();
            bool const handled = message_pump->ProcessPending();
            // A message handler may have signalled what this call waits for.
            if (std::int32_t const index = take(); index >= 0)
            {
                return index;
            }
            if (handled && !(deadline && Clock::now() >= *deadline))
            {
                continue; // more messages may be queued: look again before sleeping
            }
        }

        auto const now = Clock::now();
        if (deadline && now >= *deadline)
        {
            return WaitTimeout;
        }
        std::optional<Clock::time_point> wake_at = deadline;
        if (message_pump != nullptr && (!wake_at || now + PumpSlice < *wake_at))
        {
            wake_at = now + PumpSlice;
        }

        std::unique_lock lock{ waiter.mutex };
        auto const notified = [&waiter]
        {
            return waiter.notified;
        };
        if (wake_at)
        {
            waiter.changed.wait_until(lock, *wake_at, notified);
        }
        else
        {
            waiter.changed.wait(lock, notified);
        }
    }
}

} // namespace qx::platform
