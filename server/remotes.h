// Remote registrations: the folders that other machines publish through this machine's gateway,
// kept in the registry under "Remotes" so that the gateway can find them by name and check
// logons while their owners are away. Also the two prompts that ask this machine's user: about
// a machine's access to a folder, and about a registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/policies.h"

namespace qx
{

// The longest password, certificate or attribute text a registration keeps; its names (the
// folder's, the owner's computer and user) are bounded by MaxRequestTextLength. A registration
// with a longer text is refused whole.
inline constexpr std::size_t MaxRegistrationTextLength = 4096;

// Whether a registration's Names are within MaxRequestTextLength and its other Texts within
// MaxRegistrationTextLength.
bool RegistrationTextsFit(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> texts);

// One registration. Every setter marks the item Modified when the value changes (texts
// compared exactly, letter case included); Save writes a modified item and clears the mark.
class TQxRemoteFolderItem
{
public:
    // The FolderID; the name of the registration's key.
    std::string const& Id() const
    {
        return id_;
    }

    std::string const& Name() const
    {
        return name_;
    }

    // The MachineID, computer name and user name of the machine that registered the folder.
    std::string const& Owner() const
    {
        return owner_;
    }

    std::string const& ComputerName() const
    {
        return computer_name_;
    }

    std::string const& UserID() const
    {
        return user_id_;
    }

    // Collaboration access: logon method, password in the encoded form the owner sent (never
    // decoded here), certificate text.
    std::int32_t ActiveLogonMethod() const
    {
        return active_logon_method_;
    }

    std::string const& ActivePassword() const
    {
        return active_password_;
    }

    std::string const& ActiveCertificate() const
    {
        return active_certificate_;
    }

    // Browse access, likewise.
    std::int32_t PassiveLogonMethod() const
    {
        return passive_logon_method_;
    }

    std::string const& PassivePassword() const
    {
        return passive_password_;
    }

    std::string const& PassiveCertificate() const
    {
        return passive_certificate_;
    }

    bool Workflow() const
    {
        return workflow_;
    }

    // The workflow attribute definitions as sent.
    std::string const& Attributes() const
    {
        return attributes_;
    }

    // Whether the registration was allowed on this machine.
    bool Allowed() const
    {
        return allowed_;
    }

    bool Modified() const
    {
        return modified_;
    }

    void SetId(std::string value);
    void SetName(std::string value);
    void SetOwner(std::string value);
    void SetComputerName(std::string value);
    void SetUserID(std::string value);
    void SetActiveLogonMethod(std::int32_t value);
    void SetActivePassword(std::string value);
    void SetActiveCertificate(std::string value);
    void SetPassiveLogonMethod(std::int32_t value);
    void SetPassivePassword(std::string value);
    void SetPassiveCertificate(std::string value);
    void SetWorkflow(bool value);
    void SetAttributes(std::string value);
    void SetAllowed(bool value);

    // Reads the thirteen stored values (not the Id) from the key. A value that is missing or of
    // another type gives an empty text, 0 or false; all but a missing text are logged. The item
    // then matches the key and is not Modified. A key that cannot be read leaves the item as it was.
    void Load(std::string const& key_path);

    // Writes the thirteen values in one transaction when the item is Modified, then clears the
    // mark. False, with the mark kept, when they could not be written.
    bool Save(std::string const& key_path);

    // Whether every text is within MaxRequestTextLength (names) or MaxRegistrationTextLength
    // (the rest): this gateway stores no other.
    bool TextsWithinBounds() const;

    // For a collaborator the collaboration password and certificate must equal the ones offered,
    // otherwise the browse ones; exactly, since the password text is Base64, whose letter case
    // carries bits. The logon methods are not consulted.
    bool CheckCredentials(bool collaborator, std::string_view password, std::string_view certificate) const;

private:
    template<typename T>
    void Assign(T& field, T value)
    {
        if (field != value)
        {
            field = std::move(value);
            modified_ = true;
        }
    }

    std::string id_;
    std::string name_;
    std::string owner_;
    std::string computer_name_;
    std::string user_id_;
    std::int32_t active_logon_method_ = 0;
    std::string active_password_;
    std::string active_certificate_;
    std::int32_t passive_logon_method_ = 0;
    std::string passive_password_;
    std::string passive_certificate_;
    bool workflow_ = false;
    std::string attributes_;
    bool allowed_ = false;
    bool modified_ = false;
};

// The registrations, one key each below RegistryRoot, named by the Id. Registrations are never
// deleted. The collection's own methods do not lock: callers hold the lock (Lock and Unlock, or
// std::scoped_lock on Mutex()) around every use, from the look-up to the last change or reply.
// Lock order: this lock before gQxPoliciesLock.
class TQxRemoteFolderCollection
{
public:
    // Empty; Load fills it.
    TQxRemoteFolderCollection() = default;

