#include "core/tcp_endpoint.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <utility>

#include "core/process_log.h"
#include "core/record_stream.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::ExceptionText;

std::uint32_t WaitMilliseconds(std::chrono::milliseconds duration)
{
    return static_cast<std::uint32_t>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, 0x7FFFFFFF));
}

// ' host="..." port="..."' as the client thread's log lines name the far end.
std::string HostAndPort(std::string const& host, std::int32_t port)
{
    return "host=\"" + host + "\" port=\"" + std::to_string(port) + "\"";
}

// A level-1 line, Where and then the text of the exception being handled; itself never throws (it runs where nothing
// may escape, also when memory is short).
void LogException(std::string_view where) noexcept
{
    try
    {
        Log(1, std::string{ where } + ExceptionText(std::current_exception()));
    }
    catch (...)
    {
    }
}

// The level-5 entry and exit lines of one of the endpoint's operations or handlers: "Name: ENTER"
// and "Name: LEAVE", or, for a handler of one connection, "Name - Peer:$0000002A -> ENTER" and
// "... -> LEAVE" with the connection's number.
// The peer's id is taken at once: the LEAVE line may come after the connection was freed (a
// connection that ends at once is reaped while its accept is still leaving).
auto EntryExitLines(char const* name, TcpConnection const* peer = nullptr)
{
    std::uint64_t const id = peer != nullptr ? peer->Id() : 0; // ids are never 0
    return ScopeLines{ 5,
                       [name, id]
                       {
                           if (id == 0)
                           {
                               return std::string{ name } + ": ";
                           }
                           char number[16];
                           std::snprintf(number, sizeof number, "%.8X", static_cast<unsigned>(id & 0xFFFFFFFFu));
                           return std::string{ name } + " - Peer:$" + number + " -> ";
                       } };
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TcpConnection

TcpConnection::TcpConnection(
    platform::Socket socket,
    std::uint64_t id,
    bool compress,
    bool encrypt,
    std::chrono::milliseconds send_timeout,
    platform::Clock const& clock)
    : socket_(std::move(socket))
    , id_(id)
    , compress_(compress)
    , encrypt_(encrypt)
    , send_timeout_(send_timeout)
    , clock_(clock)
    , last_activity_(clock.MonotonicNow().time_since_epoch().count())
{
    if (auto const peer = socket_.PeerAddress())
    {
        peer_host_ = peer->Host;
        peer_port_ = peer->Port;
    }
}

bool TcpConnection::Send(std::span<std::uint8_t const> buffer)
{
    std::scoped_lock lock{ send_mutex_ };
    if (!connected_.load())
    {
        return false;
    }
    bool const sent = IOHandlerSendBuffer(
        socket_,
        compress_,
        encrypt_,
        buffer,
        send_timeout_,
        platform::ToDateTime(clock_.WallNow()));
    if (sent)
    {
        Touch();
    }
    return sent;
}

bool TcpConnection::SendCoded(std::uint16_t flags, std::span<std::span<std::uint8_t const> const> pieces)
{
    if (encrypt_)
    {
        return false;
    }
    std::scoped_lock lock{ send_mutex_ };
    if (!connected_.load())
    {
        return false;
    }
    bool const sent = IOHandlerSendCoded(socket_, flags, pieces, send_timeout_, platform::ToDateTime(clock_.WallNow()));
    if (sent)
    {
        Touch();
    }
    return sent;
}

void TcpConnection::Close()
{
    connected_.store(false);
    socket_.Shutdown();
}

std::chrono::steady_clock::time_point TcpConnection::LastActivity() const
{
    return std::chrono::steady_clock::time_point{ std::chrono::steady_clock::duration{ last_activity_.load() } };
}

void TcpConnection::Touch()
{
    last_activity_.store(clock_.MonotonicNow().time_since_epoch().count());
}

void TcpConnection::SetDeadline(std::chrono::steady_clock::time_point deadline)
{
    deadline_.store(deadline.time_since_epoch().count());
}

void TcpConnection::ClearDeadline()
{
    deadline_.store(NoDeadline);
}

void TcpConnection::CloseWhenPast(std::chrono::steady_clock::time_point now)
{
    if (now.time_since_epoch().count() > deadline_.load() && connected_.load())
    {
        expired_.store(true);
        Close();
    }
}

// ---------------------------------------------------------------------------------------------
// Threads' shared state

// One listening run: the listener and its two threads. The threads are declared after the
// listener, so they are joined before it is closed.
struct TTcpQxComm::ServerRun
{
    platform::Listener Listener;
    platform::OwnedThread Accepting;
    platform::OwnedThread Watching;
};

// One accepted connection and the thread that reads it.
struct TTcpQxComm::Session
{
    Peer Connection;
    std::atomic<std::thread::id> ThreadId{};
    platform::OwnedThread Thread;
};

// One client connection attempt and its life. Attached is guarded by the endpoint's state lock:
// a detached run reports nothing to the endpoint any more.
struct TTcpQxComm::ClientRun
{
    ClientRun(std::string host, std::int32_t port, bool compress, bool encrypt)
        : Host(std::move(host))
        , Port(port)
        , Compress(compress)
        , Encrypt(encrypt)
    {
    }

    Peer CurrentConnection()
    {
        std::scoped_lock lock{ Mutex };
        return Connection;
    }

    std::string const Host;
    std::int32_t const Port;
    bool const Compress;
    bool const Encrypt;
    std::atomic<std::thread::id> ThreadId{};
    bool Attached = true;

    std::mutex Mutex;
    Peer Connection; // set once connected
};

// ---------------------------------------------------------------------------------------------
// TTcpQxComm

TTcpQxComm::TTcpQxComm(bool server, EndpointTimings timings, platform::Clock const& clock)
    : TTcpQxComm(server, EndpointOptions{}, timings, clock)
{
}

TTcpQxComm::TTcpQxComm(bool server, EndpointOptions options, EndpointTimings timings, platform::Clock const& clock)
    : server_(server)
    , options_(std::move(options))
    , timings_(timings)
    , clock_(clock)
{
    auto const lines = EntryExitLines("TTcpQxComm.Create");
}

TTcpQxComm::~TTcpQxComm()
{
    auto const lines = EntryExitLines("TTcpQxComm.Destroy");
    {
        std::scoped_lock lock{ handlers_mutex_ };
        on_data_ = nullptr;
        on_peer_disconnect_ = nullptr;
        on_disconnect_all_ = nullptr;
        on_accept_ = nullptr;
        before_connection_thread_ = nullptr;
    }
    try
    {
        Close();
    }
    catch (...)
    {
    }
    std::vector<ClientSlot> clients;
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::scoped_lock lock{ lifecycle_mutex_ };
        clients = std::move(retired_clients_);
        sessions = std::move(retired_sessions_);
    }
    // Joined here, outside the lock: a thread that Close could not wait for (still connecting)
    // ends within its own time-out.
}

