// TQxClient: one protocol conversation with a gateway over one client-mode endpoint. It connects,
// announces its machine and role, registers folders, sends messages with increasing sequence
// numbers and hands every received message to its owner and to a waiting requester. The role
// classes differ only in the role they announce: TQxShellClient ("SHELL"), TQxMonitorClient
// ("SERVER") and TQxTransferClient ("TRANSFER").
//
// Replies: the protocol carries no request identifier, so the first message delivered after a
// send is taken as its reply. Request() holds the session's request lock from the send until the
// reply is in hand, so requests of several threads on one session never take each other's
// replies; WriteData plus WaitFor remains for owners that are the session's only requester.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actions.h"
#include "core/record_stream.h"
#include "core/tcp_endpoint.h"
#include "platform/datetime.h"
#include "platform/event.h"

namespace qx
{

// The version that announcements and registrations name in their log lines.
inline constexpr std::int32_t AnnouncementVersion = 1;

// Results of TQxClient::WaitFor.
constexpr std::int32_t WaitForDelivered = 0; // a message was delivered since the last send
constexpr std::int32_t WaitForTimedOut = platform::WaitTimeout; // 258
// Called on the session's own receive thread, where no reply can ever be delivered while the
// caller waits: refused at once and logged at level 1.
constexpr std::int32_t WaitForOnReceiveThread = platform::WaitFailed;

// One delivered message as the session keeps it; the body is a copy at position 0.
struct TQxClientMessage
{
    std::int32_t Action = ACTION_CONNECTION_LOST;
    std::int32_t SeqNo = 0;
    platform::TDateTime SendTime = 0;
    MemoryStream Body;
};

enum class TQxRequestStatus
{
    Replied, // Action and Body hold the reply
    NotSent, // the session is not connected, or the send failed
    ConnectionLost, // the connection ended (or the owner closed it) before a reply came
    TimedOut,
    OnReceiveThread, // refused: a request on the session's own receive thread
};

struct TQxReply
{
    TQxRequestStatus Status = TQxRequestStatus::NotSent;
    std::int32_t Action = ACTION_CONNECTION_LOST;
    MemoryStream Body; // position 0

    // The result code a requester reports (core/messages.h): 0 for a reply, 10
    // (QXERR_CONNECTION_FAILURE) when nothing could be sent or the connection went, 11
    // (QXERR_TIMEOUT) when no reply came.
    int ResultCode() const;
};

// What a session is made with and keeps.
struct ClientOptions
{
    EndpointTimings Timings{};
    // Announced to the gateway with every connect: the port on which this machine takes
    // connections, and its local port.
    std::int32_t RecvPort = 0;
    std::int32_t LocalPort = 0;
};

// What a session learns of its connection, taken as one snapshot under the session's lock.
struct TQxSessionState
{
    // The SeqNo of the last envelope read.
    std::int32_t ReceivedSeqNo = 0;
    // The address announced as RecvAddress: the one the gateway reports in ACK(1); cleared by
    // SetActive(false).
    std::string RecvAddress;
    // The connection's local address, taken after each connect; cleared by SetActive(false).
    std::string LocalAddress;
    std::string SessionID;
    // Set by every SetActive and AfterConnect, cleared by the first ACK(1) read.
    bool CheckSessionID = true;
};

class TQxClient
{
public:
    // Sender (this session), SeqNo, SendTime, Body (at position 0; null for the notice of a lost
    // connection), Action. Runs on the receive thread.
    using NotifyHandler = std::function<void(
        TQxClient& sender,
        std::int32_t seq_no,
        platform::TDateTime send_time,
        MemoryStream* body,
        std::int32_t action)>;

    // Disconnected, SeqNo 0, Compress on. The endpoint timings decide how long a connect and a
    // close may take.
    explicit TQxClient(ClientOptions options = {});
    explicit TQxClient(EndpointTimings timings);

    // Closes the connection and joins the receive thread before anything else goes.
    virtual ~TQxClient();

    TQxClient(TQxClient const&) = delete;
    TQxClient& operator=(TQxClient const&) = delete;

    // ---- Settings passed through to the endpoint

    std::string ShareHost() const;
    void SetShareHost(std::string host);
    std::int32_t Port() const;
    void SetPort(std::int32_t port);
    bool Encrypt() const;
    void SetEncrypt(bool on);
    std::string LocalIP() const;

    // ---- Connection

    bool GetActive() const;

    // True: connects (waiting up to the endpoint's OpenWait) and announces; false: forgets the
    // addresses and closes, which also ends a pending Request with ConnectionLost. Nothing is
    // raised: the outcome shows in GetActive. Calls of several threads are serialised.
    void SetActive(bool value);
    virtual void Connect();
    virtual void Disconnect();

    // ---- Messages

    // Sends one message with the next SeqNo; true when the frame went out. Resets the reply event.
    bool WriteData(std::int32_t action, std::span<std::uint8_t const> body = {});

    // Waits for a message delivered since the last WriteData: WaitForDelivered, WaitForTimedOut,
    // or WaitForOnReceiveThread. Not plain, the calling thread's message pump keeps running. The
    // loss of the connection is delivered as a message (LastAction ACTION_CONNECTION_LOST), so a
    // wait ends at once when the connection goes; a requester reports that as result code 10.
    std::int32_t WaitFor(std::uint32_t milliseconds, bool plain);

    // Sends one message and hands back the first message delivered after it, as one step under
    // the session's request lock (see the top of this file). Meanwhile, when given, runs after
    // the send and before the wait (which then begins): the caller's own work overlaps the
    // peer's. An exception from it is passed on once the request has been given up.
    TQxReply Request(
        std::int32_t action,
        std::span<std::uint8_t const> body,
        std::chrono::milliseconds timeout,
        bool plain = true,
        std::function<void()> const& meanwhile = {});

