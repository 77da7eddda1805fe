/*
 * Lists one directory entry of a shared folder by asking the folder's gateway session for every
 * machine's file list and merging the answers into the entry's children. Populate throttles calls
 * by the entry's last populate tick and stores the outcome. RemotePopulate marks the children
 * stale, runs AskGateway, and adds this machine's own files when the gateway fails or sends no
 * list of this machine. AskGateway binds a handler to the session that forwards each message to
 * DataAvailable on the receive thread, sends the query, then waits on the folder's FQueryAckEvent
 * and FFileListEvent. The two threads share the entry's pending-list count, the folder's
 * QueryError, those events and the own_list flag.
 */
#include "core/remote_listing.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/actions.h"
#include "core/client.h"
#include "core/file_list_stream.h"
#include "core/logging.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "core/vask_file.h"
#include "core/vask_folder.h"
#include "platform/text.h"

namespace qx
{

namespace
{

platform::TDateTime Now()
{
    return platform::ToDateTime(std::chrono::system_clock::now());
}

std::uint32_t Milliseconds(std::chrono::milliseconds timeout)
{
    // A negative timeout becomes 0 instead of wrapping to a huge unsigned wait; for example, -5 ms
    // gives 0.
    return static_cast<std::uint32_t>(std::max<std::int64_t>(timeout.count(), 0));
}

bool WaitOn(platform::Event& event, std::chrono::milliseconds timeout)
{
    platform::Event* const events[] = { &event };
    // Result 0 is the index of the only event, so a timeout or any other result gives false.
    return WaitForObjects(events, Milliseconds(timeout), true) == 0;
}

// The entry takes the session's addresses.
void TakeAddresses(TVaskFile& entry, TQxClient const& client)
{
    // The session state is copied before the entry's lock is taken, so its fields can be moved in
    // while the lock is held.
    TQxSessionState state = client.State();
    auto const lock = entry.Guard();
    entry.RecvAddress = std::move(state.RecvAddress);
    entry.LocalAddress = std::move(state.LocalAddress);
}

// EndUpdate of the children when the listing ends, however it ends.
class EndUpdateOnExit
{
public:
    explicit EndUpdateOnExit(TVaskFile& entry)
        : entry_(entry)
    {
    }
    ~EndUpdateOnExit()
    {
        // RemotePopulate relies on this to end the children's update on every path out, including
        // an exception from AskGateway.
        entry_.Files().EndUpdate();
    }
    // Copying is deleted so that EndUpdate runs exactly once.
    EndUpdateOnExit(EndUpdateOnExit const&) = delete;
    EndUpdateOnExit& operator=(EndUpdateOnExit const&) = delete;

private:
    TVaskFile& entry_;
};

// A list a peer sent damaged is ignored, with one line.
void LogDamagedList(std::exception const& error)
{
    Log(2, "ERROR. QxFiles.TVaskFile.DataAvailable: damaged file list ignored EXCEPTION: " + RemoveCRLF(error.what()));
}

// Own_list, when given, learns whether a list of this machine for the entry's own directory came.
void MergeList(
    TVaskFile& entry,
    TVaskFolder& folder,
    platform::TDateTime send_time,
    MemoryStream& body,
    std::atomic<bool>* own_list)
{
    MemoryStream list;
    SendFileListRecord record;
    try
    {
        // A malformed body throws here and is only logged; no pending list is released on this
        // path, nor on the early returns below.
        record = ReadSendFileList(body, list);
    }
    catch (std::exception const& error)
    {
        LogDamagedList(error);
        return;
    }
    // A list of another folder (a late answer after the session was shared) is not ours.
    if (!platform::SameText(record.FolderID, folder.Id()))
    {
        return;
    }
    // The record's path is resolved from the folder root, so a list may land on a descendant of
    // the listed entry, not only on the entry itself.
    auto const target = TVaskFile::FindFileByPath(record.RelativePath, folder.shared_from_this());
    if (!target)
    {
        return; // a directory the folder does not hold (yet): its slot runs out by time
    }
    // Only a list for the listed entry's own directory that names this machine sets own_list;
    // lists for other directories never do.
    if (own_list && target.get() == &entry)
    {
        auto const named = ListMachineID(list);
        if (named && platform::SameText(*named, GetGlobalIdOrEmpty()))
        {
            *own_list = true;
        }
    }
    // The offset is local receive time minus the send time plus the gateway's offset: a list sent
    // 0.5 units ago with a gateway offset of 0.25 gives 0.75.
    double const offset = Now() - send_time + record.ClockOffset;
    {
        auto const lock = target->Guard();
        // The offset is stored on the target under its lock, then passed to LoadFromStream with
        // the list.
        target->ClockOffset = offset;
    }
    try
    {
        LoadFromStream(target->Files(), list, offset);
    }
    catch (std::exception const& error)
    {
        LogDamagedList(error);
    }
    // The count is released on the listed entry even when the list went to a descendant, because
    // AskGateway waits on the listed entry's count.
    entry.ReleasePendingList();
}

// This machine's own files of the entry's directory, as the folder publishes them, merged into
// its children: what a listing shows when the gateway cannot be asked, or holds no list of this
// machine for the directory yet.
void ListOwnFiles(TVaskFile& entry, TVaskFolder& folder)
{
    std::string relative;
    {
        auto const lock = entry.Guard();
        // The directory path is the entry's RelativePath, its name and a backslash: "docs\\" with
        // name "a" gives "docs\\a\\", the same form the query carries.
        relative = entry.RelativePath + entry.SearchRec().Name + "\\";
    }
    for (auto& own : folder.LocalEntries(relative, entry.shared_from_this()))
    {
        // AddOrReplace lets this machine's own entries take the place of any same-named child that
        // came from a gateway list.
        entry.Files().AddOrReplace(std::move(own));
    }
}

// Own_list learns whether this machine's list of the entry's directory came.
std::optional<ListingFailure> AskGateway(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& client,
    TVaskFolder& folder,
    std::shared_ptr<std::atomic<bool>> const& own_list)
{
    // The gateway's "host:port" text is built only when a failure text needs it, from the folder's
    // settings, e.g. "gw:4000".
    auto const gateway = [&]
    {
        auto const [host, port] = folder.ReadSettings(
            [](FolderSettings const& s) {
                return std::pair{ s.Host, s.Port };
            });
        return host + ":" + std::to_string(port);
    };
    auto const failed = [&](std::int32_t code)
    {
        return ListingFailure{ code, ListingFailureText(code, gateway()) };
    };
    // The session is brought up first, so the addresses taken are those of the active session.
    folder.ActivateClient();
    TakeAddresses(*entry, *client);
    if (!client->GetActive())
    {
        return failed(QXERR_CONNECTION_FAILURE);
    }
    // This replaces any handler already on the shared session. The entry is held weakly and
    // own_list by shared_ptr, so a late answer can still set the flag after the listing returned.
    client->SetOnNotify(
        [weak = std::weak_ptr<TVaskFile>(entry),
         own_list](TQxClient&, std::int32_t, platform::TDateTime send_time, MemoryStream* body, std::int32_t action)
        {
            // A folder the list let go may still be held (a snapshot, a wrapper); its gateway's
            // answers no longer reach it.
            auto const listed = weak.lock();
            auto const root = listed ? listed->Root() : nullptr;
            if (root && !root->Dropped)
            {
                DataAvailable(listed, send_time, body, action, own_list.get());
            }
        });
    // The count, QueryError and both events are reset before sending, so state left by an earlier
    // listing cannot satisfy this listing's waits.
    entry->SetPendingLists(0);
    folder.QueryError = QXERR_OK;
    folder.FFileListEvent.Reset();
    folder.FQueryAckEvent.Reset();

    QueryFileListRecord query;
    query.FolderID = folder.Id();
    {
        auto const lock = entry->Guard();
        query.RelativePath = entry->RelativePath + entry->SearchRec().Name + "\\";
    }
    MemoryStream body;
    WriteQueryFileList(query, body);

    bool sent = false;
    // At most two sends; after a failed send the session is restarted and the addresses taken
    // again.
    for (int attempt = 0; attempt < 2 && !sent; ++attempt)
    {
        sent = client->WriteData(ACTION_QUERY_FILELIST, body.Bytes());
        if (!sent)
        {
            Log(7, "ERROR. QxFiles.TVaskFile.RemotePopulate.WriteData. It'll retry again");
            folder.DeactivateClient();
            folder.ActivateClient();
            TakeAddresses(*entry, *client);
        }
    }
    ListingTimings const& timings = folder.Timings();
    if (!sent)
    {
        return failed(QXERR_CONNECTION_FAILURE);
    }
    // FQueryAckEvent is set both by the acknowledgement and by a refusal, so QueryError must be
    // checked after a successful wait.
    if (!WaitForAck(*entry, timings.AckWait))
    {
        return failed(QXERR_TIMEOUT);
    }
    if (std::int32_t const refused = folder.QueryError.load(); refused != QXERR_OK)
    {
        return failed(refused);
    }
    // The count comes from the acknowledgement's MachineCount; each merged list, error of a list
    // or timed-out wait releases one.
    if (entry->PendingLists() > 0)
    {
        Log(7,
            "QxFiles.TVaskFile.RemotePopulate: RemotesCount=" +
                platform::Quoted(std::to_string(entry->PendingLists())));
        // Each wait is the shorter of ListWait and the time left: with AllListsWait 10 s and
        // ListWait 3 s, at 2 s left it waits 2 s.
        auto const deadline = std::chrono::steady_clock::now() + timings.AllListsWait;
        while (entry->PendingLists() > 0)
        {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
            {
                break;
            }
            WaitForList(*entry, std::min(timings.ListWait, left));
            // The event is reset after each wait so the next pass needs a fresh list; a timed-out
            // wait releases one list, so the loop ends after at most PendingLists timeouts or at
            // the deadline.
            folder.FFileListEvent.Reset();
        }
    }
    // No failure is reported even if some announced lists never came.
    return std::nullopt;
}

} // namespace

// Every reason ends with the same closing sentence; Detail is used only for the connection,
// timeout and exception codes, and any other code is described by GetErrorDesc.
std::string ListingFailureText(std::int32_t code, std::string_view detail)
{
    std::string reason;
    switch (code)
    {
    case QXERR_CONNECTION_FAILURE:
        reason = "The folder's gateway " + platform::Quoted(detail) + " cannot be reached";
        break;
    case QXERR_TIMEOUT:
        reason = "The folder's gateway " + platform::Quoted(detail) + " does not answer";
        break;
    case QXERR_PENDING:
        reason = "This machine's access to the folder waits for its owner's decision";
        break;
    case QXERR_DENIED:
        reason = "The folder's owner refuses this machine";
        break;
    case QXERR_EXCEPTION:
        reason = "The folder could not be listed: " + std::string(detail);
        break;
    default:
        reason = "The folder's gateway cannot list it: " + GetErrorDesc(code);
        break;
    }
    return reason + ". Only this machine's own files are shown.";
}

std::optional<ListingFailure> Populate(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& client)
{
    if (!entry)
    {
        return std::nullopt;
    }
    auto const folder = entry->Root();
    if (!folder)
    {
        return std::nullopt;
    }
    // The throttle uses the monotonic tick; a held-back call gives the stored failure of the last
    // listing, read under the entry's lock.
    auto const last = entry->LastPopulateTick();
    if (last && std::chrono::steady_clock::now() - *last < folder->Timings().PopulateInterval)
    {
        auto const lock = entry->Guard();
        return entry->LastListingFailure;
    }
    std::optional<ListingFailure> failure;
    // Without a session nothing is listed: the stored failure is cleared and LastPopulate is still
    // stamped.
    if (client)
    {
        try
        {
            // RemotePopulate already catches errors raised by AskGateway; this catch covers what
            // escapes elsewhere, such as ListOwnFiles.
            failure = RemotePopulate(entry, client);
        }
        catch (std::exception const& error)
        {
            Log(8, std::string("TVaskFile.Populate: exception E:") + error.what());
            failure = ListingFailure{ QXERR_EXCEPTION, ListingFailureText(QXERR_EXCEPTION, error.what()) };
        }
    }
    {
        auto const lock = entry->Guard();
        entry->LastListingFailure = failure;
    }
    // The failure is stored before the stamp, so a call within PopulateInterval after this one
    // gives this failure.
    entry->SetLastPopulate(Now());
    return failure;
}

std::optional<ListingFailure> RemotePopulate(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& client)
{
    auto const folder = entry ? entry->Root() : nullptr;
    // When these checks fail, the children are left untouched and no failure is given.
    if (!folder || !client || !folder->LoggedOn || folder->Dropped)
    {
        return std::nullopt;
    }
    // EndUpdateOnExit is built right after marking, so every way out of this function ends the
    // children's update.
    entry->Files().MarkAllStale();
    EndUpdateOnExit const end_update(*entry);
    std::optional<ListingFailure> failure;
    // The flag is shared because the bound handler may still set it after this function returns.
    auto const own_list = std::make_shared<std::atomic<bool>>(false);
    try
    {
        failure = AskGateway(entry, client, *folder, own_list);
    }
    catch (std::exception const& error)
    {
        Log(8, std::string("TVaskFile.Populate: exception E:") + error.what());
        failure = ListingFailure{ QXERR_EXCEPTION, ListingFailureText(QXERR_EXCEPTION, error.what()) };
    }
    if (failure)
    {
        // This machine's own files are listed all the same: what the gateway would have sent of
        // them, as the folder publishes them.
        if (Logs(2))
        {
            Log(2, "ERROR. QxFiles.TVaskFile.RemotePopulate: " + RemoveCRLF(failure->Text));
        }
        ListOwnFiles(*entry, *folder);
    }
    else if (!*own_list)
    {
        // The gateway holds no list of this machine for the directory yet (a folder just
        // published): what it will hold is listed from the disk meanwhile. Once a list of this
        // machine comes, that list alone speaks for it, as any machine's does.
        ListOwnFiles(*entry, *folder);
    }
    return failure;
}

// This runs on the session's receive thread, so every exception is swallowed below.
void DataAvailable(
    std::shared_ptr<TVaskFile> const& entry,
    platform::TDateTime send_time,
    MemoryStream* body,
    std::int32_t action,
    std::atomic<bool>* own_list)
{
    Log(8, "TVaskFile.DataAvailable: ENTER");
    try
    {
        auto const folder = entry ? entry->Root() : nullptr;
        if (folder && body)
        {
            // Each reader starts from the first byte, whatever an earlier reader of the same body
            // consumed.
            body->Seek(0);
            switch (action)
            {
            case ACTION_ACK:
                switch (ReadAck(*body))
                {
                case ACTION_REGISTER_FOLDER:
                    folder->Registered = true;
                    break;
                case ACTION_QUERY_FILELIST:
                    // The count is set before the event is signalled, so AskGateway reads the
                    // announced count once it wakes.
                    entry->SetPendingLists(ReadAckQueryFileList(*body).MachineCount);
                    DebugTrace("Set FQueryAckEvent");
                    folder->FQueryAckEvent.Set();
                    break;
                case ACTION_SYNC_FILE:
                    {
                        auto const lock = entry->Guard();
                        entry->SyncAcknowledged = true;
                        break;
                    }
                default:
                    break;
                }
                break;
            case ACTION_ERROR:
                {
                    auto const error = ReadError(*body);
                    if (error.Action == ACTION_SEND_FILELIST)
                    {
                        // An error for one list means that list will not come, so one pending slot
                        // is released.
                        entry->ReleasePendingList();
                    }
                    else if (error.Action == ACTION_QUERY_FILELIST)
                    {
                        // The gateway refuses the listing (a machine the owner no longer admits):
                        // no list follows. A refusal claiming success is still one.
                        folder->QueryError = error.ErrorCode == QXERR_OK ? QXERR_EXCEPTION : error.ErrorCode;
                        // With no list pending and the event set, AskGateway leaves its wait at
                        // once and finds QueryError.
                        entry->SetPendingLists(0);
                        folder->FQueryAckEvent.Set();
                    }
                    break;
                }
            case ACTION_SEND_FILELIST:
                // An empty body merges nothing and releases no pending list.
                if (body->Size() > 0)
                {
                    MergeList(*entry, *folder, send_time, *body, own_list);
                }
                break;
            default:
                break;
            }
        }
    }
    catch (...)
    {
    }
    Log(8, "TVaskFile.DataAvailable: LEAVE");
}

bool WaitForAck(TVaskFile const& entry, std::chrono::milliseconds timeout)
{
    auto const folder = entry.Root();
    return folder && WaitOn(folder->FQueryAckEvent, timeout);
}

bool WaitForList(TVaskFile& entry, std::chrono::milliseconds timeout)
{
    auto const folder = entry.Root();
    if (folder && WaitOn(folder->FFileListEvent, timeout))
    {
        return true;
    }
    // A timeout releases one pending list, so AskGateway's loop moves toward zero even when lists
    // never come.
    entry.ReleasePendingList();
    return false;
}

} // namespace qx
