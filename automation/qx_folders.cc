/*
 * Implements the library-wide IQxFolders automation object. It lists folders and their files,
 * finds file entries by local path, file id or handle, and creates unsaved folders. It also pairs
 * Lock and Unlock calls on the shared files lock and passes gateway logon and folder lookup
 * requests on. FindEntryByPath maps a local path under the junction root, or under a listed
 * folder's home path, to "<folder name>/<rest>", then walks that folder's listed children with
 * Descend. Populate installs a change hook that fires Update through the object's single-sink
 * connection point, and every member runs its work through ReadMember or RunMember with Owner.
 */
#include "automation/qx_folders.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/dispatch_entries.h"
#include "automation/file_attributes.h"
#include "automation/library_downloads.h"
#include "automation/qx_file.h"
#include "automation/qx_files.h"
#include "automation/qx_folder.h"
#include "core/file_ids.h"
#include "core/folder_requests.h"
#include "core/logging.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/identity.h"
#include "platform/text.h"

namespace qx::automation
{

using namespace dispatch;
namespace
{

// The level of the library's call trace.
constexpr std::uint16_t TraceLevel = 8;

void Trace(std::string_view member, std::string_view what, std::string_view name, std::string const& value)
{
    // The text is concatenated only when Logs reports the trace level as enabled; the line reads
    // "QxLibImpl.TQxFolders.<member>: <what> -> <name>=" followed by the quoted value.
    if (Logs(TraceLevel))
    {
        Log(TraceLevel,
            "QxLibImpl.TQxFolders." + std::string(member) + ": " + std::string(what) + " -> " + std::string(name) +
                "=" + platform::Quoted(value));
    }
}

std::shared_ptr<TQxList> FolderList()
{
    // Members call this instead of gQxFolderList.Get() directly, so a missing list becomes a
    // logic_error thrown inside the member's ReadMember or RunMember call.
    auto list = gQxFolderList.Get();
    if (!list)
    {
        throw std::logic_error("The library's folder list does not exist");
    }
    return list;
}

// Path is Base or lies below it, compared on whole components ("/a/bc" is not below "/a/b")
// and with case (the file system's names). Both without trailing separators; an empty Base
// contains nothing.
bool IsWithin(std::string_view path, std::string_view base)
{
    if (base.empty() || !path.starts_with(base))
    {
        return false;
    }
    // After the prefix test the match must end at a component boundary: base "/a/b" holds "/a/b"
    // (same size) and "/a/b/c" (next char '/') but not "/a/bc" (next char 'c'); a base ending in
    // '/', such as "/", holds every path that starts with it.
    return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

struct FolderPaths
{
    std::string Name;
    std::string Home; // without trailing separator; empty when the folder has none
    std::shared_ptr<TRVaskFolder> Folder;
};

// The listed folders' names and home paths, in list order.
std::vector<FolderPaths> ListedFolders()
{
    std::vector<FolderPaths> folders;
    for (auto const& [id, folder] : FolderList()->Lines())
    {
        // Name and HomePath come from one ReadSettings call, so both reflect the same settings
        // state; the home path loses its trailing separator here so IsWithin and equality tests
        // can compare it directly.
        auto [name, home] = folder->ReadSettings(
            [](FolderSettings const& s) {
                return std::pair{ s.Name, s.HomePath };
            });
        folders.push_back({ std::move(name), WithoutTrailingSlash(home), folder });
    }
    return folders;
}

// The entry at the rest of a path below Entry: a component at a time, names matched with
// case; an entry whose children have not been listed stands for everything below it.
std::shared_ptr<TVaskFile> Descend(std::shared_ptr<TVaskFile> entry, std::string_view rest)
{
    std::size_t position = 0;
    while (position < rest.size())
    {
        // min turns npos, found on the last component, into the end of Rest; position then moves
        // past the '/' or, after the last component, past the end, which ends the loop.
        std::size_t const end = std::min(rest.find('/', position), rest.size());
        std::string_view const component = rest.substr(position, end - position);
        position = end + 1;
        // Empty components from "a//b", or from a leading or trailing '/', are skipped, so "docs/"
        // and "docs" find the same entry.
        if (component.empty())
        {
            continue;
        }
        auto const children = entry->Files().Items();
        // No listed children yet: the walk stops and returns this ancestor, e.g. rest "docs/a.txt"
        // with docs not yet listed gives the docs entry.
        if (children.empty())
        {
            return entry;
        }
        auto const found = std::find_if(
            children.begin(),
            children.end(),
            [&](std::shared_ptr<TVaskFile> const& child) { return child->GetName() == component; });
        // Children are listed but none has this exact name, compared with case, so the path names
        // no entry.
        if (found == children.end())
        {
            return nullptr;
        }
        entry = *found;
    }
    return entry;
}

// The live entry of a file handle; a handle that finds none fails the call.
std::shared_ptr<TVaskFile> EntryOfHandle(std::int32_t handle)
{
    // A handle the running library's table does not know throws invalid_argument, whose text
    // carries the handle, e.g. "Invalid file handle 7: no such file".
    auto entry = RunningLibrary().Handles().Find(handle);
    if (!entry)
    {
        throw std::invalid_argument("Invalid file handle " + std::to_string(handle) + ": no such file");
    }
    return entry;
}

// The entry a local path names: below the junction root "<junction>/<folder name>/...", or
// below a listed folder's home path (the entry at the same place below the folder's root).
std::shared_ptr<TVaskFile> FindEntryByPath(std::string const& path)
{
    std::string p = WithoutTrailingSlash(path);
    std::string const junction = WithoutTrailingSlash(GetJunctionPath());
    auto const folders = ListedFolders();
    // Junction form: with junction "/j", "/j/Team/docs" becomes "/Team/docs".
    if (IsWithin(p, junction))
    {
        p = p.substr(junction.size());
    }
    else
    {
        // Folders without a home path have no place on this machine to be found by.
        for (auto const& folder : folders)
        {
            // The first listed folder whose home holds the path wins, in list order: with Team's
            // home "/home/u/team", "/home/u/team/docs" becomes "/Team/docs". A path under neither
            // the junction nor any home is used as it stands, with its first component taken as a
            // folder name.
            if (IsWithin(p, folder.Home))
            {
                p = "/" + folder.Name + p.substr(folder.Home.size());
                break;
            }
        }
    }
    if (p.starts_with('/'))
    {
        p.erase(0, 1);
    }
    // The first component names the folder and the remainder goes to Descend: "Team/docs/a" gives
    // name "Team" and rest "docs/a", while "Team" alone gives an empty rest, which returns the
    // folder's own entry.
    std::size_t const separator = p.find('/');
    std::string const name = p.substr(0, separator);
    std::string_view const rest = separator == std::string::npos ? std::string_view{} :
                                                                   std::string_view{ p }.substr(separator + 1);
    for (auto const& folder : folders)
    {
        // Names are compared exactly, with case; a name that no listed folder has gives null.
        if (folder.Name == name)
        {
            return Descend(folder.Folder, rest);
        }
    }
    return nullptr;
}

} // namespace

DispatchTable<IQxFolders> const& TQxFolders::Table()
{
    // Built once on first use and shared by all instances; members with out parameters or optional
    // arguments get their own parameter lists and lambdas instead of the Method helpers.
    static DispatchTable<IQxFolders> const table{ {
        MethodWithResult("Populate", dispid::Populate, &IQxFolders::Populate),
        MethodWithResult("FileByPath", dispid::FileByPath, &IQxFolders::FileByPath),
        MethodWithResult("FileById", dispid::FileById, &IQxFolders::FileById),
        Method("RemoveFolder", dispid::RemoveFolder, &IQxFolders::RemoveFolder),
        Method("Lock", dispid::Lock, &IQxFolders::Lock),
        Method("Unlock", dispid::Unlock, &IQxFolders::Unlock),
        { { "CancelDownloads",
            dispid::CancelDownloads,
            MemberKind::Method,
            { DispatchParam::Optional(VarType::Bool, false),
              DispatchParam::Optional(VarType::String, std::string()) } },
          [](IQxFolders& folders, DispatchArgs const& args, Variant&)
          {
              // Both arguments are optional: a late-bound call that leaves them out passes false
              // and an empty path.
              return folders.CancelDownloads(args.Bool(0), args.String(1));
          } },
        Get("JunctionPath", dispid::JunctionPath, &IQxFolders::get_JunctionPath),
        MethodWithResult("PathIsVaskFolder", dispid::PathIsVaskFolder, &IQxFolders::PathIsVaskFolder),
        MethodWithResult("PathInVaskFolder", dispid::PathInVaskFolder, &IQxFolders::PathInVaskFolder),
        MethodWithResult("NewVaskFolder", dispid::NewVaskFolder, &IQxFolders::NewVaskFolder),
        // Msg and FolderId are out parameters: a late-bound caller passes a reference to its
        // variable (or leaves them out and gets the result code only).
        { { "LogonToFolder",
            dispid::LogonToFolder,
            MemberKind::Method,
            { DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Int32),
              DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Bool),
              DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::String),
              DispatchParam::Output(VarType::String) } },
          [](IQxFolders& folders, DispatchArgs const& args, Variant& result)
          {
              std::string msg;
              std::int32_t code = 0;
              HResult const hr = folders.LogonToFolder(
                  args.String(0),
                  args.Int32(1),
                  args.String(2),
                  args.Bool(3),
                  args.String(4),
                  args.String(5),
                  &msg,
                  &code);
              // SetOut and the result assignment run whatever hr says, so even a failing call
              // hands back the message text and the code, which stays 0 unless the member set it.
              args.SetOut(6, std::move(msg));
              result = code;
              return hr;
          } },
        { { "FindFolderByName",
            dispid::FindFolderByName,
            MemberKind::Method,
            { DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Int32),
              DispatchParam::Required(VarType::String),
              DispatchParam::Output(VarType::String) } },
          [](IQxFolders& folders, DispatchArgs const& args, Variant& result)
          {
              std::string folder_id;
              std::int32_t code = 0;
              HResult const hr = folders.FindFolderByName(
                  args.String(0),
                  args.Int32(1),
                  args.String(2),
                  &folder_id,
                  &code);
              // Same pattern as LogonToFolder: folder_id goes to out argument 3, and code, 0
              // unless set, becomes the result regardless of hr.
              args.SetOut(3, std::move(folder_id));
              result = code;
              return hr;
          } },
        MethodWithResult("FileByHandle", dispid::FileByHandle, &IQxFolders::FileByHandle),
    } };
    return table;
}

