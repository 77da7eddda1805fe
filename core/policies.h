// Access policies: per folder and per MachineID, whether another machine may browse a shared
// folder (read access) or take part in it (collaboration access). They live in the current
// user's registry under "Permissions"; QxExplorer edits the same keys directly, so every write
// here touches only the entry it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx
{

// Stored in the registry as its number.
enum class TQxPolAccess : std::uint8_t
{
    paDisabled = 0, // refused
    paDenied = 1, // refused
    paPending = 2, // request pending
    paPrompt = 3, // ask the owner; pending until answered
    paAllowed = 4,
};

// A stored number as a level; numbers outside 0 to 4 are not a level anyone set, and refuse.
TQxPolAccess PolAccessFromNumber(std::int32_t number);

// The policy of one machine.
struct TQxPoliceMachineItem
{
    std::string MachineId;
    std::string ComputerName;
    std::string UserID;
    TQxPolAccess ReadAccess = TQxPolAccess::paAllowed;
    TQxPolAccess CollaborationAccess = TQxPolAccess::paPrompt;

    bool operator==(TQxPoliceMachineItem const&) const = default;
};

// The machine entries of one scope (a folder, or "ALL") and the levels of machines without one.
struct TQxPoliceMachinesCollection
{
    std::vector<TQxPoliceMachineItem> Items;
    TQxPolAccess DefaultReadAccess = TQxPolAccess::paAllowed;
    TQxPolAccess DefaultCollaborationAccess = TQxPolAccess::paPrompt;

    // The first entry with this MachineID (ignoring case), or null.
    TQxPoliceMachineItem* Find(std::string_view machine_id);
    TQxPoliceMachineItem const* Find(std::string_view machine_id) const;

    bool operator==(TQxPoliceMachinesCollection const&) const = default;
};

// The policy of one folder.
struct TQxPoliceFolderItem
{
    std::string FolderID;
    std::string FolderName;
    TQxPoliceMachinesCollection Machines;

    bool operator==(TQxPoliceFolderItem const&) const = default;
};

struct TQxPoliceFoldersCollection
{
    std::vector<TQxPoliceFolderItem> Items;

    // The first entry with this FolderID (ignoring case), or null.
    TQxPoliceFolderItem* Find(std::string_view folder_id);
    TQxPoliceFolderItem const* Find(std::string_view folder_id) const;

    bool operator==(TQxPoliceFoldersCollection const&) const = default;
};

// The longest computer name, user name or folder name an access request may carry: the texts
// come from other machines and are kept in the registry and shown to the owner.
inline constexpr std::size_t MaxRequestTextLength = 1024;

// What AddRequest files for machines new to a folder (MachineIDs cost a peer nothing): at most
// MachinesPerFolder machine entries in one folder and Machines in all folders together, those
// loaded from the registry included. A request beyond them is refused.
inline constexpr std::size_t DefaultMaxMachinesPerFolder = 1024;
inline constexpr std::size_t DefaultMaxMachineEntries = 8192;

struct TQxRequestBounds
{
    std::size_t MachinesPerFolder = DefaultMaxMachinesPerFolder;
    std::size_t Machines = DefaultMaxMachineEntries;
};

// The prompt that asks the owner about a machine new to a folder.
struct TQxPolicyRequest
{
    std::string MachineID;
    std::string ComputerName;
    std::string UserID;
    std::string FolderID;
    std::string FolderName;

    bool operator==(TQxPolicyRequest const&) const = default;
};

// The one prompt sink a process has installed for one kind of request, swapped and read under
// its own lock; a request goes to the sink outside that lock.
template<typename Sink>
class PromptSinkSlot
{
public:
    std::shared_ptr<Sink> Exchange(std::shared_ptr<Sink> sink)
    {
        std::scoped_lock lock{ mutex_ };
        return std::exchange(sink_, std::move(sink));
    }

    std::shared_ptr<Sink> Get() const
    {
        std::scoped_lock lock{ mutex_ };
        return sink_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Sink> sink_;
};

// The log line of a request that no window takes (Where names the routine).
void LogDroppedPrompt(std::string_view where, TQxPolicyRequest const& request);

// Where access prompts go: QxServer's main window queues them to its thread and asks the user
// there. Called with gQxPoliciesLock held, from connection threads: it must not wait for the user.
// A machine whose level stays at paPrompt is posted at each of its requests: the sink asks once.
class PolicyPromptSink
{
public:
    virtual ~PolicyPromptSink() = default;
    virtual void PostPolicyRequest(TQxPolicyRequest request) = 0;
};

// Installs the sink of this process (null removes it); gives the one it replaces.
std::shared_ptr<PolicyPromptSink> SetPolicyPromptSink(std::shared_ptr<PolicyPromptSink> sink);

// Hands the request to the installed sink; with none it is dropped with a log line.
void PostPolicyRequest(TQxPolicyRequest request);

// The policies of this machine. The list has no lock of its own: callers hold gQxPoliciesLock
// around every use. Registry layout below RegistryRoot (levels REG_DWORD, texts REG_SZ):
//   ALL                      "Default Read Access", "Default Collaboration Access"
//   ALL\<MachineID>          "ComputerName", "UserID", "Read Access", "Collaboration Access"
//   VaskFolders\<FolderID>   "FolderName" and the two defaults
//   VaskFolders\<FolderID>\<MachineID>   as under ALL
class TQxPoliceList
{
public:
    // Empty, with the starting defaults; Load fills it.
    TQxPoliceList() = default;

    // "SOFTWARE\Harlund\VaskFolders\Permissions\"
    std::string RegistryRoot() const;

    // The level that applies to MachineID in FolderID: a folder entry decides alone (its machine
    // entry, else its default); without one the "ALL" scope decides. Collaboration false asks
    // for read access.
    TQxPolAccess GetAccess(std::string_view folder_id, std::string_view machine_id, bool collaboration) const;

    // The level of the "ALL" scope: the machine's entry there, else its default.
    TQxPolAccess GetDefaultAccess(std::string_view machine_id, bool collaboration) const;

    // Records the first request of a machine for a folder: creates the folder entry (defaults
    // copied from "ALL") when missing and a machine entry with the folder's defaults, and saves
    // those entries. A machine already listed in the folder changes nothing. Either way a prompt
    // is posted when the entry's level for the kind asked is paPrompt; the prompt sink asks the
    // owner once per folder and machine. FolderID and MachineID name registry keys and must be
    // braced GUID text, and no text may be longer than MaxRequestTextLength; a machine new to
    // the folder is filed only within Bounds. Other requests are logged and refused (false),
    // storing and asking nothing.
    bool AddRequest(
        std::string const& folder_id,
        std::string const& folder_name,
        std::string const& machine_id,
        std::string const& computer_name,
        std::string const& user_id,
        bool collaboration,
        TQxRequestBounds const& bounds = {});

    // Sets one level of an existing machine entry of an existing folder entry and stores that
    // level alone; does nothing when either entry is missing.
    void SetAccess(std::string_view folder_id, std::string_view machine_id, bool collaboration, TQxPolAccess level);
    void SetAccessBoth(
        std::string_view folder_id,
        std::string_view machine_id,
        TQxPolAccess read_level,
        TQxPolAccess collaboration_level);

    // Replaces the folder entries and the "ALL" entries with what the registry holds. Never
    // fails: missing or unreadable data leaves defaults, and keys that are not named by braced
    // GUID text are skipped with a log line.
    void Load();
    void LoadMachines(TQxPoliceMachinesCollection& collection, std::string const& key_path) const;

    // Writes the whole list. Entries that are no longer in memory stay in the registry.
    void Save() const;
    void SaveMachines(TQxPoliceMachinesCollection const& collection, std::string const& key_path) const;

    TQxPoliceFoldersCollection const& Folders() const
    {
        return folders_;
    }

    TQxPoliceMachinesCollection const& AllMachines() const
    {
        return all_machines_;
    }

private:
    std::string AllKey() const;
    std::string FolderKey(std::string_view folder_id) const;

    TQxPoliceFoldersCollection folders_;
    TQxPoliceMachinesCollection all_machines_;
};

// The policies of this process. Empty until the program calls Load at its start.
extern TQxPoliceList gQxPoliceList;

// Held around every use of gQxPoliceList (std::scoped_lock on it, or the two calls below).
// Lock order in QxServer: the remote registrations' lock before this one.
extern std::mutex gQxPoliciesLock;

void PoliciesLock();
void PoliciesUnLock();

TQxPoliceList& GetPoliceList();

} // namespace qx
