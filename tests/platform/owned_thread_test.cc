/*
 * Exercises OwnedThread, which runs a body taking a std::stop_token, and SleepFor, which sleeps on
 * such a token. The tests check that the destructor requests a stop and then joins, and that
 * Finished is set when the body returns by itself, after a stop, or when the thread cannot be
 * created. They also check that Start can run a new body after the last one ended and that the
 * asked stack size is used. SleepFor returns true after the whole time and false when a stop is
 * requested, before or during the sleep.
 */
#include "platform/owned_thread.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OwnedThread, TheDestructorStopsAndJoinsTheBody)
{
    std::atomic<bool> started = false;
    std::atomic<bool> ended = false;
    auto const start = Clock::now();
    {
        OwnedThread thread(
            [&](std::stop_token token)
            {
                started = true;
                // SleepFor returns false once a stop is requested, so the loop ends only through
                // the destructor's stop; a 60 s sleep makes a missing stop show up as a failure of
                // the 5 s bound below.
                while (SleepFor(token, 60s))
                {
                }
                ended = true;
            });
        EXPECT_TRUE(thread.Joinable());
        // Waiting until the body runs makes the destructor stop a body that is already sleeping,
        // not one that has not begun.
        while (!started)
        {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(ended);
    // Far below the 60 s sleep, so the stop woke the body instead of the sleep running out.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(OwnedThread, FinishedIsSetWhenTheBodyReturnsAndStartRunsAgain)
{
    std::atomic<int> runs = 0;
    OwnedThread thread;
    EXPECT_FALSE(thread.Joinable());
    thread.Join(); // nothing started: returns at once

    thread.Start([&](std::stop_token) { ++runs; });
    // Finished is waited on before Join, so it is shown to be set by the body's return and not by
    // the join.
    ASSERT_TRUE(thread.Finished().Wait(5000));
    thread.Join();
    thread.Join(); // already joined

    thread.Start([&](std::stop_token) { ++runs; });
    ASSERT_TRUE(thread.Finished().Wait(5000));
    EXPECT_EQ(runs, 2);
}

TEST(OwnedThread, FinishedIsSetWhenTheBodyEndsWithAStop)
{
    OwnedThread thread([](std::stop_token token) { SleepFor(token, 60s); });
    EXPECT_FALSE(thread.Finished().Wait(0));
    EXPECT_FALSE(thread.StopRequested());
    thread.RequestStop();
    EXPECT_TRUE(thread.StopRequested());
    EXPECT_TRUE(thread.Finished().Wait(5000));
}

TEST(OwnedThread, RunsOnAStackOfTheSizeAsked)
{
    // 512 KiB; the two checks below accept the stack only if it is at least this size and less
    // than twice it, so a default-size stack would fail them.
    constexpr std::size_t Asked = 512 * 1024;
    std::atomic<std::size_t> size = 0;
    OwnedThread thread;
    thread.Start(
        [&](std::stop_token)
        {
            pthread_attr_t attributes;
            // pthread_getattr_np reports the calling thread's real stack; the size is stored only
            // on success, so a failure leaves 0 and fails the check.
            if (pthread_getattr_np(pthread_self(), &attributes) == 0)
            {
                std::size_t stack = 0;
                pthread_attr_getstacksize(&attributes, &stack);
                pthread_attr_destroy(&attributes);
                size = stack;
            }
        },
        Asked);
    ASSERT_TRUE(thread.Finished().Wait(5000));
    EXPECT_GE(size.load(), Asked);
    EXPECT_LT(size.load(), 2 * Asked);
}

TEST(OwnedThread, AThreadThatCannotStartThrowsAndCountsAsFinished)
{
    OwnedThread thread;
    bool ran = false;
    // More address space than a process has.
    EXPECT_THROW(thread.Start([&](std::stop_token) { ran = true; }, std::size_t{ 1 } << 50), std::system_error);
    // The failed start still sets Finished, leaves nothing to join, and never runs the body.
    EXPECT_TRUE(thread.Finished().IsSet());
    EXPECT_FALSE(thread.Joinable());
    thread.Join();
    EXPECT_FALSE(ran);
}

TEST(SleepFor, SleepsTheWholeTimeWithoutAStop)
{
    std::stop_source source;
    auto const start = Clock::now();
    EXPECT_TRUE(SleepFor(source.get_token(), 30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    // A zero duration with no stop also counts as a full sleep.
    EXPECT_TRUE(SleepFor(source.get_token(), 0ms));
}

TEST(SleepFor, AStopWakesItAtOnce)
{
    std::stop_source source;
    source.request_stop();
    auto start = Clock::now();
    // The stop was requested before the call, so SleepFor returns false without sleeping.
    EXPECT_FALSE(SleepFor(source.get_token(), 60s));
    EXPECT_LT(Clock::now() - start, 1s);

    std::atomic<bool> result = true;
    std::atomic<bool> sleeping = false;
    OwnedThread thread(
        [&](std::stop_token token)
        {
            sleeping = true;
            result = SleepFor(token, 60s);
        });
    while (!sleeping)
    {
        std::this_thread::yield();
    }
    start = Clock::now();
    // The body has set sleeping and is in SleepFor or about to enter it; either way the stop must
    // end it well inside 2 s.
    thread.RequestStop();
    thread.Join();
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - start, 2s);
}

} // namespace
} // namespace qx::platform
