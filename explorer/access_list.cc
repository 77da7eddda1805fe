/*
 * Maps the three access choices to the read and collaboration levels stored for each machine, and
 * back again, and keeps those levels in one registry subkey per machine below the folder's key,
 * named by the machine's braced id. Choose, Delete and SaveEntry check the folder id and the
 * machine id before they open a key. Each of them calls the reload callback after a write.
 */
#include "explorer/access_list.h"

#include <algorithm>

#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

constexpr std::int32_t LevelDisabled = 0;
constexpr std::int32_t LevelAllowed = 4;

std::string MachineKeyName(std::string_view machine_id)
{
    // An id "ABCD-12" becomes the subkey name "{ABCD-12}"; Rows takes off the first and last
    // characters to get the id back.
    return "{" + std::string(machine_id) + "}";
}

// A machine id as the list and the form hold it: letters, digits and dashes only, so that it
// names exactly one subkey.
bool IsMachineIdText(std::string_view machine_id)
{
    // An empty id fails here, before the character test, which all_of would pass for an empty
    // range.
    return !machine_id.empty() &&
        std::ranges::all_of(
            machine_id,
            [](char c)
            { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; });
}

bool WriteLevels(platform::RegistryKey& key, std::int32_t choice)
{
    // Both writes run even when the first one fails, because each result is kept on its own and
    // they are joined only at the end.
    bool const read = key.WriteInteger(ReadAccessValue, ReadLevelOf(choice));
    bool const collaboration = key.WriteInteger(CollaborationAccessValue, CollaborationLevelOf(choice));
    return read && collaboration;
}

} // namespace

std::int32_t ReadLevelOf(std::int32_t choice)
{
    // Choice 1 or 2 gives 4; choice 0, or any value outside 0 to 2, gives 0.
    return choice == acBrowse || choice == acBrowseAndCollaboration ? LevelAllowed : LevelDisabled;
}

std::int32_t CollaborationLevelOf(std::int32_t choice)
{
    return choice == acBrowseAndCollaboration ? LevelAllowed : LevelDisabled;
}

std::int32_t ChoiceOfLevels(std::int32_t read_level, std::int32_t collaboration_level)
{
    // Collaboration alone picks the top choice, so read level 0 with collaboration level 4 still
    // shows as choice 2.
    if (collaboration_level == LevelAllowed)
    {
        return acBrowseAndCollaboration;
    }
    return read_level == LevelAllowed ? acBrowse : acDenied;
}

TAccessList::TAccessList(std::string folder_id, std::function<void()> reload_policies)
    : folder_id_(std::move(folder_id))
    , reload_policies_(std::move(reload_policies))
{
}

bool TAccessList::Valid() const
{
    return platform::IsGuidText(folder_id_);
}

std::string TAccessList::FolderKeyPath() const
{
    return std::string(FolderPermissionsKeyPath) + folder_id_;
}

std::vector<TAccessRow> TAccessList::Rows() const
{
    std::vector<TAccessRow> rows;
    if (!Valid())
    {
        return rows;
    }
    auto const folder_key = platform::RegistryKey::OpenReadOnly(FolderKeyPath());
    if (!folder_key)
    {
        return rows;
    }
    for (std::string const& name : folder_key->SubkeyNames())
    {
        // A machine's key is its braced id: a shorter name holds no id to list.
        if (name.size() < 2)
        {
            continue;
        }
        auto const machine_key = platform::RegistryKey::OpenReadOnly(FolderKeyPath() + "\\" + name);
        if (!machine_key)
        {
            continue;
        }
        // The braces go by position, without a check: "{ABCD}" gives "ABCD". A missing name reads
        // as empty and a missing level as 0.
        rows.push_back({ name.substr(1, name.size() - 2),
                         machine_key->ReadString(ComputerNameValue).ValueOr(""),
                         ChoiceOfLevels(
                             machine_key->ReadInteger(ReadAccessValue).ValueOr(LevelDisabled),
                             machine_key->ReadInteger(CollaborationAccessValue).ValueOr(LevelDisabled)) });
    }
    return rows;
}

bool TAccessList::Choose(std::string_view machine_id, std::int32_t choice)
{
    if (!Valid() || !IsMachineIdText(machine_id))
    {
        return false;
    }
    auto key = platform::RegistryKey::Open(FolderKeyPath() + "\\" + MachineKeyName(machine_id), true);
    if (!key)
    {
        return false;
    }
    bool const written = WriteLevels(*key, choice);
    // Runs even after a failed write, since the other write may have gone through.
    reload_policies_();
    return written;
}

bool TAccessList::Delete(std::string_view machine_id)
{
    if (!Valid() || !IsMachineIdText(machine_id))
    {
        return false;
    }
    auto key = platform::RegistryKey::Open(FolderKeyPath(), false);
    if (!key || !key->DeleteSubkey(MachineKeyName(machine_id)))
    {
        return false;
    }
    // Unlike Choose, the reload runs only after a delete that worked.
    reload_policies_();
    return true;
}

TMachineEntryResult TAccessList::SaveEntry(
    std::string_view machine_id,
    std::string_view computer_name,
    std::int32_t choice)
{
    std::string without_dashes(machine_id);
    std::erase(without_dashes, '-');
    // Dashes are not counted: a full id of 36 characters with 4 dashes leaves 32 and passes. A
    // partly typed id is reported as invalid input before the folder id is even checked.
    if (platform::Trim(without_dashes).size() < 32)
    {
        return TMachineEntryResult::InvalidInput;
    }
    // A long enough id that holds other characters than letters, digits and dashes ends here as
    // KeyFailed, and the form shows no message for that.
    if (!Valid() || !IsMachineIdText(machine_id))
    {
        return TMachineEntryResult::KeyFailed;
    }
    auto key = platform::RegistryKey::Open(FolderKeyPath() + "\\" + MachineKeyName(machine_id), true);
    if (!key)
    {
        return TMachineEntryResult::KeyFailed;
    }
    bool const name = key->WriteString(ComputerNameValue, computer_name);
    bool const levels = WriteLevels(*key, choice);
    // A write may have gone through before another failed: QxServer reads what stands.
    reload_policies_();
    return name && levels ? TMachineEntryResult::Saved : TMachineEntryResult::KeyFailed;
}

} // namespace qx::explorer
