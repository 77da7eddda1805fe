#include "core/connections.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/actions.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "platform/text.h"

namespace qx
{

TQxMachineIDList gQxMachineIDs;

namespace
{

using platform::BooleanText;
using platform::Quoted;
using platform::QuotedAddress;
using platform::SameText;

constexpr std::int32_t MaxPort = 65535;

bool SameAddress(std::string const& host_a, std::int32_t port_a, std::string const& host_b, std::int32_t port_b)
{
    return port_a == port_b && SameText(host_a, host_b);
}

// "QxConnections.ResolveConnectionIP: Address="%s:%d" (<kind>) is [NOT ]valid for this MachineID="%s""
void LogVerdict(char const* kind, bool valid, std::string const& host, std::int32_t port, std::string const& machine_id)
{
    Log(7,
        "QxConnections.ResolveConnectionIP: Address=" + QuotedAddress(host, port) + " (" + kind + ") is " +
            (valid ? "valid" : "NOT valid") + " for this MachineID=" + Quoted(machine_id));
}

bool LeaveResolve(bool result, std::string const& machine_id, std::string const& host, std::int32_t port)
{
    Log(7,
        std::string{ "QxConnections.ResolveConnectionIP: LEAVE -> Result=" } + BooleanText(result) +
            " MachineID=" + Quoted(machine_id) + " Address=" + QuotedAddress(host, port));
    return result;
}

} // namespace

int UnavailableMachineQuery(std::string const&, std::int32_t, std::string const&, MachineAddresses& out)
{
    out = MachineAddresses{};
    return QXERR_CONNECTION_FAILURE;
}

// --- TQxMachineIDConnections

TQxMachineIDConnections::TQxMachineIDConnections(std::string machine_id)
    : machine_id_{ std::move(machine_id) }
{
}

bool TQxMachineIDConnections::Add(std::string const& host, std::int32_t port, bool enabled)
{
    std::scoped_lock lock{ mutex_ };
    for (auto& connection : connections_)
    {
        if (SameAddress(connection.Host, connection.Port, host, port))
        {
            connection.Enabled = enabled;
            return false;
        }
    }
    connections_.push_back(TQxRemoteConnection{ enabled, port, host });
    return true;
}

int TQxMachineIDConnections::Find(std::string const& host, std::int32_t port) const
{
    std::scoped_lock lock{ mutex_ };
    for (std::size_t i = 0; i < connections_.size(); ++i)
    {
        if (SameAddress(connections_[i].Host, connections_[i].Port, host, port))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TQxMachineIDConnections::FirstEnabled(std::string& host, std::int32_t& port) const
{
    std::scoped_lock lock{ mutex_ };
    for (std::size_t i = 0; i < connections_.size(); ++i)
    {
        if (connections_[i].Enabled)
        {
            host = connections_[i].Host;
            port = connections_[i].Port;
            return static_cast<int>(i);
        }
    }
    host.clear();
    port = 0;
    return -1;
}

void TQxMachineIDConnections::Clear()
{
    std::scoped_lock lock{ mutex_ };
    connections_.clear();
}

std::vector<TQxRemoteConnection> TQxMachineIDConnections::Candidates() const
{
    std::scoped_lock lock{ mutex_ };
    return connections_;
}

// --- TQxCheckConnectionCreate

TQxCheckConnectionCreate::TQxCheckConnectionCreate(
    TQxMachineIDList& list,
    std::string machine_id,
    std::string host,
    std::int32_t port)
    : list_{ list }
    , machine_id_{ std::move(machine_id) }
    , host_{ std::move(host) }
    , port_{ port }
{
}

void TQxCheckConnectionCreate::Start()
{
    thread_.Start([this](std::stop_token) { Execute(); });
}

int TQxCheckConnectionCreate::WaitFor()
{
    thread_.Join();
    return result_;
}

bool TQxCheckConnectionCreate::Finished()
{
    return thread_.Finished().IsSet();
}

void TQxCheckConnectionCreate::Execute()
{
    Log(8, "TQxCheckConnectionCreate.Execute: ENTER");
    // Only the verdict counts: the addresses the probed gateway reports are not used.
    MachineAddresses unused;
    Log(8, "TQxCheckConnectionCreate.Execute: QueryMachineID: Before");
    int const rc = list_.Query(host_, port_, machine_id_, unused);
    Log(8, "TQxCheckConnectionCreate.Execute: QueryMachineID: After");
    list_.RecordProbe(machine_id_, host_, port_, rc);
    result_ = rc;
    Log(8, std::string{ "TQxCheckConnectionCreate.Execute: LEAVE -> " } + BooleanText(rc == QXERR_OK));
}

// --- TQxMachineIDList

TQxMachineIDList::TQxMachineIDList(MachineQuery query)
{
    SetQuery(std::move(query));
}

TQxMachineIDList::~TQxMachineIDList()
{
    // The probes write into this list, so they end before the entries go.
    std::vector<std::unique_ptr<TQxCheckConnectionCreate>> probes;
    {
        std::scoped_lock lock{ probes_mutex_ };
        probes.swap(probes_);
    }
    probes.clear();
    FreeList();
}

void TQxMachineIDList::SetQuery(MachineQuery query)
{
    std::scoped_lock lock{ query_mutex_ };
    query_ = query ? std::move(query) : MachineQuery{ UnavailableMachineQuery };
}

int TQxMachineIDList::Query(
    std::string const& host,
    std::int32_t port,
    std::string const& machine_id,
    MachineAddresses& out) const
{
    MachineQuery query;
    {
        std::scoped_lock lock{ query_mutex_ };
        query = query_;
    }
    // The query blocks for seconds: it runs with no lock held. It reports through its result
    // code; one that throws all the same counts as unreachable.
    try
    {
        return query(host, port, machine_id, out);
    }
    catch (...)
    {
        out = MachineAddresses{};
        return QXERR_CONNECTION_FAILURE;
    }
}

std::shared_ptr<TQxMachineIDConnections> TQxMachineIDList::FindLocked(std::string const& machine_id) const
{
    auto const it = std::find_if(
        entries_.begin(),
        entries_.end(),
        [&](auto const& entry) { return SameText(entry->MachineID(), machine_id); });
    return it == entries_.end() ? nullptr : *it;
}

std::shared_ptr<TQxMachineIDConnections> TQxMachineIDList::Find(std::string const& machine_id) const
{
    std::scoped_lock lock{ mutex_ };
    return FindLocked(machine_id);
}

std::shared_ptr<TQxMachineIDConnections> TQxMachineIDList::Add(std::string const& machine_id)
{
    std::scoped_lock lock{ mutex_ };
    if (auto entry = FindLocked(machine_id))
    {
        return entry;
    }
    return entries_.emplace_back(std::make_shared<TQxMachineIDConnections>(machine_id));
}

void TQxMachineIDList::RecordProbe(std::string const& machine_id, std::string const& host, std::int32_t port, int rc)
{
    std::scoped_lock lock{ mutex_ };
    auto entry = FindLocked(machine_id);
    if (!entry)
    {
        if (rc == QXERR_CONNECTION_FAILURE || rc == QXERR_TIMEOUT)
        {
            return;
        }
        entry = entries_.emplace_back(std::make_shared<TQxMachineIDConnections>(machine_id));
    }
    entry->Add(host, port, rc == QXERR_OK);
}

bool TQxMachineIDList::Check(std::string const& machine_id, std::string const& host, std::int32_t port, bool sync)
{
    // The cache keeps every MachineID and host it probes: none beyond the bounds of a real one.
    if (platform::Trim(host).empty() || port <= 0 || port > MaxPort || host.size() > MaxAddressBytes ||
        machine_id.size() > MaxIdentifierBytes)
    {
        return false;
    }
    auto probe = std::make_unique<TQxCheckConnectionCreate>(*this, machine_id, host, port);
    probe->Start();
    if (sync)
    {
        return probe->WaitFor() == QXERR_OK;
    }
    ReapFinishedProbes();
    std::scoped_lock lock{ probes_mutex_ };
    probes_.push_back(std::move(probe));
    return true;
}

void TQxMachineIDList::ReapFinishedProbes()
{
    std::vector<std::unique_ptr<TQxCheckConnectionCreate>> finished;
    {
        std::scoped_lock lock{ probes_mutex_ };
        auto const split = std::stable_partition(
            probes_.begin(),
            probes_.end(),
            [](auto const& probe) { return !probe->Finished(); });
        std::move(split, probes_.end(), std::back_inserter(finished));
        probes_.erase(split, probes_.end());
    }
    // Their threads have ended; joining them here is immediate.
}

void TQxMachineIDList::Delete(std::string const& machine_id)
{
    std::shared_ptr<TQxMachineIDConnections> removed;
    {
        std::scoped_lock lock{ mutex_ };
        auto const it = std::find_if(
            entries_.begin(),
            entries_.end(),
            [&](auto const& entry) { return SameText(entry->MachineID(), machine_id); });
        if (it == entries_.end())
        {
            return;
        }
        removed = std::move(*it);
        entries_.erase(it);
    }
    // Freed here unless a resolution or probe still holds it; then the last holder frees it.
}

void TQxMachineIDList::FreeList()
{
    std::vector<std::shared_ptr<TQxMachineIDConnections>> removed;
    {
        std::scoped_lock lock{ mutex_ };
        removed.swap(entries_);
    }
}

std::size_t TQxMachineIDList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return entries_.size();
}

// --- ResolveConnectionIP

bool ResolveConnectionIP(
    std::string const& gateway_host,
    std::int32_t gateway_port,
    std::string const& machine_id,
    std::string& host,
    std::int32_t& port)
{
    return ResolveConnectionIP(gQxMachineIDs, gateway_host, gateway_port, machine_id, host, port);
}

bool ResolveConnectionIP(
    TQxMachineIDList& list,
    std::string const& gateway_host_in,
    std::int32_t gateway_port,
    std::string const& machine_id,
    std::string& host,
    std::int32_t& port)
{
    Log(7, "QxConnections.ResolveConnectionIP: ENTER");
    // A copy: callers may pass the same text for the gateway's host and the chosen host.
    std::string const gateway_host = gateway_host_in;

    // An address that answered before is taken without any traffic. The entry stays alive while
    // it is read even when another thread deletes it.
    if (auto const entry = list.Find(machine_id))
    {
        if (entry->FirstEnabled(host, port) >= 0)
        {
            return LeaveResolve(true, machine_id, host, port);
        }
    }

    host = gateway_host;
    port = gateway_port;

    // A gateway that cannot be asked leaves its own address, unprobed and uncached.
    MachineAddresses addresses;
    if (list.Query(gateway_host, gateway_port, machine_id, addresses) != QXERR_OK)
    {
        return LeaveResolve(true, machine_id, host, port);
    }

    if (list.Check(machine_id, addresses.LocalAddress, addresses.LocalPort, true))
    {
        LogVerdict("local", true, addresses.LocalAddress, addresses.LocalPort, machine_id);
        host = addresses.LocalAddress;
        port = addresses.LocalPort;
        return LeaveResolve(true, machine_id, host, port);
    }
    LogVerdict("local", false, addresses.LocalAddress, addresses.LocalPort, machine_id);

    // Each address is probed at most once per resolution. The received address is left out when
    // it repeats the local one (which has just failed) or the gateway's (probed next under its own
    // name); the gateway is left out when it repeats the local address. Host names compare
    // without regard to case, as the cache compares them. A candidate left out is reported as not
    // valid all the same.
    bool const recv_repeats = SameAddress(
                                  addresses.RecvAddress,
                                  addresses.RecvPort,
                                  addresses.LocalAddress,
                                  addresses.LocalPort) ||
        SameAddress(addresses.RecvAddress, addresses.RecvPort, gateway_host, gateway_port);
    if (!recv_repeats && list.Check(machine_id, addresses.RecvAddress, addresses.RecvPort, true))
    {
        LogVerdict("recv", true, addresses.RecvAddress, addresses.RecvPort, machine_id);
        host = addresses.RecvAddress;
        port = addresses.RecvPort;
        return LeaveResolve(true, machine_id, host, port);
    }
    LogVerdict("recv", false, addresses.RecvAddress, addresses.RecvPort, machine_id);

    bool const gateway_repeats = SameAddress(gateway_host, gateway_port, addresses.LocalAddress, addresses.LocalPort);
    if (!gateway_repeats && list.Check(machine_id, gateway_host, gateway_port, true))
    {
        LogVerdict("gateway", true, gateway_host, gateway_port, machine_id);
        return LeaveResolve(true, machine_id, host, port);
    }
    LogVerdict("gateway", false, gateway_host, gateway_port, machine_id);

    return LeaveResolve(false, machine_id, host, port);
}

} // namespace qx
