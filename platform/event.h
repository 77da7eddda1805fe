// Events that threads wait on, manual or auto reset, and the wait for any one of several events
// that can keep a GUI thread's messages flowing while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qx::platform
{

// Results of WaitForEvents besides the index of the signalled event.
constexpr std::int32_t WaitTimeout = 258;
constexpr std::int32_t WaitFailed = -1;

// A time-out that never runs out.
constexpr std::uint32_t InfiniteTimeout = 0xFFFFFFFF;

enum class EventReset
{
    Manual, // stays signalled until Reset
    Auto, // the one wait that takes the signal resets it
};

class Event;

namespace detail
{
struct EventWaiter;
}

// Waits until any of the events is signalled and gives its index; when several are, the lowest
// index wins and only that event is taken. WaitTimeout when the time ran out; WaitFailed for an
// empty list or a null entry. With pump set and a pump registered for this thread, the thread's
// messages are handled while it waits (they may signal the events waited for).
std::int32_t WaitForEvents(std::span<Event* const> events, std::uint32_t timeout_ms, bool pump = false);

// Must outlive every wait that uses it.
class Event
{
public:
    explicit Event(EventReset reset = EventReset::Manual, bool initial_state = false);
    ~Event() = default;

    Event(Event const&) = delete;
    Event& operator=(Event const&) = delete;

    void Set();
    void Reset();

    // Whether the event is signalled now, without taking the signal.
    bool IsSet() const;

    // How many waits watch the event now. A wait counts from before its first look at the
    // event, so a Set after the count went up reaches it (tests wait for this).
    std::size_t WaiterCount() const;

    // True when the event was signalled within the time (and then taken, for an auto-reset event).
    bool Wait(std::uint32_t timeout_ms = InfiniteTimeout);

private:
    friend std::int32_t WaitForEvents(std::span<Event* const> events, std::uint32_t timeout_ms, bool pump);
    friend struct detail::EventWaiter;

    bool TryTake();
    void AddWaiter(detail::EventWaiter* waiter);
    void RemoveWaiter(detail::EventWaiter* waiter);

    // Lock order: an event's mutex, then a waiter's.
    mutable std::mutex mutex_;
    bool signalled_;
    bool const manual_;
    std::vector<detail::EventWaiter*> waiters_;
};

// The message loop of a GUI thread as a pumping wait sees it. A thread registers its pump; while
// that thread waits with pumping on, the wait calls ProcessPending in short slices, and at once
// when another thread calls Wake after queueing a message for it.
class MessagePump
{
public:
    MessagePump() = default;
    virtual ~MessagePump() = default;

    MessagePump(MessagePump const&) = delete;
    MessagePump& operator=(MessagePump const&) = delete;

    // Handles the messages queued for this thread; true when there were any.
    virtual bool ProcessPending() = 0;

    // May be called from any thread.
    void Wake();

private:
    friend std::int32_t WaitForEvents(std::span<Event* const> events, std::uint32_t timeout_ms, bool pump);

    Event wake_{ EventReset::Auto };
};

// Registers the calling thread's pump (nullptr for none) and gives the one it replaces. The pump
// must stay alive while it is registered.
MessagePump* SetThreadMessagePump(MessagePump* pump);
MessagePump* ThreadMessagePump();

// Lets the calling thread's pump handle what is queued for it now, once, outside any wait (a
// waiting call that is about to return lets the last messages of what it waited for run). False
// when the thread has no pump or nothing was handled.
bool ProcessThreadMessages();

} // namespace qx::platform
