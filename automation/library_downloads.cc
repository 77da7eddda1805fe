#include "automation/library_downloads.h"

#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "automation/library.h"
#include "core/folder_list.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/directory_search.h"
#include "platform/text.h"

namespace qx::automation
{

namespace
{

constexpr std::uint16_t TraceLevel = 8;

std::string DownloadLine(std::string_view prefix, DownloadRequest const& request)
{
    return std::string(prefix) + "MachineID=" + platform::Quoted(request.MachineID) +
        " FileName=" + platform::Quoted(request.FileName) +
        " Thumbnail=" + platform::Quoted(request.Silent ? "-1" : "0");
}

// A directory as one text with one trailing separator, for comparing.
std::string DirectoryKey(std::string const& directory)
{
    return (std::filesystem::path{ directory }.lexically_normal() / "").string();
}

// The user's own directories: those of every folder of the library's list (a home path of one
// folder may lie in another's junction directory) and the entry's own folder's, which need not be
// in the list.
std::vector<std::filesystem::path> OwnRoots(TVaskFolder const& folder)
{
    auto roots = LocalRoots(folder);
    if (auto const list = gQxFolderList.Get())
    {
        auto const all = LocalRoots(*list);
        roots.insert(roots.end(), all.begin(), all.end());
    }
    return roots;
}

// Receives the download at the real place of the junction copy: its directory made below the
// folder's junction directory (MakeJunctionDirectory), so that a link the user keeps there leads
// the file nowhere outside it. Throws std::runtime_error when that place is not inside it.
void TakeJunctionPlace(TVaskFile const& entry, DownloadRequest& request)
{
    auto const folder = entry.Root();
    std::string relative;
    {
        auto const lock = entry.Guard();
        relative = entry.RelativePath;
    }
    std::filesystem::path const name = std::filesystem::path{ request.SaveAs }.filename();
    auto const directory = folder ? MakeJunctionDirectory(*folder, relative) : std::nullopt;
    if (!directory)
    {
        throw std::runtime_error(
            platform::Quoted(request.SaveAs) +
            " does not lie inside the folder's junction directory (a link on the way leads outside it) or "
            "cannot be made there: nothing is written");
    }
    request.DownloadDir = platform::WithTrailingSlash(directory->string(), platform::EmptyPath::IsRoot);
    request.SaveAs = (*directory / name).string();
}

} // namespace

DownloadRequest MakeDownloadRequest(TVaskFile const& entry, EntryDownload const& download)
{
    auto const folder = entry.Root();
    if (!folder)
    {
        throw std::runtime_error("The file's folder no longer exists");
    }
    auto const lock = entry.Guard();
    auto const find_data = platform::DecodeFindData(entry.SearchRec().FindData);
    DownloadRequest request;
    request.OwnerLocalPort = entry.LocalPort;
    request.OwnerLocalAddress = entry.LocalAddress;
    request.OwnerRecvPort = entry.RecvPort;
    request.OwnerRecvAddress = entry.RecvAddress;
    std::tie(request.GatewayHost, request.GatewayPort) = folder->ReadSettings(
        [](FolderSettings const& s) {
            return std::pair{ s.Host, s.Port };
        });
    request.GatewayHost2 = request.GatewayHost;
    request.GatewayPort2 = request.GatewayPort;
    request.FileSize = static_cast<std::int64_t>(FindDataSize64(entry.SearchRec().FindData));
    request.MachineID = entry.MachineID;
    request.ComputerName = entry.ComputerName;
    request.FolderID = folder->Id();
    request.TargetDir = download.Path;
    request.DownloadDir = entry.GetCachePath();
    request.SaveAs = entry.GetCacheFileName();
    request.FileName = entry.GetRemoteFileName();
    request.CreationTime = find_data.CreationTime;
    request.LastAccessTime = find_data.LastAccessTime;
    request.LastWriteTime = find_data.LastWriteTime;
    request.ProgressFlag = download.ProgressFlag;
    request.Silent = download.Thumbnail;
    request.ThumbnailWidth = download.Size.Width;
    request.ThumbnailHeight = download.Size.Height;
    if (download.Thumbnail && download.Path.empty())
    {
        // A thumbnail never shows under the file's own name in the junction folder.
        // DownloadDir stays the junction directory the download belongs to (CancelThumbnails).
        request.SaveAs = ThumbnailCopyFileName(request.SaveAs);
    }
    return request;
}

bool DownloadEntry(
    TQxDownloadManager& pool,
    std::shared_ptr<TVaskFile> const& entry,
    EntryDownload const& download,
    bool wait,
    TQxDownloadItem::Handler on_completed,
    std::string* failure)
{
    if (!entry)
    {
        Log(TraceLevel, "QxDownloadPool.TQxDownloadManager.Download: ENTER");
        Log(TraceLevel, "QxDownloadPool.TQxDownloadManager.Download: LEAVE");
        return false;
    }
    DownloadRequest request = MakeDownloadRequest(*entry, download);
    std::string const cache = request.SaveAs;
    // A thumbnail without a Path is kept outside the junction folders; the pool makes its
    // directory, as any download's.
    if (!download.Thumbnail || !download.Path.empty())
    {
        TakeJunctionPlace(*entry, request);
    }
    if (!download.Thumbnail && download.Path.empty())
    {
        // The junction copy's place may lie in a home path (one made inside the junction root):
        // a file there is the user's own, and another machine's version never replaces it.
        auto const folder = entry->Root();
        if (folder && IsOwnFile(OwnRoots(*folder), request.SaveAs))
        {
            throw std::runtime_error(
                platform::Quoted(request.SaveAs) +
                " is a file of this machine's own: the other machine's version is not written over it");
        }
    }
    if (!download.Thumbnail)
    {
        // The whole file in the junction copy's place supersedes the thumbnail fetched for it
        // (named after the copy's path as the entry gives it).
        on_completed = [placed = request.SaveAs, cache, then = std::move(on_completed)](TQxDownloadItem const& item)
        {
            if (item.PlacedPath() == placed)
            {
                std::error_code ignored;
                std::filesystem::remove(ThumbnailCopyFileName(cache), ignored);
            }
            if (then)
            {
                then(item);
            }
        };
    }
    // The pool writes the call's ENTER and LEAVE lines, and the item's creation lines only when it
    // queues the item: it checks for an equal download and queues in one step (a waited item is
    // taken before it is queued, so no pool thread starts it too).
    DownloadLogLines const lines{
        .Call = DownloadLine("QxDownloadPool.TQxDownloadManager.Download: ", request),
        .Created = DownloadLine("QxDownloadPool.TQxDownloadItem.Create: ", request),
    };
    return pool.Download(std::move(request), wait, std::move(on_completed), lines, failure);
}

bool Download(std::shared_ptr<TVaskFile> const& entry, std::string const& path, bool wait, std::string* failure)
{
    EntryDownload download;
    download.Path = path;
    return DownloadEntry(gQxDownloadManager, entry, download, wait, {}, failure);
}

bool DownloadPicture(
    std::shared_ptr<TVaskFile> const& entry,
    std::string const& path,
    PictureSize size,
    bool wait,
    std::string* failure)
{
    EntryDownload download;
    download.Thumbnail = true;
    download.Size = size;
    download.Path = path;
    return DownloadEntry(gQxDownloadManager, entry, download, wait, {}, failure);
}

void CancelThumbnails(TQxDownloadManager& pool, bool only_thumbnails, std::string const& path)
{
    Log(TraceLevel, "QxDownloadPool.TQxDownloadManager.CancelThumbnails: ENTER");
    std::string const kept_directory = path.empty() ? std::string{} : DirectoryKey(path);
    // A download into the junction names its directory by the real path.
    std::string kept_real;
    if (!path.empty())
    {
        std::error_code ec;
        auto const real = std::filesystem::weakly_canonical(path, ec);
        kept_real = ec ? kept_directory : DirectoryKey(real.string());
    }
    auto const drop = [&](TQxDownloadItem const& item)
    {
        if (only_thumbnails && !item.Silent())
        {
            return false;
        }
        if (kept_directory.empty())
        {
            return true;
        }
        std::string const directory = DirectoryKey(item.Request().DownloadDir);
        return !platform::SameText(directory, kept_directory) && !platform::SameText(directory, kept_real);
    };
    auto const stop = [&](TQxDownloadItem const& item)
    {
        return !only_thumbnails || item.Silent();
    };
    pool.CancelDownloads(drop, stop);
    Log(TraceLevel, "QxDownloadPool.TQxDownloadManager.CancelThumbnails: LEAVE");
}

} // namespace qx::automation
