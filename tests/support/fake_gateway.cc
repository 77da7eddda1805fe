/*
 * Runs a scripted gateway over a real TTcpQxComm listener on the loopback address. Each payload
 * arrives on an endpoint thread in OnData, which decodes the envelope, records it and looks up the
 * action's handler under one mutex, then answers outside it. Tests set handlers with On and its
 * shorthands, push messages, and wait on the condition variable that OnData signals. Sequence
 * numbers for every outgoing envelope come from one shared counter. The destructor closes the
 * endpoint before its members go.
 */
#include "tests/support/fake_gateway.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/envelope.h"

namespace qx::test
{

EndpointTimings FastEndpointTimings()
{
    using namespace std::chrono_literals;
    EndpointTimings timings;
    timings.ConnectTimeout = 1000ms;
    timings.OpenWait = 1000ms;
    timings.CloseWait = 1000ms;
    timings.ReadPoll = 20ms;
    timings.IdlePause = 1ms;
    timings.KeepAliveCheck = 50ms;
    timings.AcceptRetry = 10ms;
    timings.SendTimeout = 2000ms;
    return timings;
}

// A fresh stream each call, so the result holds exactly what Write appended.
Bytes BodyOf(std::function<void(MemoryStream&)> const& write)
{
    MemoryStream stream;
    write(stream);
    return stream.Bytes();
}

FakeGateway::FakeGateway(EndpointTimings timings)
    : server_{ std::make_unique<TTcpQxComm>(true, EndpointOptions{ .ListenAddress = Host() }, timings) }
{
    // Port 0 lets the system choose a free port; Port reports the one in use.
    server_->SetPort(0);
    // The callback is set before Open, so data from the first connection already reaches OnData.
    server_->SetOnData([this](TTcpQxComm::Peer const& peer, std::span<std::uint8_t const> payload, platform::TDateTime)
                       { OnData(peer, payload); });
    EXPECT_TRUE(server_->Open()) << "the fake gateway cannot listen";
}

FakeGateway::~FakeGateway()
{
    // Its threads call back into the members below, server_ included: they end first, while
    // server_ still stands.
    server_->Close();
    server_.reset();
}

std::int32_t FakeGateway::Port() const
{
    return server_->ListeningPort();
}

// Replaces any earlier handler for the action, including the default answer to the announcement.
void FakeGateway::On(std::int32_t action, Handler handler)
{
    std::scoped_lock lock{ mutex_ };
    handlers_[action] = std::move(handler);
}

// The body is moved into the handler once, then copied into each reply.
void FakeGateway::Reply(std::int32_t action, std::int32_t reply_action, Bytes body)
{
    On(action,
       [reply_action, body = std::move(body)](ReceivedMessage const&) {
           return FakeResponse{ { OutgoingMessage{ reply_action, body } }, false };
       });
}

// An empty response: nothing is sent and the connection stays open.
void FakeGateway::Silent(std::int32_t action)
{
    On(action, [](ReceivedMessage const&) { return FakeResponse{}; });
}

void FakeGateway::Drop(std::int32_t action)
{
    On(action, [](ReceivedMessage const&) { return FakeResponse{ {}, true }; });
}

void FakeGateway::SetReportedAddress(std::string address)
{
    std::scoped_lock lock{ mutex_ };
    reported_address_ = std::move(address);
}

// Returns a copy taken under the lock, so the caller can read it while messages keep arriving.
std::vector<ReceivedMessage> FakeGateway::Received() const
{
    std::scoped_lock lock{ mutex_ };
    return received_;
}

std::vector<ReceivedMessage> FakeGateway::Received(std::int32_t action) const
{
    std::scoped_lock lock{ mutex_ };
    std::vector<ReceivedMessage> found;
    std::copy_if(
        received_.begin(),
        received_.end(),
        std::back_inserter(found),
        [action](ReceivedMessage const& message) { return message.Action == action; });
    return found;
}

// OnData notifies on every recorded or malformed message, and the count is taken again each time;
// a negative action counts all messages. It returns false when the timeout passes before count is
// reached.
bool FakeGateway::WaitForReceived(std::size_t count, std::int32_t action, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{ mutex_ };
    return changed_.wait_for(
        lock,
        timeout,
        [&]
        {
            return static_cast<std::size_t>(std::count_if(
                       received_.begin(),
                       received_.end(),
                       [action](ReceivedMessage const& message) { return action < 0 || message.Action == action; })) >=
                count;
        });
}

std::size_t FakeGateway::Malformed() const
{
    std::scoped_lock lock{ mutex_ };
    return malformed_;
}

// Takes the next sequence number under the lock but sends after releasing it, so endpoint threads
// waiting in OnData are not held up by the send; Push and SendTo share the counter, so the numbers
// run 0, 1, 2 across both.
bool FakeGateway::Push(std::int32_t action, Bytes const& body)
{
    std::int32_t seq_no = 0;
    {
        std::scoped_lock lock{ mutex_ };
        seq_no = packet_no_++;
    }
    return PushRaw(WriteEnvelope(seq_no, action, body));
}

bool FakeGateway::PushRaw(Bytes const& payload)
{
    // Returns false at once when nothing is connected.
    return server_->ConnectionCount() > 0 && server_->Send(payload);
}

// Swaps the list out under the lock and closes outside it, so the mutex is not held during Close;
// the list starts empty again afterwards.
void FakeGateway::DropConnections()
{
    std::vector<std::weak_ptr<TcpConnection>> peers;
    {
        std::scoped_lock lock{ mutex_ };
        peers.swap(peers_);
    }
    for (auto const& known : peers)
    {
        if (auto const peer = known.lock())
        {
            peer->Close();
        }
    }
}

std::size_t FakeGateway::ConnectionCount() const
{
    return server_->ConnectionCount();
}

// Polls every 2 ms until the count equals Count exactly, so it can also wait for connections to go
// away.
bool FakeGateway::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (server_->ConnectionCount() != count)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{ 2 });
    }
    return true;
}

