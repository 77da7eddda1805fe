/*
 * Implements the one-shot machine-address question and the process's table of shared SHELL
 * sessions. QueryMachineID connects a private session through ConnectShellSession and sends the
 * query record. A received reply goes to ReadQueryReply, which decides the result code and fills
 * the addresses, and the session is released when the query returns. PeerMachineQuery wraps that
 * call with fixed timings, and InitPeerQueries installs it into gQxMachineIDs. TQxClientList keeps
 * the shared sessions under one mutex and creates them through a replaceable factory.
 */
#include "core/peer_queries.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/actions.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "platform/text.h"

namespace qx
{

TQxClientList gQxClients;

namespace
{

using platform::Quoted;
using platform::QuotedAddress;

void LogQueryError(int code)
{
    Log(7,
        "ERROR. QxUtils.QueryMachineID: ErrorCode=" + Quoted(std::to_string(code)) +
            " ErrorDesc=" + Quoted(GetErrorDesc(code)));
}

// Reads the reply into result and, only for 0, into out. A reply that fails to read leaves the
// result reached so far.
void ReadQueryReply(TQxReply& reply, int& result, MachineAddresses& out)
{
    // The result starts at QXERR_INVALID_MACHINEID, so an acknowledgement of another action, an
    // over-long answer, or any action other than ACK or ERROR all end with that code.
    result = QXERR_INVALID_MACHINEID;
    if (reply.Action == ACTION_ACK)
    {
        if (ReadAck(reply.Body) == ACTION_QUERY_MACHINEID)
        {
            auto const detail = ReadAckQueryMachineID(reply.Body);
            // The addresses go into the address cache: an answer beyond the bounds is no answer.
            if (std::string_view const beyond = TextBeyondBound(detail); !beyond.empty())
            {
                Log(7,
                    "ERROR. QxUtils.QueryMachineID: the answer's " + std::string{ beyond } +
                        " is longer than its bound");
                return;
            }
            out = MachineAddresses{ detail.RecvAddress,
                                    detail.RecvPort,
                                    detail.LocalAddress,
                                    detail.LocalPort,
                                    detail.SessionID };
            result = QXERR_OK;
            Log(7,
                "QxUtils.QueryMachineID: MachineID=" + Quoted(detail.MachineID) +
                    " RecvAddr=" + QuotedAddress(detail.RecvAddress, detail.RecvPort) +
                    " LocalAddr=" + QuotedAddress(detail.LocalAddress, detail.LocalPort));
        }
    }
    else if (reply.Action == ACTION_ERROR)
    {
        auto const error = ReadError(reply.Body);
        // An error that claims success is still no answer.
        result = error.ErrorCode == QXERR_OK ? QXERR_INVALID_MACHINEID : error.ErrorCode;
        if (error.Action == ACTION_QUERY_MACHINEID)
        {
            // The detail record is read only to consume it; the result comes from the error code
            // read above.
            ReadErrorQueryMachineID(reply.Body);
            LogQueryError(result);
        }
    }
}

} // namespace

std::unique_ptr<TQxShellClient> ConnectShellSession(
    std::string const& host,
    std::int32_t port,
    EndpointTimings const& timings)
{
    auto client = std::make_unique<TQxShellClient>(timings);
    client->SetShareHost(host);
    client->SetPort(port);
    client->Connect();
    // GetActive after Connect is the only success test. A session that failed to connect is
    // destroyed when null is returned.
    if (!client->GetActive())
    {
        return nullptr;
    }
    return client;
}

int QueryMachineID(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    MachineAddresses& out,
    PeerQueryTimings const& timings)
{
    Log(8, "QxUtils.QueryMachineID: ENTER");
    Log(7,
        "QxUtils.QueryMachineID: host=" + Quoted(host) + " port=" + Quoted(std::to_string(port)) +
            "  MachineID=" + Quoted(machine_id));
    // Out is cleared first so that every path except a successful reply leaves the outputs empty.
    out = MachineAddresses{};
    int result = QXERR_CONNECTION_FAILURE;
    try
    {
        // A session of its own, not the shared one of this gateway: it lives for this question.
        auto const client = ConnectShellSession(host, port, timings.Endpoint);
        if (!client)
        {
            Log(7,
                "ERROR. QxUtils.QueryMachineID: Connection failure to host=" + Quoted(host) +
                    " on port=" + Quoted(std::to_string(port)));
            Log(8, "QxUtils.QueryMachineID: LEAVE");
            return QXERR_CONNECTION_FAILURE;
        }
        // The result is raised only after connecting. An exception from here on yields
        // QXERR_INVALID_MACHINEID, while one raised while connecting leaves
        // QXERR_CONNECTION_FAILURE.
        result = QXERR_INVALID_MACHINEID;
        MemoryStream body;
        WriteQueryMachineID(QueryMachineIDRecord{ machine_id }, body);
        auto reply = client->Request(ACTION_QUERY_MACHINEID, body.Bytes(), timings.ReplyWait);
        switch (reply.Status)
        {
        case TQxRequestStatus::Replied:
            {
                ReadQueryReply(reply, result, out);
                break;
            }
        // Each status without a reply maps to its own code through ResultCode and is logged like
        // an error reply.
        case TQxRequestStatus::NotSent:
        case TQxRequestStatus::ConnectionLost:
        case TQxRequestStatus::TimedOut:
        case TQxRequestStatus::OnReceiveThread:
            result = reply.ResultCode();
            LogQueryError(result);
            break;
        }
    }
    catch (...)
    {
        // The result reached so far stands.
    }
    Log(8, "QxUtils.QueryMachineID: LEAVE");
    return result;
}

int QueryMachineID(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    std::string& recv_address,
    std::int32_t& recv_port,
    std::string& local_address,
    std::int32_t& local_port,
    std::string& session_id,
    PeerQueryTimings const& timings)
{
    MachineAddresses addresses;
    int const result = QueryMachineID(host, port, machine_id, addresses, timings);
    // These are moved out after the call. When the result is not QXERR_OK they receive the empty
    // values QueryMachineID left in addresses.
    recv_address = std::move(addresses.RecvAddress);
    recv_port = addresses.RecvPort;
    local_address = std::move(addresses.LocalAddress);
    local_port = addresses.LocalPort;
    session_id = std::move(addresses.SessionID);
    return result;
}

MachineQuery PeerMachineQuery(PeerQueryTimings timings)
{
    // The timings are captured by value, so the installed query keeps them after the caller's
    // object is gone.
    return [timings](std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)
    {
        return QueryMachineID(host, port, machine_id, out, timings);
    };
}

void InitPeerQueries(PeerQueryTimings timings)
{
    gQxMachineIDs.SetQuery(PeerMachineQuery(timings));
}

// ---------------------------------------------------------------------------------------------
// TQxClientList

TQxClientList::TQxClientList(Factory factory)
    : factory_{ std::move(factory) }
{
    // An empty factory is replaced by one that makes a TQxShellClient from the options, so
    // factory_ is never empty after construction.
    if (!factory_)
    {
        factory_ = [](ClientOptions const& options)
        {
            return std::make_shared<TQxShellClient>(options);
        };
    }
}

std::shared_ptr<TQxShellClient> TQxClientList::GetClientByHostPort(
    std::string const& host,
    std::int32_t port,
    std::int32_t recv_port,
    EndpointTimings const& timings)
{
    // The lock is held through both the search and the creation, so two threads asking for one new
    // host and port get the same session rather than two.
    std::scoped_lock lock{ mutex_ };
    for (auto const& client : clients_)
    {
        // The comparison is exact and case-sensitive: "Gateway" and "gateway" make two sessions. A
        // found session is returned as it is, with its own RecvPort and timings, whatever these
        // arguments say.
        if (client->ShareHost() == host && client->Port() == port)
        {
            return client;
        }
    }
    std::shared_ptr<TQxShellClient> client;
    try
    {
        client = factory_(ClientOptions{ .Timings = timings, .RecvPort = recv_port });
        if (!client)
        {
            // A factory that returns null takes the same log-and-rethrow path as one that throws,
            // and nothing is added to the list.
            throw std::runtime_error("no session was made");
        }
    }
    catch (std::exception const& e)
    {
        Log(8, std::string{ "GetClientByHostPort (TQxShellClient.Create): Exception " } + e.what());
        throw;
    }
    // Host and port are set before the session is listed and while the lock is still held, so no
    // other thread can find the session half set up.
    client->SetShareHost(host);
    client->SetPort(port);
    clients_.push_back(client);
    return client;
}

std::size_t TQxClientList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return clients_.size();
}

std::vector<std::shared_ptr<TQxShellClient>> TQxClientList::Clients() const
{
    std::scoped_lock lock{ mutex_ };
    return clients_;
}

void TQxClientList::Clear()
{
    std::vector<std::shared_ptr<TQxShellClient>> clients;
    {
        std::scoped_lock lock{ mutex_ };
        // After the swap the list is empty, so later lookups create new sessions. A session that a
        // caller still holds lives on through its shared pointer.
        clients.swap(clients_);
    }
    // Closed outside the lock: closing waits for each receive thread.
}

std::shared_ptr<TQxShellClient> GetClientByHostPort(
    std::string const& host,
    std::int32_t port,
    std::int32_t recv_port,
    EndpointTimings const& timings)
{
    return gQxClients.GetClientByHostPort(host, port, recv_port, timings);
}

} // namespace qx