bool TTcpQxComm::Open()
{
    auto const lines = EntryExitLines("TTcpQxComm.Open");
    return server_ ? OpenServer() : OpenClient();
}

void TTcpQxComm::Close()
{
    auto const lines = EntryExitLines("TTcpQxComm.Close");
    try
    {
        if (server_)
        {
            CloseServer();
        }
        else
        {
            std::scoped_lock lock{ lifecycle_mutex_ };
            CloseClientLocked();
        }
    }
    catch (std::exception const& e)
    {
        Log(1, std::string{ "TTcpQxComm.Close: EXCEPTION -> " } + e.what());
    }
}

bool TTcpQxComm::Send(std::span<std::uint8_t const> buffer, Peer const& peer)
{
    Log(5, "TTcpQxComm.Send: ENTER");
    bool result = false;
    if (server_)
    {
        if (peer)
        {
            result = peer->Send(buffer);
        }
        else
        {
            std::vector<Peer> targets;
            {
                std::scoped_lock lock{ connections_mutex_ };
                targets = connections_;
            }
            // Each connection has its own send lock: a stalled peer does not hold up the others'
            // senders, and the list is not locked while the frames go out.
            for (auto const& target : targets)
            {
                result = target->Send(buffer);
            }
        }
    }
    else
    {
        std::shared_ptr<ClientRun> run;
        {
            std::scoped_lock lock{ state_mutex_ };
            run = client_run_;
        }
        if (run)
        {
            if (auto const connection = run->CurrentConnection())
            {
                result = SendOnClient(*connection, buffer);
            }
            else
            {
                Log(1, "ERROR. TTcpQxThread.Send.");
            }
        }
    }
    Log(5, result ? "TTcpQxComm.Send: Result = True" : "TTcpQxComm.Send: Result = False");
    return result;
}

