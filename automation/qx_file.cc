/*
 * Exposes one file-model entry to automation clients through IQxFile. Table maps each dispatch
 * name and id to a member. Each member reaches the entry through the weak entry_ pointer, either
 * through Read, which hands a const entry to a lambda, or through ReadMember, RunMember and
 * ChangeLocked with the shared Owner record. Free helpers build the client-facing path, the info
 * tip text and OLE dates from the entry's decoded find data. Open and the download members call
 * the library's download functions, and Open moves a finished download to a read-only temporary
 * copy before asking the settings to open it.
 */
#include "automation/qx_file.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "automation/dispatch_entries.h"
#include "automation/file_attributes.h"
#include "automation/library_downloads.h"
#include "automation/qx_files.h"
#include "automation/qx_folder.h"
#include "automation/visibility.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/datetime.h"
#include "platform/directory_search.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qx::automation
{

using namespace dispatch;
namespace
{

platform::FindData FindDataOf(TVaskFile const& entry)
{
    // Decodes the raw search record afresh on each call, so every getter that uses it sees the
    // record as it stands at that moment.
    return platform::DecodeFindData(entry.SearchRec().FindData);
}

// The level of the download members' trace.
constexpr std::uint16_t DownloadTraceLevel = 8;

std::shared_ptr<TVaskFolder> FolderOf(TVaskFile const& entry)
{
    auto folder = entry.Root();
    // A null root becomes EObjectGone, so callers such as get_FolderId and get_Host can
    // dereference the result without a check of their own.
    if (!folder)
    {
        throw EObjectGone();
    }
    return folder;
}

// A synchronous download that failed: its reason (its error box's text) is left as the thread's
// error information, for a caller that says more than that it failed.
void TellWhyNot(bool done, std::string const& failure)
{
    // ReportFailure is called only for a failed download that also produced text; a success, or a
    // failure with no text, leaves it uncalled.
    if (!done && !failure.empty())
    {
        ReportFailure(TQxFile::Owner, failure);
    }
}

} // namespace

bool MoveToTemporaryCopy(TVaskFile const& entry)
{
    std::string const copy = entry.TempPathName();
    // An empty temporary path stops before any move is tried, and a failed shell move also returns
    // false; in both cases no permissions are touched.
    if (copy.empty() || !ShellMoveFile(entry.GetCacheFileName(), copy))
    {
        return false;
    }
    // The copy is a view of someone else's file: changes made to it would be lost.
    std::error_code error;
    // With the default replace option, only the three read bits remain, so every write and execute
    // bit is cleared. The error_code overload turns a failure into a false result instead of an
    // exception, but the move has already happened by then.
    std::filesystem::permissions(
        copy,
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        error);
    return !error;
}

std::string InfoTipDate(std::uint64_t file_time)
{
    // The FILETIME is turned into a system_clock time point, then time_t, then local calendar time
    // through localtime_r, which writes into the caller's own tm.
    std::time_t const time = std::chrono::system_clock::to_time_t(platform::FromFileTime(file_time));
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr)
    {
        // A time that localtime_r cannot convert gives an empty string, so the info tip's Date
        // line then ends right after its label.
        return {};
    }
    // Starts from the classic locale so that a failed lookup of the user's locale below still
    // leaves a usable one.
    std::locale user = std::locale::classic();
    try
    {
        user = std::locale("");
    }
    catch (std::runtime_error const&)
    {
        // The environment names a locale this system does not have: the plain forms.
    }
    std::ostringstream text;
    text.imbue(user);
    // %x is the imbued locale's date form and %X its time form, both written through that locale's
    // time_put facet.
    text << std::put_time(&local, "%x");
    // The time is left out only when hour, minute and second are all zero: a write at 00:00:01
    // still shows its time.
    if (local.tm_hour != 0 || local.tm_min != 0 || local.tm_sec != 0)
    {
        text << ' ' << std::put_time(&local, "%X");
    }
    return text.str();
}

