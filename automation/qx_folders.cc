#include "automation/qx_folders.h"

#include <stdexcept>

#include "automation/dispatch_entries.h"
#include "automation/library_downloads.h"
#include "automation/qx_file.h"
#include "automation/qx_files.h"
#include "core/file_ids.h"
#include "core/folder_requests.h"
#include "core/process_log.h"
#include "core/shellutils.h"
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
    if (Logs(TraceLevel))
    {
        Log(TraceLevel,
            "QxLibImpl.TQxFolders." + std::string(member) + ": " + std::string(what) + " -> " + std::string(name) +
                "=" + platform::Quoted(value));
    }
}

} // namespace

DispatchTable<IQxFolders> const& TQxFolders::Table()
{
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
              return folders.CancelDownloads(args.Bool(0), args.String(1));
          } },
        Get("JunctionPath", dispid::JunctionPath, &IQxFolders::get_JunctionPath),
        MethodWithResult("PathIsVaskFolder", dispid::PathIsVaskFolder, &IQxFolders::PathIsVaskFolder),
        MethodWithResult("PathInVaskFolder", dispid::PathInVaskFolder, &IQxFolders::PathInVaskFolder),
        MethodWithResult("NewVaskFolder", dispid::NewVaskFolder, &IQxFolders::NewVaskFolder),
        // Msg is an out parameter: through IDispatch the call gives the result code only.
        { { "LogonToFolder",
            dispid::LogonToFolder,
            MemberKind::Method,
            { DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Int32),
              DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Bool),
              DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::String) } },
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
              result = code;
              return hr;
          } },
        { { "FindFolderByName",
            dispid::FindFolderByName,
            MemberKind::Method,
            { DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Int32),
              DispatchParam::Required(VarType::String) } },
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
    events_ = platform::MakeComObject<platform::SingleSinkConnectionPoint>(IQxFoldersEvents::Iid);
    points_.Add(events_);
}

TQxFolders::~TQxFolders()
{
    points_.DisconnectAll();
}

HResult TQxFolders::FindConnectionPoint(Guid const& iid, platform::IConnectionPoint** point)
{
    return points_.Find(iid, point);
}

void TQxFolders::FireUpdate()
{
    events_->Fire(dispid::Update);
}

HResult TQxFolders::Populate(std::string const& id, IQxFiles** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            Trace("Populate", "ENTER", "Id", id);
            ComPtr<IQxFiles> files;
            if (auto const entry = gQxFileIds.Find(id))
            {
                files = TQxFiles::WrapList(entry, TQxFiles::ListKind::Children);
                {
                    // The hook holds the event point, not this object: it stays safe to call
                    // after this object is gone (the point then has no sink).
                    auto const lock = entry->Guard();
                    entry->Files().OnChange = [point = events_]
                    {
                        point->Fire(dispid::Update);
                    };
                }
                if (auto const folder = TVaskFile::GetRootFolder(entry))
                {
                    folder->PopulateFiles(entry);
                }
            }
            else
            {
                auto const list = gQxFolderList.Get();
                if (!list)
                {
                    throw std::logic_error("The library's folder list does not exist");
                }
                EnumVaskFolders(*list);
                files = TQxFiles::WrapFolders(list);
            }
            Trace("Populate", "LEAVE", "Id", id);
            return files;
        });
}

HResult TQxFolders::FileByPath(std::string const&, IQxFile** value)
{
    return NotImplemented(Owner, value);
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
            auto const list = gQxFolderList.Get();
            if (!list)
            {
                throw std::logic_error("The library's folder list does not exist");
            }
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
    return ReadMember(Owner, value, [] { return GetJunctionPath(); });
}

HResult TQxFolders::PathIsVaskFolder(std::string const&, bool* result)
{
    return NotImplemented(Owner, result);
}

HResult TQxFolders::PathInVaskFolder(std::string const&, bool* result)
{
    return NotImplemented(Owner, result);
}

HResult TQxFolders::NewVaskFolder(std::string const&, IQxFolder** value)
{
    return NotImplemented(Owner, value);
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
    if (HResult const cleared = ClearOut(msg); platform::Failed(cleared))
    {
        return cleared;
    }
    return ReadMember(
        Owner,
        result,
        [&]
        {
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
    if (HResult const cleared = ClearOut(folder_id); platform::Failed(cleared))
    {
        return cleared;
    }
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
            if (handle == 0)
            {
                return ComPtr<IQxFile>();
            }
            auto const entry = RunningLibrary().Handles().Find(handle);
            if (!entry)
            {
                throw std::invalid_argument("Invalid file handle " + std::to_string(handle) + ": no such file");
            }
            return TQxFile::Wrap(entry);
        });
}

} // namespace qx::automation
