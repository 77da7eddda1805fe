// TTcpQxComm, the one TCP endpoint of the system. In server mode it listens and serves every
// accepted connection on a thread of its own; in client mode it keeps one outgoing connection
// served by one receive thread. Both send and receive frames (core/frame.h), hand every complete
// non-empty frame to OnData on the receiving thread, and keep idle connections alive or drop them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/frame.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/event.h"
#include "platform/owned_thread.h"
#include "platform/socket.h"

namespace qx
{

// Every wait and idle limit of an endpoint; tests shorten them.
struct EndpointTimings
{
    std::chrono::milliseconds ConnectTimeout{ 4000 }; // client: the TCP connect
    std::chrono::milliseconds OpenWait{ 5000 }; // client: Open waits this long for the outcome
    std::chrono::milliseconds CloseWait{ 2000 }; // client: Close waits this long for the thread
    std::chrono::milliseconds ClientKeepAliveAfter{ 60000 }; // client: empty frame after more than this without traffic
    std::chrono::milliseconds ReadPoll{ 100 }; // client: readability poll
    std::chrono::milliseconds IdlePause{ 1 }; // client: pause between idle polls
    std::chrono::milliseconds ServerIdleLimit{ 120000 }; // server: close a connection silent for more than this
    std::chrono::milliseconds KeepAliveCheck{ 250 }; // server: period of the idle check
    std::chrono::milliseconds AcceptRetry{ 50 }; // server: pause after a failed accept (out of descriptors)
    std::chrono::milliseconds SendTimeout{ DefaultSendTimeout }; // both: one frame to one peer
    std::chrono::milliseconds FrameBudgetWait{ 5000 }; // both: a frame waits this long for FrameMemoryBudget
};

// Each connection of a server endpoint has a thread of its own with a stack of this size (the
// default of 8 MiB would reserve 80 GB of address space for 10,000 connections). Deep enough for
// every handler, and for the sanitizers' larger frames.
inline constexpr std::size_t ConnectionThreadStackSize = 512 * 1024;

// Client sockets' receive and send buffer sizes.
inline constexpr int ClientSocketBufferSize = 65536;

// Raised (as EQxException) by a client-mode Open without a host.
inline constexpr std::string_view ShareHostEmptyText = "ShareHost cann't be empty";

// One connection of an endpoint: the Peer handed to the callbacks and to Send. It owns its
// socket, which is closed when the last reference goes; until then Close only shuts it down,
// so a thread still holding the connection never writes to a reused descriptor.
class TcpConnection
{
public:
    TcpConnection(
        platform::Socket socket,
        std::uint64_t id,
        bool compress,
        bool encrypt,
        std::chrono::milliseconds send_timeout,
        platform::Clock const& clock);

    TcpConnection(TcpConnection const&) = delete;
    TcpConnection& operator=(TcpConnection const&) = delete;

    // Unique among the connections of one endpoint; never 0.
    std::uint64_t Id() const
    {
        return id_;
    }

    // The peer's address as the socket reports it ("" when unknown).
    std::string const& PeerHost() const
    {
        return peer_host_;
    }

    std::uint16_t PeerPort() const
    {
        return peer_port_;
    }

    // The endpoint's settings when the connection was made; they stay for its lifetime.
    bool Compress() const
    {
        return compress_;
    }

    bool Encrypt() const
    {
        return encrypt_;
    }

    // One frame under this connection's own send lock (a slow peer holds up only its own
    // senders, and only up to the send time-out). Touches LastActivity on success.
    bool Send(std::span<std::uint8_t const> buffer);

    // One frame whose payload is already coded, in pieces (IOHandlerSendCoded), under the same
    // lock. Only for a connection that does not encrypt: false on one that does.
    bool SendCoded(std::uint16_t flags, std::span<std::span<std::uint8_t const> const> pieces);

    // Ends the connection: its reading thread sees the end at once and reports it.
    void Close();

    // False once the connection was closed or its reading thread has ended.
    bool Connected() const
    {
        return connected_.load();
    }

    std::chrono::steady_clock::time_point LastActivity() const;
    void Touch();

    // Server mode: the endpoint closes the connection once the monotonic clock passes the
    // deadline, unless it is cleared before. Expired tells afterwards that this was why.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearDeadline();
    bool Expired() const
    {
        return expired_.load();
    }

private:
    friend class TTcpQxComm;

