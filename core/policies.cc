/*
 * Keeps the access policy of remote machines for each shared folder, mirrored from the registry
 * under the product key's Permissions key. "ALL" holds default levels and per-machine entries.
 * VaskFolders holds one key per FolderID with its name, its own defaults and its machine entries.
 * Load reads the whole tree and Save writes it all back, while AddRequest and SetAccess write only
 * the values they change. GetAccess answers from memory, and AddRequest files unknown machines and
 * posts a prompt through the installed sink when the level asks for one. The list's methods take
 * no lock; PoliciesLock and PoliciesUnLock bracket use of the one global list.
 */
#include "core/policies.h"

#include <algorithm>
#include <utility>

#include "core/process_log.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{

TQxPoliceList gQxPoliceList;
std::mutex gQxPoliciesLock;

namespace
{

using platform::Quoted;
using platform::SameText;

using platform::RegistryKey;
using platform::RegistryStatus;

constexpr std::uint16_t ProblemLogLevel = 1;

constexpr std::string_view AllKeyName = "ALL";
constexpr std::string_view FoldersKeyName = "VaskFolders";
constexpr std::string_view DefaultReadName = "Default Read Access";
constexpr std::string_view DefaultCollaborationName = "Default Collaboration Access";
constexpr std::string_view ComputerNameName = "ComputerName";
constexpr std::string_view UserIDName = "UserID";
constexpr std::string_view ReadName = "Read Access";
constexpr std::string_view CollaborationName = "Collaboration Access";
constexpr std::string_view FolderNameName = "FolderName";

// The first entry whose identifier (Member) equals Id ignoring case, or null.
template<typename Entries, typename Member>
auto FindEntry(Entries& entries, std::string_view id, Member member) -> decltype(entries.data())
{
    auto const found = std::find_if(
        entries.begin(),
        entries.end(),
        [&](auto const& entry) { return SameText(entry.*member, id); });
    return found != entries.end() ? &*found : nullptr;
}

std::string SubkeyPath(std::string const& key, std::string_view name)
{
    return key + "\\" + std::string{ name };
}

std::int32_t Number(TQxPolAccess level)
{
    return static_cast<std::int32_t>(level);
}

// A level where one is stored; Fallback when the value is missing or is not a number.
TQxPolAccess ReadLevel(RegistryKey const& key, std::string_view name, TQxPolAccess fallback)
{
    auto const value = key.ReadInteger(name);
    // Only a value of the wrong type is logged. A missing value falls back silently, and a number
    // outside the known levels becomes paDenied through PolAccessFromNumber.
    if (value.Status == RegistryStatus::WrongType)
    {
        Log(ProblemLogLevel,
            "QxPolicies.Load: value " + Quoted(name) + " of " + Quoted(key.Path()) + " is not a number; ignored");
    }
    return value.Ok() ? PolAccessFromNumber(value.Value) : fallback;
}

std::string ReadText(RegistryKey const& key, std::string_view name)
{
    return key.ReadString(name).ValueOr({});
}

bool WriteMachine(TQxPoliceMachineItem const& item, RegistryKey& key)
{
    bool ok = key.WriteString(ComputerNameName, item.ComputerName);
    // Each write comes before "&& ok", so all four values are attempted even after one fails. The
    // result is true only when every write succeeded.
    ok = key.WriteString(UserIDName, item.UserID) && ok;
    ok = key.WriteInteger(ReadName, Number(item.ReadAccess)) && ok;
    return key.WriteInteger(CollaborationName, Number(item.CollaborationAccess)) && ok;
}

// A new entry may already be in the registry, written by another program after the last load:
// what is stored there wins, and only missing values are added.
bool AddText(RegistryKey& key, std::string_view name, std::string_view value)
{
    return key.ValueExists(name) || key.WriteString(name, value);
}

bool AddLevel(RegistryKey& key, std::string_view name, TQxPolAccess level)
{
    return key.ValueExists(name) || key.WriteInteger(name, Number(level));
}

void LogWriteFailure(std::string_view operation, std::string const& key)
{
    Log(ProblemLogLevel, "QxPolicies." + std::string{ operation } + ": cannot write " + Quoted(key));
}

PromptSinkSlot<PolicyPromptSink>& PolicyPromptSinks()
{
    // The slot is a function-local static, made on first use.
    static PromptSinkSlot<PolicyPromptSink> slot;
    return slot;
}

} // namespace

