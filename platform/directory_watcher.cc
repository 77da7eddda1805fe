#include "platform/directory_watcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.h"

namespace qx::platform
{

namespace
{

// IN_ATTRIB counts as a change: read-only and the file times are part of what a listing shows.
// IN_EXCL_UNLINK keeps a deleted file that is still open from reporting its later writes.
constexpr std::uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t ModifyMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// Room for many events per read; a single event needs at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr std::size_t ReadBufferWords = 8192;

std::string JoinName(std::string const& directory, std::string_view name)
{
    if (directory.empty())
    {
        return std::string(name);
    }
    std::string joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined.append(directory).append("/").append(name);
    return joined;
}

void SignalFd(int fd)
{
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(fd, &one, sizeof one);
}

void DrainFd(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] auto const got = ::read(fd, &count, sizeof count);
}

class DirStream
{
public:
    explicit DirStream(std::filesystem::path const& path)
        : dir_(::opendir(path.c_str()))
    {
    }
    ~DirStream()
    {
        if (dir_ != nullptr)
        {
            ::closedir(dir_);
        }
    }
    DirStream(DirStream const&) = delete;
    DirStream& operator=(DirStream const&) = delete;

    DIR* Get() const
    {
        return dir_;
    }

private:
    DIR* dir_;
};

bool IsRealDirectory(DIR* dir, dirent const& entry)
{
    if (entry.d_type != DT_UNKNOWN)
    {
        return entry.d_type == DT_DIR;
    }
    struct stat status
    {
    };
    return ::fstatat(::dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

// The watches and the rename in flight; touched only by the thread that runs the watcher (the
// caller of Start during the first scan, the reader thread afterwards).
struct DirectoryWatcher::Tree
{
    explicit Tree(DirectoryWatcher& watcher)
        : owner(watcher)
    {
    }

    // Drops every watch and the kernel queue, then watches the whole tree again. With announce, a
    // Rescan tells the owner that changes may have been missed; it comes only once the watches
    // stand, so a change the owner's look at the tree misses is still reported. False when the
    // root has no watch.
    bool FullScan(std::stop_token const& token, bool announce)
    {
        paths.clear();
        watches.clear();
        move_from.reset();
        limit_reported = false;
        owner.incomplete_ = false;
        inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        int const init_error = errno;
        if (inotify.Get() >= 0)
        {
            unwatched_in_scan.reset();
            scanning = true;
            AddTree({}, false, token);
            scanning = false;
        }
        if (announce)
        {
            owner.Queue({ DirectoryChange::Rescan, {}, {}, true });
        }
        if (unwatched_in_scan)
        {
            owner.Queue({ DirectoryChange::Unwatched, std::move(*unwatched_in_scan), {}, true });
            unwatched_in_scan.reset();
        }
        if (inotify.Get() < 0)
        {
            owner.Log("Directory watcher: inotify is unavailable: " + std::string(std::strerror(init_error)));
            return false;
        }
        return watches.contains({});
    }

    // Watches a directory and everything below it, depth first. The watch comes before the
    // listing, so an entry made in between is seen at least once; with report, every entry listed
    // is reported as created (the directory was new, its contents may predate its watch).
    void AddTree(std::string const& top, bool report, std::stop_token const& token)
    {
        std::vector<std::string> pending{ top };
        while (!pending.empty() && !token.stop_requested())
        {
            std::string const directory = std::move(pending.back());
            pending.pop_back();
            if (!AddWatch(directory))
            {
                continue;
            }
            DirStream stream(owner.root_ / directory);
            if (stream.Get() == nullptr)
            {
                continue;
            }
            while (dirent const* entry = ::readdir(stream.Get()))
            {
                std::string_view const name = entry->d_name;
                if (name == "." || name == "..")
                {
                    continue;
                }
                bool const is_directory = IsRealDirectory(stream.Get(), *entry);
                std::string child = JoinName(directory, name);
                if (report)
                {
                    owner.Queue({ DirectoryChange::Created, child, {}, is_directory });
                }
                if (is_directory)
                {
                    pending.push_back(std::move(child));
                }
            }
        }
    }

    bool AddWatch(std::string const& directory)
    {
        if (watches.size() >= owner.settings_.MaxWatches)
        {
            LimitReached(directory);
            return false;
        }
        // The root may be a link the user chose; below it, links are not followed.
        std::uint32_t const mask = directory.empty() ? WatchMask : WatchMask | IN_DONT_FOLLOW;
        int const wd = ::inotify_add_watch(inotify.Get(), (owner.root_ / directory).c_str(), mask);
        if (wd < 0)
        {
            int const error = errno;
            if (error == ENOSPC)
            {
                LimitReached(directory);
            }
            else if (error != ENOENT && error != ENOTDIR)
            {
                // Gone or replaced by a file or link in the meantime is normal; anything else is not.
                owner.Log(
                    "Directory watcher: cannot watch " + Quoted((owner.root_ / directory).native()) + ": " +
                    std::strerror(error));
            }
            return false;
        }
        // The same directory reached under a second name keeps one watch, under the newer name.
        if (auto const known = paths.find(wd); known != paths.end() && known->second != directory)
        {
            watches.erase(known->second);
        }
        paths[wd] = directory;
        watches[directory] = wd;
        return true;
    }

    void LimitReached(std::string const& directory)
    {
        owner.incomplete_ = true;
        if (limit_reported)
        {
            return;
        }
        limit_reported = true;
        owner.Log(
            "Directory watcher: the watch limit ran out at " + Quoted((owner.root_ / directory).native()) +
            "; changes below it are not seen until the next rescan");
        if (scanning)
        {
            unwatched_in_scan = directory; // after the scan's Rescan, which would drop it
        }
        else
        {
            owner.Queue({ DirectoryChange::Unwatched, directory, {}, true });
        }
    }

    // Calls visit(name, wd) for a directory and every watched directory below it. The names below
    // D all begin with D + "/" and so lie together in the sorted map.
    template<typename Visit>
    void ForSubtree(std::string const& directory, Visit visit)
    {
        std::vector<std::pair<std::string, int>> found;
        if (auto const top = watches.find(directory); top != watches.end())
        {
            found.emplace_back(*top);
        }
        std::string const prefix = directory + "/";
        for (auto it = watches.lower_bound(prefix); it != watches.end() && it->first.starts_with(prefix); ++it)
        {
            found.emplace_back(*it);
        }
        for (auto& [name, wd] : found)
        {
            visit(name, wd);
        }
    }

    void ForgetSubtree(std::string const& directory, bool remove_watches)
    {
        ForSubtree(
            directory,
            [&](std::string const& name, int wd)
            {
                if (remove_watches)
                {
                    ::inotify_rm_watch(inotify.Get(), wd);
                }
                paths.erase(wd);
                watches.erase(name);
            });
    }

    void RenameSubtree(std::string const& from, std::string const& to)
    {
        ForSubtree(
            from,
            [&](std::string const& name, int wd)
            {
                std::string renamed = to + name.substr(from.size());
                watches.erase(name);
                paths[wd] = renamed;
                watches[std::move(renamed)] = wd;
            });
    }

    // The old half of a rename whose new half never came: the item left the tree.
    void FlushMoveOut()
    {
        if (!move_from)
        {
            return;
        }
        auto const moved = std::move(*move_from);
        move_from.reset();
        if (moved.is_directory)
        {
            // The watches travel with the directory; they must not report from outside the tree.
            ForgetSubtree(moved.name, true);
        }
        owner.Queue({ DirectoryChange::Deleted, moved.name, {}, moved.is_directory });
    }

    // False when the rest of the read buffer is stale (the kernel queue was replaced).
    bool Handle(inotify_event const& event, std::stop_token const& token)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            owner.Log("Directory watcher: the event queue overflowed; rescanning " + Quoted(owner.root_.native()));
            FullScan(token, true);
            return false;
        }
        // The two halves of a rename come one after the other; should anything come between them,
        // the rename is reported as a deletion and a creation, which says the same.
        bool const pairs_move = (event.mask & IN_MOVED_TO) != 0 && move_from && move_from->cookie == event.cookie;
        if (!pairs_move)
        {
            FlushMoveOut();
        }
        auto const known = paths.find(event.wd);
        if (known == paths.end())
        {
            return true; // a watch already dropped
        }
        std::string const directory = known->second;
        if ((event.mask & IN_IGNORED) != 0)
        {
            paths.erase(known);
            if (auto const named = watches.find(directory); named != watches.end() && named->second == event.wd)
            {
                watches.erase(named);
            }
            return true;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
        {
            if (!directory.empty())
            {
                return true; // its parent reports it
            }
            owner.Log("Directory watcher: " + Quoted(owner.root_.native()) + " was moved or deleted");
            FullScan(token, true);
            return false;
        }
        if (event.len == 0)
        {
            return true; // about the watched directory itself
        }
        std::string name = JoinName(directory, event.name);
        bool const is_directory = (event.mask & IN_ISDIR) != 0;
        if ((event.mask & IN_CREATE) != 0)
        {
            owner.Queue({ DirectoryChange::Created, name, {}, is_directory });
            if (is_directory)
            {
                AddTree(name, true, token);
            }
        }
        else if ((event.mask & IN_DELETE) != 0)
        {
            if (is_directory)
            {
                ForgetSubtree(name, false); // the kernel has dropped those watches itself
            }
            owner.Queue({ DirectoryChange::Deleted, std::move(name), {}, is_directory });
        }
        else if ((event.mask & IN_MOVED_FROM) != 0)
        {
            move_from = MoveFrom{ event.cookie, std::move(name), is_directory };
        }
        else if ((event.mask & IN_MOVED_TO) != 0)
        {
            if (pairs_move)
            {
                std::string old_name = std::move(move_from->name);
                move_from.reset();
                if (is_directory)
                {
                    RenameSubtree(old_name, name);
                }
                owner.Queue({ DirectoryChange::Renamed, std::move(name), std::move(old_name), is_directory });
            }
            else
            {
                owner.Queue({ DirectoryChange::Created, name, {}, is_directory });
                if (is_directory)
                {
                    AddTree(name, true, token);
                }
            }
        }
        else if ((event.mask & ModifyMask) != 0)
        {
            owner.Queue({ DirectoryChange::Modified, std::move(name), {}, is_directory });
        }
        return true;
    }

    struct MoveFrom
    {
        std::uint32_t cookie = 0;
        std::string name;
        bool is_directory = false;
    };

    DirectoryWatcher& owner;
    FileDescriptor inotify;
    std::unordered_map<int, std::string> paths; // watch descriptor to directory name
    std::map<std::string, int> watches; // directory name to watch descriptor
    std::optional<MoveFrom> move_from;
    bool limit_reported = false;
    bool scanning = false;
    std::optional<std::string> unwatched_in_scan;
};

DirectoryWatcher::DirectoryWatcher(
    std::filesystem::path root,
    DirectoryWatcherSettings settings,
    DirectoryWatcherLog log)
    : root_(std::move(root))
    , settings_(settings)
    , log_(std::move(log))
    , wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , notify_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

DirectoryWatcher::~DirectoryWatcher()
{
    Stop();
}

bool DirectoryWatcher::Start()
{
    if (running_)
    {
        return true;
    }
    Stop();
    {
        std::scoped_lock lock{ queue_mutex_ };
        queue_.clear();
        DrainFd(notify_fd_.Get());
    }
    if (!wake_fd_.Valid() || !notify_fd_.Valid())
    {
        Log("Directory watcher: cannot make its event descriptors: " + std::string(std::strerror(errno)));
        return false;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(root_, error))
    {
        Log("Directory watcher: " + Quoted(root_.native()) + " is not a directory");
        return false;
    }
    auto tree = std::make_unique<Tree>(*this);
    if (!tree->FullScan(std::stop_token{}, false))
    {
        Log("Directory watcher: cannot watch " + Quoted(root_.native()));
        return false;
    }
    DrainFd(wake_fd_.Get());
    tree_ = std::move(tree);
    running_ = true;
    thread_.Start([this](std::stop_token token) { Run(token); });
    return true;
}

void DirectoryWatcher::Stop()
{
    thread_.RequestStop();
    thread_.Join();
    running_ = false;
    tree_.reset();
}

bool DirectoryWatcher::Active() const
{
    return running_;
}

int DirectoryWatcher::NotifyFd() const
{
    return notify_fd_.Get();
}

std::vector<DirectoryEvent> DirectoryWatcher::TakeEvents()
{
    std::vector<DirectoryEvent> taken;
    std::scoped_lock lock{ queue_mutex_ };
    taken.swap(queue_);
    DrainFd(notify_fd_.Get());
    return taken;
}

bool DirectoryWatcher::Incomplete() const
{
    return incomplete_;
}

void DirectoryWatcher::Queue(DirectoryEvent event)
{
    bool collapsed = false;
    {
        std::scoped_lock lock{ queue_mutex_ };
        bool const was_empty = queue_.empty();
        // A queued Rescan covers every later change until the owner takes it, since the owner looks
        // at the whole tree only then; only the note about the watch limit still adds something.
        if (!was_empty && queue_.front().Change == DirectoryChange::Rescan &&
            event.Change != DirectoryChange::Unwatched)
        {
            return;
        }
        // A file being written reports every write; one note until the owner looks is enough.
        if (event.Change == DirectoryChange::Modified && !was_empty && queue_.back() == event)
        {
            return;
        }
        collapsed = event.Change != DirectoryChange::Rescan && queue_.size() >= settings_.MaxPendingEvents;
        if (collapsed || event.Change == DirectoryChange::Rescan)
        {
            queue_.clear();
            queue_.push_back({ DirectoryChange::Rescan, {}, {}, true });
        }
        else
        {
            queue_.push_back(std::move(event));
        }
        if (was_empty)
        {
            SignalFd(notify_fd_.Get());
        }
    }
    if (collapsed)
    {
        Log("Directory watcher: more than " + std::to_string(settings_.MaxPendingEvents) +
            " changes pending; collapsed into a rescan of " + Quoted(root_.native()));
    }
}

void DirectoryWatcher::Log(std::string_view line) const
{
    if (!log_)
    {
        return;
    }
    try
    {
        log_(line);
    }
    catch (...)
    {
        // The owner's logger failing must not take the watcher down.
    }
}

void DirectoryWatcher::Run(std::stop_token const& token)
{
    try
    {
        std::stop_callback const wake(token, [this] { SignalFd(wake_fd_.Get()); });
        std::vector<std::uint64_t> buffer(ReadBufferWords); // 8-byte aligned, as inotify_event needs
        auto const* const bytes = reinterpret_cast<char const*>(buffer.data());
        while (!token.stop_requested())
        {
            pollfd fds[2] = { { tree_->inotify.Get(), POLLIN, 0 }, { wake_fd_.Get(), POLLIN, 0 } };
            int const timeout = tree_->move_from ? static_cast<int>(settings_.MovePairWait.count()) : -1;
            int const ready = ::poll(fds, 2, timeout);
            if (token.stop_requested())
            {
                break;
            }
            if (ready < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                StoppedByError(std::strerror(errno));
                break;
            }
            if (ready == 0)
            {
                tree_->FlushMoveOut();
                continue;
            }
            if ((fds[0].revents & POLLIN) == 0)
            {
                continue;
            }
            ssize_t const got = ::read(tree_->inotify.Get(), buffer.data(), buffer.size() * sizeof(std::uint64_t));
            for (ssize_t offset = 0; got > 0 && offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;)
            {
                auto const& event = *reinterpret_cast<inotify_event const*>(bytes + offset);
                if (!tree_->Handle(event, token))
                {
                    break;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }
    catch (std::exception const& e)
    {
        StoppedByError(e.what());
    }
    catch (...)
    {
        StoppedByError("unknown error");
    }
    running_ = false;
}

void DirectoryWatcher::StoppedByError(char const* reason) noexcept
{
    try
    {
        Log("Directory watcher: stopped watching " + Quoted(root_.native()) + ": " + reason);
        Queue({ DirectoryChange::Rescan, {}, {}, true });
    }
    catch (...)
    {
        // Out of memory even for the note; the owner sees nothing more from this watcher.
    }
}

} // namespace qx::platform
