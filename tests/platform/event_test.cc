/*
 * Tests Event and WaitForEvents, alone and together with the thread's message pump. By the
 * expectations, a wait over a list returns the index of the lowest signalled event, WaitTimeout or
 * WaitFailed, and clears only an auto-reset winner. A pumping wait calls the registered pump's
 * ProcessPending while it waits, and Wake from another thread makes a blocked wait look at the
 * pump again. Threads that set events first wait for WaiterCount to show the wait is under way, so
 * the wake-up path is tested rather than an event already set.
 */
#include "platform/event.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_for.h"

namespace qx::platform
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the brace list into the span WaitForEvents takes; the list lives until the call returns,
// so the span stays valid for the whole wait.
std::int32_t WaitAny(std::initializer_list<Event*> events, std::uint32_t timeout_ms, bool pump = false)
{
    return WaitForEvents(std::span<Event* const>(events.begin(), events.size()), timeout_ms, pump);
}

// Restores the thread's pump when the test ends.
class PumpRegistration
{
public:
    // SetThreadMessagePump returns the pump it replaced, which the destructor puts back, so an
    // assertion that ends the test early still restores it.
    explicit PumpRegistration(MessagePump* pump)
        : previous_(SetThreadMessagePump(pump))
    {
    }
    ~PumpRegistration()
    {
        SetThreadMessagePump(previous_);
    }
    PumpRegistration(PumpRegistration const&) = delete;
    PumpRegistration& operator=(PumpRegistration const&) = delete;

private:
    MessagePump* previous_;
};

// Counts its calls; on the given call it runs a message that signals an event.
class CountingPump : public MessagePump
{
public:
    CountingPump(Event* target, int signal_on_call)
        : target_(target)
        , signal_on_call_(signal_on_call)
    {
    }

    // The numbered call wins over a posted message. Since calls is raised before the compare, a
    // signal_on_call of 0 never matches: CountingPump(&done, 5) returns false on calls 1 to 4 and
    // sets done on call 5. exchange consumes the posted flag, so one post is handled once.
    bool ProcessPending() override
    {
        int const call = ++calls;
        if (target_ != nullptr && call == signal_on_call_)
        {
            target_->Set();
            return true;
        }
        if (posted.exchange(false))
        {
            ++handled;
            target_->Set();
            return true;
        }
        return false;
    }

    // Atomic because setter and poster threads read or write these while the waiting thread runs
    // the pump.
    std::atomic<int> calls = 0;
    std::atomic<bool> posted = false;
    std::atomic<int> handled = 0;

private:
    Event* target_;
    int signal_on_call_;
};

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    Event event(EventReset::Manual);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.Wait(0));

    Event initially_set(EventReset::Manual, true);
    EXPECT_TRUE(initially_set.Wait(0));
}

TEST(Event, AutoResetIsTakenByTheWaitThatSeesIt)
{
    Event event(EventReset::Auto, true);
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));

    // Setting twice does not count twice.
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(WaitForEvents, TheLowestSignalledIndexWinsAndOnlyItIsTaken)
{
    Event first(EventReset::Auto);
    Event second(EventReset::Auto);
    Event third(EventReset::Manual);
    third.Set();
    second.Set();
    // second and third are both set; index 1 wins and only second, being auto reset, is cleared,
    // so the next wait finds third at index 2.
    EXPECT_EQ(WaitAny({ &first, &second, &third }, 0), 1);
    EXPECT_FALSE(second.IsSet());
    EXPECT_TRUE(third.IsSet());
    EXPECT_EQ(WaitAny({ &first, &second, &third }, 0), 2);
    EXPECT_EQ(WaitAny({ &first, &second, &third }, 0), 2); // manual: still set
    first.Set();
    EXPECT_EQ(WaitAny({ &first, &second, &third }, 0), 0);
}

TEST(WaitForEvents, RejectsAnEmptyListOrANullEntry)
{
    Event event(EventReset::Manual, true);
    // Both fail at once even though the listed event is already set.
    EXPECT_EQ(WaitForEvents({}, 0), WaitFailed);
    EXPECT_EQ(WaitAny({ &event, nullptr }, 0), WaitFailed);
}

