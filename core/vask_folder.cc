/*
 * Loads and saves a shared folder's settings in its share key, and lists the files this machine
 * offers for it. LoadFromRegistry gathers every value into a StoredSettings first, so a mistyped
 * value or an unusable name throws before the folder changes; the settings are then applied whole
 * under the tree lock. LocalEntries copies the search bases under the lock, searches the
 * directories without it, and builds entries that PopulateFiles adds to the folder. TRVaskFolder
 * adds a gateway client, held weakly and guarded by its own mutex, and binds it after
 * InitializeFolder has loaded the host and ports. The free functions turn settings into the
 * absolute roots that served and own files are checked against.
 */
#include "core/vask_folder.h"

#include <algorithm>
#include <stdexcept>

#include "core/client.h"
#include "core/folder_requests.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/policies.h"
#include "core/process_log.h"
#include "core/remote_listing.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/directory_search.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/served_file.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx
{

namespace
{

using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryValue;

constexpr std::string_view MonitorPortName = "Port";
// ReadDefaultAccess reads this key first and the folder's own key (this path followed by the
// FolderID) second, so a level held by the folder's key wins.
constexpr std::string_view PermissionsAllPath = "Software\\Harlund\\Vaskfolders\\Permissions\\ALL";
constexpr std::string_view PermissionsFolderPath = "Software\\Harlund\\Vaskfolders\\Permissions\\VaskFolders\\";
constexpr std::string_view DefaultReadAccessName = "Default Read Access";
constexpr std::string_view DefaultCollaborationAccessName = "Default Collaboration Access";

// Search masks of a local listing: read-only, volume, directory and archive; the junction
// directory without directories. Hidden and system items are left out by both.
constexpr std::uint32_t HomeSearchAttr = 0x39;
constexpr std::uint32_t JunctionSearchAttr = 0x29;

// A name is left out only when something comes before this ending, compared without case, so an
// item named just ".cache" is still listed.
constexpr std::string_view ListCacheExtension = ".cache";

// Called by ValueOr and the direct checks below, so one value of the wrong type ends the whole
// load before any of it is applied.
[[noreturn]] void FailWrongType(std::string_view name)
{
    throw std::runtime_error("Invalid data type for '" + std::string(name) + "'");
}

// The value, or Fallback when absent; a value of another type fails the load.
template<typename T>
T ValueOr(RegistryValue<T> const& value, std::string_view name, T fallback)
{
    // Only WrongType throws; an absent value, or any other status that is not Ok, gives Fallback.
    if (value.Status == RegistryStatus::WrongType)
    {
        FailWrongType(name);
    }
    return value.Ok() ? value.Value : fallback;
}

bool HasListCacheExtension(std::string_view name)
{
    return name.size() > ListCacheExtension.size() &&
        platform::SameText(name.substr(name.size() - ListCacheExtension.size()), ListCacheExtension);
}

// Why the link Path, which a search found leading to Target, is not listed; nullopt when it is.
// Only a link to a file the folder serves is listed, as that file (platform::OpenServedFile on the
// folder's ServedRoots, the gate of every file it sends): what a link to a directory inside leads
// to is listed under its own path already.
std::optional<std::string_view> LinkLeftOut(
    std::span<std::filesystem::path const> roots,
    std::filesystem::path const& path,
    platform::LinkTarget target)
{
    // A non-link (None) is listed, a file link only when OpenServedFile opens it, and a directory
    // link never is. Nothing, and any value not named here, reach the final text.
    switch (target)
    {
    case platform::LinkTarget::None:
        return std::nullopt;
    case platform::LinkTarget::File:
        if (platform::OpenServedFile(roots, path))
        {
            return std::nullopt;
        }
        return "a link to a file the folder does not serve (outside its directories, or not readable)";
    case platform::LinkTarget::Directory:
        return "a link to a directory";
    case platform::LinkTarget::Nothing:
        break;
    }
    return "a link that leads to no file";
}

// Everything LoadFromRegistry reads, gathered before any of it is applied: the folder's settings
// whole, and what it takes only when present.
struct StoredSettings
{
    FolderSettings Folder;
    // Empty when the key lacks the value: LoadFromRegistry then keeps the folder's current
    // Version, and likewise its current UseEncryption.
    std::optional<std::int32_t> Version;
    std::optional<bool> UseEncryption;
    std::string SearchMask;
    // From the monitor key, not the share key; when absent, LocalPort keeps its value.
    std::optional<std::int32_t> LocalPort;
};

// Every value is read with its own fallback. HomePath is trimmed and gets a trailing slash, and an
// empty one stays empty. A folder that reads LocalHomePath lets that value replace HomePath: one
// trailing "/" is cut and added back, so "/data/" stays "/data/", and an empty result is taken as
// the root (IsRoot).
StoredSettings ReadShareKey(RegistryKey const& key, std::string const& folder_id, bool reads_local_home_path)
{
    StoredSettings s;
    auto const version = key.ReadInteger("Version");
    if (version.Status == RegistryStatus::WrongType)
    {
        FailWrongType("Version");
    }
    if (version.Ok())
    {
        s.Version = version.Value;
    }
    s.Folder.Name = ValueOr(key.ReadString("Name"), "Name", std::string{});
    std::string const home = std::string(
        platform::Trim(ValueOr(key.ReadString("HomePath"), "HomePath", std::string{})));
    s.Folder.HomePath = platform::WithTrailingSlash(home, platform::EmptyPath::StaysEmpty);
    s.Folder.Paths = ValueOr(key.ReadString("Paths"), "Paths", std::string{});
    if (reads_local_home_path)
    {
        auto const local_home = key.ReadString("LocalHomePath");
        if (local_home.Status == RegistryStatus::WrongType)
        {
            FailWrongType("LocalHomePath");
        }
        if (local_home.Ok())
        {
            std::string path = local_home.Value;
            if (!path.empty() && path.back() == '/')
            {
                path.pop_back();
            }
            s.Folder.HomePath = platform::WithTrailingSlash(std::move(path), platform::EmptyPath::IsRoot);
        }
    }
    s.SearchMask = ValueOr(key.ReadString("SearchMask"), "SearchMask", std::string{});
    if (s.SearchMask.empty())
    {
        s.SearchMask = DefaultSearchMask;
    }
    // Checked before reading so that an absent value leaves UseEncryption empty instead of taking
    // a fallback.
    if (key.ValueExists("UseEncryption"))
    {
        // A value that is not a Boolean turns encryption on.
        auto const encryption = key.ReadBool("UseEncryption");
        s.UseEncryption = encryption.Ok() ? encryption.Value : true;
    }
    s.Folder.Host = ValueOr(key.ReadString("Host"), "Host", std::string{});
    s.Folder.Port = ValueOr(key.ReadInteger("Port"), "Port", DefaultFolderPort);
    s.Folder.PassiveLogonMethod = ValueOr(key.ReadInteger("SecPassiveLogonMethod"), "SecPassiveLogonMethod", 0);
    // The folder id is passed as EncryptPassword gets it in SaveToRegistry, so the stored text is
    // read with the same FolderID it was written with.
    s.Folder.PassivePassword = DecryptPassword(
        ValueOr(key.ReadString("SecPassivePassword"), "SecPassivePassword", std::string{}),
        folder_id);
    s.Folder.PassiveCertificate = ValueOr(
        key.ReadString("SecPassiveCertificate"),
        "SecPassiveCertificate",
        std::string{});
    s.Folder.ActiveLogonMethod = ValueOr(key.ReadInteger("SecActiveLogonMethod"), "SecActiveLogonMethod", 0);
    s.Folder.ActivePassword = DecryptPassword(
        ValueOr(key.ReadString("SecActivePassword"), "SecActivePassword", std::string{}),
        folder_id);
    s.Folder.ActiveCertificate = ValueOr(key.ReadString("SecActiveCertificate"), "SecActiveCertificate", std::string{});
    s.Folder.Owner = ValueOr(key.ReadBool("Owner"), "Owner", false);
    s.Folder.WorkflowFolder = ValueOr(key.ReadBool("WorkflowFolder"), "WorkflowFolder", false);
    // JoinLines in SetMatchAttr ends every rule with ";", e.g. "a=1;b=2;", and the trailing empty
    // piece that leaves is the one this split drops.
    s.Folder.MatchAttr = platform::SplitText(
        ValueOr(key.ReadString("MatchAttr"), "MatchAttr", std::string{}),
        ";",
        platform::EmptyPieces::KeptButTrailing);
    s.Folder.Attributes = platform::SplitText(
        ValueOr(key.ReadString("Attributes"), "Attributes", std::string{}),
        "|",
        platform::EmptyPieces::KeptButTrailing);
    // Written only by this system's own readers of file lists: a value of another type is none.
    if (auto const from = key.ReadString("AttributesFrom"); from.Ok())
    {
        s.Folder.AttributesFrom = from.Value;
    }
    // Without a home path the folder cannot register: LocalEntries then lists nothing and
    // ServedRoots gives no roots.
    s.Folder.CanRegister = ValueOr(key.ReadBool("CanRegister"), "CanRegister", false) && s.Folder.HomePath.size() > 0;
    s.Folder.AlternativeHosts.FromText(ValueOr(key.ReadString("AlternativeHosts"), "AlternativeHosts", std::string{}));
    return s;
}

// A missing key or an absent value keeps the level already in S, which is why the two calls in
// LoadFromRegistry layer their values.
void ReadDefaultAccess(std::string_view path, StoredSettings& s)
{
    auto const key = RegistryKey::OpenReadOnly(path);
    if (!key)
    {
        return;
    }
    s.Folder.PassivePolicyAccess = ValueOr(
        key->ReadInteger(DefaultReadAccessName),
        DefaultReadAccessName,
        s.Folder.PassivePolicyAccess);
    s.Folder.ActivePolicyAccess = ValueOr(
        key->ReadInteger(DefaultCollaborationAccessName),
        DefaultCollaborationAccessName,
        s.Folder.ActivePolicyAccess);
}

// The share key opened for writing (created); the silent abort when it cannot be.
RegistryKey OpenShareKeyForWriting(std::string const& folder_id)
{
    auto key = RegistryKey::Open(ShareKeyPath(folder_id), true);
    if (!key)
    {
        // Callers stop here before writing any value.
        throw EAbort();
    }
    return std::move(*key);
}

// Set by SetFolderAccessFromPolicies; read by StartingAccess and InitializeFolder.
std::atomic<bool> gAccessFromPolicies{ false };

struct DefaultAccess
{
    std::int32_t Read = static_cast<std::int32_t>(TQxPolAccess::paAllowed);
    std::int32_t Collaboration = static_cast<std::int32_t>(TQxPolAccess::paPrompt);
};

// The levels a folder's defaults start from: the policies' levels for this machine in the
// folder when the library's switch is on, else paAllowed and paPrompt.
DefaultAccess StartingAccess(std::string const& folder_id)
{
    DefaultAccess access;
    if (gAccessFromPolicies.load())
    {
        // The machine id may be empty; the policies list is asked for this folder's two levels
        // under gQxPoliciesLock. Callers call this before taking the tree lock.
        std::string const machine_id = GetGlobalIdOrEmpty();
        std::scoped_lock lock{ gQxPoliciesLock };
        access.Read = static_cast<std::int32_t>(gQxPoliceList.GetAccess(folder_id, machine_id, false));
        access.Collaboration = static_cast<std::int32_t>(gQxPoliceList.GetAccess(folder_id, machine_id, true));
    }
    return access;
}

// Each line is followed by Terminator, the last included: {"a","b"} with "|" gives "a|b|"; an
// empty list gives "".
std::string JoinLines(std::vector<std::string> const& lines, std::string_view terminator)
{
    std::string text;
    for (auto const& line : lines)
    {
        text += line;
        text += terminator;
    }
    return text;
}

} // namespace

void SetFolderAccessFromPolicies(bool on)
{
    gAccessFromPolicies = on;
}

std::string ShareKeyPath(std::string_view folder_id)
{
    // The share key of a folder is the FolderID as a subkey of SharesKeyPath.
    return std::string(SharesKeyPath) + "\\" + std::string(folder_id);
}

// The name becomes one component of JunctionDir (GetJunctionPath + Name + "/"), so empty, ".",
// "..", "/" and NUL are refused to keep it a single name below the junction path.
bool IsSafeFolderName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
        name.find('\0') == std::string_view::npos;
}