std::string InfoTipBlock(TVaskFile const& version, bool directory)
{
    std::string const remote = version.GetRemoteFileName();
    std::size_t const separator = remote.rfind('/');
    // Path keeps everything up to and including the last '/': "a/b/c.txt" gives "a/b/", and a name
    // with no '/' gives an empty path.
    std::string const place = separator == std::string::npos ? std::string{} : remote.substr(0, separator + 1);
    // Lines are joined by CR LF with none at the end, so get_InfoTip can put a blank line between
    // blocks.
    std::string block = "Owner: " + version.UserId + "\r\nComputer: " + version.ComputerName + "\r\nPath: " + place;
    if (!directory)
    {
        // Size is the 64-bit size from the find data, written in decimal without grouping.
        block += "\r\nSize: " + std::to_string(FindDataSize64(version.SearchRec().FindData));
    }
    // A folder's root has no directory entry of its own: no time to show.
    if (std::uint64_t const written = FindDataOf(version).LastWriteTime; written != 0)
    {
        block += "\r\nDate: " + InfoTipDate(written);
    }
    return block;
}

// Built once, on first call, as a function-local static, so the language initialises it once even
// when the first calls overlap. Most rows bind a getter or method directly. The lambda rows adapt
// shapes the plain helpers do not cover: an out-parameter returned as the result, a byte string
// passed as a span, and an indexed property put.
DispatchTable<IQxFile> const& TQxFile::Table()
{
    static DispatchTable<IQxFile> const table{ {
        Get("RemoteFilename", dispid::RemoteFilename, &IQxFile::get_RemoteFilename),
        Get("LocalFilename", dispid::LocalFilename, &IQxFile::get_LocalFilename),
        Get("OverlayIndex", dispid::OverlayIndex, &IQxFile::get_OverlayIndex),
        Get("Handle", dispid::Handle, &IQxFile::get_Handle),
        Get("Attributes", dispid::FileAttributes, &IQxFile::get_Attributes),
        Get("CreationTime", dispid::CreationTime, &IQxFile::get_CreationTime),
        Get("LastAccessTime", dispid::LastAccessTime, &IQxFile::get_LastAccessTime),
        Get("LastWriteTime", dispid::LastWriteTime, &IQxFile::get_LastWriteTime),
        Get("name", dispid::FileName, &IQxFile::get_name),
        Get("Local", dispid::Local, &IQxFile::get_Local),
        Get("Cached", dispid::Cached, &IQxFile::get_Cached),
        Get("ComputerName", dispid::ComputerName, &IQxFile::get_ComputerName),
        Get("UserId", dispid::UserId, &IQxFile::get_UserId),
        Get("RelativePath", dispid::RelativePath, &IQxFile::get_RelativePath),
        Get("FolderPath", dispid::FolderPath, &IQxFile::get_FolderPath),
        Get("CachePath", dispid::CachePath, &IQxFile::get_CachePath),
        Get("HomePath", dispid::FileHomePath, &IQxFile::get_HomePath),
        Get("CacheFilename", dispid::CacheFilename, &IQxFile::get_CacheFilename),
        Get("RemoteHomePath", dispid::RemoteHomePath, &IQxFile::get_RemoteHomePath),
        Get("Size", dispid::Size, &IQxFile::get_Size),
        Get("path", dispid::Path, &IQxFile::get_path),
        Get("Id", dispid::FileId, &IQxFile::get_Id),
        Get("Siblings", dispid::Siblings, &IQxFile::get_Siblings),
        { { "Download",
            dispid::Download,
            MemberKind::Method,
            { DispatchParam::Optional(VarType::String, std::string()),
              DispatchParam::Optional(VarType::Bool, false) } },
          [](IQxFile& file, DispatchArgs const& args, Variant& result)
          {
              // The out-parameter becomes the dispatch result and stays false if Download fails
              // before setting it; the HResult is passed back unchanged.
              bool done = false;
              HResult const hr = file.Download(args.String(0), args.Bool(1), &done);
              result = done;
              return hr;
          } },
        Get("LocalPathCount", dispid::LocalPathCount, &IQxFile::get_LocalPathCount),
        GetIndexed("LocalPath", dispid::LocalPath, &IQxFile::get_LocalPath),
        Get("Pidl", dispid::Pidl, &IQxFile::get_Pidl),
        { { "Pidl", dispid::Pidl, MemberKind::PropertyPut, { DispatchParam::Required(VarType::String) } },
          [](IQxFile& file, DispatchArgs const& args, Variant&)
          {
              // The Pidl arrives as a string of raw bytes and is viewed in place as unsigned bytes
              // with its full size, including any zero bytes; put_Pidl copies them into the entry.
              std::string const& bytes = args.String(0);
              return file.put_Pidl(
                  std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
          } },
        Get("Visible", dispid::Visible, &IQxFile::get_Visible),
        Get("IsVaskFolder", dispid::IsVaskFolder, &IQxFile::get_IsVaskFolder),
        Get("Parent", dispid::Parent, &IQxFile::get_Parent),
        Get("TempFilename", dispid::TempFilename, &IQxFile::get_TempFilename),
        Get("IsDirectory", dispid::IsDirectory, &IQxFile::get_IsDirectory),
        Get("FolderId", dispid::FolderId, &IQxFile::get_FolderId),
        Get("Files", dispid::Files, &IQxFile::get_Files),
        Get("MachineId", dispid::MachineId, &IQxFile::get_MachineId),
        Get("Host", dispid::FileHost, &IQxFile::get_Host),
        Get("Port", dispid::FilePort, &IQxFile::get_Port),
        Method("ClearCache", dispid::ClearCache, &IQxFile::ClearCache),
        Get("Filename", dispid::Filename, &IQxFile::get_Filename),
        Method("Open", dispid::Open, &IQxFile::Open),
        { { "GetTempPath", dispid::GetTempPath, MemberKind::Method, { DispatchParam::Optional(VarType::Bool, false) } },
          [](IQxFile& file, DispatchArgs const& args, Variant& result)
          {
              std::string path;
              // The optional flag, false by default, is passed to GetTempPath as in_comm_save_dlg,
              // and the path it settles on becomes the dispatch result.
              HResult const hr = file.GetTempPath(args.Bool(0), &path);
              result = std::move(path);
              return hr;
          } },
        Get("VaskFolder", dispid::VaskFolder, &IQxFile::get_VaskFolder),
        Method("UploadTo", dispid::UploadTo, &IQxFile::UploadTo),
        Get("InfoTip", dispid::InfoTip, &IQxFile::get_InfoTip),
        GetIndexed("Attribute", dispid::FileAttribute, &IQxFile::get_Attribute),
        { { "Attribute",
            dispid::FileAttribute,
            MemberKind::PropertyPut,
            { DispatchParam::Required(VarType::Index), DispatchParam::Required(VarType::String) } },
          [](IQxFile& file, DispatchArgs const& args, Variant&)
          {
              return file.put_Attribute(args.Index(0), args.String(1));
          } },
        { { "DownloadPicture",
            dispid::DownloadPicture,
            MemberKind::Method,
            { DispatchParam::Optional(VarType::String, std::string()),
              DispatchParam::Optional(VarType::Int32, std::int32_t{ 96 }),
              DispatchParam::Optional(VarType::Int32, std::int32_t{ 96 }),
              DispatchParam::Optional(VarType::Bool, true) } },
          [](IQxFile& file, DispatchArgs const& args, Variant& result)
          {
              bool done = false;
              // The defaults are an empty path, 96 by 96 and sync true; the int32 width and height
              // are passed on as given.
              HResult const hr = file.DownloadPicture(
                  args.String(0),
                  args.Int32(1),
                  args.Int32(2),
                  args.Bool(3),
                  &done);
              result = done;
              return hr;
          } },
    } };
    return table;
}

// Recurses up through Parent until a folder root supplies its Id. Each level below it appends a
// backslash and its name, so file b.txt in directory a of folder F gives "F\a\b.txt". A missing
// parent below the root throws EObjectGone.
std::string EntryPath(TVaskFile const& entry)
{
    if (entry.IsFolder())
    {
        return entry.Id();
    }
    auto const parent = entry.Parent();
    if (!parent)
    {
        throw EObjectGone();
    }
    return EntryPath(*parent) + "\\" + entry.GetName();
}

double OleDateOfFileTime(std::uint64_t file_time)
{
    // A zero time, which marks a missing time, returns -1 without any conversion. A time with no
    // DOS form, or a DOS form FromDosDateTime rejects, returns the same -1.
    if (file_time == 0)
    {
        return -1.0;
    }
    auto const dos = platform::ToDosDateTime(platform::FileTimeToDateTime(file_time));
    if (!dos)
    {
        return -1.0;
    }
    return platform::FromDosDateTime(*dos).value_or(-1.0);
}

TQxFile::TQxFile(std::weak_ptr<TVaskFile> entry)
    : entry_(std::move(entry))
{
}

ComPtr<IQxFile> TQxFile::Wrap(std::shared_ptr<TVaskFile> const& entry)
{
    // A null entry gives a null interface rather than a wrapper, so get_Parent returns null when
    // the entry has no parent.
    if (!entry)
    {
        return {};
    }
    // The shared pointer converts to the weak one the constructor takes, so the wrapper does not
    // keep the entry alive.
    return platform::MakeComObject<TQxFile>(entry);
}

std::shared_ptr<TVaskFile> TQxFile::Entry() const
{
    return Alive(entry_);
}

template<typename T, typename Body>
HResult TQxFile::Read(T* out, Body&& body)
{
    // Passes entry_ itself rather than Entry(), which leaves resolving the weak pointer to
    // ReadLocked.
    return ReadLocked(Owner, out, entry_, std::forward<Body>(body));
}

HResult TQxFile::get_RemoteFilename(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetRemoteFileName(); });
}

