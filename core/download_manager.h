// The download pool: fetches files from other machines into local folders. It keeps a queue of
// download items, runs at most ForegroundLimit ordinary and BackgroundLimit silent (thumbnail)
// downloads at once, each kind in its own order of arrival, refuses a second request for a file
// already queued or running, and runs every download on a thread of its own that it joins. A
// caller can also run one download and wait for its end.
//
// A download is received into a hidden temporary sibling of its target and renamed into place
// only when complete: a failed or cancelled download leaves an earlier copy as it was. It is
// placed under the name it was asked for (the file part of SaveAs), whatever name the owner
// reports, so no owner can make it create a hidden file or change its name or extension. A
// target directory on another disk gets a copy, written the same way through a hidden sibling
// there. Every disk a download writes to keeps a reserve free (a share of a small disk's size);
// a download of known size is refused when it starts where the whole file would not fit beside
// the reserve, and is stopped where the disk fills while it is written. The error box says why a
// download failed, and a waited download gives the same text to its caller.
//
// Downloads that other machines ask for (QxServer's synchronisation downloads) are queued within
// bounds (PeerDownloadLimits), in total and per machine; the check for an equal download looks
// up an index, not the whole queue.
//
// The pool takes plain values (DownloadRequest), not file-model objects, so it does not depend on
// the shared-folder file model; the library fills a request from a file entry itself.
//
// Threads: requests come from any thread. One lock guards the queue and the running list; it is
// never held while a handler runs, a thread is joined or anyone is waited for. The handlers run on
// download threads and on the connection threads of the transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/connections.h"
#include "core/file_receive.h"
#include "core/transfer_prompts.h"

