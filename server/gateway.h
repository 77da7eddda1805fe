// The gateway: the TCP hub that every machine's QxLib and QxServer connect to. It identifies each
// connection's machine and role, answers the requests meant for itself and relays every other
// message to the machine named in the message's routing header: requests to an idle SERVER
// connection of the target, replies to exactly the connection that sent the request. It opens no
// connection of its own.
//
// Each connection's messages are handled on that connection's endpoint thread; nothing that one
// connection waits for (an idle connection of a relay's target, a slow peer) holds a lock that
// another connection's messages need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/actions.h"
#include "core/connections.h"
#include "core/record_stream.h"
#include "core/tcp_endpoint.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "server/gateway_folder_services.h"
#include "server/gateway_lists.h"

namespace qx
{

// Every wait of the gateway; tests shorten them.
struct GatewayTimings
{
    // A relayed request waits this long for an idle SERVER connection of its target.
    std::chrono::milliseconds IdleWait{ 30000 };
    // A relayed reply waits at most this long for its connection while another delivery is
    // writing to it (one send, itself bounded by the endpoint's send time-out).
    std::chrono::milliseconds BusyWait{ DefaultSendTimeout };
    // A connection that has not identified itself (ACTION_WHO_REMOTE_ROLE acknowledged) this
    // long after it was accepted is closed. Honest peers identify right after connecting.
    std::chrono::milliseconds IdentifyWait{ 30000 };
    // The endpoint's: keep-alive check, idle limit, send time-out.
    EndpointTimings Endpoint{};
};

// What the owner hands to a gateway.
struct GatewaySettings
{
    // This machine's own MachineID (GetGlobalId in the program).
    std::string MachineID;
    // Send-time offsets and the endpoint's idle measurement; must outlive the gateway.
    platform::Clock const* Clock = &platform::SystemClock();
    GatewayTimings Timings{};
    // Every log line of the gateway, without prefix (the owner adds its own); may be empty.
    // Called from every connection's thread: the sink serialises.
    GatewayLogFunction OnLog;
    // Lines above this level are not even formatted.
    int LogLevel = 9;
    // The local address to listen on; empty for all of them.
    std::string ListenAddress;
    // The address cache from which a machine's addresses are forgotten when it goes; none for
    // no cache.
    TQxMachineIDList* AddressCache = &gQxMachineIDs;
    // The remote registrations, policies and cache reserve of the folder services.
    GatewayFolderStores FolderStores{};
    // The most connections held at once; a connection beyond them is closed as it comes, with a
    // level-1 line. 0: DefaultMaxConnections() when the gateway is made.
    std::size_t MaxConnections = 0;
    // Called right before each connection's thread starts; tests make it throw.
    std::function<void()> BeforeConnectionThread;
    // For measurements: each message's clear frame and the time from its frame read off the
    // socket to its handling done (any answer sent), on the connection's thread (the endpoint's
    // OnFrameHandled).
    std::function<void(std::span<std::uint8_t const>, std::chrono::steady_clock::duration)> OnFrameHandled;
};

// The acknowledgements the gateway sends itself.
using GatewayAck = std::variant<
    AckWhoRemoteRoleRecord,
    AckQueryMachineIDRecord,
    AckLogonToFolderRecord,
    AckRegisterFolderRecord,
    AckUnregisterFolderRecord,
    AckFindFolderRecord,
    AckFileListMD5Record,
    AckFileListSendRecord,
    AckQueryFileListRecord>;

// The cap on a gateway's connections that the open-file limit allows: the limit less a reserve
// for the program's own files (a quarter of it, at most 1,024), at least 16, and at most 30,000
// (each connection has a thread; the kernel's classic pid_max is 32,768).
std::size_t DefaultMaxConnections(std::uint64_t open_file_limit);
std::size_t DefaultMaxConnections();

// True when a peer with this address is this very host: a loopback address, or one of the
// host's own interface addresses (a connection that this host made to itself).
bool IsThisHostAddress(std::string_view host);

class TQxGateway
{
public:
    using Peer = GatewayPeer;

    // The endpoint in server mode, frames compressed when that makes them smaller and never
    // encrypted; not listening yet.
    explicit TQxGateway(GatewaySettings settings);

    // Detaches from the endpoint, cancels waiting relays and joins every connection's thread.
    ~TQxGateway();

    TQxGateway(TQxGateway const&) = delete;
    TQxGateway& operator=(TQxGateway const&) = delete;

    // The port to listen on; 0 picks a free one (see ListeningPort).
    std::int32_t Port() const;
    void SetPort(std::int32_t port);

    // Listening. Setting true opens (throws std::system_error with the endpoint's reason when the
    // port cannot be bound, so the owner can try the next one), false closes; setting the
    // current state does nothing.
    bool Active() const;
    void SetActive(bool active);

    // Starts listening; false with the reason in LastError.
    bool Open();

    // Stops listening: cancels every relay that waits for a connection, closes every connection
    // (each reported lost) and joins their threads.
    void Close();

    std::uint16_t ListeningPort() const;
    std::error_code LastError() const;

    std::string const& MachineID() const
    {
        return machine_id_;
    }

    TQxGWMachineIDList& Machines()
    {
        return machines_;
    }

    TQxGWFolderList& Folders()
    {
        return folders_;
    }

    TQxGWReferenceIDs& ReferenceIDs()
    {
        return references_;
    }

    // The endpoint's data event: one message (an envelope) from the connection, on its thread.
    // An envelope that announces more than it carries is logged and dropped without a reply;
    // one that cannot be read at all ends the connection (the exception goes to the endpoint).
    void DataAvailable(Peer const& connection, std::span<std::uint8_t const> buffer, platform::TDateTime send_time);