HResult TQxFile::get_LocalFilename(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetLocalFileName(); });
}

HResult TQxFile::get_OverlayIndex(std::int32_t* value)
{
    return Read(
        value,
        [](TVaskFile const& e) -> std::int32_t
        {
            // Folder roots always report 0. Next, -1 passes through unchanged, even for an
            // acknowledged entry. An acknowledged entry then reports 17 whatever its index, and
            // any other index is shifted up by one: a stored 4 is returned as 5.
            if (e.IsFolder())
            {
                return 0;
            }
            if (e.OverlayIndex == -1)
            {
                return -1;
            }
            // The overlay that marks a file the owner confirmed to have fetched.
            constexpr std::int32_t SyncAcknowledgedOverlay = 17;
            return e.SyncAcknowledged ? SyncAcknowledgedOverlay : e.OverlayIndex + 1;
        });
}

HResult TQxFile::get_Handle(std::int32_t* value)
{
    // Not a Read: Entry() is resolved here, and the running library's handle table maps the shared
    // entry to a number, so this member does not go through ReadLocked.
    return ReadMember(Owner, value, [&] { return RunningLibrary().Handles().HandleOf(Entry()); });
}

HResult TQxFile::get_Attributes(std::int32_t* value)
{
    return Read(value, [](TVaskFile const& e) { return static_cast<std::int32_t>(FindDataOf(e).Attributes); });
}

