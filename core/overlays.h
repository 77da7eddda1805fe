// TOverlayInfoList: which overlay slot each machine that contributes to a shared folder has, so
// that every remote file can be marked with its machine's icon. Loaded once from the read-only
// keys "OVERLAYS" of the folder's share key (or of the product key for an empty FolderID);
// machines first seen in file lists are added in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx
{

// The machines whose lists one folder takes: its Machines table and its overlay entries.
inline constexpr std::size_t MaxMachines = 1024;

struct TOverlayInfo
{
    std::int32_t Index = 0;
    std::string MachineID;
    std::string ComputerName;
    std::string Path;

    bool operator==(TOverlayInfo const&) const = default;
};

// Not locked: a folder's list is used under that folder's tree lock.
class TOverlayInfoList
{
public:
    // Sets FolderID and loads the list.
    explicit TOverlayInfoList(std::string folder_id);

    std::string const& FolderID() const
    {
        return folder_id_;
    }

    // Replaces the list by the entries of the OVERLAYS keys, in the registry's order:
    //   B\OVERLAYS\<MachineID>          another machine: "Index", "ComputerName", "Path"
    //   B\OVERLAYS\<this MachineID>\<n>  this machine's n-th entry, the same three values
    // Entries that cannot be read (no key, no "Index", n not a number) are left out.
    void LoadFromRegistry();

    // The first entry of that MachineID (ignoring case, as the Machines table does), null when
    // none.
    TOverlayInfo const* Find(std::string_view machine_id) const;

    // Find, or a new entry appended: its Index counts the listed entries of other machines
    // than this one, so remote machines take slots 0, 1, 2 ... as they appear; this machine's
    // own new entry gets 0. Null when the machine is new and the list already holds MaxMachines
    // entries: a machine beyond them has no slot. The pointer stays valid until the next
    // LoadFromRegistry.
    TOverlayInfo const* FindOrAdd(std::string_view machine_id, std::string_view computer_name, std::string_view path);

    // Fills Index, ComputerName and Path of Entry from its key; false (Entry half filled) when
    // the key or its "Index" is missing or not readable.
    bool ReadEntry(TOverlayInfo& entry) const;

    std::vector<TOverlayInfo> Items() const;
    std::size_t Count() const
    {
        return items_.size();
    }

private:
    std::string BaseKeyPath() const;

    std::string folder_id_;
    std::vector<std::unique_ptr<TOverlayInfo>> items_;
};

} // namespace qx
