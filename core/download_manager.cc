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
        timespec value{};
        if (file_time == 0)
        {
            value.tv_nsec = UTIME_OMIT;
            return value;
        }
        auto const since_epoch = platform::FromFileTime(file_time).time_since_epoch();
        auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
        value.tv_sec = static_cast<time_t>(seconds.count());
        value.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
        return value;
    };
    timespec const times[2] = { to_timespec(last_access), to_timespec(last_write) };
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SameDirectory(std::string const& a, std::string const& b)
{
    return fs::path{ a }.lexically_normal() / "" == fs::path{ b }.lexically_normal() / "";
}

// Bytes as whole megabytes (of 1,048,576 bytes), rounded up.
std::uint64_t MegabytesUp(std::uint64_t bytes)
{
    constexpr std::uint64_t Megabyte = 1024 * 1024;
    return bytes / Megabyte + (bytes % Megabyte != 0 ? 1 : 0);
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

// The bytes free on the disk of Directory; nothing when unknown.
std::optional<std::uint64_t> FreeBytes(DownloadSettings const& settings, fs::path const& directory)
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
    return space.available;
}

// Whether the disk of Directory keeps the reserve free once Bytes more are written there; an
// unknown free space does not stop anything.
bool KeepsReserve(DownloadSettings const& settings, fs::path const& directory, std::uint64_t bytes)
{
    auto const free = FreeBytes(settings, directory);
    return !free || (*free >= settings.DiskReserve && *free - settings.DiskReserve >= bytes);
}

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

// What became of placing a received file.
struct Placement
{
    std::optional<fs::path> Placed; // where it went
    fs::path Directory; // the directory it was to go to
    fs::path Destination; // the file it was to become
    std::error_code Error; // why it could not be written there
    // The reserve stopped it: the disk of Directory would have kept less than the reserve free
    // after Needed bytes more.
    bool DiskFull = false;
    std::uint64_t Needed = 0;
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
    bool const moving = !request.TargetDir.empty() && !SameDirectory(request.TargetDir, download_dir.string());
    placement.Directory = moving ? fs::path{ request.TargetDir } : save_as.parent_path();
    if (!placement.Directory.has_filename() && placement.Directory.has_relative_path())
    {
        placement.Directory = placement.Directory.parent_path(); // its trailing separator
    }
    placement.Destination = placement.Directory / save_as.filename();
    auto const log_failure = [&](std::string const& why)
    {
        Log(1,
            "QxDownloadPool.TQxDownloadThread.Execute: cannot place the file at " +
                Quoted(placement.Destination.string()) + ": " + why);
    };
    platform::CopyGate gate;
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
        if (!KeepsReserve(settings, existing, placement.Needed))
        {
            placement.DiskFull = true;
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
            if (KeepsReserve(settings, placement.Directory, remaining))
            {
                return true;
            }
            placement.DiskFull = true;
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
    DownloadLogLines const& lines)
{
    DownloadQueued queued = DownloadQueued::Queued;
    return Queue(std::move(request), wait, std::move(on_completed), lines, nullptr, queued);
}

DownloadQueued TQxDownloadManager::DownloadForPeer(DownloadRequest request, PeerDownloadLimits const& limits)
{
    DownloadQueued queued = DownloadQueued::Queued;
    Queue(std::move(request), false, {}, {}, &limits, queued);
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
    DownloadQueued& queued)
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
    fs::path const save_as{ request.SaveAs };
    fs::path const download_dir = request.DownloadDir.empty() ? save_as.parent_path() : fs::path{ request.DownloadDir };
    // The owner decides how many bytes come; the receiver decides how many it keeps. Set when
    // the disk reserve stopped the download (on the transfer's connection thread).
    std::atomic<bool> disk_full{ false };
    auto const has_room = [&](std::int64_t received)
    {
        if (request.Silent && received > settings_.MaxThumbnailBytes)
        {
            Log(1,
                Printf(
                    "QxDownloadPool.TQxDownloadThread.Execute: a thumbnail of more than %lld bytes from %s, stopped",
                    static_cast<long long>(settings_.MaxThumbnailBytes),
                    Quoted(request.MachineID).c_str()));
            return false;
        }
        if (!KeepsReserve(settings_, save_as.parent_path(), 0))
        {
            Log(1,
                "QxDownloadPool.TQxDownloadThread.Execute: the disk of " + Quoted(save_as.parent_path().string()) +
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

    // The directory the bytes go to, not DownloadDir: that may name one the file never enters (a
    // thumbnail kept outside its folder), where nothing is made.
    std::error_code ec;
    fs::create_directories(save_as.parent_path(), ec);

    // The bytes go to a hidden sibling; SaveAs and any earlier copy stay untouched until the file
    // is complete.
    auto const temp = MakeHiddenSibling(save_as);
    Placement placement;
    if (!temp)
    {
        Log(1, "QxDownloadPool.TQxDownloadThread.Execute: cannot create a file beside " + Quoted(request.SaveAs));
    }
    else if (ReceiveInto(*temp, receiver, request, *settings_.AddressCache, progress, stop))
    {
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
        Notify("DoDownloadCancelled", &TQxDownloadManager::on_cancelled_, item);
        // A stop request and the user's own cancel are no errors to report.
        if (progress.Shown() && !progress.UserCancelled() && !stop.stop_requested() && !request.Silent)
        {
            std::string const name = platform::FilePart(request.FileName);
            std::string text = "Error downloading file: " + name;
            if (disk_full)
            {
                text = DiskTooFullText(name, save_as.parent_path().string(), request.FileSize, settings_.DiskReserve);
            }
            else if (placement.DiskFull)
            {
                text = DiskTooFullText(
                    name,
                    placement.Directory.string(),
                    static_cast<std::int64_t>(
                        std::min<std::uint64_t>(placement.Needed, std::numeric_limits<std::int64_t>::max())),
                    settings_.DiskReserve);
            }
            else if (placement.Error)
            {
                text = PlaceFailedText(name, placement.Destination.string(), placement.Error);
            }
            prompts->ShowError(std::string{ DownloadErrorCaption }, text);
        }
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
    std::uint64_t const size = file_size > 0 ? static_cast<std::uint64_t>(file_size) : 0;
    std::uint64_t const needed = size > std::numeric_limits<std::uint64_t>::max() - reserve ?
        std::numeric_limits<std::uint64_t>::max() :
        size + reserve;
    return "Error downloading file: " + name + "\nThe disk is too full: the download needs " +
        std::to_string(MegabytesUp(needed)) + " MB of free space in " + Quoted(directory) + ".";
}

std::string PlaceFailedText(std::string const& name, std::string const& destination, std::error_code error)
{
    return "Error downloading file: " + name + "\nIt could not be written to " + Quoted(destination) + ": " +
        error.message() + ".";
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

} // namespace qx
