// A thread that its owner starts, stops and joins: the owner's destructor never leaves it running,
// and nothing detaches it. Its body gets a stop token and should end soon after a stop request.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/event.h"

namespace qx::platform
{

class OwnedThread
{
public:
    OwnedThread() = default;

    template<std::invocable<std::stop_token> Body>
    explicit OwnedThread(Body&& body)
    {
        Start(std::forward<Body>(body));
    }

    // Requests a stop and joins.
    ~OwnedThread();

    OwnedThread(OwnedThread const&) = delete;
    OwnedThread& operator=(OwnedThread const&) = delete;

    // Stops and joins a thread started before, then runs body(stop_token) on a new thread.
    template<std::invocable<std::stop_token> Body>
    void Start(Body&& body)
    {
        RequestStop();
        Join();
        finished_.Reset();
        thread_ = std::jthread(
            [this, body = std::forward<Body>(body)](std::stop_token token) mutable
            {
                FinishedGuard guard{ finished_ };
                std::invoke(body, std::move(token));
            });
    }

    void RequestStop();

    // Waits for the thread to end; returns at once when none runs or it already ended. A thread
    // cannot join itself: called on the thread itself it does nothing.
    void Join();

    bool Joinable() const;
    bool StopRequested() const;

    // Set when the body has returned (or left with an exception); reset by Start.
    Event& Finished()
    {
        return finished_;
    }

private:
    struct FinishedGuard
    {
        Event& finished;
        ~FinishedGuard()
        {
            finished.Set();
        }
    };

    Event finished_{ EventReset::Manual };
    std::jthread thread_;
};

// Sleeps for the duration unless a stop is requested first. True when it slept the whole time,
// false when the stop ended it (at once, also when the stop was requested before the call).
bool SleepFor(std::stop_token const& token, std::chrono::milliseconds duration);

} // namespace qx::platform
