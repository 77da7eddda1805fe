// Listing a directory of a shared folder through its gateway: the caller asks the gateway for
// the file lists every contributing machine published for that directory and merges them into
// the entry's children; what no answer confirms is dropped at the end.
//
// How to use it (QxLib's folder objects, end-to-end tests):
//   auto folder = TRVaskFolder::Create(folder_id);  // settings from the share key, session bound
//   folder->LoggedOn = true;                         // after a successful logon at the gateway
//   folder->PopulateFiles(folder);                   // or any directory entry of the folder
//   for (auto const& file : folder->Files().Items()) { auto lock = file->Guard(); ... }
//
// A listing blocks its caller: up to ListingTimings::AckWait for the gateway's acknowledgement
// (ACTION_ACK of ACTION_QUERY_FILELIST with the number of lists that follow), then up to
// ListWait for each announced list, and never longer than AllListsWait for all of them. The lists (ACTION_SEND_FILELIST) are merged on the session's
// receive thread by the handler the listing binds to the session; the handler holds the listed
// entry weakly, so answers that come after the listing ended still merge into an entry that
// lives, and none reaches an entry that was freed. All folders of one gateway host and port
// share one session and so one handler: the entry that listed last gets the answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_stream.h"
#include "core/vask_file.h"
#include "platform/datetime.h"

namespace qx
{

class TQxClient;

// The throttled listing of Entry: nothing when the entry (or an entry below it) was listed less
// than PopulateInterval ago (monotonic clock); otherwise RemotePopulate when a session is given
// (its errors logged and swallowed: a failure); then LastPopulate is stamped on the entry and its
// ancestors. Gives how the listing failed, when it did; a listing held back gives the failure of
// the entry's last one (LastListingFailure).
std::optional<ListingFailure> Populate(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& client);

// The listing itself. Nothing unless the entry's folder is LoggedOn and not Dropped. Marks the
// children stale, brings the folder's session up, binds the handler, sends ACTION_QUERY_FILELIST
// (a second time after reconnecting when the first send fails), waits for the acknowledgement and
// the lists, and always ends with EndUpdate on the children. When the session does not connect,
// the query cannot be sent, no acknowledgement comes or the gateway refuses the query, the
// listing failed: the children are this machine's own files of the directory (as the folder
// publishes them, TVaskFolder::LocalEntries) and the failure is given, with a level-2 line. A
// listing that succeeds without a list naming this machine for the directory (a folder just
// published, whose first list has not reached the gateway) adds those same files to the lists
// that came; one with such a list takes that list alone, whoever sent it.
std::optional<ListingFailure> RemotePopulate(
    std::shared_ptr<TVaskFile> const& entry,
    std::shared_ptr<TQxClient> const& client);

// What the user is told of a failed listing with result Code (10, 11, 14, 15, 12 for an error
// whose text is Detail, or another gateway code); Detail names the gateway ("host:port") for 10
// and 11.
std::string ListingFailureText(std::int32_t code, std::string_view detail);

// The handler: one message the session delivered while Entry was the listed entry. ACK of
// ACTION_QUERY_FILELIST sets PendingLists and signals FQueryAckEvent; ACK of
// ACTION_REGISTER_FOLDER sets Registered; ACK of ACTION_SYNC_FILE sets SyncAcknowledged; an
// ERROR of ACTION_SEND_FILELIST gives up one pending list; an ERROR of ACTION_QUERY_FILELIST
// stores its code as the folder's QueryError and signals FQueryAckEvent with no list pending;
// ACTION_SEND_FILELIST for this folder (FolderID compared ignoring case) and a relative path it
// holds is merged into that entry's children with the clock offset local now - SendTime + the
// gateway's offset, and gives up one pending list; Own_list, when given, is set when that list
// is the entry's own directory's and names this machine. Never throws.
void DataAvailable(
    std::shared_ptr<TVaskFile> const& entry,
    platform::TDateTime send_time,
    MemoryStream* body,
    std::int32_t action,
    std::atomic<bool>* own_list = nullptr);

// Waits plainly for the folder's FQueryAckEvent; true when it was signalled.
bool WaitForAck(TVaskFile const& entry, std::chrono::milliseconds timeout);
// Waits plainly for the folder's FFileListEvent; true when signalled, else one pending list is
// given up.
bool WaitForList(TVaskFile& entry, std::chrono::milliseconds timeout);

} // namespace qx