namespace
{

// How often the calling thread holds gQxFilesLock through Lock: Unlock without a Lock of its own
// must not release a lock it does not hold.
thread_local int tFilesLockDepth = 0;

} // namespace

TQxFolders::TQxFolders()
{
    // One single-sink point for IQxFoldersEvents, kept in events_ for firing and added to points_
    // so FindConnectionPoint can hand it to clients.
    events_ = platform::MakeComObject<platform::SingleSinkConnectionPoint>(IQxFoldersEvents::Iid);
    points_.Add(events_);
}

TQxFolders::~TQxFolders()
{
    // Disconnects the sinks of all registered points when the object is destroyed.
    points_.DisconnectAll();
}

HResult TQxFolders::FindConnectionPoint(Guid const& iid, platform::IConnectionPoint** point)
{
    // Lookup by interface id is left to points_, which holds the IQxFoldersEvents point added in
    // the constructor.
    return points_.Find(iid, point);
}

void TQxFolders::FireUpdate()
{
    events_->Fire(dispid::Update);
}

HResult TQxFolders::Populate(std::string const& id, IQxFiles** value)
{
    // Kept outside the lambda because ReadMember gives back only the HResult, so the listing
    // failure must travel out separately and is checked after the call.
    std::optional<ListingFailure> failure;
    HResult const result = ReadMember(
        Owner,
        value,
        [&]
        {
            Trace("Populate", "ENTER", "Id", id);
            ComPtr<IQxFiles> files;
            DebugTrace("Populate Id: " + id);
            // An id known to gQxFileIds lists that entry's children; any other id enumerates the
            // folder list and hands out the folders instead.
            if (auto const entry = gQxFileIds.Find(id))
            {
                files = TQxFiles::WrapList(entry, TQxFiles::ListKind::Children);
                {
                    // The hook holds the event point, not this object: it stays safe to call
                    // after this object is gone (the point then has no sink).
                    auto const lock = entry->Guard();
                    // Assigning replaces any hook set by an earlier Populate of the same entry, so
                    // the latest caller's event point is the one that fires.
                    entry->Files().OnChange = [point = events_]
                    {
                        point->Fire(dispid::Update);
                    };
                }
                // Only an entry with a root folder is populated; PopulateFiles gives back the
                // listing failure, if any, that is reported after ReadMember.
                if (auto const folder = TVaskFile::GetRootFolder(entry))
                {
                    failure = folder->PopulateFiles(entry);
                }
            }
            else
            {
                auto const list = FolderList();
                EnumVaskFolders(*list);
                files = TQxFiles::WrapFolders(list);
            }
            Trace("Populate", "LEAVE", "Id", id);
            return files;
        });
    // Only a successful call that also has a failure becomes QX_S_OWNFILESONLY; a failed
    // ReadMember result is returned as it is.
    if (result == platform::S_OK && failure)
    {
        // The list is handed out all the same: it holds this machine's own files.
        ReportFailure(Owner, failure->Text);
        return QX_S_OWNFILESONLY;
    }
    return result;
}