// ---- TVaskFolder

std::shared_ptr<TVaskFolder> TVaskFolder::Create(std::string const& folder_id, ListingTimings timings)
{
    // InitializeFolder needs the shared owner (InitializeAsFolder makes the tree lock and points
    // the folder at itself), so it runs after make_shared and not in the constructor.
    auto folder = std::make_shared<TVaskFolder>(PrivateTag{}, std::move(timings));
    folder->InitializeFolder(folder_id);
    return folder;
}

TVaskFolder::TVaskFolder(PrivateTag tag, ListingTimings timings)
    : TVaskFile(tag)
    , timings_(std::move(timings))
{
}

TVaskFolder::~TVaskFolder() = default;

void TVaskFolder::InitializeFolder(std::string const& folder_id)
{
    InitializeAsFolder();
    {
        auto const lock = Guard();
        settings_.Version = 1;
        UserId = GetLocalUserName();
        ComputerName = GetLocalComputerName();
        settings_.ProxyType = 0;
        // All four take DefaultFolderPort; RecvPort is set again by ProxyUpdate at the end, from
        // ProxyPort.
        settings_.Port = settings_.ProxyPort = RecvPort = LocalPort = DefaultFolderPort;
        SearchMask = DefaultSearchMask;
    }
    // Outside the lock: SetId re-keys the index slot. An empty folder_id gives a fresh GUID.
    SetId(folder_id.empty() ? platform::NewGuidText() : folder_id);
    {
        // A library folder named by a FolderID takes its levels from its share key below; without
        // one (a joined folder before it is saved) it keeps none, 0 and 0: joining a folder does
        // not open it to others at this machine's own gateway.
        DefaultAccess access{ 0, 0 };
        if (folder_id.empty() || !gAccessFromPolicies.load())
        {
            access = StartingAccess(Id());
        }
        auto const lock = Guard();
        settings_.PassivePolicyAccess = access.Read;
        settings_.ActivePolicyAccess = access.Collaboration;
    }
    // Only a folder named by an id has a share key to read; when the key is missing,
    // LoadFromRegistry returns and the defaults above stay.
    if (!folder_id.empty())
    {
        LoadFromRegistry();
    }
    else
    {
        auto const lock = Guard();
        // A folder with no id points at this machine's own gateway, and its LocalPort follows that
        // port.
        settings_.Port = GetGatewayPort();
        settings_.Host = "localhost";
        LocalPort = settings_.Port;
    }
    auto const lock = Guard();
    ProxyUpdate();
    // Made last, once the Id is final, because the overlay list is keyed by it.
    Overlays = std::make_unique<TOverlayInfoList>(Id());
}

