// Where the system reads the time: the wall clock (log stamps, send times, file times) and a
// monotonic clock (time-outs, idle limits). Code takes a Clock so that tests can set the time.
#pragma once

#include <chrono>
#include <mutex>

namespace qx::platform
{

class Clock
{
public:
    virtual ~Clock() = default;

    virtual std::chrono::system_clock::time_point WallNow() const = 0;
    virtual std::chrono::steady_clock::time_point MonotonicNow() const = 0;
};

// The real clocks; lives for the whole process.
Clock const& SystemClock();

// A clock that moves only when told to. Safe to read and move from several threads.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(
        std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{},
        std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point{});

    std::chrono::system_clock::time_point WallNow() const override;
    std::chrono::steady_clock::time_point MonotonicNow() const override;

    // Sets the wall clock only, as a user changing the system time would; the monotonic
    // clock does not move.
    void SetWall(std::chrono::system_clock::time_point wall);

    // Lets time pass: both clocks move forward by Step.
    void Advance(std::chrono::nanoseconds step);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point monotonic_;
};

} // namespace qx::platform
