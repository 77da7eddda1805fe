// A machine as the gateway sees it, for tests: one client-mode endpoint connected to the gateway,
// which writes envelopes with the action writers and queues every message it receives (as the
// fake gateway records them, without connection and announcement).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/tcp_endpoint.h"
#include "platform/clock.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/wait_for.h"

namespace qx::test
{

class SimulatedMachine
{
public:
    // Not connected yet. The clock stamps the frames this machine sends; it must outlive it.
    SimulatedMachine(
        std::uint16_t gateway_port,
        std::string machine_id,
        EndpointTimings timings = FastEndpointTimings(),
        platform::Clock const& clock = platform::SystemClock());
    ~SimulatedMachine();

    SimulatedMachine(SimulatedMachine const&) = delete;
    SimulatedMachine& operator=(SimulatedMachine const&) = delete;

    std::string const& MachineID() const
    {
        return machine_id_;
    }

    bool Connect(bool encrypt = false);
    void Disconnect();
    bool Connected() const;

    // One envelope; sequence numbers count up from 0.
    bool Send(std::int32_t action, std::span<std::uint8_t const> body = {});
    bool Send(std::int32_t action, MemoryStream const& body);
    // A payload as it is, without an envelope written around it.
    bool SendRaw(std::span<std::uint8_t const> payload);

    // ACTION_WHO_REMOTE_ROLE under this machine's MachineID (or `machine_id` when given), with a
    // computer name, user name and local address, and without RecvAddress.
    bool Identify(std::string_view role, std::string_view machine_id = {});
    // Identify, then the reply; true for ACK(1).
    bool IdentifyAndWait(std::string_view role, std::string_view machine_id = {});
    // IdentifyAndWait as a folder server ("SERVER") whose local address is the gateway's own, so
    // that a file owner that looks this machine up (to fetch an upload from it) reaches it at once.
    bool IdentifyAsReachableFolderServer();

    // A request or reply meant for another machine: the routing header, then `rest`.
    bool Redirect(
        std::int32_t action,
        std::string_view target,
        std::int32_t reference_id,
        std::span<std::uint8_t const> rest);

    bool QueryMachineID(std::string_view machine_id);

    // The next message received, waiting up to the time-out.
    std::optional<ReceivedMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds{ 5 });
    std::size_t Pending() const;

    TTcpQxComm& Endpoint()
    {
        return comm_;
    }

private:
    std::uint16_t const port_;
    std::string const machine_id_;
    std::int32_t seq_no_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable received_;
    std::deque<ReceivedMessage> messages_;

    TTcpQxComm comm_;
};

// The routing header at the front of a relayed body, and the bytes after it.
struct RelayedBody
{
    RedirectHeader Header;
    std::vector<std::uint8_t> Rest;
};
RelayedBody SplitRelayed(std::vector<std::uint8_t> const& body);

} // namespace qx::test
