/*
 * Keeps the remote registrations in memory and in the registry, one subkey per FolderID, and
 * routes the prompts about them. Each setter goes through Assign, which raises the Modified mark
 * only on a real change. Item Load reads thirteen values with fallbacks, and Save writes them in
 * one transaction only while the mark is up. The collection's Load adds an item per subkey named
 * by GUID text, fills it in place, and drops it again if a text is too long. PolicyPromptGate
 * records each folder and machine pair it passes on, so that repeated requests reach the owner
 * once.
 */
#include "server/remotes.h"

#include <algorithm>
#include <utility>

#include "core/process_log.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{

TQxRemoteFolderCollection gQxRemoteFolders;

namespace
{

using platform::Quoted;
using platform::SameText;

using platform::RegistryKey;
using platform::RegistryStatus;

// Every problem in this file is logged at this one level.
constexpr std::uint16_t ProblemLogLevel = 1;

// The stored values, in the order Save writes them.
constexpr std::string_view NameValue = "Name";
constexpr std::string_view OwnerValue = "Owner";
constexpr std::string_view ComputerNameValue = "ComputerName";
constexpr std::string_view UserIDValue = "UserID";
constexpr std::string_view ActiveLogonMethodValue = "SecActiveLogonMethod";
constexpr std::string_view ActivePasswordValue = "SecActivePassword";
constexpr std::string_view ActiveCertificateValue = "SecActiveCertificate";
constexpr std::string_view PassiveLogonMethodValue = "SecPassiveLogonMethod";
constexpr std::string_view PassivePasswordValue = "SecPassivePassword";
constexpr std::string_view PassiveCertificateValue = "SecPassiveCertificate";
constexpr std::string_view WorkflowValue = "WorkFlowFolder";
constexpr std::string_view AttributesValue = "Attributes";
constexpr std::string_view AllowedValue = "Allowed";

// The line names the value, the key's path, the kind that was expected and the fallback that was
// used instead, such as empty or 0.
void LogUnreadable(RegistryKey const& key, std::string_view name, std::string_view kind, std::string_view taken)
{
    Log(ProblemLogLevel,
        "QxRemotes.Load: value " + Quoted(name) + " of " + Quoted(key.Path()) + " is missing or not " +
            std::string{ kind } + "; taken as " + std::string{ taken });
}

// A missing text is an empty one; a value of another type is logged as well.
std::string ReadText(RegistryKey const& key, std::string_view name)
{
    auto const value = key.ReadString(name);
    // Only a value of the wrong type is logged here; a missing text quietly becomes empty.
    if (value.Status == RegistryStatus::WrongType)
    {
        LogUnreadable(key, name, "text", "empty");
    }
    return value.ValueOr({});
}

std::int32_t ReadNumber(RegistryKey const& key, std::string_view name)
{
    auto const value = key.ReadInteger(name);
    // Unlike ReadText, any failure is logged here, a missing value included.
    if (!value.Ok())
    {
        LogUnreadable(key, name, "a number", "0");
    }
    return value.ValueOr(0);
}

bool ReadFlag(RegistryKey const& key, std::string_view name)
{
    auto const value = key.ReadBool(name);
    if (!value.Ok())
    {
        LogUnreadable(key, name, "a number", "false");
    }
    return value.ValueOr(false);
}

// A function-local static is built on the first call, so the slot exists before any sink is
// installed or asked for.
PromptSinkSlot<RemotePromptSink>& RemotePromptSinks()
{
    static PromptSinkSlot<RemotePromptSink> slot;
    return slot;
}

} // namespace

// Assigning a value equal to the current one leaves Modified as it was, so a setter that repeats
// the stored value causes no write.
void TQxRemoteFolderItem::SetId(std::string value)
{
    Assign(id_, std::move(value));
}

void TQxRemoteFolderItem::SetName(std::string value)
{
    Assign(name_, std::move(value));
}

void TQxRemoteFolderItem::SetOwner(std::string value)
{
    Assign(owner_, std::move(value));
}

void TQxRemoteFolderItem::SetComputerName(std::string value)
{
    Assign(computer_name_, std::move(value));
}

void TQxRemoteFolderItem::SetUserID(std::string value)
{
    Assign(user_id_, std::move(value));
}