HResult TQxFolders::FileByPath(std::string const& path, IQxFile** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            Trace("FileByPath", "ENTER", "Path", path);
            // A path that names no entry gives null from FindEntryByPath, which is passed to
            // TQxFile::Wrap as it is.
            auto file = TQxFile::Wrap(FindEntryByPath(path));
            Trace("FileByPath", "LEAVE", "Path", path);
            return file;
        });
}

HResult TQxFolders::FileById(std::string const& id, IQxFile** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            Trace("FileById", "ENTER", "Id", id);
            auto file = TQxFile::Wrap(gQxFileIds.Find(id));
            Trace("FileById", "LEAVE", "Id", id);
            return file;
        });
}

HResult TQxFolders::RemoveFolder(std::string const& id)
{
    return RunMember(
        Owner,
        [&]
        {
            auto const list = FolderList();
            // An unknown id is not an error: the call succeeds and the list is left unchanged.
            if (auto const folder = list->FindById(id))
            {
                list->Remove(folder);
            }
        });
}

HResult TQxFolders::Lock(std::string const& name)
{
    return RunMember(
        Owner,
        [&]
        {
            Log(TraceLevel, "FilesLock ENTER: " + name);
            // Blocks until the shared lock is free; the depth is raised only once the lock is
            // held, and the two log lines bracket the wait for Name's caller.
            gQxFilesLock.lock();
            ++tFilesLockDepth;
            Log(TraceLevel, "FilesLock LEAVE: " + name);
        });
}

