// Answers the requests that reach this machine's folder servers from other machines: a file or
// thumbnail to send back in blocks (ACTION_RECEIVE_FILE), and a file to fetch from the requester
// into the local copy of a folder (ACTION_SYNC_FILE). Each send runs on a thread of its own with
// its own TRANSFER session to the gateway that carried the request; every thread is owned here
// and joined by Stop.
#pragma once

#include "core/client.h"
#include "core/record_stream.h"
#include "core/vask_folder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qx
{

// Level and text of a line; empty for no log.
using ServersLogFunction = std::function<void(int level, std::string const& text)>;

struct FileSendingTimings
{
    // The wait before each block; paces one transfer.
    std::chrono::milliseconds BlockWait{ 40 };
    // How long a sender waits for the receiver's acknowledgement of the end.
    std::chrono::milliseconds EndAckWait{ 30000 };
    EndpointTimings Endpoint{};
};

struct FileSendingSettings
{
    ServersLogFunction Log;
    // The local folder of that FolderID (ignoring case), null when this machine has none. Called
    // on a session's receive thread; the folder servers answer from their folder list.
    std::function<std::shared_ptr<TRVaskFolder>(std::string_view folder_id)> FindFolder;
    FileSendingTimings Timings{};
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

    // Cancels every running send and joins its thread; later requests are refused.
    void Stop();
};

} // namespace qx