bool TTcpQxComm::GetActive() const
{
    std::scoped_lock lock{ state_mutex_ };
    return server_ ? listening_ : client_run_ != nullptr;
}

std::string TTcpQxComm::ShareHost() const
{
    std::scoped_lock lock{ state_mutex_ };
    return share_host_;
}

void TTcpQxComm::SetShareHost(std::string host)
{
    std::scoped_lock lock{ state_mutex_ };
    share_host_ = std::move(host);
}

std::int32_t TTcpQxComm::Port() const
{
    std::scoped_lock lock{ state_mutex_ };
    return port_;
}

void TTcpQxComm::SetPort(std::int32_t port)
{
    std::scoped_lock lock{ state_mutex_ };
    port_ = port;
}

bool TTcpQxComm::Encrypt() const
{
    std::scoped_lock lock{ state_mutex_ };
    return encrypt_;
}

void TTcpQxComm::SetEncrypt(bool on)
{
    std::scoped_lock lock{ state_mutex_ };
    encrypt_ = on;
}

std::uint16_t TTcpQxComm::ListeningPort() const
{
    std::scoped_lock lock{ state_mutex_ };
    return listening_port_;
}

std::error_code TTcpQxComm::LastError() const
{
    std::scoped_lock lock{ state_mutex_ };
    return last_error_;
}

std::size_t TTcpQxComm::ConnectionCount() const
{
    std::scoped_lock lock{ connections_mutex_ };
    return connections_.size();
}

std::string TTcpQxComm::LocalIP() const
{
    std::scoped_lock lock{ state_mutex_ };
    return local_ip_;
}

std::int32_t TTcpQxComm::LocalPort() const
{
    std::scoped_lock lock{ state_mutex_ };
    return local_port_;
}

void TTcpQxComm::SetOnData(DataHandler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_data_ = std::move(handler);
}

void TTcpQxComm::SetOnPeerDisconnect(PeerDisconnectHandler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_peer_disconnect_ = std::move(handler);
}

void TTcpQxComm::SetOnDisconnectAll(DisconnectAllHandler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_disconnect_all_ = std::move(handler);
}

void TTcpQxComm::SetOnAccept(AcceptHandler handler)
{
    std::scoped_lock lock{ handlers_mutex_ };
    on_accept_ = std::move(handler);
}

void TTcpQxComm::SetBeforeConnectionThread(std::function<void()> hook)
{
    std::scoped_lock lock{ handlers_mutex_ };
    before_connection_thread_ = std::move(hook);
}

TTcpQxComm::DataHandler TTcpQxComm::DataHandlerCopy() const
{
    std::scoped_lock lock{ handlers_mutex_ };
    return on_data_;
}