void TQxRemoteFolderItem::SetActiveLogonMethod(std::int32_t value)
{
    Assign(active_logon_method_, value);
}

void TQxRemoteFolderItem::SetActivePassword(std::string value)
{
    Assign(active_password_, std::move(value));
}

void TQxRemoteFolderItem::SetActiveCertificate(std::string value)
{
    Assign(active_certificate_, std::move(value));
}

void TQxRemoteFolderItem::SetPassiveLogonMethod(std::int32_t value)
{
    Assign(passive_logon_method_, value);
}

void TQxRemoteFolderItem::SetPassivePassword(std::string value)
{
    Assign(passive_password_, std::move(value));
}

void TQxRemoteFolderItem::SetPassiveCertificate(std::string value)
{
    Assign(passive_certificate_, std::move(value));
}

void TQxRemoteFolderItem::SetWorkflow(bool value)
{
    Assign(workflow_, value);
}

void TQxRemoteFolderItem::SetAttributes(std::string value)
{
    Assign(attributes_, std::move(value));
}

void TQxRemoteFolderItem::SetAllowed(bool value)
{
    Assign(allowed_, value);
}

void TQxRemoteFolderItem::Load(std::string const& key_path)
{
    auto const key = RegistryKey::OpenReadOnly(key_path);
    // An unreadable key returns at once, leaving the fields and the Modified mark untouched.
    if (!key)
    {
        Log(ProblemLogLevel, "QxRemotes.Load: cannot read " + Quoted(key_path));
        return;
    }
    // The setters raise Modified wherever a value differs from before; the reset at the end makes
    // a freshly read item match its key.
    SetName(ReadText(*key, NameValue));
    SetOwner(ReadText(*key, OwnerValue));
    SetComputerName(ReadText(*key, ComputerNameValue));
    SetUserID(ReadText(*key, UserIDValue));
    SetActiveLogonMethod(ReadNumber(*key, ActiveLogonMethodValue));
    SetActivePassword(ReadText(*key, ActivePasswordValue));
    SetActiveCertificate(ReadText(*key, ActiveCertificateValue));
    SetPassiveLogonMethod(ReadNumber(*key, PassiveLogonMethodValue));
    SetPassivePassword(ReadText(*key, PassivePasswordValue));
    SetPassiveCertificate(ReadText(*key, PassiveCertificateValue));
    SetWorkflow(ReadFlag(*key, WorkflowValue));
    SetAttributes(ReadText(*key, AttributesValue));
    SetAllowed(ReadFlag(*key, AllowedValue));
    modified_ = false;
}

bool TQxRemoteFolderItem::Save(std::string const& key_path)
{
    // An unchanged item opens no key and writes nothing, yet still counts as saved.
    if (!modified_)
    {
        return true;
    }
    auto key = RegistryKey::Open(key_path, true);
    bool saved = false;
    if (key)
    {
        platform::RegistryTransaction transaction{ key->Store() };
        // The && chain stops at the first write that fails, so Commit is called last and only
        // after all thirteen writes succeeded.
        saved = key->WriteString(NameValue, name_) && key->WriteString(OwnerValue, owner_) &&
            key->WriteString(ComputerNameValue, computer_name_) && key->WriteString(UserIDValue, user_id_) &&
            key->WriteInteger(ActiveLogonMethodValue, active_logon_method_) &&
            key->WriteString(ActivePasswordValue, active_password_) &&
            key->WriteString(ActiveCertificateValue, active_certificate_) &&
            key->WriteInteger(PassiveLogonMethodValue, passive_logon_method_) &&
            key->WriteString(PassivePasswordValue, passive_password_) &&
            key->WriteString(PassiveCertificateValue, passive_certificate_) &&
            key->WriteBool(WorkflowValue, workflow_) && key->WriteString(AttributesValue, attributes_) &&
            key->WriteBool(AllowedValue, allowed_) && transaction.Commit();
    }
    if (!saved)
    {
        // The mark stays up, so a later SaveItem tries the whole write again.
        Log(ProblemLogLevel, "QxRemotes.Save: cannot write " + Quoted(key_path) + "; the change stays unsaved");
        return false;
    }
    modified_ = false;
    return true;
}