    TQxRemoteFolderCollection(TQxRemoteFolderCollection const&) = delete;
    TQxRemoteFolderCollection& operator=(TQxRemoteFolderCollection const&) = delete;

    // "SOFTWARE\Harlund\VaskFolders\Remotes\"
    std::string RegistryRoot() const;

    // Replaces the items with one per subkey of RegistryRoot, in the registry's order. Never
    // fails: a subkey not named by braced GUID text, or whose texts are beyond the bounds this
    // gateway stores, is skipped with a log line.
    void Load();

    // A new empty item at the end; it stays where it is until the next Load.
    TQxRemoteFolderItem& Add();

    // The first item whose Id, or Name, equals the text ignoring case; null when none does.
    TQxRemoteFolderItem* FindById(std::string_view folder_id);
    TQxRemoteFolderItem* FindByName(std::string_view name);
    std::size_t CountByName(std::string_view name) const;

    std::size_t Count() const
    {
        return items_.size();
    }

    // The item at Index (below Count).
    TQxRemoteFolderItem& Items(std::size_t index)
    {
        return items_.at(index);
    }

    // Saves the item under RegistryRoot + its Id. An Id that is not braced GUID text names no
    // key: nothing is written and the result is false.
    bool SaveItem(TQxRemoteFolderItem& item);

    void Lock()
    {
        mutex_.lock();
    }

    void Unlock()
    {
        mutex_.unlock();
    }

    std::mutex& Mutex()
    {
        return mutex_;
    }

private:
    std::mutex mutex_;
    std::deque<TQxRemoteFolderItem> items_;
};

// The registrations of this process. Empty until QxServer calls Load at its start.
extern TQxRemoteFolderCollection gQxRemoteFolders;

// Where registration prompts go; like PolicyPromptSink, it queues the request to the main
// thread and must not wait for the user.
class RemotePromptSink
{
public:
    virtual ~RemotePromptSink() = default;
    virtual void PostRemoteRequest(TQxPolicyRequest request) = 0;
};

// Installs the sink of this process (null removes it); gives the one it replaces.
std::shared_ptr<RemotePromptSink> SetRemotePromptSink(std::shared_ptr<RemotePromptSink> sink);

// Hands the request to the installed sink; with none it is dropped with a log line.
void PostRemoteRequest(TQxPolicyRequest request);

// Asks the owner once about a folder and machine. A machine whose level stays at paPrompt is
// posted at each of its logons and registrations (a joiner's folder server registers every
// 15 s): a request passes to the next sink only while no prompt about its folder and machine
// waits, is on screen, or was closed in this run, whether answered or left pending. A prompt
// the next sink could not take may be asked again.
class PolicyPromptGate : public PolicyPromptSink
{
public:
    explicit PolicyPromptGate(std::shared_ptr<PolicyPromptSink> next);

    void PostPolicyRequest(TQxPolicyRequest request) override;

    // The prompt about the request's folder and machine was closed, with an answer or without.
    void Closed(TQxPolicyRequest const& request);

    // The prompt was dropped before the user saw it (its queue was full).
    void Dropped(TQxPolicyRequest const& request);

private:
    // Prompts waiting or open are bounded by the next sink's queue (what it drops is forgotten);
    // closed ones by what the user answered.
    struct Asked
    {
        std::string FolderID;
        std::string MachineID;
        bool Closed = false;
    };

    // The entry of the request's folder and machine (letter case ignored), or the end.
    std::vector<Asked>::iterator Find(TQxPolicyRequest const& request);

    std::shared_ptr<PolicyPromptSink> const next_;
    std::mutex mutex_;
    std::vector<Asked> asked_;
};

// The answers of the access prompt, numbered as its choices.
enum class PolicyAnswer
{
    NoAccess = 0, // read and collaboration paDenied
    Read = 1, // read paAllowed, collaboration paDenied
    ReadAndCollaboration = 2, // both paAllowed
};

// The owner answered the access prompt: sets the machine's two levels for the folder, holding
// gQxPoliciesLock. Leaving the request pending is not an answer: nothing is called, and the
// machine's entry keeps its level without a new prompt.
void ApplyPolicyAnswer(TQxPolicyRequest const& request, PolicyAnswer answer, TQxPoliceList& list = gQxPoliceList);

// The user answered the registration prompt: sets Allowed of the registration with the
// request's FolderID and saves it, holding the collection's lock. False when there is no such
// registration or it could not be saved.
bool ApplyRemoteAnswer(
    TQxPolicyRequest const& request,
    bool allowed,
    TQxRemoteFolderCollection& remotes = gQxRemoteFolders);

} // namespace qx