std::uint64_t TTcpQxComm::NextConnectionId()
{
    return next_connection_id_.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// Server mode

bool TTcpQxComm::OpenServer()
{
    // Two Opens at once would both listen, and one listener would be lost with its threads.
    std::vector<std::unique_ptr<Session>> previous;
    bool opened = false;
    {
        std::scoped_lock lock{ lifecycle_mutex_ };
        std::int32_t port = 0;
        std::string address;
        {
            std::scoped_lock state{ state_mutex_ };
            if (server_run_ && listen_port_ == port_)
            {
                return true;
            }
            port = port_;
            address = options_.ListenAddress;
        }
        // Another port: the old listener and its connections go first.
        previous = StopServerLocked();

        std::error_code ec;
        platform::Listener listener;
        if (port < 0 || port > 0xFFFF)
        {
            ec = std::make_error_code(std::errc::invalid_argument);
        }
        else
        {
            listener = platform::Listener::Listen(address, static_cast<std::uint16_t>(port), ec);
        }
        if (ec)
        {
            {
                std::scoped_lock state{ state_mutex_ };
                last_error_ = ec;
            }
            Log(1, "TTcpQxComm.Open: EXCEPTION -> " + ec.message());
        }
        else
        {
            auto run = std::make_unique<ServerRun>();
            run->Listener = std::move(listener);
            ServerRun* const running = run.get();
            run->Accepting.Start([this, running](std::stop_token token) { AcceptConnections(*running, token); });
            run->Watching.Start([this](std::stop_token token) { WatchIdleConnections(token); });
            {
                std::scoped_lock state{ state_mutex_ };
                listening_ = true;
                listen_port_ = port;
                listening_port_ = running->Listener.Port();
                last_error_.clear();
            }
            server_run_ = std::move(run);
            opened = true;
        }
    }
    // The old connections' threads report their ends to the owner, who may call back into the
    // endpoint: they are joined without the lock.
    EndSessions(std::move(previous));
    return opened;
}

void TTcpQxComm::CloseServer()
{
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::scoped_lock lock{ lifecycle_mutex_ };
        sessions = StopServerLocked();
    }
    EndSessions(std::move(sessions));
}

std::vector<std::unique_ptr<TTcpQxComm::Session>> TTcpQxComm::StopServerLocked()
{
    ReapRetiredLocked();
    std::unique_ptr<ServerRun> const run = std::move(server_run_);
    {
        std::scoped_lock state{ state_mutex_ };
        listening_ = false;
        listening_port_ = 0;
    }
    if (run)
    {
        // These two threads call nobody, so they are joined under the lock; after them no
        // connection is added any more.
        run->Accepting.RequestStop();
        run->Listener.Shutdown();
        run->Accepting.Join();
        run->Watching.RequestStop();
        run->Watching.Join();
    }
    std::scoped_lock connections{ connections_mutex_ };
    return std::move(sessions_);
}

void TTcpQxComm::EndSessions(std::vector<std::unique_ptr<Session>> sessions)
{
    for (auto const& session : sessions)
    {
        session->Connection->Close();
    }
    for (auto& session : sessions)
    {
        if (session->ThreadId.load() == std::this_thread::get_id())
        {
            // Closed from this connection's own callback: it cannot join itself; the destructor
            // joins it.
            std::scoped_lock lock{ lifecycle_mutex_ };
            retired_sessions_.push_back(std::move(session));
            continue;
        }
        session->Thread.Join();
    }
}

void TTcpQxComm::AcceptConnections(ServerRun& run, std::stop_token const& token)
{
    while (!token.stop_requested())
    {
        try
        {
            platform::Socket socket = run.Listener.Accept();
            if (!socket.Valid())
            {
                // Shut down, or out of descriptors for a moment.
                platform::SleepFor(token, timings_.AcceptRetry);
                continue;
            }
            AcceptConnection(std::move(socket));
        }
        catch (...)
        {
            // Out of memory or threads: the connection concerned is closed; the others go on.
            LogException("TTcpQxComm.IdTCPServerConnect: EXCEPTION -> ");
            platform::SleepFor(token, timings_.AcceptRetry);
        }
    }
}

