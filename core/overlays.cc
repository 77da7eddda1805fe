/*
 * Builds a folder's overlay list from the registry and extends it in memory. LoadFromRegistry
 * walks the subkeys of the OVERLAYS key. A subkey of another machine is one entry, while this
 * machine's subkey holds numbered subkeys, one entry each. ReadEntry fills each entry from its
 * key, and only the entries it reads are kept. FindOrAdd looks machines up through Find and
 * appends new entries, which are never written back. Items hands out copies of the entries.
 */
#include "core/overlays.h"

#include <charconv>

#include "core/shellutils.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{

namespace
{

constexpr std::string_view OverlaysKeyName = "OVERLAYS";

} // namespace

TOverlayInfoList::TOverlayInfoList(std::string folder_id)
    : folder_id_(std::move(folder_id))
{
    LoadFromRegistry();
}

std::string TOverlayInfoList::BaseKeyPath() const
{
    // With an empty FolderID the OVERLAYS key sits directly under the product key. Otherwise, for
    // FolderID "X", the path becomes the product key + \Shares\X\OVERLAYS.
    std::string base{ platform::ProductKeyPath };
    if (!folder_id_.empty())
    {
        base += "\\Shares\\" + folder_id_;
    }
    return base + "\\" + std::string(OverlaysKeyName);
}

void TOverlayInfoList::LoadFromRegistry()
{
    items_.clear();
    auto const key = platform::RegistryKey::OpenReadOnly(BaseKeyPath());
    if (!key)
    {
        return;
    }
    // The comparison ignores case, so a subkey named with this machine's ID in other letter case
    // still counts as this machine's own.
    std::string const self = GetGlobalIdOrEmpty();
    for (auto const& machine : key->SubkeyNames())
    {
        if (!platform::SameText(machine, self))
        {
            auto entry = std::make_unique<TOverlayInfo>();
            entry->MachineID = machine;
            if (ReadEntry(*entry))
            {
                items_.push_back(std::move(entry));
            }
            continue;
        }
        auto const own = platform::RegistryKey::OpenReadOnly(BaseKeyPath() + "\\" + machine);
        if (!own)
        {
            continue;
        }
        for (auto const& number : own->SubkeyNames())
        {
            auto entry = std::make_unique<TOverlayInfo>();
            entry->MachineID = machine;
            // The number is parsed into Index first because ReadEntry builds this machine's key
            // path from Index. ReadEntry then replaces Index with the key's stored "Index" value.
            auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), entry->Index);
            // Subkeys such as "" or "2a" are skipped, because from_chars must consume every
            // character without error.
            if (number.empty() || error != std::errc{} || end != number.data() + number.size())
            {
                continue;
            }
            if (ReadEntry(*entry))
            {
                items_.push_back(std::move(entry));
            }
        }
    }
}

bool TOverlayInfoList::ReadEntry(TOverlayInfo& entry) const
{
    std::string path = BaseKeyPath() + "\\" + entry.MachineID;
    if (platform::SameText(entry.MachineID, GetGlobalIdOrEmpty()))
    {
        path += '\\';
        path += std::to_string(entry.Index);
    }
    auto const key = platform::RegistryKey::OpenReadOnly(path);
    if (!key)
    {
        return false;
    }
    auto const index = key->ReadInteger("Index");
    if (!index.Ok())
    {
        return false;
    }
    entry.Index = index.Value;
    entry.ComputerName = key->ReadString("ComputerName").ValueOr({});
    entry.Path = key->ReadString("Path").ValueOr({});
    return true;
}

TOverlayInfo const* TOverlayInfoList::Find(std::string_view machine_id) const
{
    for (auto const& item : items_)
    {
        if (platform::SameText(item->MachineID, machine_id))
        {
            return item.get();
        }
    }
    return nullptr;
}

TOverlayInfo const* TOverlayInfoList::FindOrAdd(
    std::string_view machine_id,
    std::string_view computer_name,
    std::string_view path)
{
    if (auto const* found = Find(machine_id))
    {
        return found;
    }
    // The limit only stops new machines. A known machine is returned above even when the list is
    // full.
    if (items_.size() >= MaxMachines)
    {
        return nullptr;
    }
    std::string const self = GetGlobalIdOrEmpty();
    std::int32_t index = 0;
    if (!platform::SameText(machine_id, self))
    {
        // Example: with entries of remote machines A and B plus two of this machine, a new remote
        // machine C gets Index 2, because this machine's own entries are not counted.
        for (auto const& item : items_)
        {
            if (!platform::SameText(item->MachineID, self))
            {
                ++index;
            }
        }
    }
    auto entry = std::make_unique<TOverlayInfo>(
        TOverlayInfo{ index, std::string(machine_id), std::string(computer_name), std::string(path) });
    items_.push_back(std::move(entry));
    return items_.back().get();
}

std::vector<TOverlayInfo> TOverlayInfoList::Items() const
{
    std::vector<TOverlayInfo> items;
    items.reserve(items_.size());
    for (auto const& item : items_)
    {
        items.push_back(*item);
    }
    return items;
}

} // namespace qx
