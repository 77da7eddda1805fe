/*
 * Maps file entries to 32-bit handles and back. HandleOf looks an entry up in by_entry_ by its
 * control block; for a new entry it takes a freed slot or appends one, sweeping gone entries first
 * when no slot is free. Find splits a handle into slot and generation and returns the entry only
 * while both still match. All state is guarded by one mutex, which SweepLocked expects its caller
 * to hold.
 */
#include "automation/handle_table.h"

#include <algorithm>
#include <stdexcept>

#include "core/vask_file.h"

namespace qx::automation
{

// Example: 0 becomes 1 and anything above MaxSlots becomes MaxSlots, so every slot number + 1 fits
// in SlotBits.
TQxHandleTable::TQxHandleTable(std::uint32_t max_entries)
    : max_entries_(std::clamp<std::uint32_t>(max_entries, 1, MaxSlots))
{
}

std::int32_t TQxHandleTable::MakeHandle(std::uint32_t slot, std::uint32_t generation)
{
    // slot + 1 keeps slot 0's handle nonzero. Example: slot 0 with generation 1 gives (1 << 20) |
    // 1 = 1048577. A generation of at most 2047 keeps bit 31 clear, so the cast stays positive.
    return static_cast<std::int32_t>((generation << SlotBits) | (slot + 1));
}

std::int32_t TQxHandleTable::HandleOf(std::shared_ptr<TVaskFile> const& entry)
{
    if (!entry)
    {
        // A null entry gets 0, which Find maps back to null.
        return 0;
    }
    std::scoped_lock lock{ mutex_ };
    std::weak_ptr<TVaskFile> const key = entry;
    if (auto const found = by_entry_.find(key); found != by_entry_.end())
    {
        return MakeHandle(found->second, slots_[found->second].Generation);
    }
    // Gone entries are swept once as many handles were made since the last sweep as slots are
    // in use, so the table stays within twice its live entries.
    if (free_.empty() && (slots_.size() >= max_entries_ || since_sweep_ >= slots_.size()))
    {
        SweepLocked();
    }
    std::uint32_t slot = 0;
    if (!free_.empty())
    {
        slot = free_.back();
        free_.pop_back();
    }
    else if (slots_.size() < max_entries_)
    {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    else
    {
        // Reached only when no slot was freed and all max_entries_ slots are in use.
        throw std::length_error("Too many file handles in use");
    }
    slots_[slot].Entry = key;
    slots_[slot].Used = true;
    by_entry_.emplace(key, slot);
    ++since_sweep_;
    return MakeHandle(slot, slots_[slot].Generation);
}

std::shared_ptr<TVaskFile> TQxHandleTable::Find(std::int32_t handle) const
{
    if (handle <= 0)
    {
        return nullptr;
    }
    auto const value = static_cast<std::uint32_t>(handle);
    // Example: 1048577 splits into number 1 (slot 0) and generation 1.
    std::uint32_t const number = value & MaxSlots;
    std::uint32_t const generation = value >> SlotBits;
    std::scoped_lock lock{ mutex_ };
    if (number == 0 || number > slots_.size())
    {
        return nullptr;
    }
    Slot const& slot = slots_[number - 1];
    if (!slot.Used || slot.Generation != generation)
    {
        return nullptr;
    }
    // Null when the entry has gone but no sweep has freed its slot yet.
    return slot.Entry.lock();
}

std::size_t TQxHandleTable::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return by_entry_.size();
}

void TQxHandleTable::SweepLocked()
{
    since_sweep_ = 0;
    for (auto it = by_entry_.begin(); it != by_entry_.end();)
    {
        if (!it->first.expired())
        {
            ++it;
            continue;
        }
        Slot& slot = slots_[it->second];
        slot.Entry.reset();
        slot.Used = false;
        // Wraps from MaxGeneration back to 1, never to 0, so the generation keeps within its 11
        // bits.
        slot.Generation = slot.Generation >= MaxGeneration ? 1 : slot.Generation + 1;
        free_.push_back(it->second);
        // erase returns the next element, so the loop goes on while removing.
        it = by_entry_.erase(it);
    }
}

} // namespace qx::automation