void TTcpQxComm::AcceptConnection(platform::Socket socket)
{
    socket.SetKeepAlive(true);
    bool const compress = options_.Compress;
    bool encrypt = false;
    {
        std::scoped_lock state{ state_mutex_ };
        encrypt = encrypt_;
    }
    auto session = std::make_unique<Session>();
    // From here the connection owns the socket: an exception closes it on the way out.
    session->Connection = std::make_shared<TcpConnection>(
        std::move(socket),
        NextConnectionId(),
        compress,
        encrypt,
        timings_.SendTimeout,
        clock_);
    auto const lines = EntryExitLines("TTcpQxComm.IdTCPServerConnect", session->Connection.get());
    AcceptHandler on_accept;
    std::function<void()> before_thread;
    {
        std::scoped_lock lock{ handlers_mutex_ };
        on_accept = on_accept_;
        before_thread = before_connection_thread_;
    }
    if (on_accept && !on_accept(session->Connection, ConnectionCount()))
    {
        session->Connection->Close();
        return;
    }

    Session* const serving = session.get();
    std::scoped_lock lock{ connections_mutex_ };
    connections_.push_back(session->Connection);
    sessions_.push_back(std::move(session));
    try
    {
        if (before_thread)
        {
            before_thread();
        }
        serving->Thread.Start(
            [this, serving](std::stop_token) { ServeConnection(*serving); },
            ConnectionThreadStackSize);
    }
    catch (...)
    {
        // No thread serves it: it leaves the lists unreported, as if never accepted.
        serving->Connection->Close();
        connections_.pop_back();
        sessions_.pop_back();
        throw;
    }
}

void TTcpQxComm::WatchIdleConnections(std::stop_token const& token)
{
    auto const lines = EntryExitLines("TServerKeepAliveThread.Execute");
    while (!token.stop_requested())
    {
        try
        {
            std::vector<std::unique_ptr<Session>> finished;
            {
                std::scoped_lock lock{ connections_mutex_ };
                auto const now = clock_.MonotonicNow();
                for (auto it = connections_.rbegin(); it != connections_.rend() && !token.stop_requested(); ++it)
                {
                    if (now - (*it)->LastActivity() > timings_.ServerIdleLimit)
                    {
                        (*it)->Close();
                    }
                    (*it)->CloseWhenPast(now);
                }
                // Threads whose connection has ended are joined here (at once: they are done).
                auto const done = std::stable_partition(
                    sessions_.begin(),
                    sessions_.end(),
                    [](auto const& session) { return !session->Thread.Finished().IsSet(); });
                std::move(done, sessions_.end(), std::back_inserter(finished));
                sessions_.erase(done, sessions_.end());
            }
        }
        catch (...)
        {
            LogException("TTcpQxComm.KeepAlive: EXCEPTION -> ");
        }
        platform::SleepFor(token, timings_.KeepAliveCheck);
    }
}

void TTcpQxComm::ServeConnection(Session& session)
{
    session.ThreadId.store(std::this_thread::get_id());
    Peer const& connection = session.Connection;
    try
    {
        // Declared before the buffers: they are freed before the lease gives their bytes back.
        MemoryBudget::Lease lease(FrameMemoryBudget());
        ReceivedFrame frame;
        std::vector<std::uint8_t> inflated;
        for (;;)
        {
            // One run of the handler per frame.
            auto const lines = EntryExitLines("TTcpQxComm.IdTCPServerExecute", connection.get());
            connection->Touch();
            auto const status = ReceiveFrame(connection->socket_, frame, ServerReceiveDumpTitle);
            if (status == FrameReceiveStatus::KeepAlive)
            {
                continue;
            }
            // Closed, oversize and truncated frames all end the connection.
            if (status != FrameReceiveStatus::Frame)
            {
                break;
            }
            auto const read = options_.OnFrameHandled ? std::chrono::steady_clock::now() :
                                                        std::chrono::steady_clock::time_point{};
            auto const clear = DecodeFrame(frame.Header, frame.Payload(), inflated, &lease, timings_.FrameBudgetWait);
            if (auto const handler = DataHandlerCopy())
            {
                handler(connection, clear, frame.Header.SendTime);
            }
            if (options_.OnFrameHandled)
            {
                options_.OnFrameHandled(clear, std::chrono::steady_clock::now() - read);
            }
            ShrinkFrameBuffers(frame, inflated);
            lease.Release();
        }
    }
    catch (...)
    {
        // A frame that does not decode, a handler that fails, memory that runs out: this
        // connection ends.
        LogException("TTcpQxComm.IdTCPServerExecute: EXCEPTION -> ");
    }
    connection->Close();
    try
    {
        ConnectionEnded(connection);
    }
    catch (...)
    {
        LogException("TTcpQxComm.IdTCPServerDisconnect: EXCEPTION -> ");
    }
}