TQxPolAccess PolAccessFromNumber(std::int32_t number)
{
    // Numbers from paDisabled to paAllowed map one to one. Anything outside that range, such as a
    // damaged registry value, becomes paDenied.
    if (number < Number(TQxPolAccess::paDisabled) || number > Number(TQxPolAccess::paAllowed))
    {
        return TQxPolAccess::paDenied;
    }
    return static_cast<TQxPolAccess>(number);
}

TQxPoliceMachineItem* TQxPoliceMachinesCollection::Find(std::string_view machine_id)
{
    return FindEntry(Items, machine_id, &TQxPoliceMachineItem::MachineId);
}

TQxPoliceMachineItem const* TQxPoliceMachinesCollection::Find(std::string_view machine_id) const
{
    return FindEntry(Items, machine_id, &TQxPoliceMachineItem::MachineId);
}

TQxPoliceFolderItem* TQxPoliceFoldersCollection::Find(std::string_view folder_id)
{
    return FindEntry(Items, folder_id, &TQxPoliceFolderItem::FolderID);
}

TQxPoliceFolderItem const* TQxPoliceFoldersCollection::Find(std::string_view folder_id) const
{
    return FindEntry(Items, folder_id, &TQxPoliceFolderItem::FolderID);
}

std::shared_ptr<PolicyPromptSink> SetPolicyPromptSink(std::shared_ptr<PolicyPromptSink> sink)
{
    return PolicyPromptSinks().Exchange(std::move(sink));
}

void PostPolicyRequest(TQxPolicyRequest request)
{
    if (auto const sink = PolicyPromptSinks().Get())
    {
        sink->PostPolicyRequest(std::move(request));
        return;
    }
    // With no sink installed the request is only logged; it is not kept for a later sink.
    LogDroppedPrompt("QxPolicies.PostPolicyRequest", request);
}

void LogDroppedPrompt(std::string_view where, TQxPolicyRequest const& request)
{
    Log(ProblemLogLevel,
        std::string{ where } + ": no window takes the request of MachineID=" + Quoted(request.MachineID) +
            " for FolderID=" + Quoted(request.FolderID) + "; dropped");
}

std::string TQxPoliceList::RegistryRoot() const
{
    // The root ends in a backslash, so AllKey is ...\Permissions\ALL and FolderKey is
    // ...\Permissions\VaskFolders\<FolderID>.
    return std::string{ platform::ProductKeyPath } + "\\Permissions\\";
}

std::string TQxPoliceList::AllKey() const
{
    return RegistryRoot() + std::string{ AllKeyName };
}

std::string TQxPoliceList::FolderKey(std::string_view folder_id) const
{
    return RegistryRoot() + std::string{ FoldersKeyName } + "\\" + std::string{ folder_id };
}

TQxPolAccess TQxPoliceList::GetDefaultAccess(std::string_view machine_id, bool collaboration) const
{
    // A machine listed under "ALL" has its own levels, and any other machine gets the ALL
    // defaults.
    if (auto const* machine = all_machines_.Find(machine_id))
    {
        return collaboration ? machine->CollaborationAccess : machine->ReadAccess;
    }
    return collaboration ? all_machines_.DefaultCollaborationAccess : all_machines_.DefaultReadAccess;
}

TQxPolAccess TQxPoliceList::GetAccess(std::string_view folder_id, std::string_view machine_id, bool collaboration) const
{
    auto const* folder = folders_.Find(folder_id);
    if (folder == nullptr)
    {
        return GetDefaultAccess(machine_id, collaboration);
    }
    // A folder entry decides alone, stricter or looser than "ALL".
    if (auto const* machine = folder->Machines.Find(machine_id))
    {
        return collaboration ? machine->CollaborationAccess : machine->ReadAccess;
    }
    // Example: folder F is filed and machine M is not among its entries, while ALL lists M as
    // allowed. GetAccess then returns F's default, not ALL's entry for M.
    return collaboration ? folder->Machines.DefaultCollaborationAccess : folder->Machines.DefaultReadAccess;
}

