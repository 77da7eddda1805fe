/*
 * Publishes the file lists of shared folders to gateways after files change. TFileChangeList holds
 * one line per gateway, folder and directory under a lock, merging repeated changes and moving
 * them to the end. TFileChangeThread wakes each cycle, takes the first line that has been quiet
 * long enough, runs one TQxSendFileList on it to the end and then calls Finish. The sender opens a
 * session, waits until the gateway takes its announcement, then walks the directory (and its
 * subdirectories depth first when recursive), offering each list's MD5 and sending the list only
 * when the gateway asks. Directories are listed ahead while replies are awaited.
 */
#include "server/file_list_publication.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/actions.h"
#include "core/client.h"
#include "core/envelope.h"
#include "core/file_list_stream.h"
#include "core/frame.h"
#include "core/record_stream.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "core/vask_folder.h"
#include "platform/text.h"
#include "platform/thread_priority.h"

namespace qx
{

namespace
{

using platform::Quoted;
using platform::SameText;

// The wire form of a folder's top level: Key leaves it out of the key, and the overflow case in
// Add falls back to it.
constexpr std::string_view RootPath = "\\";
// How often a reconnected sender looks whether the gateway has taken its announcement.
constexpr std::chrono::milliseconds AnnouncementPoll{ 10 };

// The path without, then with one trailing "\" ("\" stays "\").
std::string WithOneTrailingBackslash(std::string path)
{
    // Example: "\A\\" gives "\A\", and both "" and "\" give "\".
    while (!path.empty() && path.back() == '\\')
    {
        path.pop_back();
    }
    path += '\\';
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TFileChangeList

TFileChangeList::TFileChangeList(ServersLogSink const& log, std::size_t max_entries)
    : log_(log)
    , max_entries_(max_entries)
{
}

// Builds the line key from the gateway's host and port, the folder and the directory. The top
// level adds no path, while any other directory adds its path and one "\". Example: host h, port
// 1, folder F and path \A give "h:1F\A\" followed by the fixed suffix.
std::string TFileChangeList::Key(
    std::string_view host,
    std::int32_t port,
    std::string_view folder_id,
    std::string_view relative_path)
{
    std::string key{ host };
    key += ':';
    key += std::to_string(port);
    key += folder_id;
    if (relative_path != RootPath)
    {
        key += relative_path;
        key += '\\';
    }
    key += "False";
    return key;
}

// Index keys fold ASCII lower case to upper, so keys that differ only in letter case share one
// line.
std::string TFileChangeList::IndexKey(std::string const& key)
{
    std::string folded = key;
    for (char& c : folded)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

TFileChangeList::Lines::iterator TFileChangeList::FindLine(std::string const& key)
{
    auto const at = index_.find(IndexKey(key));
    return at == index_.end() ? lines_.end() : at->second;
}

void TFileChangeList::Add(FileChange change, Clock::time_point now)
{
    log_.Write(8, "TQxServers.AddFileChangeList: ENTER");
    {
        std::scoped_lock lock{ mutex_ };
        std::string key = Key(change.Host, change.Port, change.FolderID, change.RelativePath);
        auto at = FindLine(key);
        // A change that would need a new line while the list is full is turned into the folder's
        // recursive top level for this gateway, which may already have a line to merge into.
        if (at == lines_.end() && lines_.size() >= max_entries_)
        {
            // The folder's whole tree for this gateway covers the change and every other one.
            change.RelativePath = std::string{ RootPath };
            change.Recursive = true;
            key = Key(change.Host, change.Port, change.FolderID, change.RelativePath);
            at = FindLine(key);
        }
        // The quoted path is built only when level 8 is logged.
        std::string const quoted = log_.Logs(8) ? Quoted(change.RelativePath) : std::string{};
        if (at == lines_.end())
        {
            log_.Write(8, "TQxServers.AddFileChangeList: Adding FileName=" + quoted + " to the list");
            auto entry = std::make_shared<TFileChangedInfo>();
            entry->Change = std::move(change);
            entry->Stamp = now;
            lines_.push_back(Line{ key, std::move(entry) });
            // The index holds list iterators: std::list keeps them valid through splice and
            // through erasing other lines, so a move never needs the index rebuilt.
            index_[IndexKey(key)] = std::prev(lines_.end());
        }
        else if (at->Entry->Sending)
        {
            log_.Write(8, "TQxServers.AddFileChangeList: FileName=" + quoted + " is being sending");
            // The sender may have listed the directory before this change: it goes again after.
            auto& sending = *at->Entry;
            // A line that is being sent is neither moved nor restamped; the change is remembered
            // instead, and Finish requeues the line with this change's stamp.
            sending.ChangedWhileSending = true;
            sending.RecursiveWhileSending = sending.RecursiveWhileSending || change.Recursive;
            sending.StampWhileSending = now;
            log_.Write(8, "TQxServers.AddFileChangeList: FileName=" + quoted + " is queued again after the send");
        }
        else
        {
            auto& entry = *at->Entry;
            entry.Stamp = now;
            entry.Change.Recursive = entry.Change.Recursive || change.Recursive;
            // Moving the line to the end restarts its quiet time and puts it behind the older
            // lines that PickQuiet scans first.
            lines_.splice(lines_.end(), lines_, at);
            log_.Write(
                8,
                "TQxServers.AddFileChangeList: FileName=" + quoted + " already exists. Moving it to the end of list");
        }
    }
    log_.Write(8, "TQxServers.AddFileChangeList: LEAVE");
}

// Scans from the front and takes the first line that is not being sent and whose stamp is at least
// Quiet old, marking it Sending so no later pick takes it too. Example: with quiet 500 ms, a stamp
// 400 ms old is skipped.
std::shared_ptr<TFileChangedInfo> TFileChangeList::PickQuiet(std::chrono::milliseconds quiet, Clock::time_point now)
{
    std::scoped_lock lock{ mutex_ };
    for (auto& line : lines_)
    {
        if (!line.Entry->Sending && now - line.Entry->Stamp >= quiet)
        {
            line.Entry->Sending = true;
            return line.Entry;
        }
    }
    return nullptr;
}

void TFileChangeList::Finish(std::shared_ptr<TFileChangedInfo> const& entry)
{
    std::scoped_lock lock{ mutex_ };
    // Cleared before the lookup, so the entry is unmarked even when its line is gone.
    entry->Sending = false;
    auto const at = FindLine(
        Key(entry->Change.Host, entry->Change.Port, entry->Change.FolderID, entry->Change.RelativePath));
    // The line may have been cleared, or rebuilt with another entry under the same key while this
    // one was sent; in either case nothing here belongs to this entry.
    if (at == lines_.end() || at->Entry != entry)
    {
        return;
    }
    if (!entry->ChangedWhileSending)
    {
        index_.erase(IndexKey(at->Key));
        lines_.erase(at);
        return;
    }
    // A change that arrived during the send requeues the line with that change's stamp and
    // recursion, so the line waits out its quiet time again.
    entry->ChangedWhileSending = false;
    entry->Change.Recursive = entry->RecursiveWhileSending;
    entry->RecursiveWhileSending = false;
    entry->Stamp = entry->StampWhileSending;
    lines_.splice(lines_.end(), lines_, at);
}

void TFileChangeList::Clear()
{
    std::scoped_lock lock{ mutex_ };
    lines_.clear();
    index_.clear();
}

std::size_t TFileChangeList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return lines_.size();
}

std::vector<FileChange> TFileChangeList::Changes() const
{
    std::scoped_lock lock{ mutex_ };
    std::vector<FileChange> changes;
    changes.reserve(lines_.size());
    for (auto const& line : lines_)
    {
        changes.push_back(line.Entry->Change);
    }
    return changes;
}

std::vector<std::string> TFileChangeList::Keys() const
{
    std::scoped_lock lock{ mutex_ };
    std::vector<std::string> keys;
    keys.reserve(lines_.size());
    for (auto const& line : lines_)
    {
        keys.push_back(line.Key);
    }
    return keys;
}

std::optional<TFileChangedInfo> TFileChangeList::Find(std::string_view key) const
{
    std::scoped_lock lock{ mutex_ };
    auto const at = index_.find(IndexKey(std::string{ key }));
    if (at == index_.end())
    {
        return std::nullopt;
    }
    // Returns a copy of the entry, taken while the lock is held.
    return *at->second->Entry;
}

// ---------------------------------------------------------------------------------------------
// TQxSendFileList

TQxSendFileList::TQxSendFileList(
    FileChange change,
    std::atomic<bool> const& owner_active,
    ServersLogSink const& log,
    PublicationTimings timings,
    std::size_t list_limit)
    : change_(std::move(change))
    , owner_active_(owner_active)
    , log_(log)
    , timings_(std::move(timings))
    , list_limit_(list_limit)
{
}

// Stops and joins the thread before the members it uses are destroyed.
TQxSendFileList::~TQxSendFileList()
{
    thread_.RequestStop();
    thread_.Join();
}

void TQxSendFileList::Start()
{
    thread_.Start(
        [this](std::stop_token token)
        {
            // The sender's thread runs at the highest niceness.
            platform::LowerThreadPriority(platform::ThreadPriority::Lowest);
            Execute(token);
        });
}

void TQxSendFileList::RequestStop()
{
    thread_.RequestStop();
}

void TQxSendFileList::Join()
{
    thread_.Join();
}

bool TQxSendFileList::Logs(int level) const
{
    return log_.Logs(level);
}

void TQxSendFileList::Log(int level, std::string const& text) const
{
    log_.Write(level, text);
}

bool TQxSendFileList::ShouldEnd() const
{
    // True on a stop request, or once the owner is no longer active.
    return token_.stop_requested() || !owner_active_.load();
}

std::string TQxSendFileList::Gw() const
{
    return platform::QuotedAddress(change_.Host, change_.Port);
}

void TQxSendFileList::Execute(std::stop_token const& token)
{
    // Nothing leaves this thread: a failure ends the send with a line.
    try
    {
        // Stored for ShouldEnd and for the sleeps in WaitForAnnouncement, both of which run on
        // this thread.
        token_ = token;
        Log(8, "TQxSendFileList.Execute: ENTER");
        session_ = std::make_unique<TQxTransferClient>(timings_.Endpoint);
        session_->SetShareHost(change_.Host);
        session_->SetPort(change_.Port);
        {
            // Closing the session ends a wait for a reply at once.
            std::stop_callback const on_stop{ token,
                                              [this]
                                              {
                                                  session_->SetActive(false);
                                              } };
            // When a stop came before the callback was registered, the callback has already run,
            // and this check keeps the session from being opened.
            if (!ShouldEnd())
            {
                session_->SetActive(true);
            }
            // The walk starts only once the session is active and the gateway has taken its
            // announcement.
            if (session_->GetActive() && WaitForAnnouncement())
            {
                folder_ = TVaskFolder::Create(change_.FolderID);
                // Its entries are only streamed to the gateway, never looked up by Id.
                folder_->KeepOutOfIndex();
                CheckRelativePath(change_.RelativePath);
                session_->SetActive(false);
                Log(8, "TQxSendFileList.Execute: LEAVE");
            }
        }
    }
    catch (...)
    {
        Log(1, "ERROR. TQxSendFileList.Execute: " + RemoveCRLF(platform::ExceptionText(std::current_exception())));
    }
    // Released on this thread after the stop callback's block has ended.
    session_.reset();
    folder_.reset();
}

TQxSendFileList::Listing TQxSendFileList::BuildListing(std::string const& relative_path)
{
    auto const started = std::chrono::steady_clock::now();
    auto& folder = *folder_;
    // The session's addresses are copied into the folder under its guard before its files are
    // read.
    TQxSessionState session = session_->State();
    {
        auto const lock = folder.Guard();
        folder.LocalAddress = std::move(session.LocalAddress);
        folder.RecvAddress = std::move(session.RecvAddress);
    }
    folder.PopulateFiles(relative_path, "True");
    Listing listing;
    listing.RelativePath = relative_path;
    FileListRecords records;
    {
        auto const lock = folder.Guard();
        folder.RemoteHomePath = folder.ReadSettings([](FolderSettings const& s) { return s.HomePath; });
        records = WriteFileListRecords(folder.Files());
        for (auto const& entry : folder.Files().Items())
        {
            // A directory the list could not carry is not walked into either.
            if (entry->IsLocal && entry->IsDirectory() && FileRecordCarries(*entry))
            {
                // Subdirectory paths end in "\", the form that Walk and TakeListing compare.
                listing.Subdirectories.push_back(entry->RelativePath + entry->SearchRec().Name + "\\");
            }
        }
    }
    // The records are cut to list_limit_; LeftOut counts the entries that did not fit, which Walk
    // then reports.
    auto fitted = FitFileList(records, change_.FolderID, relative_path, list_limit_);
    listing.List = std::move(fitted.List);
    listing.Entries = fitted.Entries;
    listing.LeftOut = fitted.LeftOut();
    listing.WholeSize = fitted.WholeSize;
    listing.MD5 = StreamMD5(listing.List);
    // Listing time is summed so that Ask can leave it out of the reply time it charges.
    times_.Listing += std::chrono::steady_clock::now() - started;
    return listing;
}

void TQxSendFileList::ListAhead()
{
    // Lists at most one directory per call, and only while the walk has directories left and the
    // listings ahead stay under MaxListedAhead and MaxBytesListedAhead.
    if (!cursor_.empty() && listed_ahead_.size() < MaxListedAhead && bytes_listed_ahead_ < MaxBytesListedAhead &&
        !ShouldEnd())
    {
        listed_ahead_.push_back(ListNext());
        bytes_listed_ahead_ += listed_ahead_.back().List.size();
    }
}

TQxSendFileList::Listing TQxSendFileList::ListNext()
{
    std::string const relative_path = std::move(cursor_.back());
    cursor_.pop_back();
    Listing listing = BuildListing(relative_path);
    // Depth first: the first subdirectory is listed next.
    cursor_.insert(cursor_.end(), listing.Subdirectories.rbegin(), listing.Subdirectories.rend());
    return listing;
}

TQxSendFileList::Listing TQxSendFileList::TakeListing(std::string const& relative_path)
{
    if (!listed_ahead_.empty())
    {
        Listing listing = std::move(listed_ahead_.front());
        listed_ahead_.pop_front();
        bytes_listed_ahead_ -= listing.List.size();
        // Listings made ahead come in walk order, so the front one should be the directory that
        // Walk asks for next.
        if (listing.RelativePath == relative_path)
        {
            return listing;
        }
        // The walk and its listings ahead went apart (they cannot): no more listing ahead.
        listed_ahead_.clear();
        bytes_listed_ahead_ = 0;
        cursor_.clear();
    }
    // The next directory of the walk goes through ListNext so that its subdirectories join the
    // cursor; any other path is listed on its own.
    if (!cursor_.empty() && cursor_.back() == relative_path)
    {
        return ListNext();
    }
    return BuildListing(relative_path);
}

std::variant<MemoryStream, TQxSendFileList::Outcome> TQxSendFileList::Ask(
    std::int32_t action,
    MemoryStream const& request,
    std::chrono::steady_clock::duration& spent)
{
    auto const asked = std::chrono::steady_clock::now();
    auto const listed_before = times_.Listing;
    // A listing that fails is reported once the reply is in: the request is not left half-done.
    std::exception_ptr failure;
    // The callback runs while the reply is awaited and lists directories ahead.
    auto reply = session_->Request(
        action,
        request.Bytes(),
        timings_.ReplyWait,
        true,
        [&]
        {
            try
            {
                ListAhead();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        });
    auto const answered = std::chrono::steady_clock::now();
    // Time spent listing ahead during the wait is taken off, so Spent holds only the wait for the
    // gateway. Example: 300 ms from asking to answer, 120 ms of it spent listing, adds 180 ms.
    spent += (answered - asked) - (times_.Listing - listed_before);
    if (action == ACTION_FILELIST_SEND)
    {
        times_.SendRoundTrips += answered - asked;
    }
    if (failure)
    {
        std::rethrow_exception(failure);
    }
    if (reply.Status != TQxRequestStatus::Replied)
    {
        // With no reply, a stop gives Ended and anything else gives a case for reconnecting.
        return ShouldEnd() ? Outcome::Ended : Outcome::NotNotified;
    }
    if (reply.Action != ACTION_ACK)
    {
        Log(9, "TQxSendFileList.CheckRelativePath: ERROR -> ACK was not received");
        // A list the gateway refuses (too large for its listings, too little disk) is refused
        // again on a new connection: the gateway is there, so the walk goes on without it.
        return reply.Action == ACTION_ERROR && action == ACTION_FILELIST_SEND ? Outcome::Refused : Outcome::NotNotified;
    }
    if (ShouldEnd())
    {
        return Outcome::Ended;
    }
    // An ACK must acknowledge this action; one that acknowledges another action counts as no
    // reply.
    if (ReadAck(reply.Body) != action)
    {
        return Outcome::NotNotified;
    }
    return std::move(reply.Body);
}

TQxSendFileList::Outcome TQxSendFileList::Offer(Listing const& listing)
{
    std::string const& relative_path = listing.RelativePath;
    std::string const& md5 = listing.MD5;
    try
    {
        MemoryStream offer;
        WriteFileListMD5(FileListMD5Record{ change_.FolderID, relative_path, md5 }, offer);
        ++offers_;
        auto offered = Ask(ACTION_FILELIST_MD5, offer, times_.Offers);
        if (auto const* outcome = std::get_if<Outcome>(&offered))
        {
            return *outcome;
        }
        auto const order = ReadAckFileListMD5(std::get<MemoryStream>(offered));
        // The gateway does not ask for the list, so the directory counts as published without
        // sending it.
        if (!order.UpdateOrder)
        {
            if (Logs(8))
            {
                Log(8,
                    "TQxSendFileList.CheckRelativePath: SKIPPED -> GW=" + Gw() + " FolderID=" + Quoted(order.FolderID) +
                        " RelativePath=" + Quoted(order.RelativePath) + " MD5=" + Quoted(md5));
            }
            return Outcome::Published;
        }

        MemoryStream send;
        WriteFileListSend(FileListSendRecord{ change_.FolderID, relative_path }, listing.List, send);
        // A list too large for one message is logged and skipped instead of being offered to a
        // gateway that could not take it.
        if (std::size_t coded = 0; !FitsOneFrame(send.Bytes(), coded))
        {
            LogTooLarge(
                relative_path,
                "its list of " + std::to_string(listing.List.size()) + " bytes takes " + std::to_string(coded) +
                    " bytes in one message; not sent");
            return Outcome::TooLarge;
        }
        ++lists_sent_;
        auto sent = Ask(ACTION_FILELIST_SEND, send, times_.Sends);
        if (auto const* outcome = std::get_if<Outcome>(&sent))
        {
            if (*outcome == Outcome::Refused && Logs(2))
            {
                Log(2,
                    "TQxSendFileList.CheckRelativePath: REFUSED -> GW=" + Gw() + " FolderID=" +
                        Quoted(change_.FolderID) + " RelativePath=" + Quoted(relative_path) + " MD5=" + Quoted(md5));
            }
            return *outcome;
        }
        auto const stored = ReadAckFileListSend(std::get<MemoryStream>(sent));
        if (Logs(8))
        {
            Log(8,
                "TQxSendFileList.CheckRelativePath: UPDATED -> GW=" + Gw() + " FolderID=" + Quoted(stored.FolderID) +
                    " RelativePath=" + Quoted(stored.RelativePath) + " return MD5=" + Quoted(stored.MD5));
        }
        return Outcome::Published;
    }
    catch (EQxException const& e)
    {
        // A reply that cannot be read counts as none.
        Log(2, std::string{ "TQxSendFileList.CheckRelativePath: unreadable reply: " } + e.what());
        return Outcome::NotNotified;
    }
}

bool TQxSendFileList::FitsOneFrame(std::span<std::uint8_t const> body, std::size_t& coded_size) const
{
    // The envelope as this session's next message has it: the sender is its only writer.
    auto const envelope = WriteEnvelope(static_cast<std::int32_t>(session_->SeqNo()), ACTION_FILELIST_SEND, body);
    coded_size = envelope.size();
    // An envelope within MaxPayloadSize fits as it is, and one above MaxInflatedPayloadSize is
    // refused without encoding; only the sizes in between are encoded to learn their coded size.
    if (envelope.size() <= static_cast<std::size_t>(MaxPayloadSize))
    {
        return true;
    }
    if (envelope.size() > MaxInflatedPayloadSize)
    {
        return false;
    }
    coded_size = static_cast<std::size_t>(EncodeFrame(envelope, true, false, 0).Header.PayloadSize);
    return coded_size <= static_cast<std::size_t>(MaxPayloadSize);
}

void TQxSendFileList::LogTooLarge(std::string const& relative_path, std::string const& what) const
{
    if (Logs(1))
    {
        Log(1,
            "ERROR. TQxSendFileList.CheckRelativePath: TOO LARGE -> GW=" + Gw() +
                " FolderID=" + Quoted(change_.FolderID) + " RelativePath=" + Quoted(relative_path) + ": " + what +
                " (one message carries at most " + std::to_string(MaxPayloadSize) + " bytes)");
    }
}

bool TQxSendFileList::Reconnect()
{
    // Listings made ahead carry the old connection's addresses: the rest of the walk is listed
    // as it goes.
    listed_ahead_.clear();
    bytes_listed_ahead_ = 0;
    cursor_.clear();
    // Closing first drops the old connection even when no new one follows.
    session_->SetActive(false);
    if (ShouldEnd())
    {
        return false;
    }
    session_->SetActive(true);
    return session_->GetActive() && WaitForAnnouncement();
}

bool TQxSendFileList::WaitForAnnouncement()
{
    // The gateway's acknowledgement of the announcement (taken up by the session itself).
    auto const deadline = std::chrono::steady_clock::now() + timings_.ReplyWait;
    // The session clears CheckSessionID once the gateway acknowledges the announcement. The wait
    // polls every 10 ms up to ReplyWait, and reaching the deadline still returns true unless the
    // sender must end.
    while (session_->State().CheckSessionID && std::chrono::steady_clock::now() < deadline)
    {
        // When SleepFor returns false, the wait ends at once with false.
        if (!platform::SleepFor(token_, AnnouncementPoll))
        {
            return false;
        }
    }
    return !ShouldEnd();
}

void TQxSendFileList::CheckRelativePath(std::string relative_path)
{
    listed_ahead_.clear();
    bytes_listed_ahead_ = 0;
    cursor_.clear();
    if (change_.Recursive)
    {
        // A recursive walk seeds the cursor with its starting directory, so listing ahead can
        // begin during the first reply.
        cursor_.push_back(WithOneTrailingBackslash(relative_path));
    }
    Walk(relative_path);
}

void TQxSendFileList::Walk(std::string const& requested_path)
{
    // Every directory of a walk passes here: the lines are built only when they are written.
    bool const traced = Logs(9);
    auto const head = [&]
    {
        return "GW=" + Gw() + " FolderID=" + Quoted(change_.FolderID) + " RelativePath=";
    };
    if (traced)
    {
        Log(9, "TQxSendFileList.CheckRelativePath: ENTER -> " + head() + Quoted(requested_path));
    }
    // Writes the LEAVE line however Walk returns, since its destructor runs on every exit.
    struct LeaveLine
    {
        TQxSendFileList const& sender;
        std::string text;
        ~LeaveLine()
        {
            if (!text.empty())
            {
                sender.Log(9, text);
            }
        }
    } const leave{ *this,
                   traced ? "TQxSendFileList.CheckRelativePath: LEAVE -> " + head() + Quoted(requested_path) :
                            std::string{} };

    if (ShouldEnd())
    {
        return;
    }
    // Normalised so that the path matches the form used by the cursor and the listings.
    std::string const relative_path = WithOneTrailingBackslash(requested_path);
    Listing const listing = TakeListing(relative_path);
    if (listing.LeftOut > 0)
    {
        LogTooLarge(
            relative_path,
            std::to_string(listing.LeftOut) + " of its " + std::to_string(listing.Entries) +
                " entries are left out of its list; the whole list would take " + std::to_string(listing.WholeSize) +
                " bytes in one message");
    }

    Outcome outcome = Offer(listing);
    // One new connection, and the directory offered once more on it.
    for (int attempt = 0; outcome == Outcome::NotNotified; ++attempt)
    {
        Log(8, "TQxSendFileList.CheckRelativePath: CANN'T NOTIFY -> " + head() + Quoted(relative_path));
        // The first NotNotified leads to a reconnection and a second offer, and a second
        // NotNotified gives up. Example: attempt 0 reconnects, attempt 1 returns.
        if (attempt > 0)
        {
            // The gateway cannot be told: the rest of the walk would fail alike.
            walk_failed_ = true;
            return;
        }
        Log(8, "TQxSendFileList.CheckRelativePath: Reconnecting...");
        if (!Reconnect())
        {
            // walk_failed_ also stops the caller's loop over the remaining sibling directories.
            walk_failed_ = true;
            return;
        }
        outcome = Offer(listing);
    }
    // TooLarge, Refused and Published all go on to the subdirectories; only Ended, a stop or a
    // non-recursive change stops here.
    if (outcome == Outcome::Ended || ShouldEnd() || !change_.Recursive)
    {
        return;
    }
    for (auto const& subdirectory : listing.Subdirectories)
    {
        // Checked before each subdirectory, because a deeper Walk may have set walk_failed_.
        if (ShouldEnd() || walk_failed_)
        {
            return;
        }
        Walk(subdirectory);
    }
}

// ---------------------------------------------------------------------------------------------
// TFileChangeThread

TFileChangeThread::TFileChangeThread(
    TFileChangeList& changes,
    std::atomic<bool> const& owner_active,
    ServersLogSink const& log,
    PublicationTimings timings,
    std::function<void()> look_ended)
    : changes_(changes)
    , owner_active_(owner_active)
    , log_(log)
    , timings_(std::move(timings))
    , look_ended_(std::move(look_ended))
{
}

TFileChangeThread::~TFileChangeThread()
{
    // Stop joins, so the thread is done before the list and log it refers to can go away.
    Stop();
}

void TFileChangeThread::Start()
{
    thread_.Start([this](std::stop_token token) { Run(token); });
}

void TFileChangeThread::Stop()
{
    thread_.RequestStop();
    thread_.Join();
}

void TFileChangeThread::Run(std::stop_token const& token)
{
    // Each cycle first sleeps CycleWait, then tries one quiet entry; finding no entry means the
    // look ended with nothing to send.
    while (!token.stop_requested() && owner_active_.load())
    {
        if (!platform::SleepFor(token, timings_.CycleWait) || !owner_active_.load())
        {
            return;
        }
        // PickQuiet compares this time with the stamps that Add was given.
        auto const entry = changes_.PickQuiet(timings_.QuietTime, timings_.MonotonicClock->MonotonicNow());
        if (!entry)
        {
            LookEnded();
            continue;
        }
        try
        {
            TQxSendFileList sender{ entry->Change, owner_active_, log_, timings_ };
            {
                // Stopping this thread stops the sender it waits for.
                std::stop_callback const on_stop{ token,
                                                  [&sender]
                                                  {
                                                      sender.RequestStop();
                                                  } };
                sender.Start();
                sender.Join();
            }
            // Counted only when the sender ran to its join without throwing.
            ++senders_run_;
        }
        catch (...)
        {
            // A sender thread that cannot start: the entry is done with, as after a failed send.
            log_.Write(1, "ERROR. TFileChangeThread.Execute: " + platform::ExceptionText(std::current_exception()));
        }
        // Reached after success and failure alike, so the entry's Sending mark is cleared and any
        // change made meanwhile is requeued.
        changes_.Finish(entry);
        LookEnded();
    }
}

void TFileChangeThread::LookEnded() const
{
    // The callback is optional, and an empty one is skipped.
    if (look_ended_)
    {
        look_ended_();
    }
}

} // namespace qx
