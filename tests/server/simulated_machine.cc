#include "tests/server/simulated_machine.h"

#include <utility>

namespace qx::test
{

SimulatedMachine::SimulatedMachine(
    std::uint16_t gateway_port,
    std::string machine_id,
    EndpointTimings timings,
    platform::Clock const& clock)
    : port_(gateway_port)
    , machine_id_(std::move(machine_id))
    , comm_(false, EndpointOptions{ .Compress = true }, timings, clock)
{
    comm_.SetShareHost("127.0.0.1");
    comm_.SetPort(port_);
    comm_.SetOnData(
        [this](TTcpQxComm::Peer const&, std::span<std::uint8_t const> payload, platform::TDateTime)
        {
            // A payload that does not decode as an envelope is dropped, so it never shows up in
            // the queue.
            auto envelope = ReadEnvelope(payload);
            if (!envelope)
            {
                return;
            }
            {
                std::scoped_lock lock{ mutex_ };
                ReceivedMessage message;
                message.SeqNo = envelope->SeqNo;
                message.Action = envelope->Action;
                message.Body = envelope->Body.Bytes();
                messages_.push_back(std::move(message));
            }
            // Notified after the lock is released, so a woken Next can take the mutex at once.
            received_.notify_all();
        });
}

SimulatedMachine::~SimulatedMachine()
{
    // The callback is cleared before closing, so no late delivery reaches a queue that is being
    // destroyed.
    comm_.SetOnData(nullptr);
    comm_.Close();
}

bool SimulatedMachine::Connect(bool encrypt)
{
    comm_.SetEncrypt(encrypt);
    return comm_.Open();
}

void SimulatedMachine::Disconnect()
{
    comm_.Close();
}

bool SimulatedMachine::Connected() const
{
    return comm_.GetActive();
}

bool SimulatedMachine::Send(std::int32_t action, std::span<std::uint8_t const> body)
{
    // Each envelope takes the current number, and then the number advances; SendRaw skips the
    // envelope and leaves the number unchanged.
    return comm_.Send(WriteEnvelope(seq_no_++, action, body));
}

bool SimulatedMachine::Send(std::int32_t action, MemoryStream const& body)
{
    return Send(action, std::span<std::uint8_t const>(body.Bytes()));
}

bool SimulatedMachine::SendRaw(std::span<std::uint8_t const> payload)
{
    return comm_.Send(payload);
}

bool SimulatedMachine::Identify(std::string_view role, std::string_view machine_id)
{
    WhoRemoteRoleRecord record;
    // An empty machine_id sends this machine's own id. substr(1, 4) takes up to four characters
    // after the first, and it throws std::out_of_range if the own id is empty.
    record.MachineID = machine_id.empty() ? machine_id_ : std::string{ machine_id };
    record.ComputerName = "PC-" + machine_id_.substr(1, 4);
    record.UserName = "user";
    record.RoleName = std::string{ role };
    record.LocalAddress = "192.168.1.20";
    record.LocalPort = 4000;
    MemoryStream body;
    WriteWhoRemoteRole(record, body);
    return Send(ACTION_WHO_REMOTE_ROLE, body);
}

bool SimulatedMachine::IdentifyAndWait(std::string_view role, std::string_view machine_id)
{
    if (!Identify(role, machine_id))
    {
        return false;
    }
    auto const reply = Next();
    return reply && reply->Action == ACTION_ACK;
}

bool SimulatedMachine::IdentifyAsReachableFolderServer()
{
    WhoRemoteRoleRecord record;
    record.MachineID = machine_id_;
    record.ComputerName = "PC-" + machine_id_.substr(1, 4);
    record.UserName = "user";
    record.RoleName = "SERVER";
    record.LocalAddress = "127.0.0.1";
    record.LocalPort = port_;
    MemoryStream body;
    WriteWhoRemoteRole(record, body);
    if (!Send(ACTION_WHO_REMOTE_ROLE, body))
    {
        return false;
    }
    auto const reply = Next();
    return reply && reply->Action == ACTION_ACK;
}

bool SimulatedMachine::Redirect(
    std::int32_t action,
    std::string_view target,
    std::int32_t reference_id,
    std::span<std::uint8_t const> rest)
{
    MemoryStream body;
    // The redirect header comes first, and the rest bytes are appended unchanged after it.
    WriteRedirectHeader(target, reference_id, body);
    body.Write(rest);
    return Send(action, body);
}

bool SimulatedMachine::QueryMachineID(std::string_view machine_id)
{
    MemoryStream body;
    WriteQueryMachineID(QueryMachineIDRecord{ std::string{ machine_id } }, body);
    return Send(ACTION_QUERY_MACHINEID, body);
}

std::optional<ReceivedMessage> SimulatedMachine::Next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock{ mutex_ };
    // The predicate covers messages that were queued before the wait began and spurious wakeups; a
    // timeout with an empty queue returns nothing.
    if (!received_.wait_for(lock, timeout, [this] { return !messages_.empty(); }))
    {
        return std::nullopt;
    }
    ReceivedMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::size_t SimulatedMachine::Pending() const
{
    std::scoped_lock lock{ mutex_ };
    return messages_.size();
}

RelayedBody SplitRelayed(std::vector<std::uint8_t> const& body)
{
    // After the header is read, the stream position marks where the rest begins, and the bytes
    // from there to the end are copied.
    MemoryStream stream(body);
    RelayedBody relayed;
    relayed.Header = ReadRedirectHeader(stream);
    relayed.Rest.assign(body.begin() + static_cast<std::ptrdiff_t>(stream.Position()), body.end());
    return relayed;
}

} // namespace qx::test