bool TQxPoliceList::AddRequest(
    std::string const& folder_id,
    std::string const& folder_name,
    std::string const& machine_id,
    std::string const& computer_name,
    std::string const& user_id,
    bool collaboration,
    TQxRequestBounds const& bounds)
{
    // Both identifiers become registry key names, and Load skips any key that is not GUID text. An
    // entry filed under another name would therefore never be read back.
    if (!platform::IsGuidText(folder_id) || !platform::IsGuidText(machine_id))
    {
        Log(ProblemLogLevel,
            "QxPolicies.AddRequest: ignored the request of MachineID=" + Quoted(machine_id) +
                " for FolderID=" + Quoted(folder_id) + " (not a GUID)");
        return false;
    }
    // Another machine's texts: each request of a new machine or folder would keep them.
    if (folder_name.size() > MaxRequestTextLength || computer_name.size() > MaxRequestTextLength ||
        user_id.size() > MaxRequestTextLength)
    {
        Log(ProblemLogLevel,
            "QxPolicies.AddRequest: refused the request of MachineID=" + Quoted(machine_id) + " for FolderID=" +
                Quoted(folder_id) + " (a name longer than " + std::to_string(MaxRequestTextLength) + " bytes)");
        return false;
    }

    auto* folder = folders_.Find(folder_id);
    if (folder == nullptr || folder->Machines.Find(machine_id) == nullptr)
    {
        // Decided before anything is filed: a refused request leaves no folder entry behind.
        std::size_t filed = 0;
        // Every machine entry of every folder counts toward bounds.Machines; entries under "ALL"
        // do not. Example: with MachinesPerFolder 50, a folder that already has 50 entries refuses
        // a new machine even when far fewer are filed in all.
        for (auto const& item : folders_.Items)
        {
            filed += item.Machines.Items.size();
        }
        std::size_t const in_folder = folder != nullptr ? folder->Machines.Items.size() : 0;
        if (in_folder >= bounds.MachinesPerFolder || filed >= bounds.Machines)
        {
            Log(ProblemLogLevel,
                "QxPolicies.AddRequest: refused the request of MachineID=" + Quoted(machine_id) +
                    " for FolderID=" + Quoted(folder_id) + " (" + std::to_string(in_folder) +
                    " machines are filed for the folder, " + std::to_string(filed) + " in all)");
            return false;
        }
    }
    bool const new_folder = folder == nullptr;
    if (new_folder)
    {
        TQxPoliceFolderItem item{ folder_id, folder_name, {} };
        // A new folder starts with the ALL defaults as they are now, and later changes to ALL do
        // not reach it.
        item.Machines.DefaultReadAccess = all_machines_.DefaultReadAccess;
        item.Machines.DefaultCollaborationAccess = all_machines_.DefaultCollaborationAccess;
        folder = &folders_.Items.emplace_back(std::move(item));
    }
    if (auto const* known = folder->Machines.Find(machine_id))
    {
        // Nothing is filed again, but a level that says "ask" asks: the entry may have been made
        // by a request of the other kind (a browse logon files collaboration at paPrompt without
        // asking). The sink keeps the owner from being asked twice about one folder and machine.
        if ((collaboration ? known->CollaborationAccess : known->ReadAccess) == TQxPolAccess::paPrompt)
        {
            PostPolicyRequest({ machine_id, computer_name, user_id, folder_id, folder_name });
        }
        return true;
    }
    // The new machine takes the folder's defaults, not any levels that an entry under ALL holds
    // for it.
    auto const& machine = folder->Machines.Items.emplace_back(
        TQxPoliceMachineItem{ machine_id,
                              computer_name,
                              user_id,
                              folder->Machines.DefaultReadAccess,
                              folder->Machines.DefaultCollaborationAccess });

    // Only the new entries are written: the rest of the registry may hold newer edits.
    std::string const folder_key = FolderKey(folder->FolderID);
    if (new_folder)
    {
        auto key = RegistryKey::Open(folder_key, true);
        if (!key || !AddText(*key, FolderNameName, folder->FolderName) ||
            !AddLevel(*key, DefaultReadName, folder->Machines.DefaultReadAccess) ||
            !AddLevel(*key, DefaultCollaborationName, folder->Machines.DefaultCollaborationAccess))
        {
            LogWriteFailure("AddRequest", folder_key);
        }
    }
    std::string const machine_key = SubkeyPath(folder_key, machine.MachineId);
    auto key = RegistryKey::Open(machine_key, true);
    if (!key || !AddText(*key, ComputerNameName, machine.ComputerName) || !AddText(*key, UserIDName, machine.UserID) ||
        !AddLevel(*key, ReadName, machine.ReadAccess) ||
        !AddLevel(*key, CollaborationName, machine.CollaborationAccess))
    {
        // A write failure is only logged: the entry stays in memory and the request still returns
        // true.
        LogWriteFailure("AddRequest", machine_key);
    }

    // The prompt is posted only after the entry is filed, and only for the kind of access this
    // request asks for.
    if ((collaboration ? machine.CollaborationAccess : machine.ReadAccess) == TQxPolAccess::paPrompt)
    {
        PostPolicyRequest({ machine_id, computer_name, user_id, folder_id, folder_name });
    }
    return true;
}

