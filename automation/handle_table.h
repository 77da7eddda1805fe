// Handles of file entries for clients of the library: a 32-bit value that names an entry in a
// table of live entries, never an address. A handle is the slot's number with the slot's
// generation above it; a slot whose entry has gone is reused with the next generation, so an old
// handle finds nothing instead of another entry. The table holds its entries weakly.
//
//   | 0 | generation (11 bits, 1..2047) | slot number + 1 (20 bits) |   never 0, never negative
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qx
{
class TVaskFile;
}

namespace qx::automation
{

class TQxHandleTable
{
public:
    static constexpr int SlotBits = 20;
    static constexpr std::uint32_t MaxSlots = (1u << SlotBits) - 1;
    static constexpr std::uint32_t MaxGeneration = (1u << (31 - SlotBits)) - 1;

    // MaxEntries bounds the slots (tests make it small); at most MaxSlots.
    explicit TQxHandleTable(std::uint32_t max_entries = MaxSlots);

    TQxHandleTable(TQxHandleTable const&) = delete;
    TQxHandleTable& operator=(TQxHandleTable const&) = delete;

    // The entry's handle: the one it has, or a new one. Throws std::length_error when every slot
    // holds a live entry.
    std::int32_t HandleOf(std::shared_ptr<TVaskFile> const& entry);

    // The entry of a handle; null for 0, an unknown handle, or one whose entry has gone.
    std::shared_ptr<TVaskFile> Find(std::int32_t handle) const;

    // Slots in use (live or not yet swept).
    std::size_t Count() const;

private:
    struct Slot
    {
        std::weak_ptr<TVaskFile> Entry;
        std::uint32_t Generation = 1;
        bool Used = false;
    };

    // Frees the slots whose entries have gone, each with its next generation.
    void SweepLocked();
    static std::int32_t MakeHandle(std::uint32_t slot, std::uint32_t generation);

    std::uint32_t const max_entries_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    // Entry -> its slot. Keyed by the entry's control block, which a weak reference keeps, so a
    // gone entry's key never matches a new entry.
    std::map<std::weak_ptr<TVaskFile>, std::uint32_t, std::owner_less<>> by_entry_;
    std::size_t since_sweep_ = 0;
};

} // namespace qx::automation
