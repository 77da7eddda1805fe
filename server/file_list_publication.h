// Publication of this machine's file lists: keeps the gateways' copies of the lists of the local
// shared folders current. Directories that changed are queued per folder and gateway
// (TFileChangeList); the change thread (TFileChangeThread) picks a queued directory once it has
// been quiet for QuietTime and hands it to a sender (TQxSendFileList), which offers the MD5 of
// the directory's listing to the gateway (ACTION_FILELIST_MD5) and sends the listing
// (ACTION_FILELIST_SEND) only when the gateway asks for it, walking the subdirectories depth
// first for a recursive entry. A directory whose list one message cannot carry publishes what
// fits (core/list_fitting.h); the walk goes on past it.
//
// Threads: the change list is used from any thread under its own lock. The change thread runs
// one sender at a time on a thread of its own (at the lowest priority), waits for it and then
// finishes its entry itself, so nothing of a sender's end needs another thread; stopping the
// change thread stops the running sender (its session is closed, which ends a pending wait) and
// joins both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/list_fitting.h"
#include "core/record_stream.h"
#include "core/tcp_endpoint.h"
#include "platform/clock.h"
#include "platform/owned_thread.h"
#include "server/servers_log.h"

namespace qx
{

class TQxClient;
class TVaskFolder;

struct PublicationTimings
{
    // A queued directory is published once nothing changed in it for this long.
    std::chrono::milliseconds QuietTime{ 5000 };
    // The change thread looks at the list this long after its previous look (or send) ended.
    std::chrono::milliseconds CycleWait{ 1000 };
    // A sender waits this long for each reply of the gateway.
    std::chrono::milliseconds ReplyWait{ 5000 };
    // Of the senders' TRANSFER sessions.
    EndpointTimings Endpoint{};
    // Where the changes are stamped and their quiet time measured; tests let its time pass by hand.
    platform::Clock const* MonotonicClock = &platform::SystemClock();
};

// The change list holds at most this many entries. A change beyond them queues its folder's
// whole tree for that gateway instead (one entry that covers it).
inline constexpr std::size_t MaxFileChanges = 100000;

// What one queued change publishes: one directory (and, Recursive, every directory below it) of
// one folder to one gateway.
struct FileChange
{
    std::string Host; // the gateway host as the folder's settings name it
    std::int32_t Port = 0;
    std::string FolderID;
    std::string RelativePath; // wire form, beginning with "\" ("\" for the top level)
    bool Recursive = false;

    bool operator==(FileChange const&) const = default;
};

// One entry of the change list. Every field is guarded by the list's lock.
struct TFileChangedInfo
{
    FileChange Change;
    std::chrono::steady_clock::time_point Stamp; // the last change (monotonic)
    bool Sending = false; // a sender works on the entry
    // A change that came while the entry was being sent: the entry is queued again after the
    // send (the listing the sender took may predate it), with these flags.
    bool ChangedWhileSending = false;
    bool RecursiveWhileSending = false;
    std::chrono::steady_clock::time_point StampWhileSending;
};

// The change list: entries in the order of their last change (oldest first), one per key.
class TFileChangeList
{
public:
    using Clock = std::chrono::steady_clock;

    explicit TFileChangeList(ServersLogSink const& log, std::size_t max_entries = MaxFileChanges);

    TFileChangeList(TFileChangeList const&) = delete;
    TFileChangeList& operator=(TFileChangeList const&) = delete;

    // Host + ":" + Port + FolderID + RelativePath + "\" + "False", or Host + ":" + Port +
    // FolderID + "False" for "\": two gateways on one host (the machine's own and an SSH tunnel's
    // local end) keep apart; the Recursive flag is not part of it. Keys compare ignoring case.
    static std::string Key(
        std::string_view host,
        std::int32_t port,
        std::string_view folder_id,
        std::string_view relative_path);

    // Queues one change: a new entry at the end; a known entry that is not being sent is
    // restamped, made recursive when either is, and moved to the end; a known entry being sent
    // is marked to be queued again after its send.
    void Add(FileChange change, Clock::time_point now = Clock::now());

