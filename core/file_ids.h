// The Id index: finds a file-model entry by its Id (the MD5 text of its junction-copy name, or
// a folder's FolderID). Process-wide as gQxFileIds.
//
// Each entry owns at most one slot, named by a serial number that the entry keeps; re-keying
// and removal touch exactly that slot, so after two entries exchange their Ids neither holds a
// slot of the other. Slots hold the entry weakly: a lookup never hands out an entry that is
// being destroyed. Ids match ignoring ASCII case, duplicates are allowed, and a lookup gives
// the oldest matching slot. Every operation takes the index's own lock, which is taken last
// (after any folder's tree lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qx
{

class TVaskFile;

class TQxFileIds
{
public:
    using SlotNumber = std::uint64_t;
    static constexpr SlotNumber NoSlot = 0;

    TQxFileIds() = default;
    TQxFileIds(TQxFileIds const&) = delete;
    TQxFileIds& operator=(TQxFileIds const&) = delete;

    // Appends a slot (Id, Entry) and gives its number.
    SlotNumber Add(std::string_view id, std::weak_ptr<TVaskFile> entry);
    // Gives the slot a new Id; it keeps its place (and so its precedence among equal Ids).
    void Rekey(SlotNumber slot, std::string_view id);
    // Removes the slot; an unknown number changes nothing.
    void Remove(SlotNumber slot);

    // The entry of the first live slot whose Id matches; null when none.
    std::shared_ptr<TVaskFile> Find(std::string_view id) const;
    // The Id a slot holds now; empty for an unknown slot.
    std::string IdOf(SlotNumber slot) const;

    std::size_t Count() const;
    std::size_t CountOf(std::string_view id) const;

private:
    struct Slot
    {
        std::string Id;
        std::string Folded;
        std::weak_ptr<TVaskFile> Entry;
    };

    void Unlink(SlotNumber slot, std::string const& folded);

    mutable std::mutex mutex_;
    SlotNumber next_ = 1; // slot numbers grow: a lower number is an older slot
    std::unordered_map<SlotNumber, Slot> slots_;
    std::unordered_map<std::string, std::vector<SlotNumber>> by_id_; // folded Id -> its slots, sorted
};

// The Id index of this process.
extern TQxFileIds gQxFileIds;

} // namespace qx
