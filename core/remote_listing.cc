#include "core/remote_listing.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/actions.h"
#include "core/client.h"
#include "core/file_list_stream.h"
#include "core/logging.h"
#include "core/process_log.h"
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
    return static_cast<std::uint32_t>(std::max<std::int64_t>(timeout.count(), 0));
}

bool WaitOn(platform::Event& event, std::chrono::milliseconds timeout)
{
    platform::Event* const events[] = { &event };
    return WaitForObjects(events, Milliseconds(timeout), true) == 0;
}

// The entry takes the session's addresses.
void TakeAddresses(TVaskFile& entry, TQxClient const& client)
{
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
        entry_.Files().EndUpdate();
    }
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

void MergeList(TVaskFile& entry, TVaskFolder& folder, platform::TDateTime send_time, MemoryStream& body)
{
    MemoryStream list;
    SendFileListRecord record;
    try
    {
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
    auto const target = TVaskFile::FindFileByPath(record.RelativePath, folder.shared_from_this());
    if (!target)
    {
        return; // a directory the folder does not hold (yet): its slot runs out by time
    }
    double const offset = Now() - send_time + record.ClockOffset;
    {
        auto const lock = target->Guard();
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
    entry.ReleasePendingList();
}

} // namespace

void Populate(std::shared_ptr<TVaskFile> const& entry, std::shared_ptr<TQxClient> const& client)
{
    if (!entry)
    {
        return;
    }
    auto const folder = entry->Root();
    if (!folder)
    {
        return;
    }
    auto const last = entry->LastPopulateTick();
    if (last && std::chrono::steady_clock::now() - *last < folder->Timings().PopulateInterval)
    {
        return;
    }
    if (client)
    {
        try
        {
            RemotePopulate(entry, client);
        }
        catch (std::exception const& error)
        {
            Log(8, std::string("TVaskFile.Populate: exception E:") + error.what());
        }
    }
    entry->SetLastPopulate(Now());
}

void RemotePopulate(std::shared_ptr<TVaskFile> const& entry, std::shared_ptr<TQxClient> const& client)
{
    auto const folder = entry ? entry->Root() : nullptr;
    if (!folder || !client || !folder->LoggedOn || folder->Dropped)
    {
        return;
    }
    entry->Files().MarkAllStale();
    EndUpdateOnExit const end_update(*entry);

    folder->ActivateClient();
    TakeAddresses(*entry, *client);
    if (!client->GetActive())
    {
        return;
    }
    client->SetOnNotify(
        [weak = std::weak_ptr<TVaskFile>(
             entry)](TQxClient&, std::int32_t, platform::TDateTime send_time, MemoryStream* body, std::int32_t action)
        {
            // A folder the list let go may still be held (a snapshot, a wrapper); its gateway's
            // answers no longer reach it.
            auto const listed = weak.lock();
            auto const root = listed ? listed->Root() : nullptr;
            if (root && !root->Dropped)
            {
                DataAvailable(listed, send_time, body, action);
            }
        });
    entry->SetPendingLists(0);
    folder->FFileListEvent.Reset();
    folder->FQueryAckEvent.Reset();

    QueryFileListRecord query;
    query.FolderID = folder->Id();
    {
        auto const lock = entry->Guard();
        query.RelativePath = entry->RelativePath + entry->SearchRec().Name + "\\";
    }
    MemoryStream body;
    WriteQueryFileList(query, body);

    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt)
    {
        sent = client->WriteData(ACTION_QUERY_FILELIST, body.Bytes());
        if (!sent)
        {
            Log(7, "ERROR. QxFiles.TVaskFile.RemotePopulate.WriteData. It'll retry again");
            folder->DeactivateClient();
            folder->ActivateClient();
            TakeAddresses(*entry, *client);
        }
    }
    ListingTimings const& timings = folder->Timings();
    if (sent && WaitForAck(*entry, timings.AckWait) && entry->PendingLists() > 0)
    {
        Log(7,
            "QxFiles.TVaskFile.RemotePopulate: RemotesCount=" +
                platform::Quoted(std::to_string(entry->PendingLists())));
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
            folder->FFileListEvent.Reset();
        }
    }
}

void DataAvailable(
    std::shared_ptr<TVaskFile> const& entry,
    platform::TDateTime send_time,
    MemoryStream* body,
    std::int32_t action)
{
    Log(8, "TVaskFile.DataAvailable: ENTER");
    try
    {
        auto const folder = entry ? entry->Root() : nullptr;
        if (folder && body)
        {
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
                if (ReadError(*body).Action == ACTION_SEND_FILELIST)
                {
                    entry->ReleasePendingList();
                }
                break;
            case ACTION_SEND_FILELIST:
                if (body->Size() > 0)
                {
                    MergeList(*entry, *folder, send_time, *body);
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
    entry.ReleasePendingList();
    return false;
}

} // namespace qx