HResult TQxFile::get_CreationTime(double* value)
{
    // All three time getters convert through OleDateOfFileTime, so a zero or unconvertible time
    // reaches the client as -1.
    return Read(value, [](TVaskFile const& e) { return OleDateOfFileTime(FindDataOf(e).CreationTime); });
}

HResult TQxFile::get_LastAccessTime(double* value)
{
    return Read(value, [](TVaskFile const& e) { return OleDateOfFileTime(FindDataOf(e).LastAccessTime); });
}

HResult TQxFile::get_LastWriteTime(double* value)
{
    return Read(value, [](TVaskFile const& e) { return OleDateOfFileTime(FindDataOf(e).LastWriteTime); });
}

HResult TQxFile::get_name(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetName(); });
}

HResult TQxFile::get_Local(bool* value)
{
    // A folder's root is this machine's own; an entry is when it names a file of the folder here.
    return Read(value, [](TVaskFile const& e) { return e.IsFolder() ? e.IsLocal : OwnFileName(e).has_value(); });
}

HResult TQxFile::get_Cached(bool* value)
{
    return Read(value, [](TVaskFile const& e) { return e.IsCached(); });
}

HResult TQxFile::get_ComputerName(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.ComputerName; });
}

HResult TQxFile::get_UserId(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.UserId; });
}

