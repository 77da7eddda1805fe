// Receiving one file, or a thumbnail of it, from the machine that owns it: a "TRANSFER" session
// of its own to the given address sends ACTION_RECEIVE_FILE behind a routing header naming the
// owner, and the owner's answer (BEGIN, any number of BLOCKs, END, or an error) is collected into
// a stream, with begin, progress and end handlers on the way. END is acknowledged. A transfer
// that stays silent too long fails.
//
// Only the machine that was asked may feed a transfer: BEGIN, BLOCK, END and SEND_FILE_ERROR
// count only when their routing header (which the gateway stamps with the true sender) names the
// owner's MachineID, and once BEGIN has come only from the connection (ReferenceID) that sent
// it. Anything else is logged and ignored, so no third machine can put bytes into a download.
//
// The gateway answers at once on the transfer's connection when it cannot pass the request on
// (the owner is not connected there, or none of its folder servers takes it): that ends the
// transfer with the gateway's code. An owner that goes while the transfer is silent is found by
// asking (SetOwnerCheck), so a transfer through a gateway the owner has left ends without waiting
// for the silence limit.
//
// Threads: the caller of Receive blocks (its window messages keep flowing through the platform's
// message pump); one thread connects, sends and waits; the session's receive thread runs the
// handlers. When the exchange ends for any reason no later message reaches the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "core/client.h"
#include "core/envelope.h"
#include "core/record_stream.h"
#include "core/tcp_endpoint.h"
#include "core/utils.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace qx
{

struct ReceiveTimings
{
    EndpointTimings Endpoint{};
    // A transfer fails with 11 after more than this without a message from the owner.
    std::chrono::milliseconds SilenceLimit{ 15000 };
    // The limit of a thumbnail transfer from its BEGIN on.
    std::chrono::milliseconds ThumbnailSilenceLimit{ 5000 };
    // How often the silence is measured.
    std::chrono::milliseconds Step{ 1000 };
    // After this long without a message from the owner, and again after each such time, the
    // owner check (SetOwnerCheck) asks whether the owner is still there.
    std::chrono::milliseconds OwnerCheckAfter{ 2000 };
    // Where the silence is measured; tests let its time pass by hand.
    platform::Clock const* MonotonicClock = &platform::SystemClock();
};

// Where the file's bytes go.
class ReceiveTarget
{
public:
    virtual ~ReceiveTarget() = default;
    // Appends at the end; throws on failure (the transfer then fails).
    virtual void Append(std::span<std::uint8_t const> bytes) = 0;
    virtual std::int64_t Size() const = 0;
};

class MemoryReceiveTarget final : public ReceiveTarget
{
public:
    void Append(std::span<std::uint8_t const> bytes) override;
    std::int64_t Size() const override;

    MemoryStream const& Stream() const
    {
        return stream_;
    }

private:
    MemoryStream stream_;
};

// Appends at the file stream's current position.
class FileReceiveTarget final : public ReceiveTarget
{
public:
    explicit FileReceiveTarget(TQxFileStream& file)
        : file_{ file }
    {
    }

    void Append(std::span<std::uint8_t const> bytes) override;
    std::int64_t Size() const override;

private:
    TQxFileStream& file_;
};

// What one receive asks for.
struct ReceiveRequest
{
    std::string Host; // where the owner is reached (a gateway)
    std::int32_t Port = 0;
    std::string MachineID; // the owner
    std::string FolderID;
    std::string FileName; // the owner's name of the file
    std::string SessionID;
    bool Thumbnail = false;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    bool ProgressFlag = false; // QXTAG_SHOWPROGRESS: the owner shows its upload dialog
};

// One receive operation and its outcome; can be used again for another Receive.
class TQxReceiveClient
{
public:
    // Sender, the requested file name, the owner's real file name, Continue.
    using BeginHandler = std::function<
        void(TQxReceiveClient& sender, std::string const& file_name, std::string const& real_file_name, bool& go_on)>;
    // Sender, the size of the block's message body, the stream's size after the block, Continue.
    using ProgressHandler = std::function<
        void(TQxReceiveClient& sender, std::int64_t message_size, std::int64_t received, bool& go_on)>;
    using EndHandler = std::function<void(TQxReceiveClient& sender)>;
    // Whether the owner of the request is still there: 0 when it is or when that cannot be told,
    // else the code the transfer ends with (QXERR_INVALID_MACHINEID: it has gone). Runs on the
    // exchange's thread with no lock held; it may ask the network.
    using OwnerCheck = std::function<std::int32_t(ReceiveRequest const& request)>;
    // The exchange's session, SeqNo, SendTime, Action, Body (at position 0; null for the notice of
    // a lost connection) and Handling: true before the message is handled, false after.
    using MessageObserver = std::function<void(
        TQxClient& session,
        std::int32_t seq_no,
        platform::TDateTime send_time,
        std::int32_t action,
        MemoryStream const* body,
        bool handling)>;

    explicit TQxReceiveClient(ReceiveTimings timings = {});
    ~TQxReceiveClient();

    TQxReceiveClient(TQxReceiveClient const&) = delete;
    TQxReceiveClient& operator=(TQxReceiveClient const&) = delete;

    // Runs one exchange and gives OK; ErrorCode and FileName tell the details afterwards. Without
    // a stream (and none set before) the bytes go to a memory stream of the client's own. A stop
    // request through `stop` ends the transfer as cancelled. Must not be called from a handler.
    bool Receive(ReceiveRequest const& request, ReceiveTarget* stream = nullptr, std::stop_token stop = {});

    // Takes the stream without owning it (null: back to an own memory stream on the next Receive).
    void SetStream(ReceiveTarget* stream);
    ReceiveTarget* Stream() const;
    // The bytes of the client's own memory stream (empty when a stream was given).
    MemoryStream const& OwnBytes() const;

    // Set before Receive; the handlers run on the session's receive thread.
    void SetOnBegin(BeginHandler handler);
    void SetOnProgress(ProgressHandler handler);
    void SetOnEnd(EndHandler handler);
    // Sees every message of the session, also those the exchange ignores (for log lines).
    void SetOnMessage(MessageObserver observer);
    // Asked while the owner is silent (ReceiveTimings::OwnerCheckAfter); none: only the silence
    // limit ends a silent transfer.
    void SetOwnerCheck(OwnerCheck check);

    bool OK() const;
    // The result code of a failed transfer (core/messages.h); 0 while there is none.
    std::int32_t ErrorCode() const;
    // The transfer failed because its connection closed (ErrorCode is then QXERR_TIMEOUT).
    bool ConnectionLost() const;
    // The requested name, replaced by the owner's real file name when BEGIN names one. As the
    // owner sent it: reduce it to a safe name before it names anything.
    std::string FileName() const;
    // When BEGIN arrived (monotonic); the epoch until then.
    std::chrono::steady_clock::time_point BeginTime() const;

private:
    void Exchange(ReceiveRequest const& request);
    void ClientNotify(TQxClient& sender, MemoryStream* body, std::int32_t action);
    void HandleAction(TQxClient& sender, std::int32_t action, MemoryStream& body, bool& go_on);
    // False (with a log line) when the header does not name the owner or, after BEGIN, the
    // connection that sent it.
    bool FromOwner(std::int32_t action, RedirectHeader const& header);
    // An error record: one for the request ends the transfer with its code; so does the
    // gateway's own (Gateway) notice that it could not pass the request on.
    void TakeError(MemoryStream& body, bool gateway, bool& go_on);
    // Ends a silent transfer whose owner the owner check finds gone; false when it ended anyway.
    bool EndForGoneOwner(std::int32_t code, ReceiveRequest const& request);

    ReceiveTimings const timings_;

    // Guards everything below; held while a message is handled (handlers included), never while
    // the session is closed, so closing can join the session's receive thread.
    mutable std::mutex mutex_;
    ReceiveTarget* stream_ = nullptr;
    MemoryReceiveTarget own_stream_;
    bool ok_ = false;
    std::int32_t error_code_ = 0;
    std::string file_name_;
    std::chrono::steady_clock::time_point begin_time_{};
    std::chrono::steady_clock::time_point last_activity_{};
    std::chrono::milliseconds silence_limit_{};
    std::string owner_;
    bool thumbnail_ = false;
    bool begun_ = false;
    std::int32_t owner_reference_ = 0;
    bool closed_ = true; // no exchange running: every message is dropped
    bool connection_lost_ = false;
    BeginHandler on_begin_;
    ProgressHandler on_progress_;
    EndHandler on_end_;
    MessageObserver on_message_;
    OwnerCheck owner_check_;

    platform::Event stop_event_{ platform::EventReset::Manual };
};

} // namespace qx