bool TQxRemoteFolderItem::CheckCredentials(bool collaborator, std::string_view password, std::string_view certificate)
    const
{
    // Both texts must match exactly, with no case folding. For example, a stored password "Ab"
    // does not accept "ab".
    if (collaborator)
    {
        return password == active_password_ && certificate == active_certificate_;
    }
    return password == passive_password_ && certificate == passive_certificate_;
}

bool RegistrationTextsFit(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> texts)
{
    // The bound is inclusive: a text of 4096 characters fits MaxRegistrationTextLength, but 4097
    // does not. An empty list always fits.
    auto const fit = [](std::initializer_list<std::string_view> all, std::size_t bound)
    {
        return std::ranges::all_of(all, [&](std::string_view text) { return text.size() <= bound; });
    };
    return fit(names, MaxRequestTextLength) && fit(texts, MaxRegistrationTextLength);
}

bool TQxRemoteFolderItem::TextsWithinBounds() const
{
    // The owner's MachineID is checked as a name, together with the folder name, the computer name
    // and the user ID.
    return RegistrationTextsFit(
        { name_, computer_name_, user_id_, owner_ },
        { active_password_, active_certificate_, passive_password_, passive_certificate_, attributes_ });
}

std::string TQxRemoteFolderCollection::RegistryRoot() const
{
    return std::string{ platform::ProductKeyPath } + "\\Remotes\\";
}

void TQxRemoteFolderCollection::Load()
{
    // Clearing comes first, so a root that cannot be opened leaves the collection empty rather
    // than stale.
    items_.clear();
    std::string const root = RegistryRoot();
    auto const key = RegistryKey::Open(root, true);
    if (!key)
    {
        Log(ProblemLogLevel, "QxRemotes.Load: cannot open " + Quoted(root));
        return;
    }
    for (auto const& name : key->SubkeyNames())
    {
        // Only braced GUID text can later be saved through SaveItem, so other subkeys are never
        // loaded.
        if (!platform::IsGuidText(name))
        {
            Log(ProblemLogLevel, "QxRemotes.Load: skipped key " + Quoted(name) + " (not a FolderID)");
            continue;
        }
        // The item is added before it is read so that Load fills it in place. When the key is
        // read, that Load also clears the mark SetId raised.
        auto& item = Add();
        item.SetId(name);
        item.Load(root + name);
        // None this gateway stores: a registration written there otherwise would cost its texts
        // in memory at every start.
        if (!item.TextsWithinBounds())
        {
            Log(ProblemLogLevel, "QxRemotes.Load: skipped key " + Quoted(name) + " (a text beyond its bound)");
            // The rejected item is still the last one, so pop_back removes exactly it.
            items_.pop_back();
        }
    }
}

TQxRemoteFolderItem& TQxRemoteFolderCollection::Add()
{
    // A deque keeps references to its other elements valid when items are added or removed at the
    // ends, so pointers from FindById survive later Adds and pops.
    return items_.emplace_back();
}

TQxRemoteFolderItem* TQxRemoteFolderCollection::FindById(std::string_view folder_id)
{
    // Matching ignores letter case and returns the earliest item in load order.
    auto const found = std::ranges::find_if(items_, [&](auto const& item) { return SameText(item.Id(), folder_id); });
    return found != items_.end() ? &*found : nullptr;
}

TQxRemoteFolderItem* TQxRemoteFolderCollection::FindByName(std::string_view name)
{
    auto const found = std::ranges::find_if(items_, [&](auto const& item) { return SameText(item.Name(), name); });
    return found != items_.end() ? &*found : nullptr;
}

std::size_t TQxRemoteFolderCollection::CountByName(std::string_view name) const
{
    // FindByName sees only the first match, so this count is how a caller can tell that a name is
    // used more than once.
    return static_cast<std::size_t>(
        std::ranges::count_if(items_, [&](auto const& item) { return SameText(item.Name(), name); }));
}

bool TQxRemoteFolderCollection::SaveItem(TQxRemoteFolderItem& item)
{
    // The Id is appended to the registry path, so any other text could name a key outside
    // RegistryRoot.
    if (!platform::IsGuidText(item.Id()))
    {
        Log(ProblemLogLevel, "QxRemotes.SaveItem: " + Quoted(item.Id()) + " is not a FolderID; not saved");
        return false;
    }
    return item.Save(RegistryRoot() + item.Id());
}