    platform::Socket socket_;
    std::uint64_t const id_;
    bool const compress_;
    bool const encrypt_;
    std::chrono::milliseconds const send_timeout_;
    platform::Clock const& clock_;
    std::string peer_host_;
    std::uint16_t peer_port_ = 0;
    std::mutex send_mutex_;
    std::atomic<std::chrono::steady_clock::rep> last_activity_;
    std::atomic<std::chrono::steady_clock::rep> deadline_{ NoDeadline };
    std::atomic<bool> expired_{ false };
    std::atomic<bool> connected_{ true };

    static constexpr std::chrono::steady_clock::rep
        NoDeadline = std::numeric_limits<std::chrono::steady_clock::rep>::max();

    // Closes the connection (Expired) when its deadline is before Now.
    void CloseWhenPast(std::chrono::steady_clock::time_point now);
};

// What an endpoint keeps from its construction on.
struct EndpointOptions
{
    // The frames it sends are compressed.
    bool Compress = false;
    // Server mode: the local address to listen on; empty for all of them.
    std::string ListenAddress{};
    // Server mode, for measurements: called on a connection's thread after OnData has handled a
    // frame, with its clear payload and the time from the frame read off the socket to OnData's
    // return (for the gateway: its answer sent). Not called when empty.
    std::function<void(std::span<std::uint8_t const>, std::chrono::steady_clock::duration)> OnFrameHandled{};
};

// Callbacks run on the endpoint's threads and must not destroy the endpoint. They may call
// Send; Open and Close from a callback are allowed but delay the closing thread (client mode,
// up to CloseWait).
class TTcpQxComm
{
public:
    using Peer = std::shared_ptr<TcpConnection>;
    // Sender, clear payload (valid only during the call), the frame's SendTime.
    using DataHandler = std::function<void(Peer const&, std::span<std::uint8_t const>, platform::TDateTime)>;
    using PeerDisconnectHandler = std::function<void(Peer const&)>;
    using DisconnectAllHandler = std::function<void(TTcpQxComm&)>;
    // Server mode, on the accepting thread before the connection's thread starts: a new
    // connection and how many others are live. False closes it at once.
    using AcceptHandler = std::function<bool(Peer const&, std::size_t)>;

    // ShareHost "127.0.0.1", Port 0, Encrypt off, and the options (without them: no compression,
    // listening on every address). Clock gives the frames' send times and measures idle times; it
    // must outlive the endpoint.
    explicit TTcpQxComm(
        bool server,
        EndpointTimings timings = {},
        platform::Clock const& clock = platform::SystemClock());
    TTcpQxComm(
        bool server,
        EndpointOptions options,
        EndpointTimings timings = {},
        platform::Clock const& clock = platform::SystemClock());

    // Clears the callbacks, closes, and joins every thread the endpoint started.
    ~TTcpQxComm();

    TTcpQxComm(TTcpQxComm const&) = delete;
    TTcpQxComm& operator=(TTcpQxComm const&) = delete;

    // Server mode: listens on Port (on ListenAddress); nothing happens when it already listens
    // on that port. False when it cannot listen, with the reason in LastError (a port in use
    // gives std::errc::address_in_use). Client mode: closes the previous connection, then
    // connects to ShareHost:Port on a new receive thread and waits up to OpenWait for the
    // outcome; gives GetActive. Throws EQxException(ShareHostEmptyText) when ShareHost is empty.
    bool Open();

    // Server mode: stops listening, closes every connection and joins every thread (each
    // connection is reported to OnPeerDisconnect, the last one also to OnDisconnectAll).
    // Client mode: ends the connection without reporting it and waits up to CloseWait.
    void Close();

    // Server mode: to Peer, or without one to every connection (the result is that of the last
    // one, false when there is none). Client mode: on the current connection; Peer is ignored.
    bool Send(std::span<std::uint8_t const> buffer, Peer const& peer = nullptr);

    // Server mode: listening. Client mode: a receive thread is attached, from Open until its
    // connection has failed or ended.
    bool GetActive() const;

    bool Server() const
    {
        return server_;
    }

    std::string ShareHost() const;
    void SetShareHost(std::string host);
    std::int32_t Port() const;
    void SetPort(std::int32_t port);

    EndpointOptions const& Options() const
    {
        return options_;
    }

    // Taken over by each connection when it is made: a change applies to later connections.
    bool Encrypt() const;
    void SetEncrypt(bool on);

