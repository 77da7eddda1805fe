#include "core/memory_budget.h"

#include <malloc.h>

namespace qx
{

namespace
{

// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int LargeBlockThreshold = 256 * 1024;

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
    {
        std::scoped_lock lock{ mutex_ };
        in_use_ -= bytes;
    }
    returned_.notify_all();
}

MemoryBudget& FrameMemoryBudget()
{
    // Left to itself, the allocator raises its mmap threshold to the largest block freed so far
    // (and its trim threshold with it), and then keeps the memory of the last large frames of
    // every thread's arena for good: the budget would bound the peak but not what stays. Fixing
    // the threshold gives a large frame's blocks back to the system as they are freed.
    static int const fixed = mallopt(M_MMAP_THRESHOLD, LargeBlockThreshold);
    static MemoryBudget budget(DefaultFrameMemoryBudget);
    (void)fixed;
    return budget;
}

} // namespace qx