void TQxPoliceList::SetAccess(
    std::string_view folder_id,
    std::string_view machine_id,
    bool collaboration,
    TQxPolAccess level)
{
    auto* folder = folders_.Find(folder_id);
    auto* machine = folder != nullptr ? folder->Machines.Find(machine_id) : nullptr;
    // Only filed entries can be changed. An unknown folder or machine is ignored without a log or
    // a registry write.
    if (machine == nullptr)
    {
        return;
    }
    (collaboration ? machine->CollaborationAccess : machine->ReadAccess) = level;

    // Just this value: QxExplorer may have changed the entry's others since the last load.
    std::string const machine_key = SubkeyPath(FolderKey(folder->FolderID), machine->MachineId);
    auto key = RegistryKey::Open(machine_key, true);
    if (!key || !key->WriteInteger(collaboration ? CollaborationName : ReadName, Number(level)))
    {
        LogWriteFailure("SetAccess", machine_key);
    }
}

void TQxPoliceList::SetAccessBoth(
    std::string_view folder_id,
    std::string_view machine_id,
    TQxPolAccess read_level,
    TQxPolAccess collaboration_level)
{
    // These are two independent calls, each opening the key and writing one value, so a failure of
    // the first does not stop the second.
    SetAccess(folder_id, machine_id, false, read_level);
    SetAccess(folder_id, machine_id, true, collaboration_level);
}

void TQxPoliceList::LoadMachines(TQxPoliceMachinesCollection& collection, std::string const& key_path) const
{
    // Items are cleared even when the key is missing, but the defaults are not reset. A missing
    // key or value keeps whatever defaults the collection already held.
    collection.Items.clear();
    auto const key = RegistryKey::OpenReadOnly(key_path);
    if (!key)
    {
        return;
    }
    collection.DefaultReadAccess = ReadLevel(*key, DefaultReadName, collection.DefaultReadAccess);
    collection.DefaultCollaborationAccess = ReadLevel(
        *key,
        DefaultCollaborationName,
        collection.DefaultCollaborationAccess);
    for (auto const& name : key->SubkeyNames())
    {
        // Names that are not GUID text are skipped, matching what AddRequest accepts.
        if (!platform::IsGuidText(name))
        {
            Log(ProblemLogLevel,
                "QxPolicies.LoadMachines: skipped key " + Quoted(name) + " of " + Quoted(key->Path()) +
                    " (not a MachineID)");
            continue;
        }
        auto const machine_key = RegistryKey::OpenReadOnly(SubkeyPath(key_path, name));
        if (!machine_key)
        {
            Log(ProblemLogLevel, "QxPolicies.LoadMachines: cannot read " + Quoted(SubkeyPath(key_path, name)));
            continue;
        }
        TQxPoliceMachineItem item;
        item.MachineId = name;
        item.ComputerName = ReadText(*machine_key, ComputerNameName);
        item.UserID = ReadText(*machine_key, UserIDName);
        item.ReadAccess = ReadLevel(*machine_key, ReadName, item.ReadAccess);
        item.CollaborationAccess = ReadLevel(*machine_key, CollaborationName, item.CollaborationAccess);
        collection.Items.push_back(std::move(item));
    }
}