void TTcpQxComm::ConnectionEnded(Peer const& connection)
{
    auto const lines = EntryExitLines("TTcpQxComm.IdTCPServerDisconnect", connection.get());
    PeerDisconnectHandler on_peer_disconnect;
    DisconnectAllHandler on_disconnect_all;
    {
        std::scoped_lock lock{ handlers_mutex_ };
        on_peer_disconnect = on_peer_disconnect_;
        on_disconnect_all = on_disconnect_all_;
    }
    try
    {
        if (on_peer_disconnect)
        {
            on_peer_disconnect(connection);
        }
        bool last = false;
        {
            std::scoped_lock lock{ connections_mutex_ };
            auto const found = std::find(connections_.begin(), connections_.end(), connection);
            if (found != connections_.end())
            {
                connections_.erase(found);
                last = connections_.empty();
            }
        }
        if (last && on_disconnect_all)
        {
            Log(5, "TTcpQxComm.IdTCPServerDisconnect: Disconnect All");
            on_disconnect_all(*this);
        }
    }
    catch (...)
    {
        LogException("TTcpQxComm.IdTCPServerDisconnect: EXCEPTION -> ");
    }
}

// ---------------------------------------------------------------------------------------------
// Client mode

bool TTcpQxComm::OpenClient()
{
    // The lock stays held until the outcome is known: a second Open at once waits for this one
    // rather than detaching its connection halfway.
    std::scoped_lock lock{ lifecycle_mutex_ };
    CloseClientLocked();
    std::shared_ptr<ClientRun> run;
    {
        std::scoped_lock state{ state_mutex_ };
        if (share_host_.empty())
        {
            throw EQxException(std::string{ ShareHostEmptyText });
        }
        run = std::make_shared<ClientRun>(share_host_, port_, options_.Compress, encrypt_);
        client_run_ = run;
    }
    connect_event_.Reset();
    try
    {
        client_slot_.Run = run;
        client_slot_.Thread = std::make_unique<platform::OwnedThread>();
        client_slot_.Thread->Start([this, run](std::stop_token token) { RunClient(run, token); });
    }
    catch (...)
    {
        // No thread (or no memory for one): not connected, as after a failed connect.
        LogException("TTcpQxThread.Execute: EXCEPTION -> ");
        client_slot_ = {};
        std::scoped_lock state{ state_mutex_ };
        run->Attached = false;
        client_run_.reset();
        return false;
    }
    connect_event_.Wait(WaitMilliseconds(timings_.OpenWait));
    return GetActive();
}

void TTcpQxComm::CloseClientLocked()
{
    ClientSlot slot = std::move(client_slot_);
    client_slot_ = {};
    {
        std::scoped_lock state{ state_mutex_ };
        if (slot.Run)
        {
            slot.Run->Attached = false;
        }
        client_run_.reset();
        local_ip_.clear();
        local_port_ = 0;
    }
    if (slot.Thread)
    {
        {
            auto const lines = EntryExitLines("TTcpQxThread.Stop");
            slot.Thread->RequestStop();
            if (auto const connection = slot.Run->CurrentConnection())
            {
                connection->Close();
            }
        }
        bool const own_thread = slot.Run->ThreadId.load() == std::this_thread::get_id();
        if (!own_thread && slot.Thread->Finished().Wait(WaitMilliseconds(timings_.CloseWait)))
        {
            slot.Thread.reset();
        }
        else
        {
            // Still connecting (a connect cannot be interrupted), or closed from the thread's own
            // callback: it ends by itself and is joined later.
            retired_clients_.push_back(std::move(slot));
        }
    }
    ReapRetiredLocked();
}

