// A scripted gateway for tests: a real server endpoint on 127.0.0.1 (a free port) that reads
// every envelope, records it, and answers per action as the test says: with canned messages,
// not at all, or by dropping the connection. It can also push messages of its own.
//
// By default it answers the announcement (action 1) with ACK(1) (SessionID "{FAKE-SESSION-n}",
// RecvAddress = the connection's peer address) and stays silent on everything else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/actions.h"
#include "core/record_stream.h"
#include "core/tcp_endpoint.h"

namespace qx::test
{

using Bytes = std::vector<std::uint8_t>;

// Endpoint timings for tests: short connects, closes and polls.
EndpointTimings FastEndpointTimings();

// The bytes that a record writer appends to an empty stream.
Bytes BodyOf(std::function<void(MemoryStream&)> const& write);

struct ReceivedMessage
{
    std::uint64_t ConnectionId = 0; // the endpoint's id of the connection that carried it
    std::int32_t SeqNo = 0;
    std::int32_t Action = 0;
    Bytes Body;
    std::optional<WhoRemoteRoleRecord> Announcement; // decoded for action 1
};

struct OutgoingMessage
{
    std::int32_t Action = 0;
    Bytes Body;
};

// What the gateway does with one message.
struct FakeResponse
{
    std::vector<OutgoingMessage> Messages; // sent in order on the connection that carried it
    bool Drop = false; // afterwards the connection is closed
};

class FakeGateway
{
public:
    using Handler = std::function<FakeResponse(ReceivedMessage const&)>;

    // Listens at once; the test fails when it cannot.
    explicit FakeGateway(EndpointTimings timings = FastEndpointTimings());
    ~FakeGateway();

    FakeGateway(FakeGateway const&) = delete;
    FakeGateway& operator=(FakeGateway const&) = delete;

    static std::string Host()
    {
        return "127.0.0.1";
    }

    std::int32_t Port() const;

    // Scripts: the handler decides the response to every message of the action.
    void On(std::int32_t action, Handler handler);
    // The same message every time.
    void Reply(std::int32_t action, std::int32_t reply_action, Bytes body);
    void Silent(std::int32_t action);
    void Drop(std::int32_t action);

    // The RecvAddress that the default ACK(1) reports; empty (the default) for the peer address.
    void SetReportedAddress(std::string address);

    // Every message received so far, in order.
    std::vector<ReceivedMessage> Received() const;
    std::vector<ReceivedMessage> Received(std::int32_t action) const;
    // Waits (bounded) until at least count messages of the action (any action: -1) arrived.
    bool WaitForReceived(
        std::size_t count,
        std::int32_t action = -1,
        std::chrono::milliseconds timeout = std::chrono::seconds{ 5 }) const;
    // Payloads that were not an envelope.
    std::size_t Malformed() const;

    // To every connection; false when there is none or a send failed.
    bool Push(std::int32_t action, Bytes const& body = {});
    bool PushRaw(Bytes const& payload);
    // Closes every connection that has sent a message.
    void DropConnections();
    std::size_t ConnectionCount() const;
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{ 5 }) const;

    // The SessionIDs that the default ACK(1) handed out, in order.
    std::vector<std::string> SessionIDs() const;

private:
    void OnData(TTcpQxComm::Peer const& peer, std::span<std::uint8_t const> payload);
    FakeResponse DefaultAnnouncementReply(TTcpQxComm::Peer const& peer);
    bool SendTo(TTcpQxComm::Peer const& peer, OutgoingMessage const& message);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::int32_t, Handler> handlers_;
    std::string reported_address_;
    std::vector<ReceivedMessage> received_;
    std::vector<std::string> session_ids_;
    std::size_t malformed_ = 0;
    std::int32_t packet_no_ = 0;
    std::vector<std::weak_ptr<TcpConnection>> peers_;

    std::unique_ptr<TTcpQxComm> server_;
};

// The gateway answers every ACTION_LOGON_TO_FOLDER with Code: an acknowledgement naming
// FolderID for 0, else an error with that code and FolderID.
void AnswerLogons(FakeGateway& gateway, int code, std::string const& folder_id);

} // namespace qx::test