FolderSettings TVaskFolder::Settings() const
{
    // A copy taken under the lock, which a caller can read after the lock is released.
    auto const lock = Guard();
    return settings_;
}

// Reads the settings' Name, not the search record, which is why a folder is never listed in a
// TVaskFiles.
std::string TVaskFolder::GetName() const
{
    auto const lock = Guard();
    return settings_.Name;
}

void TVaskFolder::LoadFromRegistry()
{
    // Returns without change when the share key cannot be opened. All reads happen before the lock
    // is taken; an unusable name or a mistyped value throws with settings_ untouched.
    std::string const folder_id = Id();
    auto const key = RegistryKey::OpenReadOnly(ShareKeyPath(folder_id));
    if (!key)
    {
        return;
    }
    StoredSettings s = ReadShareKey(*key, folder_id, ReadsLocalHomePath());
    if (!IsSafeFolderName(s.Folder.Name))
    {
        Log(1,
            "ERROR. QxFiles.TVaskFolder.LoadFromRegistry: FolderID=" + platform::Quoted(folder_id) +
                " has an unusable Name=" + platform::Quoted(s.Folder.Name));
        throw std::invalid_argument("Unusable folder name");
    }
    // Built from the checked name, so it names one directory directly below the junction path.
    s.Folder.JunctionDir = GetJunctionPath() + s.Folder.Name + "/";

    // settings_ is replaced whole below, so when this key cannot be opened the proxy fields take
    // FolderSettings' defaults, not the folder's previous values.
    if (auto const product = RegistryKey::Open(platform::ProductKeyPath, true))
    {
        s.Folder.ProxyHost = ValueOr(product->ReadString("ProxyHost"), "ProxyHost", std::string{});
        s.Folder.ProxyPort = ValueOr(product->ReadInteger("ProxyPort"), "ProxyPort", DefaultFolderPort);
        s.Folder.ProxyType = ValueOr(product->ReadInteger("ProxyType"), "ProxyType", 0);
    }
    if (auto const monitor = RegistryKey::OpenReadOnly(MonitorKeyPath))
    {
        auto const port = monitor->ReadInteger(MonitorPortName);
        if (port.Status == RegistryStatus::WrongType)
        {
            FailWrongType(MonitorPortName);
        }
        if (port.Ok())
        {
            s.LocalPort = port.Value;
        }
    }
    // The starting levels, then the ALL key's, then the folder's own key's, each overriding the
    // one before.
    auto const access = StartingAccess(folder_id);
    s.Folder.PassivePolicyAccess = access.Read;
    s.Folder.ActivePolicyAccess = access.Collaboration;
    ReadDefaultAccess(PermissionsAllPath, s);
    ReadDefaultAccess(std::string(PermissionsFolderPath) + folder_id, s);

    auto const lock = Guard();
    // Only Version and UseEncryption fall back to the folder's current values when the key lacks
    // them.
    s.Folder.Version = s.Version.value_or(settings_.Version);
    s.Folder.UseEncryption = s.UseEncryption.value_or(settings_.UseEncryption);
    settings_ = std::move(s.Folder);
    SearchMask = std::move(s.SearchMask);
    ProxyUpdate();
    // s.LocalPort was not moved from, so it is still readable after the moves above.
    if (s.LocalPort)
    {
        LocalPort = *s.LocalPort;
    }
}

