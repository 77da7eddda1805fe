// Shared folders: TVaskFolder (a folder as its own machine sees it) and TRVaskFolder (a folder
// reached through a gateway). Both are the roots of the file model (core/vask_file.h). Their
// settings live in the share key "SOFTWARE\Harlund\VaskFolders\Shares\<FolderID>" of the
// current user's registry; a TRVaskFolder also binds the shared gateway session of its host and
// port (gQxClients), which it does not own: a folder may be freed on that session's receive
// thread (the last answer of a listing can hold it last), and a session is never freed there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host_collection.h"
#include "core/overlays.h"
#include "core/tcp_endpoint.h"
#include "core/vask_file.h"
#include "platform/event.h"
#include "platform/file_descriptor.h"

namespace qx
{

class TQxClient;
class TQxShellClient;

inline constexpr std::string_view SharesKeyPath = "SOFTWARE\\Harlund\\VaskFolders\\Shares";
inline constexpr std::string_view DefaultSearchMask = "*.*";
inline constexpr std::int32_t DefaultFolderPort = 3215;

// The share key of a folder.
std::string ShareKeyPath(std::string_view folder_id);

// A name that can be the folder's directory below the junction root: not empty, not "." or
// "..", without "/" or NUL.
bool IsSafeFolderName(std::string_view name);

// The waits of listings; tests shorten them.
struct ListingTimings
{
    std::chrono::milliseconds PopulateInterval{ 5000 }; // a listing of the same entry is not repeated sooner
    std::chrono::milliseconds AckWait{ 5000 }; // for the gateway's acknowledgement of the query
    std::chrono::milliseconds ListWait{ 5000 }; // for each list the acknowledgement announced
    // For all lists of one listing together: the gateway's announced count is a peer's number.
    std::chrono::milliseconds AllListsWait{ 60000 };
    EndpointTimings Endpoint{}; // of the gateway session a TRVaskFolder binds (when it creates one)
    // For the gateway's answer to a logon (Logon, over a session of its own).
    std::chrono::milliseconds LogonWait{ 5000 };
};

// QxLib's folders start their default access levels from the access policies (GetAccess of the
// folder for this machine, read and collaboration, under gQxPoliciesLock) before the Permissions
// values override them; QxServer's start from paAllowed and paPrompt. A library folder made for
// a FolderID whose share key does not exist keeps 0 and 0. The library turns it on when it
// starts.
void SetFolderAccessFromPolicies(bool on);

// A folder's settings: its share key, the product key's proxy values and the default access
// levels. The folder holds them as one value under its tree lock (TVaskFolder::Settings and
// ChangeSettings).
struct FolderSettings
{
    std::int32_t Version = 1;
    std::string Name;
    std::string HomePath; // native, ends in "/" when not empty
    std::string Host;
    std::int32_t Port = DefaultFolderPort;
    TQxHostCollection AlternativeHosts;
    std::string JunctionDir; // junction root + Name + "/"
    std::string Paths; // extra local directories, ";"-separated
    bool CanRegister = false;
    std::int32_t PassiveLogonMethod = 0;
    std::int32_t ActiveLogonMethod = 0;
    // The browse (passive) and collaboration (active) credentials; passwords in clear text.
    std::string PassivePassword;
    std::string PassiveCertificate;
    std::string ActivePassword;
    std::string ActiveCertificate;
    std::int32_t ProxyPort = DefaultFolderPort;
    std::string ProxyHost;
    std::int32_t ProxyType = 0;
    bool WorkflowFolder = false;
    std::vector<std::string> MatchAttr;
    std::vector<std::string> Attributes;
    // The machine whose lists brought the attribute definitions (the folder's owner; only an
    // owner's lists carry them), empty when none did ("AttributesFrom").
    std::string AttributesFrom;
    bool Owner = false;
    bool UseEncryption = false;
    std::int32_t PassivePolicyAccess = 4;
    std::int32_t ActivePolicyAccess = 3;
};

class TVaskFolder : public TVaskFile
{
public:
    // The folder of FolderID with its settings loaded from its share key (which may throw:
    // a value of the wrong type, a bad alternative-host text, an unsafe name). An empty
    // FolderID makes a new folder with a fresh Id and the local gateway's port.
    static std::shared_ptr<TVaskFolder> Create(std::string const& folder_id, ListingTimings timings = {});

    TVaskFolder(PrivateTag tag, ListingTimings timings);
    ~TVaskFolder() override;

    std::string GetName() const override;
    bool IsFolder() const override
    {
        return true;
    }

    // ---- Registry