    // The first entry, in list order, that is not being sent and whose last change lies at least
    // Quiet before Now; it is marked Sending. Null when none.
    std::shared_ptr<TFileChangedInfo> PickQuiet(std::chrono::milliseconds quiet, Clock::time_point now = Clock::now());

    // The sender of Entry ended: the entry leaves the list, or, when it changed meanwhile, stays
    // with the later change's stamp and moves to the end.
    void Finish(std::shared_ptr<TFileChangedInfo> const& entry);

    // Removes every entry; an entry being sent stays with its sender until it ends.
    void Clear();

    std::size_t Count() const;
    // The changes and keys in list order.
    std::vector<FileChange> Changes() const;
    std::vector<std::string> Keys() const;
    // A copy of the entry with that key.
    std::optional<TFileChangedInfo> Find(std::string_view key) const;

private:
    struct Line
    {
        std::string Key;
        std::shared_ptr<TFileChangedInfo> Entry;
    };

    using Lines = std::list<Line>;

    Lines::iterator FindLine(std::string const& key);
    static std::string IndexKey(std::string const& key);

    ServersLogSink const& log_;
    std::size_t const max_entries_;
    mutable std::mutex mutex_; // FcsFileChangeList
    Lines lines_; // in the order of the last change
    std::unordered_map<std::string, Lines::iterator> index_; // by the key in upper case
};

// One sender: publishes one entry over a TRANSFER session of its own. Execute is the body of its
// thread; it may also run on the caller's thread (benchmarks).
class TQxSendFileList
{
public:
    // ListLimit: the most bytes a list's listing message may take at the gateway (its lists are
    // cut to fit it).
    TQxSendFileList(
        FileChange change,
        std::atomic<bool> const& owner_active,
        ServersLogSink const& log,
        PublicationTimings timings,
        std::size_t list_limit = OwnerListLimit);
    ~TQxSendFileList();

    TQxSendFileList(TQxSendFileList const&) = delete;
    TQxSendFileList& operator=(TQxSendFileList const&) = delete;

    // Runs Execute on a thread of its own at the lowest priority.
    void Start();
    // Ends a running sender soon: its session is closed, so a wait for a reply ends at once.
    void RequestStop();
    void Join();

    void Execute(std::stop_token const& token);

    // Publishes one directory and, for a recursive entry, every directory below it, depth first.
    void CheckRelativePath(std::string relative_path);

    // What the sender did: MD5 offers made and lists sent.
    std::size_t Offers() const
    {
        return offers_.load();
    }
    std::size_t ListsSent() const
    {
        return lists_sent_.load();
    }

    // Where a finished run spent its time: listing the directories, waiting for the answers to
    // the offers, and for the answers to the lists sent (the waits without the listing done
    // meanwhile). SendRoundTrips: from each list's send to its answer in hand, whatever the
    // sender did meanwhile.
    struct Times
    {
        std::chrono::steady_clock::duration Listing{};
        std::chrono::steady_clock::duration Offers{};
        std::chrono::steady_clock::duration Sends{};
        std::chrono::steady_clock::duration SendRoundTrips{};
    };
    Times SpentTimes() const
    {
        return times_;
    }

private:
    enum class Outcome
    {
        Published, // SKIPPED or UPDATED
        Refused, // the gateway answered the list with an error: it keeps nothing, the walk goes on
        TooLarge, // no message carries the list: not sent, the walk goes on
        NotNotified, // no usable reply
        Ended, // told to end, or the owner became inactive
    };

