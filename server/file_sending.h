// Answers the requests that reach this machine's folder servers from other machines: a file or
// thumbnail to send back in blocks (ACTION_RECEIVE_FILE), and a file to fetch from the requester
// into the local copy of a folder (ACTION_SYNC_FILE). Each send runs on a thread of its own with
// its own TRANSFER session to the gateway that carried the request; every thread is owned here
// and joined by Stop.
//
// Only files inside the requested folder's roots (ServedRoots: its home path, its extra local
// paths and its junction directory) are served, judged on the file opened with every link
// resolved (platform/served_file.h), and that opened file is what is sent; a synchronised file is
// only ever placed in a directory whose real path lies inside the folder's junction directory.
// Whether the requester may ask at all is decided before: by the gateway that relayed the
// request (the folder's access policies).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/connections.h"
#include "core/download_manager.h"
#include "core/record_stream.h"
#include "core/transfer_prompts.h"
#include "core/vask_folder.h"
#include "platform/served_file.h"

namespace qx
{

// Level and text of a line; empty for no log.
using ServersLogFunction = std::function<void(int level, std::string const& text)>;

struct FileSendingTimings
{
    // The wait before each block; paces one transfer.
    std::chrono::milliseconds BlockWait{ 40 };
    // How long a sender waits for the receiver's acknowledgement of the end.
    std::chrono::milliseconds EndAckWait{ 10000 };
    EndpointTimings Endpoint{};
};

struct FileSendingSettings
{
    ServersLogFunction Log;
    // The local folder of that FolderID (ignoring case), null when this machine has none. Called
    // on a session's receive thread; the folder servers answer from their folder list.
    std::function<std::shared_ptr<TRVaskFolder>(std::string_view folder_id)> FindFolder;
    // The user's own directories of every folder of this machine (the LocalRoots of each; a home
    // path of one folder may lie in another's junction directory): no synchronisation download
    // replaces a file there. Null: those of the request's folder. Called like FindFolder.
    std::function<std::vector<std::filesystem::path>()> OwnRoots;
    FileSendingTimings Timings{};
    // The upload progress dialog and error box (null: none).
    std::shared_ptr<TransferPrompts> Prompts;
    // Where synchronisation downloads are queued, and the address cache that finds the
    // requester; both must outlive this object.
    TQxDownloadManager* Downloads = &gQxDownloadManager;
    TQxMachineIDList* AddressCache = &gQxMachineIDs;
    // Synchronisation downloads that other machines can make the pool hold, waiting or running,
    // in total and per machine; a request beyond them is refused with one line.
    PeerDownloadLimits SyncDownloads{};
    // The longest FolderID, FileName or PathName a synchronisation request may carry, in bytes
    // (a longer one is refused with one line).
    std::size_t MaxSyncNameLength = 4096;
    // Sends and thumbnails running at once; a request beyond them is refused with code 2.
    std::size_t MaxTransfers = 256;
    // Thumbnails being made at once (a decoded picture may hold a few hundred MB); the others
    // wait for their turn.
    int MaxThumbnailMakers = 2;
};

class TQxFileSending
{
public:
    explicit TQxFileSending(FileSendingSettings settings);
    // Stops and joins every thread.
    ~TQxFileSending();

    TQxFileSending(TQxFileSending const&) = delete;
    TQxFileSending& operator=(TQxFileSending const&) = delete;

    // Called by the folder servers' notify handler on the SERVER session's receive thread, with
    // the body as the session delivered it (at position 0). Never throws.
    void ClientACTION_RECEIVE_FILE(TQxClient& session, std::int32_t seq_no, MemoryStream& body);
    void ClientACTION_SYNC_FILE(TQxClient& session, std::int32_t seq_no, MemoryStream& body);

    // Ends every running send as the end of the program does (without END or error: the
    // receiver's silence limit ends its side) and joins its thread; later requests are refused.
    // Must not be called on a send thread.
    void Stop();

    // Sends and thumbnails whose threads have not been joined yet.
    std::size_t RunningCount() const;

private:
    // The thumbnail makers' turns.
    struct Shared;
    // The threads: the common part, a file send, a thumbnail made and sent.
    class TQxCustomThread;
    class TQXSendFileThread;
    class TQXGenThumbnailThread;
    // One started thread and its job.
    struct Running;

    // The handlers; what they let out is logged by the public calls.
    void ReceiveFile(TQxClient& session, std::int32_t seq_no, MemoryStream& body);
    // The steps of ReceiveFile: the request read and logged (false when it cannot be answered);
    // the file it names opened inside the folder's roots (nullopt, the requester answered, when
    // it is not served); the send started on a thread of its own (the requester answered when
    // it cannot be).
    struct FileRequest;
    bool ReadFileRequest(FileRequest& request, MemoryStream& body) const;
    std::optional<platform::ServedFile> OpenRequestedFile(FileRequest const& request) const;
    void StartFileSend(FileRequest const& request, platform::ServedFile served);
    void LogException(FileRequest const& request, std::exception const& e) const;
    void SyncFile(TQxClient& session, std::int32_t seq_no, MemoryStream& body);

    void Log(int level, std::string const& text) const;
    bool Logs() const
    {
        return static_cast<bool>(settings_.Log);
    }
    // Starts the thread under the lock (false when stopped, at the bound or when it cannot
    // start); joins the finished ones first.
    bool StartThread(std::unique_ptr<TQxCustomThread> job);
    // Takes the finished entries out of the list, to be joined by the caller without the lock.
    std::vector<std::unique_ptr<Running>> TakeFinished();

    FileSendingSettings const settings_;
    std::unique_ptr<Shared> const shared_;

    // Guards the list; never held while a thread is joined, and the threads never take it.
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Running>> running_;
};

} // namespace qx