void TVaskFolder::SaveToRegistry()
{
    std::string const folder_id = Id();
    // The lock is held for the whole save, so the written values come from one consistent state of
    // settings_.
    auto const lock = Guard();
    if (!IsSafeFolderName(settings_.Name))
    {
        Log(1,
            "ERROR. QxFiles.TVaskFolder.SaveToRegistry: FolderID=" + platform::Quoted(folder_id) +
                " has an unusable Name=" + platform::Quoted(settings_.Name));
        throw std::invalid_argument("Unusable folder name");
    }
    RegistryKey key = OpenShareKeyForWriting(folder_id);
    // Each write comes before "&& ok" so that it runs even after an earlier one failed; "ok &&
    // Write" would skip every write after the first failure. Any failure then aborts before
    // signing.
    bool ok = key.WriteInteger("Version", settings_.Version);
    ok = key.WriteString("Name", settings_.Name) && ok;
    ok = key.WriteString("HomePath", settings_.HomePath) && ok;
    ok = key.WriteString("Paths", settings_.Paths) && ok;
    ok = key.WriteString("SearchMask", SearchMask) && ok;
    ok = key.WriteString("Host", settings_.Host) && ok;
    ok = key.WriteInteger("Port", settings_.Port) && ok;
    ok = key.WriteInteger("SecPassiveLogonMethod", settings_.PassiveLogonMethod) && ok;
    ok = key.WriteString("SecPassivePassword", EncryptPassword(settings_.PassivePassword, folder_id)) && ok;
    ok = key.WriteString("SecPassiveCertificate", settings_.PassiveCertificate) && ok;
    ok = key.WriteInteger("SecActiveLogonMethod", settings_.ActiveLogonMethod) && ok;
    ok = key.WriteString("SecActivePassword", EncryptPassword(settings_.ActivePassword, folder_id)) && ok;
    ok = key.WriteString("SecActiveCertificate", settings_.ActiveCertificate) && ok;
    ok = key.WriteBool("CanRegister", settings_.CanRegister) && ok;
    ok = key.WriteBool("WorkFlowFolder", settings_.WorkflowFolder) && ok;
    ok = key.WriteBool("Owner", settings_.Owner) && ok;
    ok = key.WriteString("Attributes", JoinLines(settings_.Attributes, "|")) && ok;
    ok = key.WriteString("AlternativeHosts", settings_.AlternativeHosts.ToText()) && ok;
    ok = key.WriteBool("UseEncryption", settings_.UseEncryption) && ok;
    if (!ok)
    {
        throw EAbort();
    }
    // Reached only when every value above was written.
    SignShareKey(key);
    auto permissions = RegistryKey::Open(std::string(PermissionsFolderPath) + folder_id, true);
    // A failed first write skips the second (short-circuit); either failure, or a key that cannot
    // be opened, aborts.
    if (!permissions || !permissions->WriteInteger(DefaultReadAccessName, settings_.PassivePolicyAccess) ||
        !permissions->WriteInteger(DefaultCollaborationAccessName, settings_.ActivePolicyAccess))
    {
        throw EAbort();
    }
}