    // Server mode: the port actually listened on (Port, or the one picked for Port 0); 0 when
    // not listening.
    std::uint16_t ListeningPort() const;

    // Server mode: why the last Open failed; cleared by a successful one.
    std::error_code LastError() const;

    // Server mode: the connections that have not ended yet.
    std::size_t ConnectionCount() const;

    // Client mode: the connected socket's local address; empty and 0 when not connected.
    std::string LocalIP() const;
    std::int32_t LocalPort() const;

    void SetOnData(DataHandler handler);
    void SetOnPeerDisconnect(PeerDisconnectHandler handler);
    void SetOnDisconnectAll(DisconnectAllHandler handler);
    void SetOnAccept(AcceptHandler handler);

    // Server mode: called right before a connection's thread is started. Tests make it throw to
    // see a connection whose thread cannot start closed while the endpoint goes on.
    void SetBeforeConnectionThread(std::function<void()> hook);

    EndpointTimings const& Timings() const
    {
        return timings_;
    }

private:
    struct ServerRun;
    struct Session;
    struct ClientRun;

    struct ClientSlot
    {
        std::shared_ptr<ClientRun> Run;
        std::unique_ptr<platform::OwnedThread> Thread;
    };

    bool OpenServer();
    bool OpenClient();
    void CloseServer();
    std::vector<std::unique_ptr<Session>> StopServerLocked();
    void EndSessions(std::vector<std::unique_ptr<Session>> sessions);
    void CloseClientLocked();
    void ReapRetiredLocked();

    void AcceptConnections(ServerRun& run, std::stop_token const& token);
    void AcceptConnection(platform::Socket socket);
    void WatchIdleConnections(std::stop_token const& token);
    void ServeConnection(Session& session);
    void ConnectionEnded(Peer const& connection);

    void RunClient(std::shared_ptr<ClientRun> const& run, std::stop_token const& token);
    void ServeClient(ClientRun& run, std::stop_token const& token);
    bool ReceiveOnClient(ClientRun& run, Peer const& connection, std::stop_token const& token);
    bool SendOnClient(TcpConnection& connection, std::span<std::uint8_t const> buffer);
    void ClientConnected(ClientRun& run, TcpConnection& connection);
    void ClientEnded(ClientRun& run, Peer const& connection);

    DataHandler DataHandlerCopy() const;
    std::uint64_t NextConnectionId();

    bool const server_;
    EndpointOptions const options_;
    EndpointTimings const timings_;
    platform::Clock const& clock_;

    // Lock order: lifecycle_mutex_, then state_mutex_, then connections_mutex_; handlers_mutex_
    // is only held to copy a handler, never around a call.
    // Held across each whole Open, so that two Opens never run at once, and by Close while it
    // stops the listener; the connections' threads are joined after it is let go.
    std::mutex lifecycle_mutex_;

    mutable std::mutex state_mutex_;
    std::string share_host_ = "127.0.0.1";
    std::int32_t port_ = 0;
    bool encrypt_ = false;
    std::string local_ip_;
    std::int32_t local_port_ = 0;
    bool listening_ = false;
    std::int32_t listen_port_ = 0; // the Port that the listener was opened for
    std::uint16_t listening_port_ = 0;
    std::error_code last_error_;
    std::shared_ptr<ClientRun> client_run_; // the attached client thread's run

    mutable std::mutex handlers_mutex_;
    DataHandler on_data_;
    PeerDisconnectHandler on_peer_disconnect_;
    DisconnectAllHandler on_disconnect_all_;
    AcceptHandler on_accept_;
    std::function<void()> before_connection_thread_;

    std::atomic<std::uint64_t> next_connection_id_{ 1 };

    // Server mode.
    std::unique_ptr<ServerRun> server_run_; // lifecycle_mutex_
    mutable std::mutex connections_mutex_;
    std::vector<Peer> connections_; // live ones, in the order of acceptance
    std::vector<std::unique_ptr<Session>> sessions_; // each connection's thread, until reaped
    std::vector<std::unique_ptr<Session>> retired_sessions_; // lifecycle_mutex_

    // Client mode.
    platform::Event connect_event_{ platform::EventReset::Manual };
    ClientSlot client_slot_; // lifecycle_mutex_
    std::vector<ClientSlot> retired_clients_; // lifecycle_mutex_: threads Close stopped waiting for
};

} // namespace qx
