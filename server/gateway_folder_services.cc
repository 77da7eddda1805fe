#include "server/gateway_folder_services.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/statvfs.h>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/frame.h"
#include "core/list_fitting.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/text.h"
#include "server/gateway.h"

namespace qx
{

namespace
{

std::string Trimmed(std::string_view text)
{
    return std::string{ platform::Trim(text) };
}

// Identifiers compare ignoring letter case, file names do not: the cache names a folder and a
// machine in upper case, so that each has one directory however a peer wrote it.
std::string UpperGuid(std::string_view guid)
{
    std::string text{ guid };
    std::transform(
        text.begin(),
        text.end(),
        text.begin(),
        [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

bool Refuses(TQxPolAccess level)
{
    return level == TQxPolAccess::paDisabled || level == TQxPolAccess::paDenied;
}

bool AwaitsTheOwner(TQxPolAccess level)
{
    return level == TQxPolAccess::paPending || level == TQxPolAccess::paPrompt;
}

// The credentials a registration carries, as the folder list files them.
TQxGWFolderMachineNode RegisteredLogon(RegisterFolderRecord const& record)
{
    return TQxGWFolderMachineNode{
        .PassiveLogonMethod = static_cast<std::int32_t>(record.PassiveLogonMethod),
        .PassivePassword = record.PassivePassword,
        .PassiveCertificate = record.PassiveCertificate,
        .ActiveLogonMethod = static_cast<std::int32_t>(record.ActiveLogonMethod),
        .ActiveCertificate = record.ActiveCertificate,
        .ActivePassword = record.ActivePassword,
    };
}

// An owner's registration taken from its record: the folder's name, its credentials and its
// workflow settings.
void TakeRegistration(TQxRemoteFolderItem& item, RegisterFolderRecord const& record)
{
    auto const logon = RegisteredLogon(record);
    item.SetName(record.FolderName);
    item.SetActiveLogonMethod(logon.ActiveLogonMethod);
    item.SetActivePassword(logon.ActivePassword);
    item.SetActiveCertificate(logon.ActiveCertificate);
    item.SetPassiveLogonMethod(logon.PassiveLogonMethod);
    item.SetPassivePassword(logon.PassivePassword);
    item.SetPassiveCertificate(logon.PassiveCertificate);
    item.SetWorkflow(record.WorkflowFolder);
    item.SetAttributes(record.Attributes);
}

} // namespace

TQxGWFolderServices::TQxGWFolderServices(TQxGateway& gateway, GatewayFolderStores stores)
    : gateway_(gateway)
    , stores_(stores)
    , listings_(stores.ListingCacheBytes)
{
}

bool TQxGWFolderServices::Logs(int level) const
{
    return gateway_.Logs(level);
}

void TQxGWFolderServices::Log(int level, std::string_view text) const
{
    gateway_.Log(level, text);
}

void TQxGWFolderServices::Run(
    std::string_view handler,
    std::string_view error_separator,
    int trace_level,
    Peer const& connection,
    std::function<void()> const& work)
{
    // The lines are made only when they are written: every list a contributor stores passes here.
    auto const trace = [&](std::string_view what)
    {
        if (Logs(trace_level))
        {
            Log(trace_level, "TQxGateway." + std::string{ handler } + std::string{ what });
        }
    };
    trace(": ENTER");
    try
    {
        work();
    }
    catch (std::exception const& e)
    {
        Log(1,
            "ERROR. TQxGateway." + std::string{ handler } + std::string{ error_separator } +
                "Error:" + RemoveCRLF(e.what()));
        gateway_.GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION);
    }
    trace(": LEAVE");
}

// ---------------------------------------------------------------------------------------------
// Find and logon

void TQxGWFolderServices::GWACTION_FIND_FOLDER(TQxGWSender const& sender, MemoryStream& body, Peer const& connection)
{
    Run("GWACTION_FIND_FOLDER",
        ". ",
        8,
        connection,
        [&]
        {
            auto const record = ReadFindFolder(body);
            if (Logs(7))
            {
                Log(7,
                    "Action:" + std::string{ ActionName(ACTION_FIND_FOLDER) } +
                        " MachineID:" + sender.Entry->MachineID() + " RoleName:" + sender.RoleName +
                        " Folder:" + record.FolderID + "(" + record.FolderName + ")");
            }
            // Replies go after the lock: a peer that reads slowly holds up no one else.
            Found const found = FindRegistration(Trimmed(record.FolderID), record.FolderName);
            if (found.Code == QXERR_OK)
            {
                // The MachineID is the requester's own; readers take the FolderID alone.
                gateway_.GWCmdSendACK(
                    connection,
                    AckFindFolderRecord{ found.Id, found.Name, sender.Entry->MachineID() });
            }
            else
            {
                // Every error carries the requested FolderID, empty in a search by name.
                gateway_.GWCmdSendError(connection, ACTION_FIND_FOLDER, found.Code, record.FolderID);
            }
        });
}

TQxGWFolderServices::Found TQxGWFolderServices::FindRegistration(
    std::string const& folder_id,
    std::string const& folder_name)
{
    auto& remotes = *stores_.Remotes;
    std::scoped_lock lock{ remotes.Mutex() };
    auto const found = [](TQxRemoteFolderItem const& item)
    {
        return Found{ QXERR_OK, item.Id(), item.Name() };
    };
    if (!folder_id.empty())
    {
        // No registration is named by anything but braced GUID text.
        auto const* item = platform::IsGuidText(folder_id) ? remotes.FindById(folder_id) : nullptr;
        return item != nullptr ? found(*item) : Found{ QXERR_FOLDERID_NOT_FOUND, {}, {} };
    }
    if (folder_name.empty())
    {
        return Found{ QXERR_FOLDER_NOT_FOUND, {}, {} };
    }
    // Only accepted registrations answer to a name: any machine the policies do not refuse can
    // register a new folder under a name already taken, and one still waiting must not make the
    // accepted one ambiguous (nor be found in its place).
    std::size_t count = 0;
    TQxRemoteFolderItem const* named = nullptr;
    for (std::size_t i = 0; i < remotes.Count(); ++i)
    {
        auto const& item = remotes.Items(i);
        if (item.Allowed() && platform::SameText(item.Name(), folder_name))
        {
            named = named != nullptr ? named : &item;
            ++count;
        }
    }
    if (count == 1)
    {
        return found(*named);
    }
    return Found{ count == 0 ? QXERR_FOLDERNAME_NOT_FOUND : QXERR_FOLDERNAME_AMBIGUOUS, {}, {} };
}

bool TQxGWFolderServices::FileAccessRequest(
    TQxGWSender const& sender,
    std::string const& folder_id,
    std::string const& folder_name,
    bool collaboration)
{
    auto const info = sender.Entry->Info();
    return stores_.Policies->AddRequest(
        folder_id,
        folder_name,
        sender.Entry->MachineID(),
        info.ComputerName,
        info.UserID,
        collaboration,
        stores_.RequestBounds);
}

std::int32_t TQxGWFolderServices::AccessCode(
    TQxGWSender const& sender,
    std::string const& folder_id,
    std::string const& folder_name,
    bool collaborator)
{
    std::scoped_lock lock{ *stores_.PoliciesLock };
    // The level read before the request is filed decides.
    TQxPolAccess const level = stores_.Policies->GetAccess(folder_id, sender.Entry->MachineID(), collaborator);
    if (Refuses(level) || !FileAccessRequest(sender, folder_id, folder_name, collaborator))
    {
        return QXERR_DENIED;
    }
    return AwaitsTheOwner(level) ? QXERR_PENDING : QXERR_OK;
}

std::int32_t TQxGWFolderServices::OwnerAccessCode(
    TQxGWSender const& sender,
    std::string const& folder_id,
    std::string const& folder_name,
    bool takes_over)
{
    std::scoped_lock lock{ *stores_.PoliciesLock };
    std::string const& machine_id = sender.Entry->MachineID();
    TQxPolAccess const read = stores_.Policies->GetAccess(folder_id, machine_id, false);
    TQxPolAccess const collaboration = stores_.Policies->GetAccess(folder_id, machine_id, true);
    // Asked about the level that waits; the user's answer sets both.
    bool const about_collaboration = takes_over && read == TQxPolAccess::paAllowed;
    if (Refuses(read) || Refuses(collaboration) ||
        !FileAccessRequest(sender, folder_id, folder_name, about_collaboration))
    {
        return QXERR_DENIED;
    }
    // Another machine's folder needs every right its owner keeps; a folder of the machine's own
    // needs read access (collaboration is asked for at its logons).
    bool const allowed = read == TQxPolAccess::paAllowed && (!takes_over || collaboration == TQxPolAccess::paAllowed);
    return allowed ? QXERR_OK : QXERR_PENDING;
}

bool TQxGWFolderServices::IsOwner(TQxRemoteFolderItem const& item, TQxGWSender const& sender, bool own) const
{
    if (platform::SameText(item.Owner(), gateway_.MachineID()))
    {
        return own;
    }
    return platform::SameText(item.Owner(), sender.Entry->MachineID());
}

bool TQxGWFolderServices::IsAllowedOwner(TQxRemoteFolderItem const& item, TQxGWSender const& sender, bool own) const
{
    return item.Allowed() && IsOwner(item, sender, own);
}

bool TQxGWFolderServices::MaySendDefinitions(TQxGWSender const& sender, std::string const& folder_id, bool own)
{
    auto& remotes = *stores_.Remotes;
    std::scoped_lock lock{ remotes.Mutex() };
    auto const* item = remotes.FindById(folder_id);
    return item != nullptr && IsAllowedOwner(*item, sender, own);
}

void TQxGWFolderServices::GWACTION_LOGON_TO_FOLDER(
    TQxGWSender const& sender,
    MemoryStream& body,
    Peer const& connection)
{
    Run("GWACTION_LOGON_TO_FOLDER",
        " - ",
        8,
        connection,
        [&]
        {
            auto const record = ReadLogonToFolder(body);
            if (Logs(7))
            {
                Log(7,
                    "Sender:" + sender.Entry->MachineID() + " Role:" + sender.RoleName +
                        " FolderID:" + record.FolderID);
            }
            std::int32_t const code = LogonCode(sender, record, gateway_.IsOwnMachineConnection(connection));
            if (code == QXERR_OK)
            {
                gateway_.GWCmdSendACK(connection, AckLogonToFolderRecord{ record.FolderID, record.Collaborator });
            }
            else
            {
                gateway_.GWCmdSendError(connection, ACTION_LOGON_TO_FOLDER, code, record.FolderID);
            }
        });
}

std::int32_t TQxGWFolderServices::LogonCode(TQxGWSender const& sender, LogonToFolderRecord const& record, bool own)
{
    std::string const folder_id = Trimmed(record.FolderID);
    auto& remotes = *stores_.Remotes;
    std::scoped_lock lock{ remotes.Mutex() };
    auto const* item = platform::IsGuidText(folder_id) ? remotes.FindById(folder_id) : nullptr;
    if (item == nullptr)
    {
        return QXERR_FOLDERID_NOT_FOUND;
    }
    // The gateway's own machine needs only the credential.
    if (!own)
    {
        if (std::int32_t const code = AccessCode(sender, item->Id(), item->Name(), record.Collaborator))
        {
            return code;
        }
    }
    return item->CheckCredentials(record.Collaborator, record.Password, record.Certificate) ? QXERR_OK :
                                                                                              QXERR_INVALID_CREDENTIALS;
}

std::int32_t TQxGWFolderServices::FileRequestCode(
    TQxGWSender const& sender,
    std::int32_t action,
    MemoryStream& body,
    bool own)
{
    std::string folder_id;
    bool collaborator = false;
    try
    {
        if (action == ACTION_SYNC_FILE)
        {
            folder_id = Trimmed(ReadSyncFile(body).FolderID);
            collaborator = true;
        }
        else
        {
            folder_id = Trimmed(ReadReceiveFile(body).FolderID);
        }
    }
    catch (std::exception const& e)
    {
        Log(2, "TQxGateway.FileRequestCode: an unreadable request of " + sender.Entry->MachineID() + ": " + e.what());
        return QXERR_DENIED;
    }
    if (own)
    {
        return QXERR_OK;
    }
    std::int32_t code = QXERR_DENIED;
    {
        auto& remotes = *stores_.Remotes;
        std::scoped_lock lock{ remotes.Mutex() };
        auto const* item = platform::IsGuidText(folder_id) ? remotes.FindById(folder_id) : nullptr;
        if (item != nullptr)
        {
            code = IsAllowedOwner(*item, sender, own) ? QXERR_OK :
                                                        AccessCode(sender, item->Id(), item->Name(), collaborator);
        }
    }
    if (code != QXERR_OK && Logs(4))
    {
        Log(4,
            "Action:" + std::string{ ActionName(action) } + " Sender:" + sender.Entry->MachineID() + " Role:" +
                sender.RoleName + " FolderID:" + folder_id + " -> refused with code " + std::to_string(code));
    }
    return code;
}

// ---------------------------------------------------------------------------------------------
// Registration

void TQxGWFolderServices::FileRegistration(
    TQxGWSender const& sender,
    std::string const& folder_id,
    std::string const& folder_name,
    TQxGWFolderMachineNode const& logon)
{
    switch (gateway_.RegisterFolder(sender, folder_id, folder_name, logon))
    {
    case TQxGateway::Filing::Filed:
        break;
    case TQxGateway::Filing::FiledWithoutName:
        Log(2,
            "TQxGateway.GWACTION_REGISTER_FOLDER: filed " + sender.Entry->MachineID() + " in " + folder_id +
                " without its name (beyond the names the folder keeps)");
        break;
    case TQxGateway::Filing::Forgotten:
        Log(2,
            "TQxGateway.GWACTION_REGISTER_FOLDER: " + sender.Entry->MachineID() +
                " left before its registration was filed");
        break;
    }
}

bool TQxGWFolderServices::HasRoomForRegistration(std::string const& machine_id)
{
    auto& remotes = *stores_.Remotes;
    std::size_t mine = 0;
    std::size_t others = 0;
    for (std::size_t i = 0; i < remotes.Count(); ++i)
    {
        auto const& item = remotes.Items(i);
        // The gateway's own machine's registrations are accepted at once. Any peer can announce
        // the gateway's MachineID, so one of them still waiting under it is another machine's.
        if (item.Allowed() && platform::SameText(item.Owner(), gateway_.MachineID()))
        {
            continue;
        }
        ++others;
        mine += platform::SameText(item.Owner(), machine_id) ? 1 : 0;
    }
    return mine < stores_.MaxRegistrationsPerMachine && others < stores_.MaxRemoteRegistrations;
}

std::int32_t TQxGWFolderServices::RegistrationCode(
    TQxGWSender const& sender,
    std::string const& folder_id,
    RegisterFolderRecord const& record,
    bool own)
{
    auto& remotes = *stores_.Remotes;
    std::scoped_lock lock{ remotes.Mutex() };
    auto* item = remotes.FindById(folder_id);
    if (!record.Owner)
    {
        if (item == nullptr)
        {
            return QXERR_FOLDERID_NOT_FOUND;
        }
        return own ? QXERR_OK : AccessCode(sender, item->Id(), item->Name(), true);
    }
    std::string const& machine_id = sender.Entry->MachineID();
    // The answer. Only an allowed registration (0) and a new folder's first one (14) are kept;
    // anything else leaves the registration as it was.
    std::int32_t code = QXERR_OK;
    if (own || (item != nullptr && IsAllowedOwner(*item, sender, own)))
    {
        // The gateway's user's own machine, or the owner again (its folder server registers
        // after every connect, and a changed password comes so).
    }
    else if (item != nullptr && IsOwner(*item, sender, own))
    {
        // A new folder registered before and still waiting: allowed once the machine may read it.
        if ((code = OwnerAccessCode(sender, item->Id(), record.FolderName, false)) != QXERR_OK)
        {
            return code;
        }
    }
    else if (item != nullptr)
    {
        // Another machine's folder: owning it gives every right, so it is asked for like any
        // access (a reinstalled owner comes back under a new MachineID so).
        if ((code = OwnerAccessCode(sender, item->Id(), item->Name(), true)) != QXERR_OK)
        {
            return code;
        }
    }
    else if (!HasRoomForRegistration(machine_id))
    {
        Log(2,
            "TQxGateway.GWACTION_REGISTER_FOLDER: refused the new folder " + folder_id + " of " + machine_id +
                " (no room for more registrations of other machines)");
        return QXERR_DENIED;
    }
    else
    {
        // A new folder of another machine: kept, and waiting at its first registration.
        if (OwnerAccessCode(sender, folder_id, record.FolderName, false) == QXERR_DENIED)
        {
            return QXERR_DENIED;
        }
        code = QXERR_PENDING;
    }
    if (item == nullptr)
    {
        item = &remotes.Add();
        item->SetId(folder_id);
    }
    auto const info = sender.Entry->Info();
    item->SetAllowed(code == QXERR_OK);
    item->SetComputerName(info.ComputerName);
    item->SetUserID(info.UserID);
    item->SetOwner(machine_id);
    TakeRegistration(*item, record);
    if (!remotes.SaveItem(*item))
    {
        Log(1, "ERROR. TQxGateway.GWACTION_REGISTER_FOLDER. Error:Cannot store " + folder_id);
    }
    return code;
}

void TQxGWFolderServices::GWACTION_REGISTER_FOLDER(
    TQxGWSender const& sender,
    MemoryStream& body,
    Peer const& connection)
{
    Run("GWACTION_REGISTER_FOLDER",
        ". ",
        8,
        connection,
        [&]
        {
            auto const record = ReadRegisterFolder(body);
            std::string const& machine_id = sender.Entry->MachineID();
            if (Logs(7))
            {
                Log(7,
                    "Sender:" + machine_id + " Role:" + sender.RoleName + " FolderID:" + record.FolderID + "(" +
                        record.FolderName + ")");
            }
            std::string const folder_id = Trimmed(record.FolderID);
            // The FolderID names a registry key and a registration.
            if (!platform::IsGuidText(folder_id))
            {
                gateway_.GWCmdSendError(connection, ACTION_REGISTER_FOLDER, QXERR_FOLDERID_NOT_FOUND, record.FolderID);
                return;
            }
            if (platform::Trim(record.FolderName).empty())
            {
                gateway_
                    .GWCmdSendError(connection, ACTION_REGISTER_FOLDER, QXERR_FOLDERNAME_NOT_FOUND, record.FolderID);
                return;
            }
            // Refused before anything of it is kept; the machine's names too, which a stored
            // registration keeps.
            auto const machine = sender.Entry->Info();
            if (!RegistrationTextsFit(
                    { record.FolderName, machine.ComputerName, machine.UserID },
                    { record.PassivePassword,
                      record.PassiveCertificate,
                      record.ActivePassword,
                      record.ActiveCertificate,
                      record.Attributes }))
            {
                Log(2,
                    "TQxGateway.GWACTION_REGISTER_FOLDER: refused the registration of " + machine_id +
                        " (a text longer than the gateway keeps)");
                gateway_.GWCmdSendError(connection, ACTION_REGISTER_FOLDER, QXERR_DENIED, record.FolderID);
                return;
            }
            std::int32_t const code = RegistrationCode(
                sender,
                folder_id,
                record,
                gateway_.IsOwnMachineConnection(connection));
            // Replies go after the lock: a peer that reads slowly holds up no one else.
            if (code != QXERR_OK)
            {
                gateway_.GWCmdSendError(connection, ACTION_REGISTER_FOLDER, code, record.FolderID);
                return;
            }

            TQxGWFolderMachineNode const logon = RegisteredLogon(record);
            FileRegistration(sender, folder_id, record.FolderName, logon);
            if (Logs(7))
            {
                Log(7,
                    "Sender:" + machine_id + " Role:" + sender.RoleName + " FolderID:" + record.FolderID +
                        " FolderName:" + record.FolderName +
                        " LogonMethodP:" + std::to_string(logon.PassiveLogonMethod) +
                        " LogonMethodA:" + std::to_string(logon.ActiveLogonMethod));
            }
            gateway_.GWCmdSendACK(connection, AckRegisterFolderRecord{ record.FolderID, sender.Entry->SessionID() });
        });
}

void TQxGWFolderServices::GWACTION_UNREGISTER_FOLDER(
    TQxGWSender const& sender,
    MemoryStream& body,
    Peer const& connection)
{
    Run("GWACTION_UNREGISTER_FOLDER",
        ". ",
        7,
        connection,
        [&]
        {
            auto const record = ReadUnregisterFolder(body);
            gateway_.Folders().Unregister(Trimmed(record.FolderID), sender.Entry->MachineID());
            if (Logs(7))
            {
                Log(7,
                    "Sender:" + sender.Entry->MachineID() + " Role:" + sender.RoleName +
                        " FolderID:" + record.FolderID);
            }
            gateway_.GWCmdSendACK(connection, AckUnregisterFolderRecord{ record.FolderID });
        });
}

// ---------------------------------------------------------------------------------------------
// The file-list cache

std::string TQxGWFolderServices::CacheFileName(
    std::string_view folder_id,
    std::string_view machine_id,
    std::string_view path,
    bool create_dir) const
{
    if (!platform::IsGuidText(folder_id) || !platform::IsGuidText(machine_id))
    {
        return {};
    }
    if (create_dir)
    {
        std::string name = GetFileListCacheName(UpperGuid(machine_id), UpperGuid(folder_id), path, true, true);
        std::scoped_lock lock{ cache_root_mutex_ };
        cache_root_ = GetFileListCacheDir();
        return name;
    }
    // Every list stored and every list of a listing is named here: the cache's folder is looked
    // for once, and again when a write finds a folder missing (create_dir).
    std::string root;
    {
        std::scoped_lock lock{ cache_root_mutex_ };
        if (cache_root_.empty())
        {
            cache_root_ = GetFileListCacheDir();
        }
        root = cache_root_;
    }
    return GetFileListCacheNameIn(root, UpperGuid(machine_id), UpperGuid(folder_id), path);
}

std::optional<std::string> TQxGWFolderServices::CacheFolderID(
    std::string_view folder_id,
    std::int32_t action,
    Peer const& connection)
{
    std::string trimmed = Trimmed(folder_id);
    if (!platform::IsGuidText(trimmed))
    {
        gateway_.GWCmdSendError(connection, action, QXERR_FOLDERID_NOT_FOUND);
        return std::nullopt;
    }
    return trimmed;
}

void TQxGWFolderServices::LogCacheFile(
    TQxGWSender const& sender,
    std::string_view folder_id,
    std::string_view path,
    std::string_view cache) const
{
    if (Logs(7))
    {
        std::string const& machine_id = sender.Entry->MachineID();
        Log(7,
            "Sender:" + machine_id + " Role:" + sender.RoleName + " - MachineID:" + machine_id + " FolderID:" +
                std::string{ folder_id } + " PathName:" + std::string{ path } + " FileCache:" + std::string{ cache });
    }
}

std::optional<std::vector<std::uint8_t>> TQxGWFolderServices::ReadCache(std::string const& file_name) const
{
    if (file_name.empty())
    {
        return std::nullopt;
    }
    // Opened once: the read fails where CanOpenFile would (no regular file that opens). Each
    // list came in one message, so a larger file is none of the gateway's.
    return platform::ReadFileContent(file_name, MaxInflatedPayloadSize);
}

TQxListingCache::List TQxGWFolderServices::StoredList(
    std::string const& cache,
    std::string_view machine_id,
    bool log_reads)
{
    if (cache.empty())
    {
        return nullptr;
    }
    // A listing names each list it reads before and after the read, also one kept in memory.
    bool const logging = log_reads && Logs(7);
    auto const read = [&](std::size_t size)
    {
        Log(7, "FileCache:" + cache + " read, " + std::to_string(size) + " bytes");
    };
    if (auto list = listings_.Find(cache))
    {
        if (logging)
        {
            Log(7, "Reading FileCache:" + cache);
            read(list->ClearSize());
        }
        return list;
    }
    // Taken before the file is read: a list stored meanwhile is not replaced by this older copy.
    std::uint64_t const generation = listings_.Generation();
    if (logging && CanOpenFile(cache))
    {
        Log(7, "Reading FileCache:" + cache);
    }
    auto content = ReadCache(cache);
    if (!content)
    {
        return nullptr;
    }
    // A file in the cache is checked again as it is read (it may have been put there by hand) and is
    // handed out only when it speaks for the machine whose list it is.
    MemoryStream checked(std::move(*content));
    if (auto const named = ListMachineID(checked); !named || !platform::SameText(*named, machine_id))
    {
        Log(2,
            "TQxGateway: the list in FileCache:" + cache + " does not speak for " + std::string{ machine_id } +
                "; not used");
        return nullptr;
    }
    content = checked.TakeBytes();
    if (logging)
    {
        read(content->size());
    }
    std::string md5 = StreamMD5(*content);
    auto list = std::make_shared<TQxStoredList const>(std::move(md5), std::move(*content));
    // Coded before it is kept: the clear bytes of a list that deflates well may be more than the
    // cache keeps, and every listing (or offer) of it would read and deflate it again.
    list->Code();
    listings_.Adopt(cache, list, generation);
    return list;
}

std::size_t TQxGWFolderServices::ListingPayloadSize(SendFileListRecord const& record, TQxStoredList::Coded const& list)
{
    return list.Part ? ListingMessageSize(record, list.Part->ClearSize, list.Part.get()) :
                       ListingMessageSize(record, list.Clear ? list.Clear->size() : 0, nullptr);
}

std::optional<DeflatedPart> TQxGWFolderServices::PartForListing(
    std::string const& folder_id,
    std::string const& relative_path,
    std::span<std::uint8_t const> list)
{
    auto coding = CodeListing(folder_id, relative_path, list);
    if (!coding.Fits)
    {
        // A frame within the limit brought it, but the listing message that would carry it back
        // is larger than any receiver takes: it would be counted and never arrive.
        throw std::length_error(
            "The file list does not fit a listing message: " + std::to_string(list.size()) + " bytes");
    }
    // None when it fits uncompressed: deflated by the first listing that sends it.
    return std::move(coding.Part);
}

void TQxGWFolderServices::CheckDiskReserve(std::size_t size)
{
    // Far from the reserves, what was seen a moment ago less what was stored since will do.
    constexpr std::uint64_t Margin = 64ull * 1024 * 1024;
    constexpr std::uint64_t FileMargin = 4096;
    constexpr auto MaxAge = std::chrono::seconds(1);
    // A store takes a block beyond its bytes, and up to three file slots: the file, the
    // temporary sibling it is written to, and a new folder.
    constexpr std::uint64_t Block = 4096;
    constexpr std::uint64_t FilesPerStore = 3;
    std::uint64_t const charge = std::uint64_t{ size } + Block;
    auto const now = std::chrono::steady_clock::now();
    std::uint64_t const reserve = stores_.CacheDiskReserve;
    std::uint64_t const file_reserve = stores_.CacheFileReserve;
    std::scoped_lock lock{ reserve_mutex_ };
    bool const fresh = reserve_seen_ != std::chrono::steady_clock::time_point{} && now - reserve_seen_ < MaxAge;
    bool const near_files = files_counted_ &&
        (files_available_ < files_spent_ + FilesPerStore ||
         files_available_ - files_spent_ - FilesPerStore < file_reserve + FileMargin);
    if (!fresh || reserve_available_ < reserve_spent_ + charge ||
        reserve_available_ - reserve_spent_ - charge < reserve + Margin || near_files)
    {
        struct statvfs status
        {
        };
        std::string const folder = GetFileListCacheDir();
        if (::statvfs(folder.c_str(), &status) != 0)
        {
            throw std::system_error(errno, std::generic_category(), "Cannot examine " + folder);
        }
        reserve_available_ = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
        reserve_spent_ = 0;
        // Some file systems have no fixed number of file slots and report none.
        files_counted_ = status.f_files != 0;
        files_available_ = status.f_favail;
        files_spent_ = 0;
        reserve_seen_ = now;
    }
    std::uint64_t const available = reserve_available_ - reserve_spent_;
    if (available < reserve || available - reserve < charge)
    {
        throw std::runtime_error("Too little free disk space to keep the file list in " + GetFileListCacheDir());
    }
    if (files_counted_)
    {
        std::uint64_t const files = files_available_ - std::min(files_spent_, files_available_);
        if (files < file_reserve || files - file_reserve < FilesPerStore)
        {
            throw std::runtime_error("Too few free file slots to keep the file list in " + GetFileListCacheDir());
        }
    }
    reserve_spent_ += charge;
    files_spent_ += FilesPerStore;
}

void TQxGWFolderServices::GWACTION_FILELIST_MD5(TQxGWSender const& sender, MemoryStream& body, Peer const& connection)
{
    Run("GWACTION_FILELIST_MD5",
        " - ",
        8,
        connection,
        [&]
        {
            auto const record = ReadFileListMD5(body);
            auto const folder_id = CacheFolderID(record.FolderID, ACTION_FILELIST_MD5, connection);
            if (!folder_id)
            {
                return;
            }
            // Looking creates nothing: only a stored list needs the cache's folders.
            std::string const cache = CacheFileName(*folder_id, sender.Entry->MachineID(), record.RelativePath, false);
            LogCacheFile(sender, record.FolderID, record.RelativePath, cache);
            auto const stored = StoredList(cache, sender.Entry->MachineID());
            if (!stored && Logs(7))
            {
                Log(7, "FileCache=\"" + cache + "\" cann't be read");
            }
            std::string const local = stored ? stored->MD5() : StreamMD5(std::span<std::uint8_t const>{});
            bool const update = !platform::SameText(local, record.MD5);
            if (update)
            {
                if (Logs(7))
                {
                    Log(7,
                        "MD5 keys are different. This path needs update. ReceivedMD5=\"" + record.MD5 +
                            "\" LocalMD5=\"" + local + "\"");
                }
            }
            else
            {
                Log(7, "MD5 keys are equal. Don't need update this path");
                TouchFile(cache);
            }
            gateway_.GWCmdSendACK(connection, AckFileListMD5Record{ record.FolderID, record.RelativePath, update });
        });
}

void TQxGWFolderServices::GWACTION_FILELIST_SEND(TQxGWSender const& sender, MemoryStream& body, Peer const& connection)
{
    Run("GWACTION_FILELIST_SEND",
        " - ",
        8,
        connection,
        [&]
        {
            MemoryStream list;
            auto const record = ReadFileListSend(body, list);
            auto const folder_id = CacheFolderID(record.FolderID, ACTION_FILELIST_SEND, connection);
            if (!folder_id)
            {
                return;
            }
            // Members take a list's entries as those of the machine it names: it must name its
            // sender. Refused before anything is kept.
            if (auto const named = ListMachineID(list);
                !named || !platform::SameText(*named, sender.Entry->MachineID()))
            {
                Log(2,
                    "TQxGateway.GWACTION_FILELIST_SEND: refused a list of " + sender.Entry->MachineID() +
                        (named ? " that speaks for " + platform::Quoted(*named) :
                                 " that names no machine before its entries"));
                gateway_.GWCmdSendError(connection, ACTION_FILELIST_SEND, QXERR_INVALID_MACHINEID);
                return;
            }
            bool const own = gateway_.IsOwnMachineConnection(connection);
            // Any peer can announce the gateway's MachineID; only the own machine's connections
            // store that machine's lists.
            if (!own && platform::SameText(sender.Entry->MachineID(), gateway_.MachineID()))
            {
                Log(2,
                    "TQxGateway.GWACTION_FILELIST_SEND: refused a list of " + sender.Entry->MachineID() +
                        " that came over another host's connection");
                gateway_.GWCmdSendError(connection, ACTION_FILELIST_SEND, QXERR_INVALID_MACHINEID);
                return;
            }
            // Definitions in a list set the workflow of the folder at every member that reads it:
            // only the folder's accepted owner sends them.
            if (ListCarriesAttributes(list) && !MaySendDefinitions(sender, *folder_id, own))
            {
                Log(2,
                    "TQxGateway.GWACTION_FILELIST_SEND: refused a list of " + sender.Entry->MachineID() +
                        " with attribute definitions of a folder it does not own");
                gateway_.GWCmdSendError(connection, ACTION_FILELIST_SEND, QXERR_DENIED);
                return;
            }
            std::string const cache = CacheFileName(*folder_id, sender.Entry->MachineID(), record.RelativePath, false);
            // The list's own: an offer made before it is only what its sender said it would send.
            std::string const md5 = StreamMD5(list);
            // Refused before anything is kept.
            auto part = PartForListing(record.FolderID, record.RelativePath, list.Bytes());
            CheckDiskReserve(list.Size());
            LogCacheFile(sender, record.FolderID, record.RelativePath, cache);
            // Replaced whole, so that a listing reads the old list or the new one. Not synced: a
            // list lost to a power cut is sent again after the next MD5 offer. The folders are
            // made when the first list of a machine and folder is stored.
            auto const write = [&]
            {
                return platform::ReplaceFileContent(cache, list.Bytes(), 0600, platform::Durability::Renamed);
            };
            std::error_code ec = write();
            if (ec == std::errc::no_such_file_or_directory &&
                !CacheFileName(*folder_id, sender.Entry->MachineID(), record.RelativePath, true).empty())
            {
                ec = write();
            }
            if (ec)
            {
                throw std::system_error(ec, "Cannot write " + cache);
            }
            listings_.Store(
                cache,
                part ? std::make_shared<TQxStoredList const>(md5, list.TakeBytes(), std::move(*part)) :
                       std::make_shared<TQxStoredList const>(md5, list.TakeBytes()));
            gateway_.GWCmdSendACK(connection, AckFileListSendRecord{ record.FolderID, record.RelativePath, md5 });
        });
}

// ---------------------------------------------------------------------------------------------
// Listing

std::int32_t TQxGWFolderServices::ListingCode(TQxGWSender const& sender, std::string const& folder_id, bool own)
{
    if (own)
    {
        return QXERR_OK;
    }
    // A machine that may not log on may not read the listing either.
    auto& remotes = *stores_.Remotes;
    std::scoped_lock lock{ remotes.Mutex() };
    if (auto const* item = remotes.FindById(folder_id))
    {
        return IsAllowedOwner(*item, sender, own) ? QXERR_OK : AccessCode(sender, item->Id(), item->Name(), false);
    }
    // Nothing is registered to list; the policies may still refuse the folder.
    std::scoped_lock policies_lock{ *stores_.PoliciesLock };
    return Refuses(stores_.Policies->GetAccess(folder_id, sender.Entry->MachineID(), false)) ? QXERR_DENIED : QXERR_OK;
}

void TQxGWFolderServices::GWACTION_QUERY_FILELIST(TQxGWSender const& sender, MemoryStream& body, Peer const& connection)
{
    Run("GWACTION_QUERY_FILELIST",
        ". ",
        8,
        connection,
        [&]
        {
            auto const record = ReadQueryFileList(body);
            std::string const& requester = sender.Entry->MachineID();
            auto const checked = CacheFolderID(record.FolderID, ACTION_QUERY_FILELIST, connection);
            if (!checked)
            {
                return;
            }
            std::string const& folder_id = *checked;
            if (std::int32_t const code = ListingCode(sender, folder_id, gateway_.IsOwnMachineConnection(connection)))
            {
                gateway_.GWCmdSendError(connection, ACTION_QUERY_FILELIST, code);
                return;
            }
            // The contributors are copied under the folder list's lock; the lists are found after.
            auto const machines = gateway_.Folders().MachineIDsOf(folder_id);
            if (!machines)
            {
                gateway_.GWCmdSendACK(connection, AckQueryFileListRecord{ 0 });
                return;
            }
            // Every list is ready before the count goes: the count names only lists that will
            // be sent, and a list too large for any message (stored before it was refused) is
            // left out of both.
            struct Listing
            {
                std::string const* MachineID;
                SendFileListRecord Record;
                TQxStoredList::Coded List;
            };
            std::vector<Listing> listings;
            listings.reserve(machines->size());
            static auto const empty = std::make_shared<std::vector<std::uint8_t> const>();
            for (std::string const& machine_id : *machines)
            {
                auto const entry = gateway_.Machines().Find(machine_id);
                double const clock_offset = entry ? entry->ClockOffset() : 0.0;
                std::string const cache = CacheFileName(folder_id, machine_id, record.RelativePath, false);
                auto const stored = StoredList(cache, machine_id, true);
                Listing listing{ &machine_id,
                                 SendFileListRecord{ record.FolderID, record.RelativePath, clock_offset },
                                 stored ? listings_.Code(cache, stored) : TQxStoredList::Coded{ nullptr, empty } };
                std::size_t const size = ListingPayloadSize(listing.Record, listing.List);
                if (size > static_cast<std::size_t>(MaxPayloadSize))
                {
                    if (Logs(2))
                    {
                        Log(2,
                            "ERROR SENDING Action:" + std::string{ ActionName(ACTION_SEND_FILELIST) } +
                                " Sender:" + requester + " Role:" + sender.RoleName + " TO MachineID:" + machine_id +
                                " FolderID:" + record.FolderID + " PathName:" + record.RelativePath +
                                " - a message of " + std::to_string(size) + " bytes is too large");
                    }
                    continue;
                }
                listings.push_back(std::move(listing));
            }
            gateway_.GWCmdSendACK(connection, AckQueryFileListRecord{ static_cast<std::int32_t>(listings.size()) });
            for (auto const& listing : listings)
            {
                MemoryStream head;
                MemoryStream tail;
                WriteSendFileListAround(listing.Record, TQxStoredList::SizeOf(listing.List), head, tail);
                bool const sent = gateway_.WriteAround(
                    connection,
                    ACTION_SEND_FILELIST,
                    head.Bytes(),
                    listing.List,
                    tail.Bytes());
                int const level = sent ? 4 : 2;
                if (Logs(level))
                {
                    Log(level,
                        std::string{ sent ? "SEND" : "ERROR SENDING" } +
                            " Action:" + std::string{ ActionName(ACTION_SEND_FILELIST) } + " Sender:" + requester +
                            " Role:" + sender.RoleName + " TO MachineID:" + *listing.MachineID +
                            " FolderID:" + record.FolderID + " PathName:" + record.RelativePath);
                }
            }
        });
}

} // namespace qx