void TTcpQxComm::ReapRetiredLocked()
{
    // Only threads that are done, and never the calling thread itself: joining them is immediate.
    auto const this_thread = std::this_thread::get_id();
    std::erase_if(
        retired_clients_,
        [&](ClientSlot const& slot)
        { return slot.Thread->Finished().IsSet() && slot.Run->ThreadId.load() != this_thread; });
    std::erase_if(
        retired_sessions_,
        [&](auto const& session)
        { return session->Thread.Finished().IsSet() && session->ThreadId.load() != this_thread; });
}

void TTcpQxComm::RunClient(std::shared_ptr<ClientRun> const& run, std::stop_token const& token)
{
    auto const lines = EntryExitLines("TTcpQxThread.Execute");
    run->ThreadId.store(std::this_thread::get_id());
    try
    {
        ServeClient(*run, token);
    }
    catch (...)
    {
        // Memory ran out on the way: the connection ends like a lost one (reported once).
        LogException("TTcpQxThread.Execute: EXCEPTION -> ");
        try
        {
            auto const connection = run->CurrentConnection();
            if (connection)
            {
                connection->Close();
            }
            ClientEnded(*run, connection);
        }
        catch (...)
        {
            LogException("TTcpQxThread.Execute: EXCEPTION -> ");
        }
    }
}

void TTcpQxComm::ServeClient(ClientRun& run, std::stop_token const& token)
{
    std::string const where = HostAndPort(run.Host, run.Port);
    std::error_code ec;
    platform::Socket socket;
    if (run.Port >= 0 && run.Port <= 0xFFFF)
    {
        socket = platform::Socket::Connect(run.Host, static_cast<std::uint16_t>(run.Port), timings_.ConnectTimeout, ec);
    }
    if (!socket.Valid())
    {
        Log(1, "ERROR. TTcpQxThread.Execute: Connection Failure to " + where);
        ClientEnded(run, nullptr);
        return;
    }
    socket.SetBufferSizes(ClientSocketBufferSize, ClientSocketBufferSize);
    auto const connection = std::make_shared<TcpConnection>(
        std::move(socket),
        NextConnectionId(),
        run.Compress,
        run.Encrypt,
        timings_.SendTimeout,
        clock_);
    {
        std::scoped_lock lock{ run.Mutex };
        run.Connection = connection;
    }
    // A Close that came while connecting did not see the connection yet.
    if (token.stop_requested())
    {
        connection->Close();
    }
    Log(7, "TTcpQxThread.Execute: Connection established with " + where);
    connection->Touch();
    ClientConnected(run, *connection);

    bool ended_here = false;
    try
    {
        ended_here = ReceiveOnClient(run, connection, token);
    }
    catch (...)
    {
        LogException("TTcpQxThread.Execute: EXCEPTION -> ");
        ended_here = true;
    }
    if (ended_here)
    {
        Log(7, "TTcpQxThread.Execute: Disconnected from " + where);
    }
    connection->Close();
    ClientEnded(run, connection);
}

