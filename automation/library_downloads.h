// Downloads started from file entries: the library fills the download pool's plain request
// (core/download_manager.h) from an entry and its folder, and cancels queued thumbnails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/download_manager.h"
#include "core/vask_file.h"

namespace qx::automation
{

// The size a thumbnail is asked for, named so that width and height cannot change places.
struct PictureSize
{
    std::int32_t Width = 0;
    std::int32_t Height = 0;
};

// What a download of an entry asks for beyond the entry itself.
struct EntryDownload
{
    bool Thumbnail = false;
    PictureSize Size{}; // thumbnails only
    bool ProgressFlag = false; // sent as key 145 of the request; the library sends 0
    std::string Path; // the directory the finished file goes to; empty: it stays in the junction copy
};

// The request for an entry: the owner's addresses and gateway (the folder's host and port),
// size, owner, folder, the junction copy as the place it is received at, by its path as the entry
// gives it (a thumbnail without a Path: ThumbnailCopyFileName of it, outside the junction
// folders, while DownloadDir still names the junction directory), the owner's file name and the
// stored file times. Makes nothing on disk. Throws std::runtime_error when the entry's folder is
// gone.
DownloadRequest MakeDownloadRequest(TVaskFile const& entry, EntryDownload const& download);

// Queues the entry's download on Pool (false, queuing nothing, when an equal one is queued or
// running: same owner, folder and file name, letter case ignored). Whatever is received at the
// junction copy (all but a thumbnail without a Path) is received at its real place: its directory
// made below the folder's junction directory (MakeJunctionDirectory), DownloadDir and SaveAs named
// by the real path. A whole file placed as the junction copy removes the thumbnail kept for it.
// With Wait, runs it at once on its own thread and gives whether it succeeded (when it failed,
// Failure, where given, receives why, as its error box says it); otherwise true. False for no
// entry. Throws std::runtime_error, queuing nothing, when the junction copy's place
// does not lie inside the junction directory (a link there leads outside it), and for a whole
// file whose junction copy would replace a file of the user's own (IsOwnFile: a home path that is
// or lies in the junction directory).
bool DownloadEntry(
    TQxDownloadManager& pool,
    std::shared_ptr<TVaskFile> const& entry,
    EntryDownload const& download,
    bool wait,
    TQxDownloadItem::Handler on_completed = {},
    std::string* failure = nullptr);

// TVaskFile.Download and DownloadPicture on the process's pool; Failure as DownloadEntry's.
bool Download(
    std::shared_ptr<TVaskFile> const& entry,
    std::string const& path,
    bool wait,
    std::string* failure = nullptr);
bool DownloadPicture(
    std::shared_ptr<TVaskFile> const& entry,
    std::string const& path,
    PictureSize size,
    bool wait,
    std::string* failure = nullptr);

// Drops the waiting items except ordinary downloads when OnlyThumbnails is set, and except
// those received into the directory Path (letter case ignored) when Path is not empty; then
// stops the running thumbnails (every running download without OnlyThumbnails) and waits for
// them to end. The selection is taken under the pool's lock; stopping and waiting happen
// outside it.
void CancelThumbnails(TQxDownloadManager& pool, bool only_thumbnails, std::string const& path);

} // namespace qx::automation
