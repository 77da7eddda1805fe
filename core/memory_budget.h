// A budget of bytes shared by many threads: what inflating received frames may hold at once
// across every connection of the process. A frame reserves what its clear bytes need before it
// allocates them, waits a bounded time when the budget is spent, and is refused after that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qx
{

// The process-wide budget for inflated frames. A compressed frame may inflate to 16 MiB; this
// lets four of those, or many smaller ones, be decoded and handled at once.
inline constexpr std::size_t DefaultFrameMemoryBudget = 64 * 1024 * 1024;

class MemoryBudget
{
public:
    explicit MemoryBudget(std::size_t capacity);

    MemoryBudget(MemoryBudget const&) = delete;
    MemoryBudget& operator=(MemoryBudget const&) = delete;

    // What one frame holds of the budget; given back when it ends (or at Release).
    class Lease
    {
    public:
        explicit Lease(MemoryBudget& budget)
            : budget_(budget)
        {
        }

        ~Lease()
        {
            Release();
        }

        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;

        // Holds `total` bytes in all: reserves the difference to what it holds, waiting up to
        // `wait` for others to give bytes back. False when they do not come in time (the lease
        // then holds what it held before). Never shrinks.
        bool GrowTo(std::size_t total, std::chrono::milliseconds wait);

        void Release();

        std::size_t Held() const
        {
            return held_;
        }

    private:
        MemoryBudget& budget_;
        std::size_t held_ = 0;
    };

    std::size_t Capacity() const
    {
        return capacity_;
    }

    std::size_t InUse() const;

    // Frames waiting for bytes right now.
    std::size_t Waiting() const;

private:
    bool Take(std::size_t bytes, std::chrono::milliseconds wait);
    void Give(std::size_t bytes);

    std::size_t const capacity_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::size_t in_use_ = 0;
    std::size_t waiting_ = 0;
};

// The budget every endpoint's inflation draws from (DefaultFrameMemoryBudget bytes). Its first
// use also has the allocator unmap large blocks when they are freed, so that the memory of large
// frames goes back to the system after them.
MemoryBudget& FrameMemoryBudget();

} // namespace qx