void TVaskFolder::SaveAttributesToRegistry()
{
    std::string const folder_id = Id();
    auto const lock = Guard();
    RegistryKey key = OpenShareKeyForWriting(folder_id);
    bool ok = key.WriteBool("UseEncryption", settings_.UseEncryption);
    ok = key.WriteBool("WorkFlowFolder", settings_.WorkflowFolder) && ok;
    ok = key.WriteString("Attributes", JoinLines(settings_.Attributes, "|")) && ok;
    ok = key.WriteString("AttributesFrom", settings_.AttributesFrom) && ok;
    if (!ok)
    {
        throw EAbort();
    }
}

// The name and value are checked before anything changes. The rule is "key=value", and a value may
// hold "=" since a rule is split at its first "=".
void TVaskFolder::SetMatchAttr(std::string const& key, std::string const& value, bool set_reset)
{
    // The stored list is split at ";" and a rule at its first "=".
    if (key.find_first_of(";=") != std::string::npos || value.find(';') != std::string::npos)
    {
        throw std::invalid_argument("A visibility rule cannot hold \";\", nor \"=\" in its name");
    }
    std::string const rule = key + "=" + value;
    std::string const folder_id = Id();
    auto const lock = Guard();
    // Matched without case on the whole rule: setting "Dept=Sales" finds a stored "dept=sales" and
    // returns without writing.
    auto const found = std::find_if(
        settings_.MatchAttr.begin(),
        settings_.MatchAttr.end(),
        [&](std::string const& present) { return platform::SameText(present, rule); });
    if (set_reset)
    {
        if (found != settings_.MatchAttr.end())
        {
            return;
        }
        settings_.MatchAttr.push_back(rule);
    }
    else if (found != settings_.MatchAttr.end())
    {
        settings_.MatchAttr.erase(found);
    }
    RegistryKey share_key = OpenShareKeyForWriting(folder_id);
    if (!share_key.WriteString("MatchAttr", JoinLines(settings_.MatchAttr, ";")))
    {
        throw EAbort();
    }
}

namespace
{

// The listed children were found under the old value, so a change clears them before storing; an
// equal value keeps the listing.
template<typename T>
void SetListingValue(TVaskFolder& folder, T& field, T const& value)
{
    auto const lock = folder.Guard();
    if (field != value)
    {
        folder.Files().Clear();
        field = value;
    }
}

} // namespace

void TVaskFolder::SetHomePath(std::string const& value)
{
    SetListingValue(*this, settings_.HomePath, value);
}

void TVaskFolder::SetHost(std::string const& value)
{
    SetListingValue(*this, settings_.Host, value);
}

void TVaskFolder::SetPaths(std::string const& value)
{
    SetListingValue(*this, settings_.Paths, value);
}

void TVaskFolder::SetPort(std::int32_t value)
{
    SetListingValue(*this, settings_.Port, value);
}

// Returns OK at once when already logged on. The folder's own ListingClient is null, so only a
// subclass with a client gets past the check, and not while Registered.
int TVaskFolder::Logon(std::string const& password)
{
    if (LoggedOn)
    {
        return QXERR_OK;
    }
    auto const client = ListingClient();
    if (!client || Registered)
    {
        return QXERR_INVALID_CREDENTIALS;
    }
    std::string credential;
    std::string certificate;
    {
        auto const lock = Guard();
        // An empty password falls back to the stored passive one. Both are copied under the lock,
        // which is released before LogonToFolder waits on the gateway.
        credential = password.empty() ? settings_.PassivePassword : password;
        certificate = settings_.PassiveCertificate;
    }
    std::string msg;
    int const result = LogonToFolder(
        client->ShareHost(),
        client->Port(),
        Id(),
        false,
        credential,
        certificate,
        msg,
        PeerQueryTimings{ timings_.Endpoint, timings_.LogonWait });
    if (result == QXERR_OK)
    {
        LoggedOn = true;
    }
    return result;
}