namespace qx
{

// The texts of the progress dialog and the error box.
inline constexpr std::string_view DownloadDialogTitle = "Downloading...";
inline constexpr std::string_view DownloadCancelText = "Operation is cancelled";
inline constexpr std::string_view DownloadErrorCaption = "Downloading Error";

// The error box's text for a download that the disk reserve stopped: the file Name, and the free
// space the download needs in Directory, and of that the file of FileSize bytes and the Reserve
// that stays free, each in megabytes rounded up to a tenth.
std::string DiskTooFullText(
    std::string const& name,
    std::string const& directory,
    std::int64_t file_size,
    std::uint64_t reserve);

// The error box's text for a download received whole that could not be written to Destination,
// its place: the file Name, and why (the system's text of Error).
std::string PlaceFailedText(std::string const& name, std::string const& destination, std::error_code error);

// The error box's text for a transfer that failed: the file Name, and why, from the transfer's
// result Code (core/messages.h) or its lost connection.
std::string TransferFailedText(std::string const& name, std::int32_t code, bool connection_lost);

// A disk as its file system counts it: its size and the bytes free for this user.
struct DiskSpace
{
    std::uint64_t Capacity = 0;
    std::uint64_t Free = 0;
};

// Bounds on the downloads other machines ask this one to make (QxServer's synchronisation
// downloads), counted waiting or running: at most Total of them and NameBytes of their names
// (MachineID, file name, target and FolderID), at most PerMachine of them and NameBytesPerMachine
// from one machine. The byte bounds keep what long names can make the queue hold small; the
// counts are wide enough for one machine's upload of a large folder.
struct PeerDownloadLimits
{
    std::size_t Total = 16384;
    std::size_t PerMachine = 4096;
    std::size_t NameBytes = 16 * 1024 * 1024;
    std::size_t NameBytesPerMachine = 4 * 1024 * 1024;
};

// What became of a request to queue a download.
enum class DownloadQueued
{
    Queued,
    AlreadyQueued, // an equal download is queued or running
    OverLimit, // PeerDownloadLimits reached
    Closing, // the pool is shutting down
};

// Kinds for PeekItem.
constexpr int DownloadKindForeground = 1;
constexpr int DownloadKindBackground = 2;

struct DownloadSettings
{
    int ForegroundLimit = 2;
    int BackgroundLimit = 4;
    ReceiveTimings Receive{};
    // The address cache that resolves owners and forgets them after a failure; must outlive the
    // pool.
    TQxMachineIDList* AddressCache = &gQxMachineIDs;
    // Null: no dialog, no box.
    std::shared_ptr<TransferPrompts> Prompts;
    // What an owner can make a download write: a silent download (a thumbnail) stops beyond
    // MaxThumbnailBytes, and every download stops where a disk it writes to would keep less
    // than its reserve free: the disk it is received on, and the target directory's, before and
    // while the file is copied there from another disk. Either ends it as failed. A disk's
    // reserve is DiskReserve, or its size divided by DiskReserveDivisor where that is less.
    std::int64_t MaxThumbnailBytes = 16 * 1024 * 1024;
    std::uint64_t DiskReserve = 64 * 1024 * 1024;
    std::uint64_t DiskReserveDivisor = 20;
    // A disk's free space is asked again after this many bytes written there, or sooner when
    // what is still to be written would not fit in what was free at the last look (on a network
    // file system each look is a round trip).
    std::uint64_t FreeSpaceLookEvery = 4 * 1024 * 1024;
    // The disk of a directory (nothing when unknown: no check); empty: the file system's own
    // count.
    std::function<std::optional<DiskSpace>(std::filesystem::path const& directory)> FreeSpace;
};

// Everything one download needs, copied, so that it outlives whatever it was made from.
struct DownloadRequest
{
    // The owner's gateway: the address from which the owner's own address is resolved.
    std::string GatewayHost;
    std::int32_t GatewayPort = 0;
    std::string MachineID; // the owner
    std::string FolderID;
    std::string FileName; // the owner's name of the file, sent in the request
    std::string SaveAs; // the local file while receiving; its directory is the only one the pool makes
    std::string DownloadDir; // the directory the download belongs to, SaveAs's but for a thumbnail kept elsewhere
    // Where the finished file goes; empty or equal to DownloadDir: it stays in DownloadDir.
    std::string TargetDir;
    std::string ComputerName; // the owner's, for the dialog
    std::int64_t FileSize = 0; // 0 when unknown (then there is no dialog)
    // FILETIMEs to give the finished file; 0 leaves a time as it is. A creation time cannot be
    // set on Linux and is carried only.
    std::uint64_t CreationTime = 0;
    std::uint64_t LastAccessTime = 0;
    std::uint64_t LastWriteTime = 0;
    // Background download: a thumbnail of Width x Height, no dialog, no error box, file stays
    // where SaveAs names it.
    bool Silent = false;
    bool ProgressFlag = false; // QXTAG_SHOWPROGRESS
    std::int32_t ThumbnailWidth = 96;
    std::int32_t ThumbnailHeight = 96;
    // Carried for the creators; the download itself does not use them.
    std::string OwnerLocalAddress;
    std::int32_t OwnerLocalPort = 0;
    std::string OwnerRecvAddress;
    std::int32_t OwnerRecvPort = 0;
    std::string GatewayHost2;
    std::int32_t GatewayPort2 = 0;
};

// How a call of Download names itself in the log at level 7, for a caller that describes the
// download in its own terms: Call, the line after ENTER (empty: the pool's own line), and
// Created, the line of the item's creation, written between its ENTER and LEAVE only when the
// item is queued (empty: no creation lines).
struct DownloadLogLines
{
    std::string Call;
    std::string Created;
};

class TQxDownloadManager;

// One requested download, from the queue to the end of its thread.
class TQxDownloadItem
{
public:
    using Handler = std::function<void(TQxDownloadItem const& item)>;

    TQxDownloadItem(DownloadRequest request, Handler on_completed);

    TQxDownloadItem(TQxDownloadItem const&) = delete;
    TQxDownloadItem& operator=(TQxDownloadItem const&) = delete;

    DownloadRequest const& Request() const
    {
        return request_;
    }

    bool Silent() const
    {
        return request_.Silent;
    }

    // A thread has been started (or is being started) for the item.
    bool Taken() const;

    // Where the finished file was placed; empty until then.
    std::string PlacedPath() const;

