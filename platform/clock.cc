/*
 * Supplies the process-wide Clock that reads system_clock and steady_clock, and a ManualClock
 * whose two times change only through SetWall and Advance, every read and change taken under one
 * mutex.
 */
#include "platform/clock.h"

namespace qx::platform
{

namespace
{

class RealClock final : public Clock
{
public:
    std::chrono::system_clock::time_point WallNow() const override
    {
        return std::chrono::system_clock::now();
    }

    std::chrono::steady_clock::time_point MonotonicNow() const override
    {
        return std::chrono::steady_clock::now();
    }
};

} // namespace

Clock const& SystemClock()
{
    // A function-local static, made once on first call and shared by every caller.
    static RealClock const clock;
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point monotonic)
    : wall_(wall)
    , monotonic_(monotonic)
{
}

std::chrono::system_clock::time_point ManualClock::WallNow() const
{
    std::scoped_lock lock{ mutex_ };
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::MonotonicNow() const
{
    std::scoped_lock lock{ mutex_ };
    return monotonic_;
}

void ManualClock::SetWall(std::chrono::system_clock::time_point wall)
{
    std::scoped_lock lock{ mutex_ };
    wall_ = wall;
}

void ManualClock::Advance(std::chrono::nanoseconds step)
{
    std::scoped_lock lock{ mutex_ };
    // duration_cast truncates, so where a clock's tick is coarser than a nanosecond a shorter step
    // does not move it; both clocks move under the same lock, so no reader sees one moved without
    // the other.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
}

} // namespace qx::platform