void TVaskFolder::SetProxyHost(std::string value)
{
    auto const lock = Guard();
    settings_.ProxyHost = std::move(value);
    ProxyUpdate();
}

void TVaskFolder::SetProxyPort(std::int32_t value)
{
    auto const lock = Guard();
    settings_.ProxyPort = value;
    ProxyUpdate();
}

void TVaskFolder::SetProxyType(std::int32_t value)
{
    auto const lock = Guard();
    settings_.ProxyType = value;
    ProxyUpdate();
}

// Also called by holders of the tree lock, which is recursive. RecvPort follows ProxyPort whatever
// the ProxyType.
void TVaskFolder::ProxyUpdate()
{
    auto const lock = Guard();
    RecvPort = settings_.ProxyPort;
}

std::string TVaskFolder::AttributesText() const
{
    auto const lock = Guard();
    // Each attribute is followed by "\r\n", the last included.
    return JoinLines(settings_.Attributes, "\r\n");
}

// An id already known (compared without case) gets the new name even when the list is full; a new
// one beyond MaxMachines is refused with false.
bool TVaskFolder::SetMachine(std::string const& machine_id, std::string const& computer_name)
{
    auto const lock = Guard();
    for (auto& [id, name] : Machines)
    {
        if (platform::SameText(id, machine_id))
        {
            name = computer_name;
            return true;
        }
    }
    if (Machines.size() >= MaxMachines)
    {
        return false;
    }
    Machines.emplace_back(machine_id, computer_name);
    return true;
}

std::shared_ptr<TQxClient> TVaskFolder::ListingClient() const
{
    return nullptr;
}

std::optional<ListingFailure> TVaskFolder::PopulateFiles(std::shared_ptr<TVaskFile> entry)
{
    // A null entry lists the folder itself; this folder has no client to ask.
    return Populate(entry ? entry : shared_from_this(), nullptr);
}

// The clear and the adds are two separate lock scopes, so the lock is not held during the
// directory searches in LocalEntries.
void TVaskFolder::PopulateFiles(std::string const& relative_path, std::string const& home)
{
    (void)home;
    {
        auto const lock = Guard();
        Files().Clear();
    }
    auto found = LocalEntries(relative_path, shared_from_this());
    auto const lock = Guard();
    for (auto& entry : found)
    {
        Files().Add(std::move(entry));
    }
}

// Nothing when the folder cannot register. The bases and mask are copied under the lock and
// searched without it, in order: HomePath, JunctionDir, then each non-empty entry of Paths.
std::vector<std::shared_ptr<TVaskFile>> TVaskFolder::LocalEntries(
    std::string const& relative_path,
    std::shared_ptr<TVaskFile> const& parent)
{
    struct Search
    {
        std::string Base;
        std::uint32_t Attr;
    };
    std::vector<Search> searches;
    std::string mask;
    std::vector<std::shared_ptr<TVaskFile>> found;
    {
        auto const lock = Guard();
        if (!settings_.CanRegister)
        {
            return found;
        }
        mask = SearchMask;
        searches.push_back({ settings_.HomePath, HomeSearchAttr });
        searches.push_back({ platform::WithTrailingSlash(settings_.JunctionDir, platform::EmptyPath::StaysEmpty),
                             JunctionSearchAttr });
        for (auto const& path : platform::SplitText(settings_.Paths, ";", platform::EmptyPieces::KeptButTrailing))
        {
            if (!path.empty())
            {
                searches.push_back(
                    { platform::WithTrailingSlash(path, platform::EmptyPath::StaysEmpty), HomeSearchAttr });
            }
        }
    }
    // Taken once for the whole listing; Settings takes the lock itself.
    auto const roots = ServedRoots(*this);
    for (auto const& search : searches)
    {
        // An unsafe base or relative path gives no directory, and that base is skipped.
        auto const directory = platform::WireToLocal(search.Base, relative_path);
        if (!directory)
        {
            continue;
        }
        if (Logs(7))
        {
            Log(7, "QxFiles.TVaskFolder.PopulateFiles: FileMask=" + platform::Quoted((*directory / mask).string()));
        }
        platform::DirectorySearch finder;
        platform::SearchEntry item;
        // FindFirst and FindNext give 0 while they find an item. Dot entries are left out, and
        // links are listed so that LinkLeftOut can judge each one.
        for (int rc = finder.FindFirst(
                 *directory,
                 mask,
                 search.Attr,
                 item,
                 platform::DotEntries::LeftOut,
                 platform::OtherLinks::Listed);
             rc == 0;
             rc = finder.FindNext(item))
        {
            if (HasListCacheExtension(item.Name))
            {
                continue;
            }
            if (auto const why = LinkLeftOut(roots, *directory / item.Name, item.Link))
            {
                if (Logs(2))
                {
                    Log(2,
                        "QxFiles.TVaskFolder.PopulateFiles: left out " +
                            platform::Quoted((*directory / item.Name).string()) + ": " + std::string(*why));
                }
                continue;
            }
            // Create with a search record enters the new entry in the Id index.
            auto entry = TVaskFile::Create(parent, TSearchRec::FromSearchEntry(item), relative_path);
            // The base it was found under, so GetRemotePath joins RelativePath to the root that
            // holds the file.
            entry->RemoteHomePath = search.Base;
            found.push_back(std::move(entry));
        }
        finder.FindClose();
    }
    return found;
}

