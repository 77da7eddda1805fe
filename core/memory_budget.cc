#include "core/memory_budget.h"

#include <malloc.h>

namespace qx
{

namespace
{

// Freed blocks of a few megabytes stay in the allocator's arenas (its mmap threshold follows the
// largest block freed), so a burst of large frames would keep its peak resident for good. Once
// this much was given back and nothing is held any more, the free memory goes back to the system.
constexpr std::size_t TrimAfter = 4 * 1024 * 1024;

} // namespace

MemoryBudget::MemoryBudget(std::size_t capacity)
    : capacity_(capacity)
{
}

bool MemoryBudget::Lease::GrowTo(std::size_t total, std::chrono::milliseconds wait)
{
    if (total <= held_)
    {
        return true;
    }
    if (!budget_.Take(total - held_, wait))
    {
        return false;
    }
    held_ = total;
    return true;
}

void MemoryBudget::Lease::Release()
{
    if (held_ != 0)
    {
        budget_.Give(held_);
        held_ = 0;
    }
}

std::size_t MemoryBudget::InUse() const
{
    std::scoped_lock lock{ mutex_ };
    return in_use_;
}

std::size_t MemoryBudget::Waiting() const
{
    std::scoped_lock lock{ mutex_ };
    return waiting_;
}

bool MemoryBudget::Take(std::size_t bytes, std::chrono::milliseconds wait)
{
    if (bytes > capacity_)
    {
        return false;
    }
    std::unique_lock lock{ mutex_ };
    ++waiting_;
    bool const taken = returned_.wait_for(lock, wait, [&] { return capacity_ - in_use_ >= bytes; });
    --waiting_;
    if (taken)
    {
        in_use_ += bytes;
    }
    return taken;
}

void MemoryBudget::Give(std::size_t bytes)
{
    bool trim = false;
    {
        std::scoped_lock lock{ mutex_ };
        in_use_ -= bytes;
        given_since_trim_ += bytes;
        if (in_use_ == 0 && given_since_trim_ >= TrimAfter)
        {
            given_since_trim_ = 0;
            trim = true;
        }
    }
    returned_.notify_all();
    if (trim)
    {
        malloc_trim(0);
    }
}

MemoryBudget& FrameMemoryBudget()
{
    static MemoryBudget budget(DefaultFrameMemoryBudget);
    return budget;
}

} // namespace qx