    // One directory's listing: the file-list stream (cut to what one message carries), its MD5
    // and the relative paths of its local subdirectories, in listing order.
    struct Listing
    {
        std::string RelativePath; // with one trailing "\"
        std::vector<std::uint8_t> List;
        std::string MD5;
        std::vector<std::string> Subdirectories;
        std::size_t Entries = 0; // the entries of the whole list
        std::size_t LeftOut = 0; // of them, left out for the size
        std::size_t WholeSize = 0; // the listing message of the whole list
    };
    bool ShouldEnd() const;
    Outcome Offer(Listing const& listing);
    // Sends one request and gives the gateway's acknowledgement of it (its detail record next in
    // the body), or how the request ended; the wait is added to Spent. The walk is listed ahead
    // while the gateway works on the request.
    std::variant<MemoryStream, Outcome> Ask(
        std::int32_t action,
        MemoryStream const& request,
        std::chrono::steady_clock::duration& spent);
    Listing BuildListing(std::string const& relative_path);
    // The walk's listings are made ahead of it, in its own order (depth first), while the gateway
    // answers: up to MaxListedAhead of them, and no more once they hold MaxBytesListedAhead.
    static constexpr std::size_t MaxListedAhead = 3;
    static constexpr std::size_t MaxBytesListedAhead = 4 * 1024 * 1024;
    // Lists the next directory of the walk ahead of it, when there is room.
    void ListAhead();
    // Lists the directory the walk's cursor points at, and moves the cursor on.
    Listing ListNext();
    // The listing of RelativePath: made ahead, or made now.
    Listing TakeListing(std::string const& relative_path);
    bool Reconnect();
    // Waits (up to ReplyWait) until the gateway has taken the session's announcement, so that
    // every listing carries the address the gateway reported.
    bool WaitForAnnouncement();
    // Publishes RelativePath and, for a recursive entry, its subtree.
    void Walk(std::string const& relative_path);
    std::string Gw() const;
    bool Logs(int level) const;
    void Log(int level, std::string const& text) const;

    // The list's message within one frame (only a list larger than a frame is coded to see).
    bool FitsOneFrame(std::span<std::uint8_t const> body, std::size_t& coded_size) const;
    void LogTooLarge(std::string const& relative_path, std::string const& what) const;

    FileChange const change_;
    std::atomic<bool> const& owner_active_;
    ServersLogSink const& log_;
    PublicationTimings const timings_;
    std::size_t const list_limit_;

    std::stop_token token_;
    std::shared_ptr<TVaskFolder> folder_; // settings read once per run
    std::unique_ptr<TQxClient> session_;
    std::atomic<std::size_t> offers_{ 0 };
    std::atomic<std::size_t> lists_sent_{ 0 };
    bool walk_failed_ = false; // the gateway could not be told even after a new connection
    // The directories the walk has still to list, the next one last (a recursive entry only),
    // and the listings made ahead, in the walk's order.
    std::vector<std::string> cursor_;
    std::deque<Listing> listed_ahead_;
    std::size_t bytes_listed_ahead_ = 0;
    Times times_; // the sender's own thread

    platform::OwnedThread thread_; // last: joined before the rest goes
};

// The change thread: every CycleWait it picks the next quiet entry and publishes it with a
// sender, one at a time.
class TFileChangeThread
{
public:
    // LookEnded (tests) runs on the thread after each look at the list and the send it started,
    // if any, holding no lock.
    TFileChangeThread(
        TFileChangeList& changes,
        std::atomic<bool> const& owner_active,
        ServersLogSink const& log,
        PublicationTimings timings,
        std::function<void()> look_ended = {});
    // Stops.
    ~TFileChangeThread();

    TFileChangeThread(TFileChangeThread const&) = delete;
    TFileChangeThread& operator=(TFileChangeThread const&) = delete;

    void Start();
    // Ends the thread and the sender it runs, and joins both.
    void Stop();

    // Senders run so far (tests).
    std::size_t SendersRun() const
    {
        return senders_run_.load();
    }

private:
    void Run(std::stop_token const& token);
    void LookEnded() const;

    TFileChangeList& changes_;
    std::atomic<bool> const& owner_active_;
    ServersLogSink const& log_;
    PublicationTimings const timings_;
    std::function<void()> const look_ended_;
    std::atomic<std::size_t> senders_run_{ 0 };

    platform::OwnedThread thread_; // last
};

} // namespace qx