// ---- TRVaskFolder

std::shared_ptr<TRVaskFolder> TRVaskFolder::Create(std::string const& folder_id, ListingTimings timings)
{
    // BindClient reads the Host, Port and RecvPort that InitializeFolder has just loaded, so it
    // must come after it.
    auto folder = std::make_shared<TRVaskFolder>(PrivateTag{}, std::move(timings));
    folder->InitializeFolder(folder_id);
    folder->BindClient();
    return folder;
}

TRVaskFolder::TRVaskFolder(PrivateTag tag, ListingTimings timings)
    : TVaskFolder(tag, std::move(timings))
{
}

void TRVaskFolder::BindClient()
{
    auto const [host, port] = ReadSettings([](FolderSettings const& s) { return std::pair{ s.Host, s.Port }; });
    std::int32_t recv_port = 0;
    {
        auto const lock = Guard();
        recv_port = RecvPort;
    }
    // The client is stored weakly (Client locks it), so the folder does not keep it alive.
    SetClient(GetClientByHostPort(host, port, recv_port, Timings().Endpoint));
}

// A failure to load the settings propagates; a failure to bind is logged at level 8 and the
// previous client stays.
void TRVaskFolder::refresh()
{
    LoadFromRegistry();
    try
    {
        BindClient();
    }
    catch (std::exception const& error)
    {
        Log(8, std::string("QxFiles.TRVaskFolder.refresh (GetClientByHostPort): Exception ") + error.what());
    }
}

// Guarded by client_mutex_, not the tree lock. Null when the client is gone or was never bound.
std::shared_ptr<TQxShellClient> TRVaskFolder::Client() const
{
    std::scoped_lock lock{ client_mutex_ };
    return client_.lock();
}

void TRVaskFolder::SetClient(std::shared_ptr<TQxShellClient> const& client)
{
    std::scoped_lock lock{ client_mutex_ };
    client_ = client;
}

std::shared_ptr<TQxClient> TRVaskFolder::ListingClient() const
{
    return Client();
}

void TRVaskFolder::ActivateClient()
{
    auto const client = Client();
    if (!client)
    {
        return;
    }
    FolderSettings const settings = Settings();
    bool const encryption = settings.UseEncryption;
    TQxHostCollection const& alternatives = settings.AlternativeHosts;
    // A client whose encryption differs from the setting is stopped so that the steps below
    // restart it with the new setting. One already active is left as it is, host included.
    if (client->Encrypt() != encryption)
    {
        client->SetActive(false);
    }
    if (client->GetActive())
    {
        return;
    }
    client->SetEncrypt(encryption);
    client->SetShareHost(settings.Host);
    client->SetPort(settings.Port);
    client->AddFolder(Id());
    client->SetActive(true);
    // The alternatives are tried in order until one connects: when the primary fails and A
    // connects, B is never tried.
    for (std::size_t i = 0; !client->GetActive() && i < alternatives.Count(); ++i)
    {
        client->SetShareHost(alternatives.Items(i).Host);
        client->SetPort(alternatives.Items(i).Port);
        client->SetActive(true);
    }
    // Read from the client before the tree lock is taken, then stored under it.
    std::string local_address = client->LocalIP();
    std::string recv_address = client->State().RecvAddress;
    auto const lock = Guard();
    LocalAddress = std::move(local_address);
    RecvAddress = std::move(recv_address);
    if (ReadSettings([](FolderSettings const& s) { return s.ProxyType; }) == 0)
    {
        ProxyUpdate();
    }
}

// Registered is cleared even when there is no client.
void TRVaskFolder::DeactivateClient()
{
    if (auto const client = Client())
    {
        client->SetActive(false);
    }
    Registered = false;
}

// A null entry reloads the settings, pushes host and port to the client and lists the folder.
// Passing the folder itself reloads and rebinds through refresh; any other entry is listed as it
// is. Client() may be null here.
std::optional<ListingFailure> TRVaskFolder::PopulateFiles(std::shared_ptr<TVaskFile> entry)
{
    std::shared_ptr<TVaskFile> target = entry;
    if (!target)
    {
        LoadFromRegistry();
        if (auto const client = Client())
        {
            auto const settings = Settings();
            client->SetShareHost(settings.Host);
            client->SetPort(settings.Port);
        }
        target = shared_from_this();
    }
    else if (target.get() == this)
    {
        refresh();
    }
    return Populate(target, Client());
}

