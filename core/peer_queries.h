// The sharing core's network services that are not a session of their own: QueryMachineID, the
// one-shot question to a gateway for a machine's addresses, and the shared "SHELL" sessions, one
// per gateway host and port (gQxClients, GetClientByHostPort).
//
// The address cache (gQxMachineIDs) gets its network query from here: InitPeerQueries installs
// QueryMachineID into it. Every program calls InitPeerQueries once at start; until then the
// cache's resolutions fall back to the folder's gateway without asking anyone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/connections.h"
#include "core/tcp_endpoint.h"

namespace qx
{

struct PeerQueryTimings
{
    EndpointTimings Endpoint{}; // the query's own session: connect and close
    std::chrono::milliseconds ReplyWait{ 5000 };
};

// A "SHELL" session of its own to the gateway at host:port (not a shared one), connected and
// announced; null when it cannot be connected. For one-shot requests, closed when released.
std::unique_ptr<TQxShellClient> ConnectShellSession(
    std::string const& host,
    std::int32_t port,
    EndpointTimings const& timings);

// Asks the gateway at host:port for the addresses of machine_id over a session of its own
// (role "SHELL"). Result codes: 0 with the machine's addresses and SessionID (only once the
// acknowledgement's detail record was read); 10 when the gateway cannot be reached or the
// connection ends before a reply; 11 when no reply comes within ReplyWait; the code of an error
// reply (3 when that code is 0); 3 for any other reply. The outputs are empty unless the result
// is 0. Never raises.
int QueryMachineID(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    MachineAddresses& out,
    PeerQueryTimings const& timings = {});

int QueryMachineID(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    std::string& recv_address,
    std::int32_t& recv_port,
    std::string& local_address,
    std::int32_t& local_port,
    std::string& session_id,
    PeerQueryTimings const& timings = {});

// QueryMachineID with these timings, in the shape the address cache takes.
MachineQuery PeerMachineQuery(PeerQueryTimings timings = {});

// Installs PeerMachineQuery(timings) into gQxMachineIDs. Calling it again replaces the timings.
void InitPeerQueries(PeerQueryTimings timings = {});

// The shared "SHELL" sessions, one per gateway host (compared exactly, with case) and port, in
// the order of creation. Sessions are handed out shared: one that a caller holds stays alive
// when the list lets it go.
class TQxClientList
{
public:
    using Factory = std::function<std::shared_ptr<TQxShellClient>(ClientOptions const&)>;

    // The factory makes each new session (tests make it fail); the default constructs one.
    explicit TQxClientList(Factory factory = {});

    // Closes the sessions that no caller holds any more.
    ~TQxClientList() = default;

    TQxClientList(TQxClientList const&) = delete;
    TQxClientList& operator=(TQxClientList const&) = delete;

    // The session for host and port, created (not connected) on first use with ShareHost, Port,
    // RecvPort and the timings given; a session found keeps its RecvPort. Looked up and created in
    // one locked step. Never gives null: a session that cannot be made raises the failure.
    std::shared_ptr<TQxShellClient> GetClientByHostPort(
        std::string const& host,
        std::int32_t port,
        std::int32_t recv_port,
        EndpointTimings const& timings = {});

    std::size_t Count() const;
    std::vector<std::shared_ptr<TQxShellClient>> Clients() const;

    // Lets every session go (programs at shut-down, while the log still exists; tests).
    void Clear();

private:
    Factory factory_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TQxShellClient>> clients_;
};

// The shared sessions of this process.
extern TQxClientList gQxClients;

// gQxClients.GetClientByHostPort.
std::shared_ptr<TQxShellClient> GetClientByHostPort(
    std::string const& host,
    std::int32_t port,
    std::int32_t recv_port,
    EndpointTimings const& timings = {});

} // namespace qx
