#include "core/download_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/process_log.h"
#include "core/utils.h"
#include "platform/datetime.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx
{

TQxDownloadManager gQxDownloadManager;

void FinalizeDownloadsAndSessions(std::uint16_t level)
{
    Log(level, "QxDownloadPool.finalization: ENTER");
    gQxDownloadManager.Shutdown();
    Log(level, "QxDownloadPool.finalization: LEAVE");
    gQxClients.Clear();
    Log(level, "QxUtils.finalization: ENTER");
    Log(level, "QxUtils.finalization: LEAVE");
}

namespace fs = std::filesystem;

namespace
{

// Set on the pool's own download threads: they never join other download threads, so two
// threads that end together cannot wait for each other.
thread_local bool tls_download_thread = false;

using platform::Quoted;

constexpr std::uint16_t TraceLevel = 8;
constexpr std::string_view LinePrefix = "QxDownloadPool.TQxDownloadManager.";

// The ENTER and LEAVE lines of a method of the pool.
auto MethodLines(std::string_view method)
{
    return ScopeLines{ TraceLevel,
                       [method]
                       {
                           return std::string{ LinePrefix } + std::string{ method } + ": ";
                       } };
}

// Letter case folded the way SameText ignores it.
std::string Folded(std::string_view text)
{
    std::string folded{ text };
    for (char& c : folded)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

// The queue's key of a download: equal for requests that DownloadExists takes as equal.
std::string QueueKey(std::string_view machine_id, std::string_view folder_id, std::string_view file_name)
{
    std::string key = Folded(machine_id);
    key += '\0';
    key += Folded(folder_id);
    key += '\0';
    key += Folded(file_name);
    return key;
}

double KilobytesPerSecond(std::int64_t bytes, std::chrono::steady_clock::time_point begin)
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin)
                             .count();
    return static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(seconds, 1)) / 1024.0;
}

// A new hidden file beside Target (platform::TemporarySiblingPattern), made with mkstemp so that
// nothing else can take the name, with the mode of an ordinary new file.
std::optional<fs::path> MakeHiddenSibling(fs::path const& target)
{
    std::string pattern = platform::TemporarySiblingPattern(target);
    int const fd = ::mkstemp(pattern.data());
    if (fd < 0)
    {
        return std::nullopt;
    }
    ::fchmod(fd, 0644);
    ::close(fd);
    return fs::path{ pattern };
}