    // The endpoint's peer-disconnect event.
    void Disconnected(Peer const& connection);

    // The endpoint's accept event: refuses a connection beyond MaxConnections, and gives every
    // other one IdentifyWait to identify itself.
    bool Accepted(Peer const& connection, std::size_t live_connections);

    std::size_t MaxConnections() const
    {
        return max_connections_;
    }

    // The connections held now, identified or not.
    std::size_t ConnectionCount() const
    {
        return comm_.ConnectionCount();
    }

    // The dispatcher: identifies the sender and hands the message to its handler. Messages other
    // than ACTION_WHO_REMOTE_ROLE from a connection that no machine holds are dropped.
    void NotifyEvent(
        Peer const& connection,
        std::int32_t packet_no,
        std::int32_t action,
        MemoryStream& body,
        platform::TDateTime send_time);

    // One envelope with the next sequence number, sent as one frame on the connection.
    bool WriteData(Peer const& connection, std::int32_t action, std::span<std::uint8_t const> body);

    // One envelope with the next sequence number whose body is BodyHead | a stored list |
    // BodyTail, the list sent as the listing cache keeps it: its deflated blocks are not coded
    // again (the receiver inflates the same clear body as from WriteData). Logged as WriteData
    // logs.
    bool WriteAround(
        Peer const& connection,
        std::int32_t action,
        std::span<std::uint8_t const> body_head,
        TQxStoredList::Coded const& list,
        std::span<std::uint8_t const> body_tail);

    // The connection's ReferenceID (assigned at the first call, until the connection is lost).
    std::int32_t ReferenceIDOf(Peer const& connection);

    // True when the connection was identified with this gateway's own MachineID and comes from
    // this host. Only such a connection may act as the gateway's own machine: a remote peer can
    // announce any MachineID.
    bool IsOwnMachineConnection(Peer const& connection) const;

    // Reply senders: each reply is one row of the reply table (its body writer and its log
    // line), sent on the connection that made the request.
    bool GWCmdSendACK(Peer const& connection, GatewayAck const& ack);
    // An error of ACTION_QUERY_MACHINEID carries `detail` as the MachineID; one of
    // ACTION_LOGON_TO_FOLDER, ACTION_REGISTER_FOLDER or ACTION_FIND_FOLDER as the FolderID. Any
    // other action gets the error record alone (the generic error) and `detail` is not used.
    bool GWCmdSendError(
        Peer const& connection,
        std::int32_t action,
        std::int32_t error_code,
        std::string_view detail = {});

    // What RegisterFolder did.
    enum class Filing
    {
        Filed,
        FiledWithoutName, // the name was beyond the folder's bounds on names
        Forgotten, // nothing was filed
    };

    // Files the sender's registration of a folder in the folder list under the membership lock,
    // unless the sender's machine was forgotten meanwhile (the loss of its last connection
    // unregisters its folders under the same lock, and its registration would outlive it).
    Filing RegisterFolder(
        TQxGWSender const& sender,
        std::string const& folder_id,
        std::string const& folder_name,
        TQxGWFolderMachineNode const& logon);

    bool Logs(int level) const
    {
        return on_log_ && level <= log_level_;
    }

    void Log(int level, std::string_view text) const;

private:
    // Handlers, one per action, on the sending connection's thread.
    // An identification with a text beyond its bound (core/actions.h) is refused with the error
    // of an invalid MachineID and changes nothing: the connection keeps the machine and role it
    // had, if any.
    void GWACTION_WHO_REMOTE_ROLE(MemoryStream& body, Peer const& connection);
    void GWACTION_CONNECTION_LOST(TQxGWSender const& sender, Peer const& connection);
    void GWACTION_QUERY_MACHINEID(MemoryStream& body, Peer const& connection);
    void GWACTION_COMMON_REDIRECT(
        std::int32_t action,
        TQxGWSender const& sender,
        MemoryStream& body,
        Peer const& connection);

    // One delivery attempt of a relayed message on one role list of the target.
    bool Deliver(
        TQxCommList& list,
        Peer const& exact,
        bool may_wait,
        std::int32_t action,
        std::span<std::uint8_t const> relayed,
        std::string_view trace);

    // After a connection left its machine's lists: when that was the machine's last SERVER
    // connection, its folders are unregistered and its addresses forgotten.
    void ForgetMachine(TQxGWDetached const& detached);

    std::stop_token StopToken() const;

    // WriteAround's envelope, sent on a connection.
    bool SendAround(
        Peer const& connection,
        std::int32_t action,
        std::span<std::uint8_t const> body_head,
        TQxStoredList::Coded const& list,
        std::span<std::uint8_t const> body_tail);

    // The one sender of replies: the line is logged, then the body sent.
    bool SendReply(Peer const& connection, std::int32_t action, MemoryStream const& body, std::string const& line);

    std::string const machine_id_;
    platform::Clock const& clock_;
    GatewayTimings const timings_;
    GatewayLogFunction const on_log_;
    int const log_level_;
    TQxMachineIDList* const address_cache_;
    std::size_t const max_connections_;

    std::atomic<std::int32_t> packet_no_{ 0 };

    // Held around every change of which machine a connection belongs to that may end a
    // machine's presence, and around what that ending does to the folder list.
    // Lock order: this one, then the machine list or the folder list (never both at once).
    std::mutex membership_mutex_;

    mutable std::mutex stop_mutex_;
    std::stop_source stop_; // requested by Close: waiting relays give up

    TQxGWFolderList folders_;
    TQxGWMachineIDList machines_;
    TQxGWReferenceIDs references_;
    TQxGWFolderServices folder_services_;

    // Last, so that it is gone before the lists its threads use.
    TTcpQxComm comm_;
};

} // namespace qx