HResult TQxFile::get_RelativePath(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.RelativePath; });
}

HResult TQxFile::get_FolderPath(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetFolderPath(); });
}

HResult TQxFile::get_CachePath(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetCachePath(); });
}

HResult TQxFile::get_HomePath(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetHomePath(); });
}

HResult TQxFile::get_CacheFilename(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.GetCacheFileName(); });
}

HResult TQxFile::get_RemoteHomePath(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.RemoteHomePath; });
}

HResult TQxFile::get_Size(std::int64_t* value)
{
    return Read(
        value,
        [](TVaskFile const& e) { return static_cast<std::int64_t>(FindDataSize64(e.SearchRec().FindData)); });
}

HResult TQxFile::get_path(std::string* value)
{
    // EntryPath walks the whole parent chain inside the one Read call.
    return Read(value, [](TVaskFile const& e) { return EntryPath(e); });
}

HResult TQxFile::get_Id(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.Id(); });
}

HResult TQxFile::get_Siblings(IQxFiles** value)
{
    // Siblings and Files differ only in ListKind. Entry() throws for a freed entry before WrapList
    // is reached, so WrapList's null case does not arise from here.
    return ReadMember(Owner, value, [&] { return TQxFiles::WrapList(Entry(), TQxFiles::ListKind::Siblings); });
}

HResult TQxFile::Download(std::string const& path, bool sync, bool* result)
{
    return ReadMember(
        Owner,
        result,
        [&]
        {
            Log(DownloadTraceLevel, "QxLibImpl.TQxFile.Download: ENTER");
            std::string failure;
            // failure receives the failure text, and TellWhyNot passes it on only when the
            // download returned false; if Download throws, the LEAVE line is not logged.
            bool const done = automation::Download(Entry(), path, sync, &failure);
            TellWhyNot(done, failure);
            Log(DownloadTraceLevel, "QxLibImpl.TQxFile.Download: LEAVE");
            return done;
        });
}

HResult TQxFile::get_LocalPathCount(std::int32_t* value)
{
    return Read(value, [](TVaskFile const& e) { return static_cast<std::int32_t>(e.GetLocalPathCount()); });
}

HResult TQxFile::get_LocalPath(std::int32_t index, std::string* value)
{
    return Read(
        value,
        [index](TVaskFile const& e)
        {
            // Negative indexes are rejected here with the same out_of_range text TQxFiles uses;
            // larger indexes are passed on to GetLocalPath.
            if (index < 0)
            {
                throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
            }
            return e.GetLocalPath(static_cast<std::size_t>(index));
        });
}

HResult TQxFile::get_Pidl(std::vector<std::uint8_t>* value)
{
    return Read(value, [](TVaskFile const& e) { return e.Pidl; });
}

HResult TQxFile::put_Pidl(std::span<std::uint8_t const> value)
{
    // Unlike the getters, this goes through ChangeLocked, which hands the lambda a mutable entry;
    // assign copies the bytes, so the caller's span need not outlive the call.
    return ChangeLocked(Owner, entry_, [&](TVaskFile& entry) { entry.Pidl.assign(value.begin(), value.end()); });
}

HResult TQxFile::get_Visible(bool* value)
{
    return ReadMember(Owner, value, [&] { return IsVisible(Entry()); });
}

HResult TQxFile::get_IsVaskFolder(bool* value)
{
    return Read(value, [](TVaskFile const& e) { return e.IsFolder(); });
}

HResult TQxFile::get_Parent(IQxFile** value)
{
    // Parent() may be null, and Wrap then yields a null interface rather than an error.
    return ReadMember(Owner, value, [&] { return Wrap(Entry()->Parent()); });
}

HResult TQxFile::get_TempFilename(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.TempPathName(); });
}

