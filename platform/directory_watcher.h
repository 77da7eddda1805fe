// A recursive directory watcher on inotify: one watch per directory below a root, new
// subdirectories watched as they appear, and the changes reported with names relative to the root.
//
// Delivery: the watcher's own thread reads inotify and queues the events; the owner takes them on
// its own thread. NotifyFd() is readable while events are queued, so a Qt main loop puts it under a
// QSocketNotifier and a plain thread poll()s it; either then calls TakeEvents(). Nothing of the
// owner's runs on the watcher's thread except the log callback. Start, Stop and the destructor
// belong to one owning thread; TakeEvents, NotifyFd and Incomplete may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/owned_thread.h"

namespace qx::platform
{

// What the owner can rely on:
// - A directory that appears (made, or moved in) is reported, then every entry found inside it
//   when it is first listed, so nothing made in it at once is missed; an entry may come twice.
// - Repeated writes to one file while the owner has not taken the last note give one Modified.
// - A queued Rescan stands alone: changes after it are covered by it (the owner looks at the tree
//   only when it takes the Rescan) and are not queued, apart from an Unwatched note.
// - The watch limit gives one Unwatched per scan and sets Incomplete; the rest of the tree is
//   still watched and the owner still publishes the whole tree on every Rescan.
enum class DirectoryChange
{
    Created, // a file or directory appeared (also moved in from outside the root)
    Deleted, // a file or directory went away (also moved out of the root)
    Modified, // a file was written, or the attributes or times of an entry changed
    Renamed, // moved within the root: OldName to Name
    Rescan, // changes may have been missed: treat everything below the root as changed
    Unwatched, // the watch limit ran out at Name: changes below it are not seen (see Incomplete)
};

// Names are relative to the root, segments separated by "/", without a leading "/"; the root
// itself is the empty name (Rescan).
struct DirectoryEvent
{
    DirectoryChange Change = DirectoryChange::Modified;
    std::string Name;
    std::string OldName; // Renamed only
    bool IsDirectory = false;

    friend bool operator==(DirectoryEvent const&, DirectoryEvent const&) = default;
};

struct DirectoryWatcherSettings
{
    // Queued events the owner has not taken yet; one more collapses the queue into one Rescan.
    std::size_t MaxPendingEvents = 65536;
    // Watches this watcher adds at most; beyond, as when the kernel's limit runs out.
    std::size_t MaxWatches = std::numeric_limits<std::size_t>::max();
    // How long the half of a rename that names the old place waits for its other half before it
    // counts as a move out of the root (the kernel queues both halves together).
    std::chrono::milliseconds MovePairWait{ 20 };
};

// Called on the watcher's thread (and on the thread calling Start, during the first scan); must not
// call Start or Stop. An exception from it is swallowed.
using DirectoryWatcherLog = std::function<void(std::string_view line)>;

class DirectoryWatcher
{
public:
    explicit DirectoryWatcher(
        std::filesystem::path root,
        DirectoryWatcherSettings settings = {},
        DirectoryWatcherLog log = {});
    // Stops.
    ~DirectoryWatcher();

    DirectoryWatcher(DirectoryWatcher const&) = delete;
    DirectoryWatcher& operator=(DirectoryWatcher const&) = delete;

    std::filesystem::path const& Path() const
    {
        return root_;
    }

    // Watches the tree (on the calling thread, so a change made after Start returns is seen) and
    // starts the reader thread. Events still queued from an earlier run are dropped. False, with a
    // log line, when the root is not a directory or inotify is unavailable. True when already
    // running. The root itself may be a symbolic link; links inside are not descended.
    bool Start();
    // Ends and joins the reader thread and drops every watch. Events already queued stay takeable.
    void Stop();
    // Started and watching: false after Stop, and after the reader thread ended on an error (which
    // it logs, queueing a Rescan); Start then starts it again.
    bool Active() const;

    // Readable while events are queued. Valid for the watcher's lifetime.
    int NotifyFd() const;
    // Takes every queued event, oldest first. Any thread.
    std::vector<DirectoryEvent> TakeEvents();

    // True while some directory of the tree has no watch because the watch limit ran out; reset
    // by the next complete scan (Start or an overflow). Any thread.
    bool Incomplete() const;

private:
    struct Tree;

    void Run(std::stop_token const& token);
    void Queue(DirectoryEvent event);
    void Log(std::string_view line) const;
    void StoppedByError(char const* reason) noexcept;

    std::filesystem::path const root_;
    DirectoryWatcherSettings const settings_;
    DirectoryWatcherLog const log_;

    // Owned by the reader thread while it runs, by the owner otherwise.
    std::unique_ptr<Tree> tree_;
    FileDescriptor wake_fd_; // eventfd that ends the reader's poll

    mutable std::mutex queue_mutex_;
    std::vector<DirectoryEvent> queue_; // guarded by queue_mutex_
    FileDescriptor notify_fd_; // eventfd, readable exactly while queue_ is not empty

    std::atomic<bool> incomplete_{ false };
    std::atomic<bool> running_{ false };
    OwnedThread thread_;
};

} // namespace qx::platform
