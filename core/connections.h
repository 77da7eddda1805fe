// Machine address resolution: the process-wide cache of the addresses at which each MachineID
// was reached before, the probes that fill it, and ResolveConnectionIP, which picks the address
// to use for a machine before a file is fetched from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/owned_thread.h"

namespace qx
{

// What a gateway reports about a machine it knows: the address by which others reach it, its
// own local address, and its session.
struct MachineAddresses
{
    std::string RecvAddress;
    std::int32_t RecvPort = 0;
    std::string LocalAddress;
    std::int32_t LocalPort = 0;
    std::string SessionID;
};

// Asks the gateway at host:port for a machine's addresses, with the result codes of
// QueryMachineID: 0 with the addresses, 10 when the gateway cannot be reached, 11 when it does
// not answer in time, 3 (or the code of an error reply) otherwise. Called from several threads.
using MachineQuery = std::function<
    int(std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)>;

// The query in place until the session layer installs QueryMachineID: no gateway can be
// reached, so every resolution falls back to the folder's gateway.
int UnavailableMachineQuery(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    MachineAddresses& out);

// One candidate address of a machine; Enabled when its last probe succeeded.
struct TQxRemoteConnection
{
    bool Enabled = false;
    std::int32_t Port = 0;
    std::string Host;

    bool operator==(TQxRemoteConnection const&) const = default;
};

// The candidates known for one machine, in the order in which they were first added.
class TQxMachineIDConnections
{
public:
    explicit TQxMachineIDConnections(std::string machine_id);

    TQxMachineIDConnections(TQxMachineIDConnections const&) = delete;
    TQxMachineIDConnections& operator=(TQxMachineIDConnections const&) = delete;

    std::string const& MachineID() const
    {
        return machine_id_;
    }

    // Appends a candidate and returns true; when one with this host (ignoring case) and port
    // exists, only its Enabled is replaced and the result is false.
    bool Add(std::string const& host, std::int32_t port, bool enabled);

    // The index of the candidate with this host (ignoring case) and port, or -1.
    int Find(std::string const& host, std::int32_t port) const;

    // The first enabled candidate in list order: its index, host and port. With none, host is
    // empty, port 0 and the result -1.
    int FirstEnabled(std::string& host, std::int32_t& port) const;

    void Clear();

    // A copy of the candidates as they are now.
    std::vector<TQxRemoteConnection> Candidates() const;

private:
    mutable std::mutex mutex_;
    std::vector<TQxRemoteConnection> connections_;
    std::string const machine_id_;
};

class TQxMachineIDList;

// A probe of one address: asks the gateway listening at Host:Port whether it knows MachineID
// and records the verdict in the list. It runs on a thread of its own that its owner joins.
class TQxCheckConnectionCreate
{
public:
    TQxCheckConnectionCreate(TQxMachineIDList& list, std::string machine_id, std::string host, std::int32_t port);

    // Joins the probe thread when it still runs.
    ~TQxCheckConnectionCreate() = default;

    TQxCheckConnectionCreate(TQxCheckConnectionCreate const&) = delete;
    TQxCheckConnectionCreate& operator=(TQxCheckConnectionCreate const&) = delete;

    void Start();

    // Waits for the probe to end and gives its result code (0 when the address is valid).
    int WaitFor();

    bool Finished();

private:
    void Execute();

    TQxMachineIDList& list_;
    std::string const machine_id_;
    std::string const host_;
    std::int32_t const port_;
    int result_ = 0; // written by the probe thread, read after joining it
    platform::OwnedThread thread_;
};

// The address cache: one entry per MachineID (compared ignoring case), in the order of creation.
// Entries are shared: one that a resolution or a probe holds stays alive when Delete removes it
// from the list.
//
// Lock order: the list's lock, then an entry's lock. The query runs under neither.
class TQxMachineIDList
{
public:
    explicit TQxMachineIDList(MachineQuery query = UnavailableMachineQuery);

    // Joins the probes that still run (Check with Sync false), then frees every entry.
    ~TQxMachineIDList();

    TQxMachineIDList(TQxMachineIDList const&) = delete;
    TQxMachineIDList& operator=(TQxMachineIDList const&) = delete;

    // Installs the network query that resolutions and probes use; an empty one means
    // UnavailableMachineQuery. Calls already running finish with the query they started with.
    void SetQuery(MachineQuery query);

    // Runs the installed query; one that throws gives QXERR_CONNECTION_FAILURE.
    int Query(std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out) const;

    std::shared_ptr<TQxMachineIDConnections> Find(std::string const& machine_id) const;

    // The existing entry, or a new empty one appended; looked up and created in one locked step,
    // so one MachineID never has two entries.
    std::shared_ptr<TQxMachineIDConnections> Add(std::string const& machine_id);

    // Probes one address for MachineID (see TQxCheckConnectionCreate). An empty or blank host,
    // a port outside 1 to 65535, or a host or MachineID longer than its bound (MaxAddressBytes,
    // MaxIdentifierBytes) is never probed: the result is false and nothing is cached.
    // Sync true waits for the probe and returns true exactly when the address is valid. Sync false
    // returns true at once; the probe goes on on a thread this list owns and joins.
    bool Check(std::string const& machine_id, std::string const& host, std::int32_t port, bool sync);

    // Removes the entry; nothing happens when there is none.
    void Delete(std::string const& machine_id);

    // Removes every entry.
    void FreeList();

    std::size_t Count() const;

private:
    friend class TQxCheckConnectionCreate;

    // The probe's verdict, in one step under the list's lock so that a concurrent Delete comes
    // either wholly before or wholly after it: with no entry, an address that could not be reached
    // or did not answer (10, 11) is not cached and any other verdict creates the entry; then the
    // address is added, enabled exactly when rc is 0.
    void RecordProbe(std::string const& machine_id, std::string const& host, std::int32_t port, int rc);

    std::shared_ptr<TQxMachineIDConnections> FindLocked(std::string const& machine_id) const;

    void ReapFinishedProbes();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TQxMachineIDConnections>> entries_;

    mutable std::mutex query_mutex_;
    MachineQuery query_;

    // Probes started with Sync false; finished ones are joined and dropped by the next Check.
    std::mutex probes_mutex_;
    std::vector<std::unique_ptr<TQxCheckConnectionCreate>> probes_;
};

// The address cache of this process, created at start and freed at the end. Its query is
// UnavailableMachineQuery until the client session unit installs QueryMachineID with SetQuery.
extern TQxMachineIDList gQxMachineIDs;

// The address at which MachineID is to be reached, through the folder's gateway at
// GatewayHost:GatewayPort, with gQxMachineIDs as cache. Host and Port are always set; false
// means that no candidate answered (Host and Port then hold the gateway's address).
bool ResolveConnectionIP(
    std::string const& gateway_host,
    std::int32_t gateway_port,
    std::string const& machine_id,
    std::string& host,
    std::int32_t& port);

// The same with the given cache.
bool ResolveConnectionIP(
    TQxMachineIDList& list,
    std::string const& gateway_host,
    std::int32_t gateway_port,
    std::string const& machine_id,
    std::string& host,
    std::int32_t& port);

} // namespace qx