HResult TQxFile::get_IsDirectory(bool* value)
{
    // Folder roots count as directories here, even when IsDirectory alone would say otherwise.
    return Read(value, [](TVaskFile const& e) { return e.IsFolder() || e.IsDirectory(); });
}

HResult TQxFile::get_FolderId(std::string* value)
{
    // FolderOf throws EObjectGone when the root is gone, so this getter fails rather than
    // dereferencing null.
    return Read(value, [](TVaskFile const& e) { return FolderOf(e)->Id(); });
}

HResult TQxFile::get_Files(IQxFiles** value)
{
    return ReadMember(Owner, value, [&] { return TQxFiles::WrapList(Entry(), TQxFiles::ListKind::Children); });
}

HResult TQxFile::get_MachineId(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return e.MachineID; });
}

HResult TQxFile::get_Host(std::string* value)
{
    return Read(value, [](TVaskFile const& e) { return FolderOf(e)->Settings().Host; });
}

HResult TQxFile::get_Port(std::int32_t* value)
{
    return Read(value, [](TVaskFile const& e) { return FolderOf(e)->Settings().Port; });
}

HResult TQxFile::ClearCache()
{
    return RunMember(
        Owner,
        [&]
        {
            // A file's listing is its directory's.
            auto entry = Entry();
            // A plain file clears its parent's cache, and the parent goes through Alive the same
            // way entry_ does; folder roots and directories clear their own cache.
            if (!entry->IsFolder() && !entry->IsDirectory())
            {
                entry = Alive(std::weak_ptr<TVaskFile>(entry->Parent()));
            }
            entry->ClearCache();
        });
}

HResult TQxFile::get_Filename(std::string* value)
{
    return Read(
        value,
        [](TVaskFile const& e)
        {
            // Directories and folder roots never use OwnFileName. They, and files with no own name
            // on this machine, fall back to TempPathName, so the result is never the remote name.
            bool const directory = e.IsFolder() || e.IsDirectory();
            auto const own = directory ? std::nullopt : OwnFileName(e);
            return own ? *own : e.TempPathName();
        });
}

HResult TQxFile::Open()
{
    return RunMember(
        Owner,
        [&]
        {
            auto const entry = Entry();
            std::string file;
            bool local = false;
            {
                // IsLocal is read under the entry's guard, and the lock is dropped when the block
                // ends, so the download and the opener below run without it.
                auto const lock = entry->Guard();
                local = entry->IsLocal;
            }
            if (local)
            {
                // A folder's root is this machine's own; an entry names a file of the folder here.
                auto const own = entry->IsFolder() ? entry->GetRemoteFileName() : OwnFileName(*entry);
                // The log keeps the full remote path, while the exception gives the client only
                // the entry's name.
                if (!own)
                {
                    // A list that named this machine for a file outside the folder's roots here.
                    Log(1,
                        "ERROR. QxLibImpl.TQxFile.Open: " + platform::Quoted(entry->GetRemoteFileName()) +
                            " is no file of the folder on this machine: not opened");
                    throw std::runtime_error("\"" + entry->GetName() + "\" is no file of this machine's folder.");
                }
                file = *own;
            }
            else
            {
                // Non-local entries open their temporary copy, and a copy already cached is opened
                // as it stands, with no new download.
                file = entry->TempPathName();
                if (!entry->IsCached())
                {
                    // Nothing is fetched that no program could open.
                    if (auto const missing = RunningLibrary().Settings().MissingOpener())
                    {
                        throw std::runtime_error(platform::NoProgramText(file, *missing));
                    }
                    // A failed download is reported by the download pool itself.
                    if (!automation::Download(entry, "", true))
                    {
                        // Returning here opens nothing and throws nothing.
                        return;
                    }
                    // The finished download is moved to the temporary path and made read-only
                    // before it is opened; a failed move is only logged.
                    if (!MoveToTemporaryCopy(*entry))
                    {
                        Log(1, "ERROR. QxLibImpl.TQxFile.Open: cannot move the copy to " + platform::Quoted(file));
                        return;
                    }
                }
            }
            // An empty path opens nothing and raises no error.
            if (!file.empty())
            {
                // The caller tells the user: nothing opened, and what was tried.
                platform::OpenOutcome const outcome = RunningLibrary().Settings().OpenFile(file);
                if (!outcome.Opened)
                {
                    throw std::runtime_error(platform::NoProgramText(file, outcome.Failure));
                }
            }
        });
}