    // Reads the share key (nothing when it cannot be opened), the product key's proxy values,
    // the Monitor key's "Port" (into LocalPort) and the default access levels. Throws on a value
    // of the wrong type (except "UseEncryption", which then turns encryption on), on a bad
    // "AlternativeHosts" text, and on a "Name" that IsSafeFolderName refuses (logged).
    virtual void LoadFromRegistry();
    // Writes every setting and the seal, then the default access levels. Throws EAbort when
    // the share key cannot be opened for writing, and std::invalid_argument (writing nothing)
    // when Name is unsafe.
    virtual void SaveToRegistry();
    // "UseEncryption", "WorkFlowFolder", "Attributes" and "AttributesFrom" only; EAbort like
    // SaveToRegistry.
    void SaveAttributesToRegistry();

    // Adds (SetReset) or removes the rule Key=Value (compared ignoring case) and writes all rules
    // as "MatchAttr" (each followed by ";") into the share key, created when missing; adding a
    // rule already present writes nothing. Throws std::invalid_argument for a Key holding ";" or
    // "=" or a Value holding ";" (the stored list could not give the rule back), EAbort when the
    // key cannot be written (the list in memory is already changed).
    void SetMatchAttr(std::string const& key, std::string const& value, bool set_reset);

    // Settings whose change makes the listed children wrong: a different value (texts compared
    // with case) clears the children first.
    void SetHomePath(std::string const& value);
    void SetHost(std::string const& value);
    void SetPaths(std::string const& value);
    void SetPort(std::int32_t value);

    // ---- Logon

    // Logs this machine on to the folder at its gateway for browse access: 0 at once when
    // LoggedOn; 8 without a request when the folder has no gateway session or its registration
    // was acknowledged; otherwise LogonToFolder (core/folder_requests.h) at the session's host
    // and port with Password (the stored browse password when Password is empty) and the browse
    // certificate, which sets LoggedOn on 0. Gives the result code.
    int Logon(std::string const& password);

    void SetProxyHost(std::string value);
    void SetProxyPort(std::int32_t value);
    void SetProxyType(std::int32_t value);
    // RecvPort := ProxyPort.
    void ProxyUpdate();

    // ---- Gateway and listings

    virtual void ActivateClient()
    {
    }
    virtual void DeactivateClient()
    {
    }
    // Nothing for a TVaskFolder: a listing of it only applies the repeat guard.
    virtual std::shared_ptr<TQxClient> ListingClient() const;

    // Populate of the entry (the folder when null) through the folder's gateway session; how it
    // failed, when it did (core/remote_listing.h).
    virtual std::optional<ListingFailure> PopulateFiles(std::shared_ptr<TVaskFile> entry);

    // Replaces the folder's children with the local files of one directory (RelativePath in
    // wire form): the home path (mask 0x39), the junction directory (0x29) and each extra path
    // (0x39), when CanRegister holds. Only what the folder serves is listed: a link to a file
    // that lies inside its ServedRoots lists as that file; a link to a directory (what it leads
    // to is listed under its own path when it lies inside), a dangling link and one leading
    // outside are left out, each with a level-2 line. Home only names the directory in the trace
    // line.
    void PopulateFiles(std::string const& relative_path, std::string const& home);
    // The entries of those local files, made below Parent (an entry of this folder's tree) and
    // listed nowhere yet: what this machine publishes of the directory.
    std::vector<std::shared_ptr<TVaskFile>> LocalEntries(
        std::string const& relative_path,
        std::shared_ptr<TVaskFile> const& parent);

    ListingTimings const& Timings() const
    {
        return timings_;
    }

    // ---- Settings

    // A copy of the settings as they are now (taken under the tree lock).
    FolderSettings Settings() const;
    // What Read gives of the settings, read under the tree lock: for callers that need a value
    // or two, often.
    template<typename Read>
    auto ReadSettings(Read&& read) const
    {
        auto const lock = Guard();
        return std::forward<Read>(read)(std::as_const(settings_));
    }
    // Runs Change on the settings under the tree lock, and gives what it gives (a value). Nothing
    // else follows: a change that makes the listed children wrong goes through SetHomePath,
    // SetHost, SetPaths or SetPort, and one of the proxy values through SetProxyHost, SetProxyPort
    // or SetProxyType (RecvPort follows ProxyPort).
    template<typename Change>
    auto ChangeSettings(Change&& change)
    {
        auto const lock = Guard();
        return std::forward<Change>(change)(settings_);
    }

    // The gateway acknowledged the folder's registration; cleared when its session is taken
    // down and when the folder list reloads it.
    std::atomic<bool> Registered{ false };
    // Set by a successful Logon, never cleared while the object lives.
    std::atomic<bool> LoggedOn{ false };
    // Set when the folder list lets the folder go (removed, or dropped by a refresh): the
    // folder is no longer listed, and answers bound by an earlier listing no longer reach it.
    std::atomic<bool> Dropped{ false };
    std::unique_ptr<TOverlayInfoList> Overlays;
    // MachineID = computer name of every machine whose list was read (MachineIDs ignore case),
    // at most MaxMachines of them; guarded by the tree lock.
    std::vector<std::pair<std::string, std::string>> Machines;