namespace
{

// The absolute ones of the home path, the junction directory (when asked) and the extra paths.
std::vector<std::filesystem::path> RootsOf(FolderSettings const& settings, bool junction)
{
    // Only paths that start with "/" after trimming are kept, made lexically normal: " /srv/a/./b/
    // " gives "/srv/a/b/", and a relative path adds nothing.
    std::vector<std::filesystem::path> roots;
    auto const add = [&](std::string_view text)
    {
        std::string const trimmed{ platform::Trim(text) };
        if (!trimmed.empty() && trimmed.front() == '/')
        {
            roots.emplace_back(std::filesystem::path{ trimmed }.lexically_normal());
        }
    };
    add(settings.HomePath);
    if (junction)
    {
        add(settings.JunctionDir);
    }
    for (auto const& path : platform::SplitText(settings.Paths, ";", platform::EmptyPieces::KeptButTrailing))
    {
        add(path);
    }
    return roots;
}

} // namespace

std::vector<std::filesystem::path> ServedRoots(TVaskFolder const& folder)
{
    auto const settings = folder.Settings();
    // A folder that cannot register serves no file.
    if (!settings.CanRegister)
    {
        return {};
    }
    return RootsOf(settings, true);
}

std::vector<std::filesystem::path> LocalRoots(TVaskFolder const& folder)
{
    // Unlike ServedRoots, this ignores CanRegister and leaves out the junction directory.
    return RootsOf(folder.Settings(), false);
}

std::vector<std::filesystem::path> RegisteredLocalRoots()
{
    std::vector<std::filesystem::path> roots;
    auto const shares = RegistryKey::OpenReadOnly(SharesKeyPath);
    if (!shares)
    {
        return roots;
    }
    // Every share subkey adds its HomePath and Paths roots, then its LocalHomePath root; a value
    // that cannot be read adds nothing. The settings are reset between the two passes so that
    // Paths are not counted twice.
    for (auto const& folder_id : shares->SubkeyNames())
    {
        auto const key = RegistryKey::OpenReadOnly(ShareKeyPath(folder_id));
        if (!key)
        {
            continue;
        }
        // Both home paths a folder may take are the user's, whichever kind of folder reads them.
        FolderSettings settings;
        settings.HomePath = key->ReadString("HomePath").ValueOr({});
        settings.Paths = key->ReadString("Paths").ValueOr({});
        auto const own = RootsOf(settings, false);
        roots.insert(roots.end(), own.begin(), own.end());
        settings = FolderSettings{};
        settings.HomePath = key->ReadString("LocalHomePath").ValueOr({});
        auto const local = RootsOf(settings, false);
        roots.insert(roots.end(), local.begin(), local.end());
    }
    return roots;
}

bool IsOwnFile(std::span<std::filesystem::path const> roots, std::filesystem::path const& path)
{
    std::error_code ec;
    // symlink_status sees the link itself, so a link that leads nowhere still exists here; any
    // error counts as not existing.
    if (!path.is_absolute() || !path.has_filename() ||
        !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    {
        return false;
    }
    // Only the parent is resolved, so links in the directories are followed but the final name is
    // not: a link that lies inside a root counts as own wherever it leads.
    std::filesystem::path const parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
    return !ec && platform::KeptRoots(roots).Covers(parent / path.filename());
}

std::optional<platform::FileDescriptor> OpenJunctionDirectory(TVaskFolder const& folder, std::string_view relative)
{
    std::string const junction = folder.ReadSettings([](FolderSettings const& s) { return s.JunctionDir; });
    // No junction directory, or a relative path WireToLocal refuses, opens nothing.
    auto const directory = junction.empty() ? std::nullopt : platform::WireToLocal(junction, relative);
    if (!directory)
    {
        return std::nullopt;
    }
    std::error_code ignored;
    // Errors are ignored here; the junction root is only opened below.
    std::filesystem::create_directories(junction, ignored);
    return platform::OpenServedDirectory(junction, directory->lexically_relative(junction));
}

std::optional<std::filesystem::path> MakeJunctionDirectory(TVaskFolder const& folder, std::string_view relative)
{
    auto const directory = OpenJunctionDirectory(folder, relative);
    // The real path read from the descriptor of the directory opened, or nullopt when none was
    // opened.
    return directory ? platform::RealPathOf(directory->Get()) : std::nullopt;
}

std::optional<std::string> OwnFileName(TVaskFile const& entry)
{
    auto const folder = entry.Root();
    if (!folder)
    {
        return std::nullopt;
    }
    std::string name;
    {
        auto const lock = entry.Guard();
        // Remote entries and folders have no own file name; the name is read under the lock, which
        // is released before ServedRoots.
        if (!entry.IsLocal || entry.IsFolder())
        {
            return std::nullopt;
        }
        name = entry.GetRemoteFileName();
    }
    auto const roots = ServedRoots(*folder);
    // An empty name (the text an unsafe RelativePath gives) or one outside the served roots is not
    // this machine's file.
    if (name.empty() || !platform::LiesInsideRoots(roots, name))
    {
        return std::nullopt;
    }
    return name;
}

} // namespace qx
