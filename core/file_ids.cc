/*
 * Keeps a case-insensitive index from ids to weakly held file entries. Each Add takes a new,
 * increasing slot number. by_id_ maps a folded id to its slots in ascending order, and slots_ maps
 * each slot to its id, its folded id and its entry. Rekey and Remove keep the two maps in step
 * through Unlink. Find gives the entry of the oldest slot whose entry is still alive. One mutex
 * guards both maps, and ids are folded before it is taken.
 */
#include "core/file_ids.h"

#include <algorithm>

namespace qx
{

TQxFileIds gQxFileIds;

namespace
{

// Only ASCII a to z are raised to capitals; every other byte is compared as it is, so "abc" and
// "ABC" share a key.
std::string Fold(std::string_view id)
{
    std::string folded(id);
    for (char& c : folded)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

} // namespace

TQxFileIds::SlotNumber TQxFileIds::Add(std::string_view id, std::weak_ptr<TVaskFile> entry)
{
    std::string folded = Fold(id);
    std::scoped_lock lock{ mutex_ };
    // Slot numbers only grow, so the lists in by_id_ stay sorted, which the lower_bound searches
    // in Unlink and Rekey rely on.
    SlotNumber const slot = next_++;
    by_id_[folded].push_back(slot); // the newest slot: the end keeps the order
    slots_.emplace(slot, Slot{ std::string(id), std::move(folded), std::move(entry) });
    return slot;
}

// Runs with mutex_ already held by Rekey or Remove. An emptied list is erased, so CountOf gives 0
// for that id.
void TQxFileIds::Unlink(SlotNumber slot, std::string const& folded)
{
    auto const found = by_id_.find(folded);
    if (found != by_id_.end())
    {
        auto& slots = found->second;
        auto const at = std::lower_bound(slots.begin(), slots.end(), slot);
        if (at != slots.end() && *at == slot)
        {
            slots.erase(at);
        }
        if (slots.empty())
        {
            by_id_.erase(found);
        }
    }
}

void TQxFileIds::Rekey(SlotNumber slot, std::string_view id)
{
    std::string folded = Fold(id);
    std::scoped_lock lock{ mutex_ };
    auto const found = slots_.find(slot);
    if (found == slots_.end())
    {
        return;
    }
    Unlink(slot, found->second.Folded);
    found->second.Id = std::string(id);
    found->second.Folded = folded;
    auto& slots = by_id_[std::move(folded)];
    // An older slot moving to an id that already has newer slots goes among them at its sorted
    // place, not at the end.
    slots.insert(std::lower_bound(slots.begin(), slots.end(), slot), slot);
}

void TQxFileIds::Remove(SlotNumber slot)
{
    std::scoped_lock lock{ mutex_ };
    auto const found = slots_.find(slot);
    if (found == slots_.end())
    {
        return;
    }
    Unlink(slot, found->second.Folded);
    slots_.erase(found);
}

std::shared_ptr<TVaskFile> TQxFileIds::Find(std::string_view id) const
{
    std::string const folded = Fold(id);
    std::scoped_lock lock{ mutex_ };
    auto const found = by_id_.find(folded);
    if (found == by_id_.end())
    {
        return nullptr;
    }
    // Slots of entries being destroyed are skipped: the entry removes its slot in its
    // destructor, after the last owner let go.
    for (SlotNumber const slot : found->second)
    {
        // Every slot listed in by_id_ has its entry in slots_, since Add, Rekey and Remove change
        // both under the lock, so at does not throw here.
        if (auto entry = slots_.at(slot).Entry.lock())
        {
            return entry;
        }
    }
    return nullptr;
}

std::string TQxFileIds::IdOf(SlotNumber slot) const
{
    std::scoped_lock lock{ mutex_ };
    auto const found = slots_.find(slot);
    // An unknown or removed slot gives an empty id.
    return found == slots_.end() ? std::string{} : found->second.Id;
}

std::size_t TQxFileIds::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return slots_.size();
}

std::size_t TQxFileIds::CountOf(std::string_view id) const
{
    std::string const folded = Fold(id);
    std::scoped_lock lock{ mutex_ };
    auto const found = by_id_.find(folded);
    return found == by_id_.end() ? 0 : found->second.size();
}

} // namespace qx