// Gives true when this side ended the connection, false when the peer did (or it failed).
bool TTcpQxComm::ReceiveOnClient(ClientRun& run, Peer const& connection, std::stop_token const& token)
{
    // Declared before the buffers: they are freed before the lease gives their bytes back.
    MemoryBudget::Lease lease(FrameMemoryBudget());
    ReceivedFrame frame;
    std::vector<std::uint8_t> inflated;
    for (;;)
    {
        if (token.stop_requested())
        {
            return true;
        }
        if (clock_.MonotonicNow() - connection->LastActivity() > timings_.ClientKeepAliveAfter)
        {
            if (SendOnClient(*connection, {}))
            {
                continue;
            }
            return true;
        }
        if (!connection->Connected())
        {
            return true;
        }
        auto const readiness = connection->socket_.WaitReadable(timings_.ReadPoll);
        if (readiness == platform::Readiness::Timeout)
        {
            platform::SleepFor(token, timings_.IdlePause);
            continue;
        }
        if (readiness == platform::Readiness::Failed)
        {
            return false;
        }

        FrameReceiveStatus status = FrameReceiveStatus::Closed;
        try
        {
            status = ReceiveFrame(connection->socket_, frame, ClientReceiveDumpTitle);
        }
        catch (...)
        {
            LogException("TTcpQxThread.Execute: EXCEPTION (1) -> ");
            return false;
        }
        if (token.stop_requested())
        {
            return true;
        }
        switch (status)
        {
        case FrameReceiveStatus::Closed:
            return false;
        case FrameReceiveStatus::KeepAlive:
            // Received keep-alives do not count as traffic: only what this side sends does.
            Log(9, "TTcpQxThread.Execute: RECEIVE IS ALIVE");
            platform::SleepFor(token, timings_.IdlePause);
            continue;
        case FrameReceiveStatus::Oversize:
            return true;
        case FrameReceiveStatus::Truncated:
            Log(1, "TTcpQxThread.Execute: EXCEPTION (2) -> Connection closed in the middle of a frame");
            return false;
        case FrameReceiveStatus::Frame:
            break;
        }

        bool attached = false;
        {
            std::scoped_lock state{ state_mutex_ };
            attached = run.Attached;
        }
        auto const handler = attached ? DataHandlerCopy() : DataHandler{};
        if (!handler)
        {
            continue;
        }
        try
        {
            auto const clear = DecodeFrame(frame.Header, frame.Payload(), inflated, &lease, timings_.FrameBudgetWait);
            handler(connection, clear, frame.Header.SendTime);
            connection->Touch();
        }
        catch (...)
        {
            // One bad frame is skipped; the connection goes on.
            LogException("TTcpQxThread.Execute: EXCEPTION (3) -> ");
        }
        ShrinkFrameBuffers(frame, inflated);
        lease.Release();
    }
}

bool TTcpQxComm::SendOnClient(TcpConnection& connection, std::span<std::uint8_t const> buffer)
{
    auto const lines = EntryExitLines("TTcpQxThread.Send");
    bool const sent = connection.Send(buffer);
    // A failed attempt counts as traffic too: the keep-alive does not retry at once.
    connection.Touch();
    if (!sent)
    {
        Log(1, "ERROR. TTcpQxThread.Send.");
    }
    return sent;
}

void TTcpQxComm::ClientConnected(ClientRun& run, TcpConnection& connection)
{
    auto const lines = EntryExitLines("TTcpQxComm.Connected");
    std::scoped_lock state{ state_mutex_ };
    if (!run.Attached)
    {
        return;
    }
    if (auto const local = connection.socket_.LocalAddress())
    {
        local_ip_ = local->Host;
        local_port_ = local->Port;
    }
    connect_event_.Set();
}

void TTcpQxComm::ClientEnded(ClientRun& run, Peer const& connection)
{
    auto const lines = EntryExitLines("TTcpQxComm.Disconnected");
    bool report = false;
    {
        std::scoped_lock state{ state_mutex_ };
        if (run.Attached)
        {
            run.Attached = false;
            if (client_run_.get() == &run)
            {
                client_run_.reset();
            }
            local_ip_.clear();
            local_port_ = 0;
            connect_event_.Set();
            // Only a connection that was up can be lost; a failed connect is not reported.
            report = connection != nullptr;
        }
    }
    if (!report)
    {
        return;
    }
    PeerDisconnectHandler handler;
    {
        std::scoped_lock lock{ handlers_mutex_ };
        handler = on_peer_disconnect_;
    }
    if (!handler)
    {
        return;
    }
    try
    {
        handler(connection);
    }
    catch (...)
    {
        LogException("TTcpQxThread.Execute: EXCEPTION -> ");
    }
}

} // namespace qx