HResult TQxFolders::Unlock(std::string const& name)
{
    return RunMember(
        Owner,
        [&]
        {
            Log(TraceLevel, "FilesUnLock ENTER: " + name);
            // The check runs before unlocking, so an Unlock on a thread with no Lock of its own
            // throws and leaves the lock untouched; each Unlock undoes one Lock.
            if (tFilesLockDepth == 0)
            {
                throw std::logic_error("The files lock is not held by this thread");
            }
            --tFilesLockDepth;
            gQxFilesLock.unlock();
            Log(TraceLevel, "FilesUnLock LEAVE: " + name);
        });
}

HResult TQxFolders::CancelDownloads(bool only_thumbnails, std::string const& path)
{
    return RunMember(
        Owner,
        [&]
        {
            Log(TraceLevel, "QxLibImpl.TQxFolders.CancelDownloads: ENTER");
            CancelThumbnails(gQxDownloadManager, only_thumbnails, path);
            Log(TraceLevel, "QxLibImpl.TQxFolders.CancelDownloads: LEAVE");
        });
}

HResult TQxFolders::get_JunctionPath(std::string* value)
{
    // Returned exactly as GetJunctionPath gives it; the other members strip its trailing separator
    // before comparing.
    return ReadMember(Owner, value, [] { return GetJunctionPath(); });
}

HResult TQxFolders::PathIsVaskFolder(std::string const& value, bool* result)
{
    return ReadMember(
        Owner,
        result,
        [&]
        {
            std::string const path = WithoutTrailingSlash(value);
            // Exact matches only, after both sides lose a trailing separator: "/home/u/team/"
            // equals home "/home/u/team", paths below it give false, and an empty value never
            // matches the junction or a home.
            if (!path.empty() && path == WithoutTrailingSlash(GetJunctionPath()))
            {
                return true;
            }
            auto const folders = ListedFolders();
            return std::any_of(
                folders.begin(),
                folders.end(),
                [&](FolderPaths const& folder) { return !folder.Home.empty() && folder.Home == path; });
        });
}