    // Manual-reset events of a remote listing.
    platform::Event FFileListEvent{ platform::EventReset::Manual };
    platform::Event FQueryAckEvent{ platform::EventReset::Manual };
    // The gateway's code when it refused the listing's query (it then signals FQueryAckEvent);
    // 0 when it did not.
    std::atomic<std::int32_t> QueryError{ 0 };

    // The attribute definitions as one text, each line ended by CR LF.
    std::string AttributesText() const;
    // Replaces the pair of MachineID (compared ignoring case) or appends one; false (nothing
    // changed) when the machine is new and the table already holds MaxMachines.
    bool SetMachine(std::string const& machine_id, std::string const& computer_name);

protected:
    void InitializeFolder(std::string const& folder_id);
    // TRVaskFolder reads "LocalHomePath" as well.
    virtual bool ReadsLocalHomePath() const
    {
        return false;
    }

private:
    ListingTimings timings_;
    FolderSettings settings_; // guarded by the tree lock
};

class TRVaskFolder : public TVaskFolder
{
public:
    // TVaskFolder::Create, then binds the gateway session of Host and Port.
    static std::shared_ptr<TRVaskFolder> Create(std::string const& folder_id, ListingTimings timings = {});

    TRVaskFolder(PrivateTag tag, ListingTimings timings);

    // Reloads the settings and binds the session of Host and Port again; a failure to get the
    // session is logged and the old binding stays.
    void refresh();

    // Brings the session up for a listing: reconnects when the encryption switch changed,
    // otherwise connects (the folder's gateway, then the alternative hosts in order) unless it
    // is connected; then takes its addresses.
    void ActivateClient() override;
    // Disconnects the session and clears Registered.
    void DeactivateClient() override;
    std::shared_ptr<TQxClient> ListingClient() const override;
    // The bound session; null when none is bound or its owner let it go.
    std::shared_ptr<TQxShellClient> Client() const;
    // Binds a session that its owner (gQxClients, or the caller) keeps alive.
    void SetClient(std::shared_ptr<TQxShellClient> const& client);

    // The folder itself: refresh first; null: reload, the session takes Host and Port, and the
    // folder is listed. Then Populate through the session.
    std::optional<ListingFailure> PopulateFiles(std::shared_ptr<TVaskFile> entry) override;
    using TVaskFolder::PopulateFiles;

protected:
    bool ReadsLocalHomePath() const override
    {
        return true;
    }

private:
    void BindClient();

    mutable std::mutex client_mutex_;
    std::weak_ptr<TQxShellClient> client_;
};

// The directories whose files the folder serves to other machines (platform/served_file.h
// decides which file of them a request may have): the home path, the junction directory and the
// extra local paths, and only while the folder publishes at all (CanRegister), as its listings
// show them.
std::vector<std::filesystem::path> ServedRoots(TVaskFolder const& folder);

// The directories of this machine's own files that the folder names: its home path and its extra
// local paths, whether it publishes them or not. Nothing that removes the folder's cached copies
// may touch them.
std::vector<std::filesystem::path> LocalRoots(TVaskFolder const& folder);

// The LocalRoots of every folder whose share key the registry holds, read from the keys
// themselves (home path, local home path, extra paths): the user's own directories, also those of
// folders this process has not loaded. Values that cannot be read count for nothing.
std::vector<std::filesystem::path> RegisteredLocalRoots();

// Something exists at Path (absolute; a link counts, not followed) inside one of Roots (the
// LocalRoots of one folder or of several): a file of the user's own, which no download into a
// junction directory may replace (a home path may be, hold or lie inside one).
bool IsOwnFile(std::span<std::filesystem::path const> roots, std::filesystem::path const& path);

// The directory that the wire path Relative ("\" or "\Sub\") names in the folder's junction
// directory, made where missing and opened (platform::OpenServedDirectory below the junction
// directory, which is made first): a link the user keeps there may lead only to a place still
// inside it. A file fetched into the folder is written only there, through the descriptor
// (openat, renameat), so that no link swapped in after the check leads it elsewhere. nullopt
// when the folder has no junction directory, Relative is no safe path, or a step leads outside
// the junction directory or cannot be made.
std::optional<platform::FileDescriptor> OpenJunctionDirectory(TVaskFolder const& folder, std::string_view relative);
// The same directory taken by its real path (of the descriptor OpenJunctionDirectory opened), for
// code that takes a path.
std::optional<std::filesystem::path> MakeJunctionDirectory(TVaskFolder const& folder, std::string_view relative);

// The file of this machine that an entry stands for: its path (GetRemoteFileName) when the entry
// is local and that path lies inside its folder's roots (ServedRoots, platform::LiesInsideRoots);
// nullopt otherwise. A list makes its entries local by naming this machine's MachineID, which any
// peer can write: whatever takes an entry's path as a path on this machine takes it from here,
// and an entry without one is not this machine's to open, move, remove or read.
std::optional<std::string> OwnFileName(TVaskFile const& entry);

} // namespace qx