void TQxPoliceList::Load()
{
    // Folders are dropped before reading. A folder key that cannot be read is left out of memory,
    // but its registry key stays.
    folders_.Items.clear();
    LoadMachines(all_machines_, AllKey());

    std::string const folders_path = RegistryRoot() + std::string{ FoldersKeyName };
    auto const folders_key = RegistryKey::Open(folders_path, true);
    if (!folders_key)
    {
        Log(ProblemLogLevel, "QxPolicies.Load: cannot open " + Quoted(folders_path));
        return;
    }
    for (auto const& name : folders_key->SubkeyNames())
    {
        if (!platform::IsGuidText(name))
        {
            Log(ProblemLogLevel, "QxPolicies.Load: skipped key " + Quoted(name) + " (not a FolderID)");
            continue;
        }
        std::string const folder_key = FolderKey(name);
        auto const key = RegistryKey::OpenReadOnly(folder_key);
        if (!key)
        {
            Log(ProblemLogLevel, "QxPolicies.Load: cannot read " + Quoted(folder_key));
            continue;
        }
        // When the folder key holds no default values, the folder's machine collection keeps its
        // own initial defaults, not ALL's.
        TQxPoliceFolderItem folder{ name, ReadText(*key, FolderNameName), {} };
        LoadMachines(folder.Machines, folder_key);
        folders_.Items.push_back(std::move(folder));
    }
}

void TQxPoliceList::SaveMachines(TQxPoliceMachinesCollection const& collection, std::string const& key_path) const
{
    // Unlike AddRequest and SetAccess, this writes every value of the collection, overwriting what
    // is stored. Keys of machines that are not in memory are left as they are.
    auto key = RegistryKey::Open(key_path, true);
    if (!key)
    {
        LogWriteFailure("SaveMachines", key_path);
        return;
    }
    if (!key->WriteInteger(DefaultReadName, Number(collection.DefaultReadAccess)) ||
        !key->WriteInteger(DefaultCollaborationName, Number(collection.DefaultCollaborationAccess)))
    {
        LogWriteFailure("SaveMachines", key_path);
    }
    for (auto const& item : collection.Items)
    {
        std::string const machine_path = SubkeyPath(key_path, item.MachineId);
        auto machine_key = RegistryKey::Open(machine_path, true);
        if (!machine_key || !WriteMachine(item, *machine_key))
        {
            LogWriteFailure("SaveMachines", machine_path);
        }
    }
}

void TQxPoliceList::Save() const
{
    SaveMachines(all_machines_, AllKey());
    for (auto const& folder : folders_.Items)
    {
        std::string const folder_key = FolderKey(folder.FolderID);
        auto key = RegistryKey::Open(folder_key, true);
        // When the folder key cannot be opened or its name cannot be written, its machines are not
        // saved either.
        if (!key || !key->WriteString(FolderNameName, folder.FolderName))
        {
            LogWriteFailure("Save", folder_key);
            continue;
        }
        SaveMachines(folder.Machines, folder_key);
    }
}

void PoliciesLock()
{
    // gQxPoliciesLock is a plain std::mutex: the thread that locks must be the one that unlocks,
    // and locking it twice on one thread is undefined.
    gQxPoliciesLock.lock();
}

void PoliciesUnLock()
{
    gQxPoliciesLock.unlock();
}

TQxPoliceList& GetPoliceList()
{
    return gQxPoliceList;
}

} // namespace qx