HResult TQxFolders::PathInVaskFolder(std::string const& value, bool* result)
{
    return ReadMember(
        Owner,
        result,
        [&]
        {
            std::string const path = WithoutTrailingSlash(value);
            // Unlike PathIsVaskFolder, anything at or below the junction root or a listed home
            // path counts, by IsWithin's component rule.
            if (IsWithin(path, WithoutTrailingSlash(GetJunctionPath())))
            {
                return true;
            }
            // A folder without a home path has no place on this machine: it contains no path.
            auto const folders = ListedFolders();
            return std::any_of(
                folders.begin(),
                folders.end(),
                [&](FolderPaths const& folder) { return IsWithin(path, folder.Home); });
        });
}

HResult TQxFolders::NewVaskFolder(std::string const& name, IQxFolder** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            auto const list = FolderList();
            // A leading '{' chooses the id form; the name check and the duplicate search below
            // both follow that choice.
            bool const braced = name.starts_with('{');
            // A braced text is the FolderID, which names the share key: GUID text only. Any
            // other name becomes the folder's directory below the junction root.
            if (braced ? !platform::IsGuidText(name) : !IsSafeFolderName(platform::Trim(name)))
            {
                throw std::invalid_argument("Unusable folder name " + platform::Quoted(name));
            }
            // An existing folder with that id or name gives a null folder and success, not an
            // error.
            bool const exists = braced ? list->FindById(name) != nullptr : list->FindByName(name) != nullptr;
            if (exists)
            {
                return ComPtr<IQxFolder>();
            }
            // Only the braced form passes an id to Create; a plain name gets an empty id, and the
            // listing settings come from the running library.
            auto const folder = TRVaskFolder::Create(
                braced ? name : std::string(),
                RunningLibrary().Settings().Listing);
            // Unsaved: the Id index keeps finding the listed folder of this Id, never this copy.
            folder->LeaveIndex();
            // The name is set in both forms to the text as passed, so a braced id also becomes the
            // folder's Name; WrapOwned keeps the folder alive because no list holds it.
            folder->ChangeSettings([&](FolderSettings& s) { s.Name = name; });
            return TQxFolder::WrapOwned(folder);
        });
}

HResult TQxFolders::LogonToFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_id,
    bool collaborator,
    std::string const& password,
    std::string const& certificate,
    std::string* msg,
    std::int32_t* result)
{
    // The output text is cleared first; if that fails, its HResult is returned and no logon is
    // tried.
    if (HResult const cleared = ClearOut(msg); platform::Failed(cleared))
    {
        return cleared;
    }
    return ReadMember(
        Owner,
        result,
        [&]
        {
            // qx::LogonToFolder writes its message into *msg, and its status, cast to int32,
            // becomes the result.
            return static_cast<std::int32_t>(
                qx::LogonToFolder(gw_ip, gw_port, folder_id, collaborator, password, certificate, *msg));
        });
}

HResult TQxFolders::FindFolderByName(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_name,
    std::string* folder_id,
    std::int32_t* result)
{
    // As in LogonToFolder, a failed ClearOut ends the call before any gateway lookup.
    if (HResult const cleared = ClearOut(folder_id); platform::Failed(cleared))
    {
        return cleared;
    }
    // FindFolder receives *folder_id, the caller's out text, with an empty last argument, and its
    // status, cast to int32, becomes the result.
    return ReadMember(
        Owner,
        result,
        [&] { return static_cast<std::int32_t>(FindFolder(gw_ip, gw_port, *folder_id, folder_name, "")); });
}

HResult TQxFolders::FileByHandle(std::int32_t handle, IQxFile** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            // Handle 0 gives a null file and success without a lookup; any other handle missing
            // from the table fails the call through EntryOfHandle.
            if (handle == 0)
            {
                return ComPtr<IQxFile>();
            }
            return TQxFile::Wrap(EntryOfHandle(handle));
        });
}

HResult TQxFolders::ReadRowDetails(std::int32_t handle, std::int32_t attribute_count, FileRowDetails* row)
{
    return ReadMember(
        Owner,
        row,
        [&]
        {
            auto const entry = EntryOfHandle(handle);
            FileRowDetails details;
            {
                // The four text fields are copied under the entry's Guard so they come from one
                // state; GetAttributes runs after the lock is released.
                auto const lock = entry->Guard();
                details.ComputerName = entry->ComputerName;
                details.UserId = entry->UserId;
                details.RemoteHomePath = entry->RemoteHomePath;
                details.RelativePath = entry->RelativePath;
            }
            details.Attributes = GetAttributes(*entry, AttributesSection, attribute_count);
            return details;
        });
}

} // namespace qx::automation