    // Why the download failed, as its error box says it (shown or not); empty until then.
    std::string FailureText() const;

private:
    friend class TQxDownloadManager;

    DownloadRequest const request_;
    Handler const on_completed_;
    // The queue's index key: MachineID, FolderID and FileName, letter case folded.
    std::string const key_;
    bool for_peer_ = false; // queued within PeerDownloadLimits; set before the item is queued

    mutable std::mutex mutex_;
    bool taken_ = false; // written under the manager's lock
    std::string placed_path_;
    std::string failure_text_;
};

class TQxDownloadManager
{
public:
    using Handler = std::function<void(TQxDownloadItem const& item)>;

    explicit TQxDownloadManager(DownloadSettings settings = {});

    // Shutdown.
    ~TQxDownloadManager();

    TQxDownloadManager(TQxDownloadManager const&) = delete;
    TQxDownloadManager& operator=(TQxDownloadManager const&) = delete;

    // QxServer's request: from the owner behind the gateway RemoteHost:RemotePort into SaveAs
    // (DownloadDir its directory, no size, no times).
    static DownloadRequest ServerRequest(
        std::string const& remote_host,
        std::int32_t remote_port,
        std::string const& machine_id,
        std::string const& folder_id,
        std::string const& file_name,
        std::string const& save_as,
        bool progress_flag);

    // A download, queued or, with Wait, run and waited for. False when an equal download is
    // queued or running; with Wait, whether the download succeeded; otherwise true. OnCompleted
    // runs once the file is in its place. A waited download that failed leaves its error box's
    // text (TQxDownloadItem::FailureText) in Failure when one is given. Each call writes one ENTER
    // and one LEAVE line at level 8.
    bool Download(
        DownloadRequest request,
        bool wait,
        TQxDownloadItem::Handler on_completed = {},
        DownloadLogLines const& lines = {},
        std::string* failure = nullptr);

    // A download another machine asks for (QxServer's synchronisation from it, a ServerRequest):
    // queued without waiting, refused (OverLimit) when the items queued this way reach Limits, in
    // total or from the same machine (MachineID). The check and the queuing are one step.
    DownloadQueued DownloadForPeer(DownloadRequest request, PeerDownloadLimits const& limits);

    // Whether one more download for MachineID would fit within Limits now (a check before the
    // work of preparing one; DownloadForPeer decides).
    bool PeerDownloadFits(std::string const& machine_id, PeerDownloadLimits const& limits) const;

    // An item in the queue (waiting or running) has the same MachineID, FolderID and FileName,
    // compared ignoring case.
    bool DownloadExists(std::string const& machine_id, std::string const& folder_id, std::string const& file_name)
        const;

    // Starts waiting items within the limits: at most one of each kind per call.
    void CheckDownloadList();

    // The first waiting item of the kind in queue order (DownloadKindForeground: not silent,
    // DownloadKindBackground: silent, other: either), marked taken; null when there is none.
    std::shared_ptr<TQxDownloadItem> PeekItem(int kind);

    // Runs the item on a thread of its own. With Wait, blocks (the calling thread's window
    // messages still flowing) until it ended and gives whether it succeeded; otherwise true.
    bool StartItem(std::shared_ptr<TQxDownloadItem> const& item, bool wait);

    // Asks every running download to stop and drops every item that has not been taken.
    void ClearItems();

    // Drops the waiting items that `drop` selects, asks the running downloads that `stop` selects
    // to stop and waits until they have ended (the calling thread's window messages still
    // flowing), then joins the ended threads. The selection is made under the pool's lock, the
    // waiting outside it. What the library's cancelling of thumbnails builds on. Must not be
    // called from a handler of the pool.
    using Selector = std::function<bool(TQxDownloadItem const& item)>;
    void CancelDownloads(Selector const& drop, Selector const& stop);

    // Refuses new downloads, drops the waiting ones, stops the running ones and joins them. No
    // other call of the pool may be running on another thread when it is called.
    void Shutdown();

    // Takes downloads again after Shutdown (the library started anew in the same process).
    void Reopen();