// Sets the last-access and last-write times; 0 leaves a time as it is.
bool SetFileTimes(fs::path const& path, std::uint64_t last_access, std::uint64_t last_write)
{
    auto const to_timespec = [](std::uint64_t file_time)
    {
        return platform::TimespecOf(file_time == 0 ? std::nullopt : std::optional{ platform::FromFileTime(file_time) });
    };
    timespec const times[2] = { to_timespec(last_access), to_timespec(last_write) };
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SameDirectory(std::string const& a, std::string const& b)
{
    return fs::path{ a }.lexically_normal() / "" == fs::path{ b }.lexically_normal() / "";
}

// Bytes in tenths of a megabyte (of 1,048,576 bytes), rounded up.
std::uint64_t TenthMegabytesUp(std::uint64_t bytes)
{
    constexpr std::uint64_t Megabyte = 1024 * 1024;
    std::uint64_t const part = bytes % Megabyte * 10;
    return bytes / Megabyte * 10 + part / Megabyte + (part % Megabyte != 0 ? 1 : 0);
}

std::string MegabytesText(std::uint64_t tenths)
{
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The progress dialog of a download that shows one (ordinary downloads of a known size); without
// one every call does nothing.
class DownloadProgress
{
public:
    DownloadProgress(TransferPrompts& prompts, DownloadRequest const& request)
        : request_{ request }
    {
        if (request.Silent || request.FileSize < 1)
        {
            return;
        }
        dialog_ = prompts.OpenProgressDialog(ProgressDialogSettings{
            .Title = std::string{ DownloadDialogTitle },
            .CancelText = std::string{ DownloadCancelText },
            .Total = request.FileSize,
        });
        if (dialog_)
        {
            dialog_->SetLine(1, "Downloading from " + request.ComputerName);
            dialog_->SetLine(2, request.FileName);
        }
    }

    bool Shown() const
    {
        return dialog_ != nullptr;
    }

    bool UserCancelled() const
    {
        return dialog_ && dialog_->HasUserCancelled();
    }

    // The owner's address is known.
    void Connecting()
    {
        if (dialog_)
        {
            dialog_->SetLine(1, "Downloading from " + request_.ComputerName);
        }
    }

    // The owner began to send; the rate counts from here.
    void Begin()
    {
        begin_ = std::chrono::steady_clock::now();
        if (dialog_)
        {
            dialog_->SetPosition(0);
        }
    }

    void Received(std::int64_t received)
    {
        if (dialog_)
        {
            dialog_->SetPosition(received);
            dialog_->SetLine(
                3,
                Printf(
                    "%lld bytes received (%0.2f KB per second)",
                    static_cast<long long>(received),
                    KilobytesPerSecond(received, begin_)));
        }
    }

    void Ended()
    {
        if (dialog_)
        {
            dialog_->SetPosition(request_.FileSize);
            dialog_->SetLine(
                3,
                Printf("Download completed (%0.2f KB per second)", KilobytesPerSecond(request_.FileSize, begin_)));
        }
    }

    void Close()
    {
        dialog_.reset();
    }

private:
    DownloadRequest const& request_;
    std::unique_ptr<TransferProgressDialog> dialog_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

// Receives the file from its owner, found through the request's gateway, into Temp. False when
// the transfer failed or the download was stopped (also by a stop that came after the end
// message); a failure the user did not cause makes the owner's address be looked up afresh.
bool ReceiveInto(
    fs::path const& temp,
    TQxReceiveClient& receiver,
    DownloadRequest const& request,
    TQxMachineIDList& address_cache,
    DownloadProgress& progress,
    std::stop_token const& stop)
{
    bool ok = false;
    try
    {
        TQxFileStream file{ temp.string(), TQxFileStream::ModeOpenReadWrite };
        FileReceiveTarget target{ file };
        std::string host;
        std::int32_t port = 0;
        if (ResolveConnectionIP(address_cache, request.GatewayHost, request.GatewayPort, request.MachineID, host, port))
        {
            Log(7,
                Printf(
                    "QxDownloadPool.TQxDownloadThread.Execute: Using address=\"%s:%d\" to MachineID=\"%s\"",
                    host.c_str(),
                    port,
                    request.MachineID.c_str()));
            progress.Connecting();
            if (!stop.stop_requested())
            {
                ok = receiver.Receive(
                    ReceiveRequest{
                        .Host = host,
                        .Port = port,
                        .MachineID = request.MachineID,
                        .FolderID = request.FolderID,
                        .FileName = request.FileName,
                        .SessionID = {},
                        .Thumbnail = request.Silent,
                        .Width = request.ThumbnailWidth,
                        .Height = request.ThumbnailHeight,
                        .ProgressFlag = request.ProgressFlag,
                    },
                    &target,
                    stop);
            }
        }
        ok = ok && !stop.stop_requested();
    }
    catch (std::exception const& e)
    {
        Log(1, std::string{ "QxDownloadPool.TQxDownloadThread.Execute: " } + e.what());
        ok = false;
    }
    if (!ok && !progress.UserCancelled())
    {
        address_cache.Delete(request.MachineID);
    }
    return ok;
}

// The disk of Directory; nothing when unknown.
std::optional<DiskSpace> DiskOf(DownloadSettings const& settings, fs::path const& directory)
{
    if (settings.FreeSpace)
    {
        return settings.FreeSpace(directory);
    }
    std::error_code ec;
    auto const space = fs::space(directory, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return DiskSpace{ space.capacity, space.available };
}

// The room a download has on one disk while it writes there: what is free beyond the disk's
// reserve (DiskReserve, or a share of a small disk's size). The disk is looked at on the first
// question, then again only after FreeSpaceLookEvery bytes written or when what is still to be
// written would not fit in the room of the last look. An unknown free space stops nothing.
class DiskRoom
{
public:
    DiskRoom(DownloadSettings const& settings, fs::path directory)
        : settings_{ settings }
        , directory_{ std::move(directory) }
    {
    }

    // Whether Remaining bytes more can be written there with the reserve kept free, Written
    // bytes having been written there by the asker so far.
    bool Fits(std::uint64_t written, std::uint64_t remaining)
    {
        bool const look = !looked_ || written - std::min(written, looked_at_) >= settings_.FreeSpaceLookEvery ||
            !FitsSeen(written, remaining);
        if (look)
        {
            Look(written);
        }
        return FitsSeen(written, remaining);
    }

    // The reserve of the disk at the last look.
    std::uint64_t Reserve() const
    {
        return reserve_;
    }

private:
    bool FitsSeen(std::uint64_t written, std::uint64_t remaining) const
    {
        std::uint64_t const since = written - std::min(written, looked_at_);
        return !known_ || (!below_reserve_ && since <= room_ && remaining <= room_ - since);
    }

    void Look(std::uint64_t written)
    {
        looked_ = true;
        looked_at_ = written;
        auto const disk = DiskOf(settings_, directory_);
        known_ = disk.has_value();
        if (!disk)
        {
            return;
        }
        // A file system that tells no capacity (some network mounts say 0) keeps the whole reserve.
        reserve_ = disk->Capacity == 0 ? settings_.DiskReserve :
                                         std::min(settings_.DiskReserve, disk->Capacity / settings_.DiskReserveDivisor);
        below_reserve_ = disk->Free < reserve_;
        room_ = below_reserve_ ? 0 : disk->Free - reserve_;
    }

    DownloadSettings const& settings_;
    fs::path const directory_;
    bool looked_ = false;
    std::uint64_t looked_at_ = 0; // bytes written at the last look
    bool known_ = false;
    bool below_reserve_ = false;
    std::uint64_t room_ = 0;
    std::uint64_t reserve_ = 0;
};

// Directory itself when it exists, else its nearest ancestor that does (the disk it will be made
// on).
fs::path NearestExisting(fs::path const& directory)
{
    fs::path path = directory;
    std::error_code ec;
    while (!fs::exists(path, ec) && path.has_relative_path())
    {
        path = path.parent_path();
    }
    return path;
}

// Whether File and Place lie on one file system, where a move is a rename that takes no room.
bool OnOneFileSystem(fs::path const& file, fs::path const& place)
{
    struct stat a
    {
    };
    struct stat b
    {
    };
    return ::stat(file.c_str(), &a) == 0 && ::stat(place.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// The directory the finished file is moved to, without a trailing separator; nothing when it
// stays where it was received.
std::optional<fs::path> TargetDirectory(DownloadRequest const& request, fs::path const& download_dir)
{
    if (request.TargetDir.empty() || SameDirectory(request.TargetDir, download_dir.string()))
    {
        return std::nullopt;
    }
    fs::path directory{ request.TargetDir };
    if (!directory.has_filename() && directory.has_relative_path())
    {
        directory = directory.parent_path();
    }
    return directory;
}

// A disk that a download would leave with less than its reserve free: the directory named for
// it, and the reserve.
struct FullDisk
{
    fs::path Directory;
    std::uint64_t Reserve = 0;
};

// The first disk on which a download of known size would not fit beside the reserve, looked at
// before anything is asked of the owner: Received, the disk it is received on (its room then
// serves the receive), then the target directory's when that lies on another disk.
std::optional<FullDisk> RefusedAtStart(
    DownloadRequest const& request,
    std::uint64_t size,
    fs::path const& receive_dir,
    DiskRoom& received,
    fs::path const& download_dir,
    DownloadSettings const& settings)
{
    if (size == 0)
    {
        return std::nullopt;
    }
    if (!received.Fits(0, size))
    {
        return FullDisk{ receive_dir, received.Reserve() };
    }
    auto const target = TargetDirectory(request, download_dir);
    if (!target)
    {
        return std::nullopt;
    }
    fs::path const existing = NearestExisting(*target);
    if (OnOneFileSystem(receive_dir, existing))
    {
        return std::nullopt; // a rename there takes no room
    }
    DiskRoom there{ settings, existing };
    if (!there.Fits(0, size))
    {
        return FullDisk{ *target, there.Reserve() };
    }
    return std::nullopt;
}

// What became of placing a received file.
struct Placement
{
    std::optional<fs::path> Placed; // where it went
    fs::path Directory; // the directory it was to go to
    fs::path Destination; // the file it was to become
    std::error_code Error; // why it could not be written there
    // The reserve stopped it: the disk of Directory would have kept less than its Reserve free
    // after Needed bytes more.
    bool DiskFull = false;
    std::uint64_t Needed = 0;
    std::uint64_t Reserve = 0;
};

// Gives the received file Temp the request's times and moves it into its place: the target
// directory, under the name asked for (the file part of SaveAs; the name the owner reports names
// nothing), replacing the item's own earlier copy. A target directory on another disk receives a
// copy, made in a hidden sibling and renamed into place, that stops where that disk would keep
// less than the reserve free; Temp stays where it is when it cannot be placed.
Placement PlaceReceived(
    fs::path const& temp,
    DownloadRequest const& request,
    fs::path const& download_dir,
    DownloadSettings const& settings)
{
    if (!SetFileTimes(temp, request.LastAccessTime, request.LastWriteTime))
    {
        Log(2, "QxDownloadPool.TQxDownloadThread.Execute: cannot set the times of " + Quoted(request.SaveAs));
    }
    Placement placement;
    fs::path const save_as{ request.SaveAs };
    auto const target = TargetDirectory(request, download_dir);
    bool const moving = target.has_value();
    placement.Directory = moving ? *target : save_as.parent_path();
    placement.Destination = placement.Directory / save_as.filename();
    auto const log_failure = [&](std::string const& why)
    {
        Log(1,
            "QxDownloadPool.TQxDownloadThread.Execute: cannot place the file at " +
                Quoted(placement.Destination.string()) + ": " + why);
    };
    platform::CopyGate gate;
    // Looked at afresh: the disk may have filled while the file was received.
    std::optional<DiskRoom> room;
    if (moving)
    {
        // Checked before anything is made there: a rename takes no room, a copy the whole file.
        fs::path const existing = NearestExisting(placement.Directory);
        std::error_code ec;
        auto const size = fs::file_size(temp, ec);
        if (!ec && !OnOneFileSystem(temp, existing))
        {
            placement.Needed = size;
        }
        room.emplace(settings, existing);
        if (!room->Fits(0, placement.Needed))
        {
            placement.DiskFull = true;
            placement.Reserve = room->Reserve();
            log_failure("its disk is nearly full");
            return placement;
        }
        fs::create_directories(placement.Directory, ec);
        if (ec)
        {
            placement.Error = ec;
            log_failure(ec.message());
            return placement;
        }
        gate = [&](std::uint64_t remaining)
        {
            std::uint64_t const written = placement.Needed - std::min(placement.Needed, remaining);
            if (room->Fits(written, remaining))
            {
                return true;
            }
            placement.DiskFull = true;
            placement.Reserve = room->Reserve();
            return false;
        };
    }
    std::error_code const moved = platform::MoveFile(temp, placement.Destination, gate);
    if (moved)
    {
        placement.Error = moved;
        log_failure(placement.DiskFull ? "its disk is nearly full" : moved.message());
        return placement;
    }
    placement.Placed = placement.Destination;
    return placement;
}

} // namespace

// ---- TQxDownloadItem

TQxDownloadItem::TQxDownloadItem(DownloadRequest request, Handler on_completed)
    : request_{ std::move(request) }
    , on_completed_{ std::move(on_completed) }
    , key_{ QueueKey(request_.MachineID, request_.FolderID, request_.FileName) }
{
}

bool TQxDownloadItem::Taken() const
{
    std::scoped_lock lock{ mutex_ };
    return taken_;
}

std::string TQxDownloadItem::PlacedPath() const
{
    std::scoped_lock lock{ mutex_ };
    return placed_path_;
}

std::string TQxDownloadItem::FailureText() const
{
    std::scoped_lock lock{ mutex_ };
    return failure_text_;
}

// ---- TQxDownloadManager

struct TQxDownloadManager::Running
{
    std::shared_ptr<TQxDownloadItem> Item;
    bool Waited = false; // its starter joins it
    bool Ended = false; // under the manager's lock
    bool Succeeded = false; // written by the thread before Ended
    platform::OwnedThread Thread;
};

TQxDownloadManager::TQxDownloadManager(DownloadSettings settings)
    : settings_{ std::move(settings) }
    , prompts_{ settings_.Prompts }
{
}

TQxDownloadManager::~TQxDownloadManager()
{
    Shutdown();
}

DownloadRequest TQxDownloadManager::ServerRequest(
    std::string const& remote_host,
    std::int32_t remote_port,
    std::string const& machine_id,
    std::string const& folder_id,
    std::string const& file_name,
    std::string const& save_as,
    bool progress_flag)
{
    DownloadRequest request;
    request.GatewayHost = remote_host;
    request.GatewayPort = remote_port;
    request.GatewayHost2 = remote_host;
    request.GatewayPort2 = remote_port;
    request.OwnerLocalAddress = remote_host;
    request.OwnerLocalPort = remote_port;
    request.OwnerRecvAddress = remote_host;
    request.OwnerRecvPort = remote_port;
    request.MachineID = machine_id;
    request.FolderID = folder_id;
    request.FileName = file_name;
    request.SaveAs = save_as;
    request.DownloadDir = fs::path{ save_as }.parent_path().string();
    request.TargetDir = request.DownloadDir;
    request.ProgressFlag = progress_flag;
    return request;
}

bool TQxDownloadManager::Download(
    DownloadRequest request,
    bool wait,
    TQxDownloadItem::Handler on_completed,
    DownloadLogLines const& lines,
    std::string* failure)
{
    DownloadQueued queued = DownloadQueued::Queued;
    return Queue(std::move(request), wait, std::move(on_completed), lines, nullptr, queued, failure);
}

DownloadQueued TQxDownloadManager::DownloadForPeer(DownloadRequest request, PeerDownloadLimits const& limits)
{
    DownloadQueued queued = DownloadQueued::Queued;
    Queue(std::move(request), false, {}, {}, &limits, queued, nullptr);
    return queued;
}

bool TQxDownloadManager::PeerDownloadFits(std::string const& machine_id, PeerDownloadLimits const& limits) const
{
    std::scoped_lock lock{ mutex_ };
    return PeerFitsLocked(Folded(machine_id), 0, limits);
}

namespace
{
// What a peer's download holds of the names it brought.
std::size_t PeerNameBytes(DownloadRequest const& request)
{
    return request.MachineID.size() + request.FileName.size() + request.SaveAs.size() + request.FolderID.size();
}
} // namespace

bool TQxDownloadManager::PeerFitsLocked(
    std::string const& machine_key,
    std::size_t name_bytes,
    PeerDownloadLimits const& limits) const
{
    if (peer_items_.Items >= limits.Total || peer_items_.NameBytes + name_bytes > limits.NameBytes)
    {
        return false;
    }
    // A machine with nothing queued yet is held to its bounds as well: one long name alone may
    // exceed them.
    auto const of = peer_items_of_.find(machine_key);
    PeerShare const share = of == peer_items_of_.end() ? PeerShare{} : of->second;
    return share.Items < limits.PerMachine && share.NameBytes + name_bytes <= limits.NameBytesPerMachine;
}

bool TQxDownloadManager::Queue(
    DownloadRequest request,
    bool wait,
    TQxDownloadItem::Handler on_completed,
    DownloadLogLines const& lines,
    PeerDownloadLimits const* limits,
    DownloadQueued& queued,
    std::string* failure)
{
    auto const download = MethodLines("Download");
    if (!lines.Call.empty())
    {
        Log(7, lines.Call);
    }
    else if (Logs(7))
    {
        Log(7,
            "QxDownloadPool.TQxDownloadManager.Download: RemoteHost=" + Quoted(request.GatewayHost) + " RemotePort=" +
                Quoted(std::to_string(request.GatewayPort)) + " MachineID=" + Quoted(request.MachineID) +
                " FileName=" + Quoted(request.FileName) + " SaveAs=" + Quoted(request.SaveAs));
    }
    ReapFinished();
    std::shared_ptr<Running> waited;
    {
        // The check for an equal download, the bounds and the queuing are one step.
        std::scoped_lock lock{ mutex_ };
        if (closing_)
        {
            queued = DownloadQueued::Closing;
            return false;
        }
        bool exists = false;
        {
            auto const method = MethodLines("DownloadExists");
            exists = ExistsLocked(QueueKey(request.MachineID, request.FolderID, request.FileName));
        }
        if (exists)
        {
            Log(7, "QxDownloadPool.TQxDownloadManager.Download: already queued " + Quoted(request.FileName));
            queued = DownloadQueued::AlreadyQueued;
            return false;
        }
        if (limits && !PeerFitsLocked(Folded(request.MachineID), PeerNameBytes(request), *limits))
        {
            Log(7, "QxDownloadPool.TQxDownloadManager.Download: too many downloads for " + Quoted(request.MachineID));
            queued = DownloadQueued::OverLimit;
            return false;
        }
        if (!lines.Created.empty())
        {
            Log(8, "QxDownloadPool.TQxDownloadItem.Create: ENTER");
            Log(7, lines.Created);
        }
        auto item = std::make_shared<TQxDownloadItem>(std::move(request), std::move(on_completed));
        item->for_peer_ = limits != nullptr;
        EnterQueueLocked(item);
        queued = DownloadQueued::Queued;
        if (!lines.Created.empty())
        {
            Log(8, "QxDownloadPool.TQxDownloadItem.Create: LEAVE");
        }
        if (wait)
        {
            // Started before the lock goes, so no other thread starts it a second time.
            Log(TraceLevel, std::string{ LinePrefix } + "StartItem: ENTER");
            waited = running_.emplace_back(std::make_shared<Running>());
            waited->Item = item;
            waited->Waited = true;
            StartLocked(*waited);
        }
    }

    bool result = true;
    if (waited)
    {
        platform::Event* const finished[] = { &waited->Thread.Finished() };
        WaitForObjects(finished, platform::InfiniteTimeout, false);
        waited->Thread.Join();
        // What the download left for this thread (its dialog's closing) runs before the caller
        // goes on.
        platform::ProcessThreadMessages();
        result = waited->Succeeded;
        if (!result && failure != nullptr)
        {
            *failure = waited->Item->FailureText();
        }
        {
            std::scoped_lock lock{ mutex_ };
            std::erase(running_, waited);
        }
        Log(TraceLevel, std::string{ LinePrefix } + "StartItem: LEAVE");
    }
    CheckDownloadList();
    return result;
}

bool TQxDownloadManager::DownloadExists(
    std::string const& machine_id,
    std::string const& folder_id,
    std::string const& file_name) const
{
    auto const method = MethodLines("DownloadExists");
    std::scoped_lock lock{ mutex_ };
    return ExistsLocked(QueueKey(machine_id, folder_id, file_name));
}

bool TQxDownloadManager::ExistsLocked(std::string const& key) const
{
    return keys_.contains(key);
}

void TQxDownloadManager::EnterQueueLocked(std::shared_ptr<TQxDownloadItem> const& item)
{
    queue_.push_back(item);
    keys_.insert(item->key_);
    if (item->for_peer_)
    {
        auto const bytes = PeerNameBytes(item->Request());
        auto& share = peer_items_of_[Folded(item->Request().MachineID)];
        ++share.Items;
        share.NameBytes += bytes;
        ++peer_items_.Items;
        peer_items_.NameBytes += bytes;
    }
}

void TQxDownloadManager::LeaveQueueLocked(std::function<bool(TQxDownloadItem const& item)> const& leaves)
{
    std::erase_if(
        queue_,
        [&](std::shared_ptr<TQxDownloadItem> const& item)
        {
            if (!leaves(*item))
            {
                return false;
            }
            keys_.erase(item->key_);
            if (item->for_peer_)
            {
                auto const bytes = PeerNameBytes(item->Request());
                --peer_items_.Items;
                peer_items_.NameBytes -= bytes;
                auto const of = peer_items_of_.find(Folded(item->Request().MachineID));
                if (of != peer_items_of_.end())
                {
                    --of->second.Items;
                    of->second.NameBytes -= bytes;
                    if (of->second.Items == 0)
                    {
                        peer_items_of_.erase(of);
                    }
                }
            }
            return true;
        });
}

void TQxDownloadManager::CheckDownloadList()
{
    auto const method = MethodLines("CheckDownloadList");
    ReapFinished();
    // Counting the running downloads and starting the next ones are one step.
    std::scoped_lock lock{ mutex_ };
    if (closing_)
    {
        return;
    }
    int foreground = 0;
    int background = 0;
    for (auto const& running : running_)
    {
        if (!running->Ended)
        {
            ++(running->Item->Silent() ? background : foreground);
        }
    }
    auto const start_next = [&](int kind)
    {
        std::shared_ptr<TQxDownloadItem> item;
        {
            auto const peek = MethodLines("PeekItem");
            item = PeekItemLocked(kind);
        }
        if (item)
        {
            auto const start = MethodLines("StartItem");
            auto& running = *running_.emplace_back(std::make_shared<Running>());
            running.Item = item;
            StartLocked(running);
        }
    };
    if (foreground < settings_.ForegroundLimit)
    {
        start_next(DownloadKindForeground);
    }
    if (background < settings_.BackgroundLimit)
    {
        start_next(DownloadKindBackground);
    }
}

std::shared_ptr<TQxDownloadItem> TQxDownloadManager::PeekItem(int kind)
{
    auto const method = MethodLines("PeekItem");
    std::scoped_lock lock{ mutex_ };
    return PeekItemLocked(kind);
}

std::shared_ptr<TQxDownloadItem> TQxDownloadManager::PeekItemLocked(int kind)
{
    for (auto const& item : queue_)
    {
        std::scoped_lock item_lock{ item->mutex_ };
        bool const fits = kind == DownloadKindForeground ? !item->Silent() :
            kind == DownloadKindBackground               ? item->Silent() :
                                                           true;
        if (!item->taken_ && fits)
        {
            item->taken_ = true;
            return item;
        }
    }
    return nullptr;
}

bool TQxDownloadManager::StartItem(std::shared_ptr<TQxDownloadItem> const& item, bool wait)
{
    auto const method = MethodLines("StartItem");
    if (!item)
    {
        return false;
    }
    std::shared_ptr<Running> running;
    {
        std::scoped_lock lock{ mutex_ };
        if (closing_)
        {
            return false;
        }
        running = running_.emplace_back(std::make_shared<Running>());
        running->Item = item;
        running->Waited = wait;
        StartLocked(*running);
    }
    if (!wait)
    {
        return true;
    }
    platform::Event* const finished[] = { &running->Thread.Finished() };
    WaitForObjects(finished, platform::InfiniteTimeout, false);
    running->Thread.Join();
    platform::ProcessThreadMessages();
    std::scoped_lock lock{ mutex_ };
    std::erase(running_, running);
    return running->Succeeded;
}

void TQxDownloadManager::StartLocked(Running& running)
{
    {
        std::scoped_lock item_lock{ running.Item->mutex_ };
        running.Item->taken_ = true;
    }
    running.Thread.Start(
        [this, &running](std::stop_token stop)
        {
            tls_download_thread = true;
            try
            {
                Execute(running, stop);
            }
            catch (std::exception const& e)
            {
                Log(1, std::string{ "QxDownloadPool.TQxDownloadThread.Execute: EXCEPTION -> " } + e.what());
            }
            catch (...)
            {
                Log(1, "QxDownloadPool.TQxDownloadThread.Execute: EXCEPTION");
            }
            Finish(running);
        });
}

void TQxDownloadManager::Finish(Running& running)
{
    {
        std::scoped_lock lock{ mutex_ };
        running.Ended = true;
        LeaveQueueLocked([&](TQxDownloadItem const& item) { return &item == running.Item.get(); });
    }
    CheckDownloadList();
}

void TQxDownloadManager::ReapFinished()
{
    if (tls_download_thread)
    {
        return;
    }
    std::vector<std::shared_ptr<Running>> finished;
    {
        std::scoped_lock lock{ mutex_ };
        auto const split = std::stable_partition(
            running_.begin(),
            running_.end(),
            [](auto const& running) { return !(running->Ended && !running->Waited); });
        finished.assign(std::make_move_iterator(split), std::make_move_iterator(running_.end()));
        running_.erase(split, running_.end());
    }
    finished.clear(); // joins, outside the lock
}

void TQxDownloadManager::ClearItems()
{
    Log(8, "QxDownloadPool.TQxDownloadManager.ClearItems: ENTER");
    std::scoped_lock lock{ mutex_ };
    for (auto const& running : running_)
    {
        running->Thread.RequestStop();
    }
    LeaveQueueLocked([](TQxDownloadItem const& item) { return !item.Taken(); });
    Log(8, "QxDownloadPool.TQxDownloadManager.ClearItems: LEAVE");
}

void TQxDownloadManager::CancelDownloads(Selector const& drop, Selector const& stop)
{
    Log(8, "QxDownloadPool.TQxDownloadManager.CancelDownloads: ENTER");
    std::vector<std::shared_ptr<Running>> stopping;
    {
        std::scoped_lock lock{ mutex_ };
        LeaveQueueLocked([&](TQxDownloadItem const& item) { return !item.Taken() && drop && drop(item); });
        for (auto const& running : running_)
        {
            if (!running->Ended && stop && stop(*running->Item))
            {
                running->Thread.RequestStop();
                stopping.push_back(running);
            }
        }
    }
    // The entries stay alive through these references while they are waited for.
    for (auto const& running : stopping)
    {
        platform::Event* const finished[] = { &running->Thread.Finished() };
        WaitForObjects(finished, platform::InfiniteTimeout, false);
    }
    // The ended threads nobody else waits for are joined here (a waited one by its starter).
    stopping.clear();
    ReapFinished();
    Log(8, "QxDownloadPool.TQxDownloadManager.CancelDownloads: LEAVE");
}

void TQxDownloadManager::Shutdown()
{
    std::vector<std::shared_ptr<Running>> running;
    {
        std::scoped_lock lock{ mutex_ };
        closing_ = true;
        LeaveQueueLocked([](TQxDownloadItem const& item) { return !item.Taken(); });
        running = running_;
    }
    for (auto const& entry : running)
    {
        entry->Thread.RequestStop();
    }
    for (auto const& entry : running)
    {
        entry->Thread.Join();
    }
    std::scoped_lock lock{ mutex_ };
    running_.clear();
}

void TQxDownloadManager::Reopen()
{
    std::scoped_lock lock{ mutex_ };
    closing_ = false;
}

void TQxDownloadManager::SetOnDownloadStarted(Handler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_started_ = std::move(handler);
}

void TQxDownloadManager::SetOnDownloadCompleted(Handler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_completed_ = std::move(handler);
}

void TQxDownloadManager::SetOnDownloadCancelled(Handler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_cancelled_ = std::move(handler);
}

void TQxDownloadManager::SetPrompts(std::shared_ptr<TransferPrompts> prompts)
{
    std::scoped_lock lock{ handlers_mutex_ };
    prompts_ = std::move(prompts);
}

std::vector<std::shared_ptr<TQxDownloadItem>> TQxDownloadManager::Items() const
{
    std::scoped_lock lock{ mutex_ };
    return queue_;
}

int TQxDownloadManager::RunningCount() const
{
    std::scoped_lock lock{ mutex_ };
    return static_cast<int>(std::ranges::count_if(running_, [](auto const& running) { return !running->Ended; }));
}

void TQxDownloadManager::Notify(
    std::string_view method,
    Handler TQxDownloadManager::*which,
    TQxDownloadItem const& item)
{
    auto const lines = MethodLines(method);
    Handler handler;
    {
        std::scoped_lock lock{ handlers_mutex_ };
        handler = this->*which;
    }
    if (Logs(7))
    {
        Log(7,
            std::string{ LinePrefix } + std::string{ method } + ": MachineID=" + Quoted(item.Request().MachineID) +
                " FileName=" + Quoted(item.Request().FileName));
    }
    if (handler)
    {
        try
        {
            handler(item);
        }
        catch (...)
        {
            Log(2, "QxDownloadPool.TQxDownloadManager: a handler failed");
        }
    }
    if (which == &TQxDownloadManager::on_completed_ && item.on_completed_)
    {
        try
        {
            item.on_completed_(item);
        }
        catch (...)
        {
            Log(2, "QxDownloadPool.TQxDownloadThread.Execute: the item's handler failed");
        }
    }
}

void TQxDownloadManager::Execute(Running& running, std::stop_token stop)
{
    TQxDownloadItem& item = *running.Item;
    DownloadRequest const& request = item.Request();
    Log(8, "QxDownloadPool.TQxDownloadThread.Execute: ENTER");

    std::shared_ptr<TransferPrompts> prompts;
    {
        std::scoped_lock lock{ handlers_mutex_ };
        prompts = prompts_;
    }
    if (!prompts)
    {
        prompts = std::make_shared<NullTransferPrompts>();
    }
    std::string const name = platform::FilePart(request.FileName);
    fs::path const save_as{ request.SaveAs };
    fs::path const receive_dir = save_as.parent_path();
    fs::path const download_dir = request.DownloadDir.empty() ? receive_dir : fs::path{ request.DownloadDir };

    // The directory the bytes go to, not DownloadDir: that may name one the file never enters (a
    // thumbnail kept outside its folder), where nothing is made.
    std::error_code ec;
    fs::create_directories(receive_dir, ec);

    // Its size is known before anything is asked of the owner, so a file that cannot fit is
    // refused at once rather than once it has arrived.
    // A thumbnail's size, and one the owner did not tell, is not known.
    std::uint64_t const size = request.Silent || request.FileSize <= 0 ? 0 :
                                                                         static_cast<std::uint64_t>(request.FileSize);
    DiskRoom receive_room{ settings_, receive_dir };
    if (auto const full = RefusedAtStart(request, size, receive_dir, receive_room, download_dir, settings_))
    {
        Log(1,
            "QxDownloadPool.TQxDownloadThread.Execute: the disk of " + Quoted(full->Directory.string()) +
                " has no room for " + Quoted(request.FileName) + ", not started");
        std::string text = DiskTooFullText(name, full->Directory.string(), request.FileSize, full->Reserve);
        if (!stop.stop_requested())
        {
            prompts->ShowError(std::string{ DownloadErrorCaption }, text);
        }
        Fail(running, std::move(text));
        Log(8, "QxDownloadPool.TQxDownloadThread.Execute: LEAVE");
        return;
    }

    DownloadProgress progress{ *prompts, request };
    auto const go_on = [&]
    {
        return !stop.stop_requested() && !progress.UserCancelled();
    };

    // The handlers run on the transfer's connection thread while the receive holds its lock: they
    // must not call the receive client.
    TQxReceiveClient receiver{ settings_.Receive };
    receiver.SetOnBegin(
        [&](TQxReceiveClient&, std::string const&, std::string const&, bool& go)
        {
            progress.Begin();
            Notify("DoDownloadStarted", &TQxDownloadManager::on_started_, item);
            go = go_on();
        });
    // An owner that has gone sends nothing more: its gateway tells, without waiting for the
    // silence limit.
    receiver.SetOwnerCheck(
        [cache = settings_.AddressCache, host = request.GatewayHost, port = request.GatewayPort](
            ReceiveRequest const& asked) -> std::int32_t
        {
            MachineAddresses unused;
            return cache->Query(host, port, asked.MachineID, unused) == QXERR_INVALID_MACHINEID ?
                QXERR_INVALID_MACHINEID :
                QXERR_OK;
        });
    // The owner decides how many bytes come; the receiver decides how many it keeps. Set when
    // the disk reserve stopped the download (on the transfer's connection thread).
    std::atomic<bool> disk_full{ false };
    // Set when a thumbnail grew past its bound: this side stopped it, the owner did not fail.
    std::atomic<bool> too_big{ false };
    auto const has_room = [&](std::int64_t received)
    {
        if (request.Silent && received > settings_.MaxThumbnailBytes)
        {
            too_big = true;
            Log(1,
                Printf(
                    "QxDownloadPool.TQxDownloadThread.Execute: a thumbnail of more than %lld bytes from %s, stopped",
                    static_cast<long long>(settings_.MaxThumbnailBytes),
                    Quoted(request.MachineID).c_str()));
            return false;
        }
        auto const written = static_cast<std::uint64_t>(std::max<std::int64_t>(received, 0));
        if (!receive_room.Fits(written, size - std::min(size, written)))
        {
            Log(1,
                "QxDownloadPool.TQxDownloadThread.Execute: the disk of " + Quoted(receive_dir.string()) +
                    " is nearly full, " + Quoted(request.FileName) + " stopped");
            disk_full = true;
            return false;
        }
        return true;
    };
    receiver.SetOnProgress(
        [&](TQxReceiveClient&, std::int64_t, std::int64_t received, bool& go)
        {
            progress.Received(received);
            go = go_on() && has_room(received);
        });
    receiver.SetOnEnd([&](TQxReceiveClient&) { progress.Ended(); });

    // The bytes go to a hidden sibling; SaveAs and any earlier copy stay untouched until the file
    // is complete.
    auto const temp = MakeHiddenSibling(save_as);
    Placement placement;
    bool received = false;
    if (!temp)
    {
        Log(1, "QxDownloadPool.TQxDownloadThread.Execute: cannot create a file beside " + Quoted(request.SaveAs));
    }
    else if (ReceiveInto(*temp, receiver, request, *settings_.AddressCache, progress, stop))
    {
        received = true;
        placement = PlaceReceived(*temp, request, download_dir, settings_);
    }

    if (placement.Placed)
    {
        Complete(running, placement.Placed->string());
    }
    else
    {
        if (temp)
        {
            fs::remove(*temp, ec);
        }
        std::string text = "Error downloading file: " + name;
        if (disk_full)
        {
            text = DiskTooFullText(name, receive_dir.string(), request.FileSize, receive_room.Reserve());
        }
        else if (placement.DiskFull)
        {
            text = DiskTooFullText(
                name,
                placement.Directory.string(),
                static_cast<std::int64_t>(
                    std::min<std::uint64_t>(placement.Needed, std::numeric_limits<std::int64_t>::max())),
                placement.Reserve);
        }
        else if (placement.Error)
        {
            text = PlaceFailedText(name, placement.Destination.string(), placement.Error);
        }
        else if (
            !received && !too_big && !stop.stop_requested() && !progress.UserCancelled() &&
            receiver.ErrorCode() != QXERR_OK)
        {
            text = TransferFailedText(name, receiver.ErrorCode(), receiver.ConnectionLost());
        }
        // A stop request and the user's own cancel are no errors to report.
        if (progress.Shown() && !progress.UserCancelled() && !stop.stop_requested() && !request.Silent)
        {
            prompts->ShowError(std::string{ DownloadErrorCaption }, text);
        }
        Fail(running, std::move(text));
    }
    progress.Close();
    Log(8, "QxDownloadPool.TQxDownloadThread.Execute: LEAVE");
}

std::string DiskTooFullText(
    std::string const& name,
    std::string const& directory,
    std::int64_t file_size,
    std::uint64_t reserve)
{
    std::uint64_t const file = TenthMegabytesUp(file_size > 0 ? static_cast<std::uint64_t>(file_size) : 0);
    std::uint64_t const kept = TenthMegabytesUp(reserve);
    return "Error downloading file: " + name + "\nThe disk is too full: the download needs " +
        MegabytesText(file + kept) + " of free space in " + Quoted(directory) + ": " + MegabytesText(file) +
        " for the file and " + MegabytesText(kept) + " that the disk keeps free as its reserve.";
}

std::string PlaceFailedText(std::string const& name, std::string const& destination, std::error_code error)
{
    return "Error downloading file: " + name + "\nIt could not be written to " + Quoted(destination) + ": " +
        error.message() + ".";
}

std::string TransferFailedText(std::string const& name, std::int32_t code, bool connection_lost)
{
    // The sentence, and the table's text of the code where it has one.
    auto const why = [code](std::string_view sentence)
    {
        std::string text{ sentence };
        std::string const desc = GetErrorDesc(code);
        text += ": " + desc;
        if (!desc.ends_with('.'))
        {
            text += '.';
        }
        return text;
    };
    std::string reason;
    if (connection_lost)
    {
        reason = "The connection to the machine that holds it was lost.";
    }
    else
    {
        switch (code)
        {
        case QXERR_FILE_NOT_FOUND:
            reason = why("The machine that holds it did not send it");
            break;
        case QXERR_CANNOT_OPEN_FILE:
            reason = why("The machine that holds it could not read it");
            break;
        case QXERR_INVALID_MACHINEID:
            reason = why("The machine that holds it is no longer connected");
            break;
        case QXERR_CONNECTION_FAILURE:
            reason = why("The machine that holds it cannot be reached");
            break;
        case QXERR_TIMEOUT:
            reason = why("The machine that holds it stopped answering");
            break;
        case QXERR_NOT_DELIVERED:
            reason = "The gateway could not pass the request on to the machine that holds it.";
            break;
        case QXERR_PENDING:
            reason = "Access to the folder waits for its owner's answer.";
            break;
        case QXERR_DENIED:
            reason = "The folder's access rules deny this machine the file.";
            break;
        default:
            reason = "The transfer failed with code " + std::to_string(code) + ".";
            break;
        }
    }
    return "Error downloading file: " + name + "\n" + reason;
}

void TQxDownloadManager::Complete(Running& running, std::string const& placed)
{
    TQxDownloadItem& item = *running.Item;
    {
        std::scoped_lock lock{ item.mutex_ };
        item.placed_path_ = placed;
    }
    running.Succeeded = true;
    Notify("DoDownloadCompleted", &TQxDownloadManager::on_completed_, item);
}

void TQxDownloadManager::Fail(Running& running, std::string text)
{
    TQxDownloadItem& item = *running.Item;
    {
        std::scoped_lock lock{ item.mutex_ };
        item.failure_text_ = std::move(text);
    }
    Notify("DoDownloadCancelled", &TQxDownloadManager::on_cancelled_, item);
}

} // namespace qx