std::shared_ptr<RemotePromptSink> SetRemotePromptSink(std::shared_ptr<RemotePromptSink> sink)
{
    // Returns the sink that was replaced, which lets a caller restore it afterwards.
    return RemotePromptSinks().Exchange(std::move(sink));
}

void PostRemoteRequest(TQxPolicyRequest request)
{
    if (auto const sink = RemotePromptSinks().Get())
    {
        sink->PostRemoteRequest(std::move(request));
        return;
    }
    // Without a sink the request is not kept anywhere; it is only logged.
    LogDroppedPrompt("QxRemotes.PostRemoteRequest", request);
}

PolicyPromptGate::PolicyPromptGate(std::shared_ptr<PolicyPromptSink> next)
    : next_(std::move(next))
{
}

std::vector<PolicyPromptGate::Asked>::iterator PolicyPromptGate::Find(TQxPolicyRequest const& request)
{
    // A pair matches when both its FolderID and its MachineID equal the request's, ignoring case.
    return std::ranges::find_if(
        asked_,
        [&](Asked const& asked)
        { return SameText(asked.FolderID, request.FolderID) && SameText(asked.MachineID, request.MachineID); });
}

void PolicyPromptGate::PostPolicyRequest(TQxPolicyRequest request)
{
    {
        std::scoped_lock lock{ mutex_ };
        // Any entry for the pair blocks the request, whether its prompt is waiting, open or
        // already closed.
        if (Find(request) != asked_.end())
        {
            return;
        }
        // The pair is recorded before the request is handed on. A second request from another
        // thread is therefore stopped even while the next sink is still taking the first.
        asked_.push_back({ request.FolderID, request.MachineID, false });
    }
    // Outside the lock: the next sink may report a drop at once.
    if (next_)
    {
        next_->PostPolicyRequest(std::move(request));
    }
}

void PolicyPromptGate::Closed(TQxPolicyRequest const& request)
{
    std::scoped_lock lock{ mutex_ };
    auto const asked = Find(request);
    if (asked != asked_.end())
    {
        // Closed entries stay for the rest of the run; Dropped never removes them.
        asked->Closed = true;
        return;
    }
    // A prompt that closes without having passed through the gate is recorded too, so it blocks
    // later requests for that pair.
    asked_.push_back({ request.FolderID, request.MachineID, true });
}

void PolicyPromptGate::Dropped(TQxPolicyRequest const& request)
{
    std::scoped_lock lock{ mutex_ };
    auto const asked = Find(request);
    // Removing a waiting entry lets the next request for the pair pass again. A closed entry is
    // kept, so an answered pair is not asked twice.
    if (asked != asked_.end() && !asked->Closed)
    {
        asked_.erase(asked);
    }
}

void ApplyPolicyAnswer(TQxPolicyRequest const& request, PolicyAnswer answer, TQxPoliceList& list)
{
    // Read is denied only for NoAccess, and collaboration is allowed only for
    // ReadAndCollaboration; so Read gives paAllowed and paDenied.
    auto const read = answer == PolicyAnswer::NoAccess ? TQxPolAccess::paDenied : TQxPolAccess::paAllowed;
    auto const collaboration = answer == PolicyAnswer::ReadAndCollaboration ? TQxPolAccess::paAllowed :
                                                                              TQxPolAccess::paDenied;
    std::scoped_lock lock{ gQxPoliciesLock };
    list.SetAccessBoth(request.FolderID, request.MachineID, read, collaboration);
}

bool ApplyRemoteAnswer(TQxPolicyRequest const& request, bool allowed, TQxRemoteFolderCollection& remotes)
{
    // The lock is held from the look-up to the save, so the item cannot change or go away in
    // between. No policies lock is taken here.
    std::scoped_lock lock{ remotes.Mutex() };
    auto* item = remotes.FindById(request.FolderID);
    if (item == nullptr)
    {
        return false;
    }
    // If the answer equals the stored Allowed, the item stays unmodified and SaveItem succeeds
    // without writing.
    item->SetAllowed(allowed);
    return remotes.SaveItem(*item);
}

} // namespace qx