TEST(WaitForEvents, TimesOutWith258WithinBoundedTime)
{
    Event event;
    auto const start = Clock::now();
    EXPECT_EQ(WaitAny({ &event }, 0), WaitTimeout);
    EXPECT_EQ(WaitAny({ &event }, 60), WaitTimeout);
    auto const elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 60ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(WaitForEvents, WakesWhenAnotherThreadSetsAnEvent)
{
    Event first;
    Event second(EventReset::Auto);
    std::jthread setter(
        [&second]
        {
            // Set only once the wait is under way, so that it is woken rather than served at once.
            EXPECT_TRUE(test::WaitFor([&] { return second.WaiterCount() == 1; }, 10s));
            second.Set();
        });
    EXPECT_EQ(WaitAny({ &first, &second }, 10000), 1);
    EXPECT_FALSE(second.IsSet());
    // Both events report no waiters afterwards, so the wait leaves every event of the list, not
    // only the one that woke it.
    EXPECT_EQ(second.WaiterCount(), 0u);
    EXPECT_EQ(first.WaiterCount(), 0u);
}

TEST(WaitForEvents, AnAutoResetSignalReleasesExactlyOneOfTwoWaiters)
{
    Event event(EventReset::Auto);
    std::atomic<int> taken = 0;
    std::atomic<int> timed_out = 0;
    auto const waiter = [&]
    {
        std::int32_t const result = WaitAny({ &event }, 1000);
        (result == 0 ? taken : timed_out)++;
    };
    {
        // The jthreads join at the end of this block, so the counts are read after both waits
        // ended; the loser returns only after its 1000 ms timeout.
        std::jthread one(waiter);
        std::jthread two(waiter);
        EXPECT_TRUE(test::WaitFor([&] { return event.WaiterCount() == 2; }, 10s));
        event.Set();
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(timed_out, 1);
    EXPECT_FALSE(event.IsSet());
}

TEST(WaitForEvents, AManualResetSignalReleasesEveryWaiter)
{
    Event event(EventReset::Manual);
    std::atomic<int> taken = 0;
    {
        std::array<std::jthread, 3> waiters;
        for (auto& thread : waiters)
        {
            thread = std::jthread([&] { taken += WaitAny({ &event }, 10000) == 0 ? 1 : 0; });
        }
        EXPECT_TRUE(test::WaitFor([&] { return event.WaiterCount() == waiters.size(); }, 10s));
        // Set only once all three wait, so each is woken by the signal rather than finding the
        // manual event already set.
        event.Set();
    }
    EXPECT_EQ(taken, 3);
}

TEST(WaitForEvents, APumpingWaitRunsThePumpUntilASignal)
{
    Event done;
    CountingPump pump(&done, 5); // the fifth round of messages signals
    PumpRegistration registration(&pump);
    auto const start = Clock::now();
    EXPECT_EQ(WaitAny({ &done }, InfiniteTimeout, true), 0);
    // Exactly five calls: the pump is called again after every round that did not signal, and the
    // wait stops as soon as done is set.
    EXPECT_EQ(pump.calls, 5);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WaitForEvents, APumpingWaitReturnsOnASignalFromAnotherThread)
{
    Event done;
    CountingPump pump(nullptr, 0);
    PumpRegistration registration(&pump);
    std::jthread setter(
        [&]
        {
            EXPECT_TRUE(test::WaitFor([&] { return pump.calls >= 3; }, 10s));
            done.Set();
        });
    EXPECT_EQ(WaitAny({ &done }, 10000, true), 0);
    EXPECT_GE(pump.calls, 3);
}

TEST(WaitForEvents, AMessagePostedWithWakeIsHandledDuringTheWait)
{
    Event done;
    CountingPump pump(&done, 0);
    PumpRegistration registration(&pump);
    std::jthread poster(
        [&pump, &done]
        {
            // Posted once the wait has looked at the messages: it is handled during the wait.
            EXPECT_TRUE(test::WaitFor([&] { return pump.calls >= 1 && done.WaiterCount() == 1; }, 10s));
            // posted is set before Wake so the round that Wake brings about finds the message.
            pump.posted = true;
            pump.Wake();
        });
    EXPECT_EQ(WaitAny({ &done }, 10000, true), 0);
    EXPECT_EQ(pump.handled, 1);
}

TEST(WaitForEvents, APlainWaitLeavesThePumpAlone)
{
    Event never;
    CountingPump pump(&never, 1);
    PumpRegistration registration(&pump);
    EXPECT_EQ(WaitAny({ &never }, 30, false), WaitTimeout);
    EXPECT_EQ(pump.calls, 0);

    // A pumping wait on a thread without a pump is a plain wait.
    SetThreadMessagePump(nullptr);
    EXPECT_EQ(WaitAny({ &never }, 0, true), WaitTimeout);
    EXPECT_EQ(pump.calls, 0);
}

TEST(WaitForEvents, APumpingWaitStillTimesOut)
{
    Event never;
    CountingPump pump(nullptr, 0);
    PumpRegistration registration(&pump);
    auto const start = Clock::now();
    EXPECT_EQ(WaitAny({ &never }, 50, true), WaitTimeout);
    EXPECT_GE(Clock::now() - start, 50ms);
    // How many slices the wait went through depends on how the threads were scheduled: a slice
    // is seen in APumpingWaitReturnsOnASignalFromAnotherThread.
    EXPECT_GE(pump.calls, 1);
}

TEST(ProcessThreadMessages, RunsTheThreadsPumpOnceAndNothingWithoutOne)
{
    Event target;
    CountingPump pump(&target, 1);
    {
        PumpRegistration registration(&pump);
        // ProcessThreadMessages returns what one ProcessPending call returned: true on the first
        // call, which sets target, false on the second.
        EXPECT_TRUE(ProcessThreadMessages());
        EXPECT_TRUE(target.IsSet());
        EXPECT_FALSE(ProcessThreadMessages());
        EXPECT_EQ(pump.calls, 2);
    }
    PumpRegistration none(nullptr);
    // With no pump registered it reports nothing done and the earlier pump's count stays at 2.
    EXPECT_FALSE(ProcessThreadMessages());
    EXPECT_EQ(pump.calls, 2);
}

} // namespace
} // namespace qx::platform
