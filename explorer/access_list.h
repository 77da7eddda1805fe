// The access of remote computers to a folder this machine publishes: one registry subkey per
// machine below the folder's key of the access policies, read into rows and written one choice
// at a time. Every write asks QxServer to reload its policies, so that its gateway acts on the
// new levels and its next save of the policies does not bring the old ones back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::explorer
{

inline constexpr std::string_view
    FolderPermissionsKeyPath = "SOFTWARE\\Harlund\\VaskFolders\\Permissions\\VaskFolders\\";
inline constexpr std::string_view ComputerNameValue = "ComputerName";
inline constexpr std::string_view ReadAccessValue = "Read Access";
inline constexpr std::string_view CollaborationAccessValue = "Collaboration Access";
inline constexpr std::string_view MachineIdFormErrorText = "Invalid input";

// The three choices in the order every list of them shows: "Denied", "Browse",
// "Browse && Collaboration".
enum TAccessChoice : std::int32_t
{
    acDenied = 0,
    acBrowse = 1,
    acBrowseAndCollaboration = 2,
};

// The stored levels of a choice: 0 (disabled) or 4 (allowed).
std::int32_t ReadLevelOf(std::int32_t choice);
std::int32_t CollaborationLevelOf(std::int32_t choice);

// The choice that stored levels show: collaboration allowed, else browse allowed, else denied
// (so a prompt or pending level, an absent value or one of another type shows "Denied").
std::int32_t ChoiceOfLevels(std::int32_t read_level, std::int32_t collaboration_level);

struct TAccessRow
{
    std::string Id; // the machine id without braces
    std::string ComputerName;
    std::int32_t Choice = acDenied; // the list's icon is the choice's own
};

enum class TMachineEntryResult
{
    Saved,
    InvalidInput, // fewer than 32 characters besides the dashes
    KeyFailed, // the machine's key could not be opened or written
};

class TAccessList
{
public:
    // FolderId names the key; one that is no braced GUID text has no entries and takes none.
    TAccessList(std::string folder_id, std::function<void()> reload_policies);

    // The machines' rows in the order of their subkeys.
    std::vector<TAccessRow> Rows() const;

    // Stores a choice for a listed machine (its key is created when missing); "ComputerName"
    // stays as it is. False when the key cannot be opened.
    bool Choose(std::string_view machine_id, std::int32_t choice);

    // Deletes the machine's key; false when that failed.
    bool Delete(std::string_view machine_id);

    // The machine id form's Ok: the id as typed (with its dashes), the computer name and the
    // choice, all written.
    TMachineEntryResult SaveEntry(std::string_view machine_id, std::string_view computer_name, std::int32_t choice);

private:
    std::string FolderKeyPath() const;
    bool Valid() const;

    std::string folder_id_;
    std::function<void()> reload_policies_;
};

} // namespace qx::explorer