HResult TQxFile::GetTempPath(bool in_comm_save_dlg, std::string* value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            auto const entry = Entry();
            std::string path;
            {
                auto const lock = entry->Guard();
                // A folder without a home path has no place on this machine.
                path = entry->GetHomePath().empty() ? std::string{} : WithoutTrailingSlash(entry->GetFolderPath());
                // Only a subdirectory appends its own name; a plain file or a folder root keeps
                // the path GetFolderPath gives.
                if (!path.empty() && entry->IsDirectory() && !entry->IsFolder())
                {
                    path += "/" + entry->GetName();
                }
            }
            std::error_code error;
            // The error_code overload returns false instead of throwing when the check fails, so
            // an unreadable path counts as missing.
            if (!path.empty() && !std::filesystem::is_directory(path, error))
            {
                if (in_comm_save_dlg)
                {
                    // For a save dialog the missing directory is created; this overload has no
                    // error_code, so a failure throws out of the member.
                    std::filesystem::create_directories(path);
                }
                else
                {
                    // Anywhere else, a missing directory falls back to the temporary directory
                    // below.
                    path.clear();
                }
            }
            // No place of the folder on this machine: the temporary directory.
            return path.empty() ? GetTempDir() : path;
        });
}

HResult TQxFile::get_VaskFolder(IQxFolder** value)
{
    return ReadMember(Owner, value, [&] { return TQxFolder::Wrap(FolderOf(*Entry())); });
}

HResult TQxFile::UploadTo(std::string const& machine_id)
{
    return RunMember(Owner, [&] { Entry()->SyncWithPeers(machine_id); });
}

HResult TQxFile::get_InfoTip(std::string* value)
{
    return Read(
        value,
        [](TVaskFile const& e)
        {
            // directory is worked out once, from this entry, and used for every block, so siblings
            // get a Size line exactly when this entry is a file.
            bool const directory = e.IsFolder() || e.IsDirectory();
            auto const siblings = e.Siblings().Items();
            // The count includes the entry itself: two siblings give "3 source(s):" followed by
            // three blocks, separated by blank lines.
            std::string tip = std::to_string(siblings.size() + 1) + " source(s):\r\n\r\n" + InfoTipBlock(e, directory);
            for (auto const& sibling : siblings)
            {
                tip += "\r\n\r\n" + InfoTipBlock(*sibling, directory);
            }
            return tip;
        });
}

HResult TQxFile::get_Attribute(VariantIndex const& index, std::string* value)
{
    // Both Attribute members use AttributesSection with the client's index as given, resolving the
    // entry through Entry() first.
    return ReadMember(Owner, value, [&] { return GetAttribute(*Entry(), AttributesSection, index); });
}

HResult TQxFile::put_Attribute(VariantIndex const& index, std::string const& value)
{
    return RunMember(Owner, [&] { SetAttribute(*Entry(), AttributesSection, index, value); });
}

HResult TQxFile::DownloadPicture(
    std::string const& path,
    std::int32_t width,
    std::int32_t height,
    bool sync,
    bool* result)
{
    return ReadMember(
        Owner,
        result,
        [&]
        {
            Log(DownloadTraceLevel, "QxLibImpl.TQxFile.Download: ENTER");
            std::string failure;
            // Width and height travel as a PictureSize. As with Download, the failure text is
            // passed on only when the call returns false.
            bool const done = automation::DownloadPicture(Entry(), path, PictureSize{ width, height }, sync, &failure);
            TellWhyNot(done, failure);
            Log(DownloadTraceLevel, "QxLibImpl.TQxFile.Download: LEAVE");
            return done;
        });
}

} // namespace qx::automation