std::vector<std::string> FakeGateway::SessionIDs() const
{
    std::scoped_lock lock{ mutex_ };
    return session_ids_;
}

// Expired peers are pruned first and a peer is added once, so peers_ holds live connections that
// have sent something.
void FakeGateway::OnData(TTcpQxComm::Peer const& peer, std::span<std::uint8_t const> payload)
{
    {
        std::scoped_lock lock{ mutex_ };
        std::erase_if(peers_, [](auto const& known) { return known.expired(); });
        if (std::none_of(peers_.begin(), peers_.end(), [&](auto const& known) { return known.lock() == peer; }))
        {
            peers_.push_back(peer);
        }
    }
    ReceivedMessage message;
    message.ConnectionId = peer->Id();
    bool read = false;
    try
    {
        auto envelope = ReadEnvelope(payload);
        // An empty result means no envelope; it is ignored without counting as malformed.
        if (!envelope)
        {
            return;
        }
        read = true;
        message.SeqNo = envelope->SeqNo;
        message.Action = envelope->Action;
        message.Body = envelope->Body.Bytes();
        if (message.Action == ACTION_WHO_REMOTE_ROLE)
        {
            MemoryStream body{ message.Body };
            message.Announcement = ReadWhoRemoteRole(body);
        }
    }
    catch (std::exception const&)
    {
        // Only a failure before the envelope read counts as malformed.
        if (!read)
        {
            std::scoped_lock lock{ mutex_ };
            ++malformed_;
            changed_.notify_all();
            return;
        }
        // An announcement whose record does not read is recorded without it.
    }

    // The handler is copied under the lock and run after it, since a handler may call back into
    // gateway methods that take the same non-recursive mutex.
    Handler handler;
    {
        std::scoped_lock lock{ mutex_ };
        received_.push_back(message);
        if (auto const it = handlers_.find(message.Action); it != handlers_.end())
        {
            handler = it->second;
        }
        changed_.notify_all();
    }
    FakeResponse response;
    if (handler)
    {
        response = handler(message);
    }
    else if (message.Action == ACTION_WHO_REMOTE_ROLE)
    {
        // Without a handler only the announcement gets the default ACK; other actions get an empty
        // response.
        response = DefaultAnnouncementReply(peer);
    }
    for (auto const& outgoing : response.Messages)
    {
        SendTo(peer, outgoing);
    }
    // Closes only after every reply message was sent.
    if (response.Drop)
    {
        peer->Close();
    }
}

FakeResponse FakeGateway::DefaultAnnouncementReply(TTcpQxComm::Peer const& peer)
{
    AckWhoRemoteRoleRecord ack;
    {
        std::scoped_lock lock{ mutex_ };
        // Numbered from the handed-out count: the first is "{FAKE-SESSION-1}", the second
        // "{FAKE-SESSION-2}".
        ack.SessionID = "{FAKE-SESSION-" + std::to_string(session_ids_.size() + 1) + "}";
        ack.RecvAddress = reported_address_.empty() ? peer->PeerHost() : reported_address_;
        session_ids_.push_back(ack.SessionID);
    }
    return FakeResponse{ { OutgoingMessage{ ACTION_ACK,
                                            BodyOf([&](MemoryStream& s) { WriteAckWhoRemoteRole(ack, s); }) } },
                         false };
}

bool FakeGateway::SendTo(TTcpQxComm::Peer const& peer, OutgoingMessage const& message)
{
    std::int32_t seq_no = 0;
    {
        std::scoped_lock lock{ mutex_ };
        seq_no = packet_no_++;
    }
    return server_->Send(WriteEnvelope(seq_no, message.Action, message.Body), peer);
}

// The body is built once here; its lambda runs inside BodyOf before Reply stores the result.
void AnswerLogons(FakeGateway& gateway, int code, std::string const& folder_id)
{
    gateway.Reply(
        ACTION_LOGON_TO_FOLDER,
        code == 0 ? ACTION_ACK : ACTION_ERROR,
        BodyOf(
            [&](MemoryStream& s)
            {
                if (code == 0)
                {
                    WriteAckLogonToFolder({ folder_id, false }, s);
                }
                else
                {
                    WriteErrorLogonToFolder(code, folder_id, s);
                }
            }));
}

} // namespace qx::test