    // ---- Folder registration

    // Sends ACTION_REGISTER_FOLDER for an entry of RegisteredFolders with the settings of its
    // share key; false when there is no entry, no key, a value of the wrong type, or the send failed.
    bool RegisteredFolder(std::string const& folder_id);
    void SendRegisteredFolders();
    // Sends ACTION_UNREGISTER_FOLDER for an entry of RegisteredFolders (and removes the entry when
    // remove is set); false when there is none or the send failed.
    bool UnRegisteredFolder(std::string const& folder_id, bool remove);

    // ---- The endpoint's callbacks. They run on the receive thread and are not virtual: that
    // thread may still deliver while a derived object is being destroyed; owners hook in through
    // OnNotify.

    // Reads the envelope and delivers it. A message that cannot be read is logged and the
    // failure raised again to the endpoint, which drops the message and goes on.
    void DataAvailable(
        TTcpQxComm::Peer const& sender,
        std::span<std::uint8_t const> buffer,
        platform::TDateTime send_time);

    // The acknowledgement of the announcement is taken up here; every other message becomes the
    // last message, goes to a pending Request and to OnNotify, and sets the reply event.
    void NotifyEvent(
        TTcpQxComm::Peer const& sender,
        std::int32_t seq_no,
        platform::TDateTime send_time,
        MemoryStream* body,
        std::int32_t action);

    // The loss of the connection, delivered as ACTION_CONNECTION_LOST without a body.
    void Disconnected(TTcpQxComm::Peer const& peer);

    // ---- State

    // The counter written (as a signed 32-bit value) into the next envelope; it wraps.
    std::uint32_t SeqNo() const;
    // Lets an owner continue a counter (and tests reach the wrap).
    void SetSeqNo(std::uint32_t seq_no);

    void SetOnNotify(NotifyHandler handler);

    ClientOptions const& Options() const
    {
        return options_;
    }

    TQxSessionState State() const;

    // A snapshot of the last delivered message, taken under the session's lock.
    TQxClientMessage LastMessage() const;
    std::int32_t LastAction() const;
    MemoryStream LastBody() const;
    // When the last message was delivered or the last send succeeded.
    platform::TDateTime LastActivity() const;
    // LastAction := 0, LastBody emptied, LastActivity := now.
    void ResetLastMessage();

    // Folders: the FolderIDs of the folders that use this session, kept by the owners, sorted
    // and compared ignoring case; the session itself never reads them.
    bool AddFolder(std::string const& folder_id); // false when present
    bool RemoveFolder(std::string const& folder_id);
    bool HasFolder(std::string const& folder_id) const;
    std::vector<std::string> Folders() const;

    // RegisteredFolders: FolderID = folder name entries, in the order of addition, registered at
    // the gateway after every connect. FolderIDs compare ignoring case.
    void SetRegisteredFolder(std::string const& folder_id, std::string const& folder_name);
    bool RemoveRegisteredFolder(std::string const& folder_id);
    std::optional<std::string> RegisteredFolderName(std::string const& folder_id) const;
    std::vector<std::pair<std::string, std::string>> RegisteredFolders() const;

protected:
    // Takes the local address; the role classes announce after it.
    virtual void AfterConnect();

    // The role classes' AfterConnect: logs as class_name, announces the role with the session's
    // addresses and ports, then registers the folders.
    void AnnounceRole(std::string_view class_name, std::string_view role_name);

private:
    struct PendingRequest;

    bool IsReceiveThread() const;
    void EndPendingRequest();

    // Lock order: lifecycle_mutex_, request_mutex_, write_mutex_ (then the endpoint's own locks),
    // state_mutex_; handler_mutex_ is only held to copy the handler.
    std::mutex lifecycle_mutex_; // SetActive
    std::mutex request_mutex_; // one Request at a time, from its send to its reply
    mutable std::mutex write_mutex_; // SeqNo and the send in one step, so the wire order follows SeqNo
    std::uint32_t seq_no_ = 0;

    ClientOptions const options_;

    mutable std::mutex state_mutex_;
    TQxSessionState state_;
    std::vector<std::string> folders_;
    std::vector<std::pair<std::string, std::string>> registered_folders_;
    TQxClientMessage last_;
    platform::TDateTime last_activity_ = 0;
    std::shared_ptr<PendingRequest> pending_;

    mutable std::mutex handler_mutex_;
    NotifyHandler on_notify_;

    platform::Event reply_event_{ platform::EventReset::Manual };

    // Last member: destroyed first, so no callback runs once the rest is gone.
    std::unique_ptr<TTcpQxComm> endpoint_;
};

// The identity log lines give a session: eight hexadecimal digits of its address.
std::string SessionIdentity(TQxClient const& session);

class TQxShellClient : public TQxClient
{
public:
    using TQxClient::TQxClient;
    ~TQxShellClient() override = default;

protected:
    void AfterConnect() override;
};

class TQxMonitorClient : public TQxClient
{
public:
    explicit TQxMonitorClient(ClientOptions options = {});
    explicit TQxMonitorClient(EndpointTimings timings);
    ~TQxMonitorClient() override = default;

protected:
    void AfterConnect() override;
};

class TQxTransferClient : public TQxClient
{
public:
    explicit TQxTransferClient(ClientOptions options = {});
    explicit TQxTransferClient(EndpointTimings timings);
    ~TQxTransferClient() override = default;

protected:
    void AfterConnect() override;
};

} // namespace qx