    // Started: at the owner's BEGIN, on the transfer's connection thread. Completed: once the
    // file has its times and stands in its place (so a handler can open it), on the download's
    // thread. Cancelled: for every download that does not succeed, whatever the cause. Failures
    // of a handler are ignored. A handler must not wait for downloads (CancelDownloads, a waited
    // Download, Shutdown).
    void SetOnDownloadStarted(Handler handler);
    void SetOnDownloadCompleted(Handler handler);
    void SetOnDownloadCancelled(Handler handler);

    // Replaces the prompts (null: no dialog, no box) for downloads started afterwards.
    void SetPrompts(std::shared_ptr<TransferPrompts> prompts);

    // The items in queue order (waiting and running) and how many threads run.
    std::vector<std::shared_ptr<TQxDownloadItem>> Items() const;
    int RunningCount() const;

private:
    struct Running;

    bool ExistsLocked(std::string const& key) const;
    bool PeerFitsLocked(std::string const& machine_key, std::size_t name_bytes, PeerDownloadLimits const& limits) const;
    std::shared_ptr<TQxDownloadItem> PeekItemLocked(int kind);
    // Marks the entry's item taken and starts its thread; the lock is held.
    void StartLocked(Running& running);
    // Takes a new item into the queue, its index and its counts; the lock is held.
    void EnterQueueLocked(std::shared_ptr<TQxDownloadItem> const& item);
    // Takes the items that `leaves` selects out of the queue, its index and its counts; the
    // lock is held.
    void LeaveQueueLocked(std::function<bool(TQxDownloadItem const& item)> const& leaves);
    // Joins the finished threads that nobody waits for, except the calling thread's own.
    void ReapFinished();
    // Download, with its ENTER and LEAVE lines; Limits (null: none) as DownloadForPeer's. Queued
    // tells what became of the request.
    bool Queue(
        DownloadRequest request,
        bool wait,
        TQxDownloadItem::Handler on_completed,
        DownloadLogLines const& lines,
        PeerDownloadLimits const* limits,
        DownloadQueued& queued,
        std::string* failure);
    // A download thread: opens the progress, receives into a temporary file, places it, and
    // reports the outcome.
    void Execute(Running& running, std::stop_token stop);
    // The item's file stands at Placed: the item and the handlers learn it.
    void Complete(Running& running, std::string const& placed);
    // The item failed for the reason Text tells: the item and the handlers learn it.
    void Fail(Running& running, std::string text);
    // The end of a download thread: leaves the counts, its item leaves the queue, the queue moves on.
    void Finish(Running& running);
    // DoDownloadStarted, DoDownloadCompleted (with the item's own handler) and
    // DoDownloadCancelled: Method names the handler in the log.
    void Notify(std::string_view method, Handler TQxDownloadManager::*which, TQxDownloadItem const& item);

    DownloadSettings const settings_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TQxDownloadItem>> queue_;
    // The keys of the queued items (each once: an equal request is refused), and how many items
    // were queued for other machines, in total and per folded MachineID.
    std::unordered_set<std::string> keys_;
    struct PeerShare
    {
        std::size_t Items = 0;
        std::size_t NameBytes = 0;
    };
    PeerShare peer_items_;
    std::unordered_map<std::string, PeerShare> peer_items_of_;
    std::vector<std::shared_ptr<Running>> running_;
    bool closing_ = false;

    mutable std::mutex handlers_mutex_;
    Handler on_started_;
    Handler on_completed_;
    Handler on_cancelled_;
    std::shared_ptr<TransferPrompts> prompts_;
};

// The download pool of this process. Programs call Shutdown before they end, while the log and
// the address cache still exist.
extern TQxDownloadManager gQxDownloadManager;

// The end of a program's downloads and sessions, with their finalization lines at Level: the
// download pool stops and is joined (while the log, the address cache and the zlib streams its
// threads use still exist), then the shared gateway sessions go that the folder lists and the
// downloads' look-ups of owners bound; last the transport's lines.
void FinalizeDownloadsAndSessions(std::uint16_t level);

} // namespace qx
