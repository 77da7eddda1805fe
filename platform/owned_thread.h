// A thread that its owner starts, stops and joins: the owner's destructor never leaves it running,
// and nothing detaches it. Its body gets a stop token and should end soon after a stop request.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <pthread.h>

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

    // Stops and joins a thread started before, then runs body(stop_token) on a new thread with
    // a stack of StackSize bytes (0: the system's default). Throws std::system_error when the
    // thread cannot be started; Finished is then set and nothing runs.
    template<std::invocable<std::stop_token> Body>
    void Start(Body&& body, std::size_t stack_size = 0)
    {
        RequestStop();
        Join();
        finished_.Reset();
        stop_ = std::stop_source{};
        Launch(
            std::make_unique<Run<std::decay_t<Body>>>(std::forward<Body>(body), stop_.get_token(), finished_),
            stack_size);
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

    // What the new thread runs; it owns the body and destroys it on that thread.
    struct RunBase
    {
        virtual ~RunBase() = default;
        virtual void operator()() = 0;
    };

    template<typename Body>
    struct Run final : RunBase
    {
        template<typename B>
        Run(B&& body_in, std::stop_token token_in, Event& finished_in)
            : body(std::forward<B>(body_in))
            , token(std::move(token_in))
            , finished(finished_in)
        {
        }

        void operator()() override
        {
            FinishedGuard guard{ finished };
            std::invoke(body, std::move(token));
        }

        Body body;
        std::stop_token token;
        Event& finished;
    };

    // std::thread cannot be given a stack size: the thread is a pthread of our own.
    void Launch(std::unique_ptr<RunBase> run, std::size_t stack_size);
    static void* Enter(void* run);

    Event finished_{ EventReset::Manual };
    std::stop_source stop_;
    pthread_t handle_{};
    bool joinable_ = false;
};

// Sleeps for the duration unless a stop is requested first. True when it slept the whole time,
// false when the stop ended it (at once, also when the stop was requested before the call).
bool SleepFor(std::stop_token const& token, std::chrono::milliseconds duration);

} // namespace qx::platform
