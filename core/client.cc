/*
 * Runs one session with the gateway over a TTcpQxComm endpoint. WriteData wraps each action in an
 * envelope with the next sequence number and sends it. Incoming data arrives on the endpoint's
 * receive thread and goes through DataAvailable to NotifyEvent. While CheckSessionID is set,
 * NotifyEvent takes the gateway's ACK(1) as the session's identity. Any other message is delivered
 * in turn to the last-message slot, the single pending Request, the owner's handler and the reply
 * event. state_mutex_ guards the state shared across threads, write_mutex_ keeps sequence numbers
 * in send order, and request_mutex_ lets only one Request wait at a time.
 */
#include "core/client.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/envelope.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::SameText;

// The session whose endpoint callback the current thread is running, if any.
thread_local TQxClient const* tls_receiving_session = nullptr;

// Marks the current thread as running this session's endpoint callback for the scope's life, and
// puts back the previous mark on exit. Nested deliveries on one thread therefore each see their
// own session in IsReceiveThread.
class ReceiveScope
{
public:
    explicit ReceiveScope(TQxClient const* session)
        : previous_{ tls_receiving_session }
    {
        tls_receiving_session = session;
    }

    ~ReceiveScope()
    {
        tls_receiving_session = previous_;
    }

    ReceiveScope(ReceiveScope const&) = delete;
    ReceiveScope& operator=(ReceiveScope const&) = delete;

private:
    TQxClient const* previous_;
};

// The wall-clock time in the platform's date-time form. It stamps successful sends, every delivery
// and the local connection-lost notice.
platform::TDateTime Now()
{
    return platform::ToDateTime(std::chrono::system_clock::now());
}

std::string ActionNumberText(std::int32_t action)
{
    return std::to_string(action);
}

// "TQxClient.NotifyEvent -> Action:%d RemoteDateTime:%s"
std::string NotifyHead(std::int32_t action, platform::TDateTime send_time)
{
    // Built only when level 5 logging is on, because NotifyEvent runs for every message.
    return "TQxClient.NotifyEvent -> Action:" + ActionNumberText(action) +
        " RemoteDateTime:" + platform::DateTimeText(send_time);
}

// Orders identifiers with ASCII letters folded to upper case.
bool LessText(std::string const& a, std::string const& b)
{
    // Compares byte by byte after folding only 'a'..'z'; other bytes compare as unsigned. For
    // example "{ab}" and "{AB}" fold alike, so neither is less. folders_ is kept sorted in this
    // order so lower_bound can find a case-folded match.
    return std::lexicographical_compare(
        a.begin(),
        a.end(),
        b.begin(),
        b.end(),
        [](char x, char y)
        {
            auto const fold = [](char c)
            {
                return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            };
            return fold(x) < fold(y);
        });
}

// For folder "{X}" this gives ProductKeyPath followed by "\Shares\{X}": the key whose values
// RegisteredFolder reads.
std::string SharesKeyPath(std::string const& folder_id)
{
    return std::string{ platform::ProductKeyPath } + "\\Shares\\" + folder_id;
}

// The registry's typed reads, with the behaviour of the system's registry class: an absent
// value gives the default, a value of another type is an error.
[[noreturn]] void ThrowWrongType(std::string_view name)
{
    throw std::runtime_error("Invalid data type for '" + std::string{ name } + "'");
}

// An absent value gives `fallback`. A value of another type throws runtime_error, which
// RegisteredFolder catches: it logs the error and sends nothing.
std::int32_t ReadIntegerValue(platform::RegistryKey const& key, std::string_view name, std::int32_t fallback)
{
    auto const value = key.ReadInteger(name);
    if (value.Status == platform::RegistryStatus::WrongType)
    {
        ThrowWrongType(name);
    }
    return value.ValueOr(fallback);
}

// Any status other than a successful read or WrongType, such as an absent value, gives an empty
// string.
std::string ReadStringValue(platform::RegistryKey const& key, std::string_view name)
{
    auto value = key.ReadString(name);
    if (value.Status == platform::RegistryStatus::WrongType)
    {
        ThrowWrongType(name);
    }
    return value.Ok() ? std::move(value.Value) : std::string{};
}

// An absent value reads as false; a wrong type throws, as with the other readers.
bool ReadBoolValue(platform::RegistryKey const& key, std::string_view name)
{
    auto const value = key.ReadBool(name);
    if (value.Status == platform::RegistryStatus::WrongType)
    {
        ThrowWrongType(name);
    }
    return value.ValueOr(false);
}

// Methods 1 and 3 carry a password and methods 2 and 3 a certificate. A value outside the four
// carries neither, so its secrets are never read.
bool UsesPassword(TQxLogonMethod method)
{
    return method == TQxLogonMethod::lmPassword || method == TQxLogonMethod::lmPasswordAndCertificate;
}

bool UsesCertificate(TQxLogonMethod method)
{
    return method == TQxLogonMethod::lmCertificate || method == TQxLogonMethod::lmPasswordAndCertificate;
}

} // namespace

// A Request waiting for its reply: the first message delivered after its send lands here.
struct TQxClient::PendingRequest
{
    // Manual reset, and never reset: it is set once, either by NotifyEvent with a reply or by
    // EndPendingRequest when the owner closes.
    platform::Event Done{ platform::EventReset::Manual };
    std::optional<TQxClientMessage> Reply; // the session's state_mutex_
    bool Lost = false; // the session's state_mutex_: the owner closed the connection
};

// TimedOut and OnReceiveThread leave the switch and give QXERR_TIMEOUT. So does any status value
// outside the enum.
int TQxReply::ResultCode() const
{
    switch (Status)
    {
    case TQxRequestStatus::Replied:
        return QXERR_OK;
    case TQxRequestStatus::NotSent:
    case TQxRequestStatus::ConnectionLost:
        return QXERR_CONNECTION_FAILURE;
    case TQxRequestStatus::TimedOut:
    case TQxRequestStatus::OnReceiveThread:
        break;
    }
    return QXERR_TIMEOUT;
}

// ---------------------------------------------------------------------------------------------
// TQxClient

TQxClient::TQxClient(EndpointTimings timings)
    : TQxClient{ ClientOptions{ .Timings = timings } }
{
}

// Both callbacks capture `this` and run inside a ReceiveScope, so Request and WaitFor called from
// them are refused. The destructor destroys the endpoint first for this reason.
TQxClient::TQxClient(ClientOptions options)
    : options_{ std::move(options) }
    , endpoint_{ std::make_unique<TTcpQxComm>(false, EndpointOptions{ .Compress = true }, options_.Timings) }
{
    endpoint_->SetOnData(
        [this](TTcpQxComm::Peer const& sender, std::span<std::uint8_t const> buffer, platform::TDateTime send_time)
        {
            ReceiveScope scope{ this };
            DataAvailable(sender, buffer, send_time);
        });
    endpoint_->SetOnPeerDisconnect(
        [this](TTcpQxComm::Peer const& peer)
        {
            ReceiveScope scope{ this };
            Disconnected(peer);
        });
}

TQxClient::~TQxClient()
{
    // The receive thread may still be delivering: it ends here, while every member it uses lives.
    endpoint_.reset();
}

std::string TQxClient::ShareHost() const
{
    return endpoint_->ShareHost();
}

void TQxClient::SetShareHost(std::string host)
{
    endpoint_->SetShareHost(std::move(host));
}

std::int32_t TQxClient::Port() const
{
    return endpoint_->Port();
}

void TQxClient::SetPort(std::int32_t port)
{
    endpoint_->SetPort(port);
}

bool TQxClient::Encrypt() const
{
    return endpoint_->Encrypt();
}

void TQxClient::SetEncrypt(bool on)
{
    endpoint_->SetEncrypt(on);
}

std::string TQxClient::LocalIP() const
{
    return endpoint_->LocalIP();
}

// Logs the result at level 5 on every call, including the calls SetActive makes.
bool TQxClient::GetActive() const
{
    bool const active = endpoint_->GetActive();
    Log(5, active ? "TQxClient.GetActive: Result = True" : "TQxClient.GetActive: Result = False");
    return active;
}

// lifecycle_mutex_ serializes connecting and disconnecting. A request for the state the endpoint
// already has does nothing, and no flag or address is touched.
void TQxClient::SetActive(bool value)
{
    std::scoped_lock lifecycle{ lifecycle_mutex_ };
    if (value == GetActive())
    {
        return;
    }
    Log(5, "TQxClient.SetActive: ENTER");
    {
        std::scoped_lock lock{ state_mutex_ };
        // Set on both connect and disconnect, so the first ACK(1) after this is consumed as the
        // gateway's session answer and not delivered.
        state_.CheckSessionID = true;
    }
    if (value)
    {
        // A session that cannot connect (an empty host included) only stays inactive.
        try
        {
            endpoint_->Open();
            // Open may return without a connection. AfterConnect, and so the role announcement,
            // runs only once the endpoint is active.
            if (endpoint_->GetActive())
            {
                AfterConnect();
            }
        }
        catch (...)
        {
            // Every failure, including one from AfterConnect, is only logged. The caller learns of
            // it through GetActive alone.
            Log(5, "TQxClient.SetActive: EXCEPTION -> " + platform::ExceptionText(std::current_exception()));
        }
    }
    else
    {
        {
            std::scoped_lock lock{ state_mutex_ };
            // Cleared only on a local disconnect, so the next announcement carries no address from
            // the old connection. When the peer ends the connection, Disconnected does not pass
            // here and the addresses are kept.
            state_.RecvAddress.clear();
            state_.LocalAddress.clear();
        }
        endpoint_->Close();
        // The endpoint reports only a connection that the peer ended; a requester waiting on
        // this one would otherwise wait out its time.
        EndPendingRequest();
    }
    Log(5, "TQxClient.SetActive: LEAVE");
}

void TQxClient::Connect()
{
    Log(5, "TQxClient.Connect: ENTER");
    SetActive(true);
    Log(5, "TQxClient.Connect: LEAVE");
}

void TQxClient::Disconnect()
{
    Log(5, "TQxClient.Disconnect: ENTER");
    SetActive(false);
    Log(5, "TQxClient.Disconnect: LEAVE");
}

// Records the endpoint's local IP as LocalAddress and arms the session check. LocalIP is read
// before taking state_mutex_.
void TQxClient::AfterConnect()
{
    auto const local_ip = endpoint_->LocalIP();
    std::scoped_lock lock{ state_mutex_ };
    state_.CheckSessionID = true;
    state_.LocalAddress = local_ip;
}

// Sends the announcement in this order: the base AfterConnect, then ACTION_WHO_REMOTE_ROLE, then
// every registered folder. RecvAddress is what the gateway reported on an earlier connection, and
// is empty on the first connection or after a local disconnect. The ports come from the options.
void TQxClient::AnnounceRole(std::string_view class_name, std::string_view role_name)
{
    std::string const name{ class_name };
    Log(5, name + ".AfterConnect: ENTER");
    TQxClient::AfterConnect();

    std::string recv_address;
    std::string local_address;
    {
        std::scoped_lock lock{ state_mutex_ };
        recv_address = state_.RecvAddress;
        local_address = state_.LocalAddress;
    }
    std::int32_t const recv_port = options_.RecvPort;
    std::int32_t const local_port = options_.LocalPort;
    Log(5,
        name + ".AfterConnect: SEND ACTION_WHO_REMOTE_ROLE  Version=" + std::to_string(AnnouncementVersion) +
            " MachineID=" + GetGlobalId() + " RoleName=" + std::string{ role_name } + " RecvAddress=" + recv_address +
            " RecvPort=" + std::to_string(recv_port) + " LocalAddress=" + local_address +
            " LocalPort=" + std::to_string(local_port));
    MemoryStream body;
    WriteWhoRemoteRole(role_name, recv_address, recv_port, body, local_port, local_address);
    // The gateway's ACK(1) is taken up by NotifyEvent; nobody waits for it.
    WriteData(ACTION_WHO_REMOTE_ROLE, body.Bytes());
    // Runs straight after the announcement without waiting for ACK(1), sending one
    // ACTION_REGISTER_FOLDER per entry.
    SendRegisteredFolders();
    Log(5, name + ".AfterConnect: LEAVE");
}

// Gives the result of the endpoint's Send. last_activity_ moves only when the send succeeds.
bool TQxClient::WriteData(std::int32_t action, std::span<std::uint8_t const> body)
{
    if (Logs(5))
    {
        Log(5, "TQxClient.WriteData - Action:" + ActionNumberText(action) + ": -> ENTER");
    }
    // Reset before the send, so a later WaitFor wakes for a message that arrives from here on and
    // not for an earlier one.
    reply_event_.Reset();
    bool sent = false;
    {
        std::scoped_lock lock{ write_mutex_ };
        // The counter wraps; the wire carries it as a signed 32-bit value.
        auto const wire_seq_no = static_cast<std::int32_t>(seq_no_);
        auto const envelope = WriteEnvelope(wire_seq_no, action, body);
        if (Logs(5))
        {
            Log(5,
                "TQxClient.WriteData:" + std::to_string(wire_seq_no) + ", " + std::to_string(envelope.size()) +
                    " bytes");
        }
        // Advanced whether or not the send succeeds, so a failed send still uses up its number.
        ++seq_no_;
        sent = endpoint_->Send(envelope);
    }
    if (sent)
    {
        auto const now = Now();
        std::scoped_lock lock{ state_mutex_ };
        last_activity_ = now;
    }
    if (Logs(5))
    {
        Log(5, "TQxClient.WriteData - Action:" + ActionNumberText(action) + ": -> LEAVE");
    }
    return sent;
}

bool TQxClient::IsReceiveThread() const
{
    return tls_receiving_session == this;
}

// reply_event_ is set by every delivered message, not only by a reply to this session's own send.
// `plain` is passed through to WaitForObjects unchanged.
std::int32_t TQxClient::WaitFor(std::uint32_t milliseconds, bool plain)
{
    if (IsReceiveThread())
    {
        Log(1, "ERROR. TQxClient.WaitFor: called on the session's own receive thread; no reply can come");
        return WaitForOnReceiveThread;
    }
    platform::Event* const events[] = { &reply_event_ };
    return WaitForObjects(events, milliseconds, plain) == 0 ? WaitForDelivered : WaitForTimedOut;
}

// The first message delivered after pending_ is set is taken as the reply, whatever its action.
// request_mutex_ makes concurrent callers queue, and each waits on its own PendingRequest.
TQxReply TQxClient::Request(
    std::int32_t action,
    std::span<std::uint8_t const> body,
    std::chrono::milliseconds timeout,
    bool plain,
    std::function<void()> const& meanwhile)
{
    TQxReply result;
    if (IsReceiveThread())
    {
        Log(1,
            "ERROR. TQxClient.Request - Action:" + ActionNumberText(action) +
                ": called on the session's own receive thread; no reply can come");
        result.Status = TQxRequestStatus::OnReceiveThread;
        return result;
    }
    std::scoped_lock request{ request_mutex_ };
    auto const pending = std::make_shared<PendingRequest>();
    {
        std::scoped_lock lock{ state_mutex_ };
        // Registered before the send, so a reply that comes before the wait begins is still
        // caught.
        pending_ = pending;
    }
    // Clears pending_ only while it still points to this request, since EndPendingRequest may
    // already have detached it. Returns the reply, if any, and the Lost flag.
    auto const take = [&]
    {
        std::scoped_lock lock{ state_mutex_ };
        if (pending_ == pending)
        {
            pending_.reset();
        }
        return std::pair{ std::move(pending->Reply), pending->Lost };
    };

    if (!WriteData(action, body))
    {
        take();
        result.Status = TQxRequestStatus::NotSent;
        return result;
    }
    // Runs between the send and the wait. A reply that arrives meanwhile is held in pending. If
    // `meanwhile` throws, the request is withdrawn before the exception leaves.
    if (meanwhile)
    {
        try
        {
            meanwhile();
        }
        catch (...)
        {
            take();
            throw;
        }
    }
    // Negative timeouts become 0 and large ones become InfiniteTimeout - 1, so a finite timeout
    // never turns into an endless wait. For example, -5 ms becomes 0, which only checks once.
    auto const milliseconds = static_cast<std::uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, platform::InfiniteTimeout - 1));
    platform::Event* const events[] = { &pending->Done };
    // The wait's result is ignored: the outcome rests on what take finds. A reply that lands just
    // after the timeout but before take is still returned.
    WaitForObjects(events, milliseconds, plain);

    auto [reply, lost] = take();
    if (reply)
    {
        // The local connection-lost notice can be the first message after the send; it is reported
        // as ConnectionLost, not as a reply.
        if (reply->Action == ACTION_CONNECTION_LOST)
        {
            result.Status = TQxRequestStatus::ConnectionLost;
        }
        else
        {
            result.Status = TQxRequestStatus::Replied;
            result.Action = reply->Action;
            result.Body = std::move(reply->Body);
            // Rewound so the caller's readers start at the first record.
            result.Body.Seek(0);
        }
    }
    else
    {
        result.Status = lost ? TQxRequestStatus::ConnectionLost : TQxRequestStatus::TimedOut;
    }
    return result;
}

// Detaches pending_ and marks it Lost under the lock, then sets Done outside it. A waiting Request
// then returns ConnectionLost at once.
void TQxClient::EndPendingRequest()
{
    std::shared_ptr<PendingRequest> pending;
    {
        std::scoped_lock lock{ state_mutex_ };
        pending = std::move(pending_);
        pending_.reset();
        if (pending)
        {
            pending->Lost = true;
        }
    }
    if (pending)
    {
        pending->Done.Set();
    }
}

// ---- Folder registration

bool TQxClient::RegisteredFolder(std::string const& folder_id)
{
    // Only folders in registered_folders_ are sent. The name comes from that list and the rest
    // comes from the folder's registry key. A folder without a key returns false and sends
    // nothing.
    auto const folder_name = RegisteredFolderName(folder_id);
    if (!folder_name)
    {
        return false;
    }
    Log(5, "TQxClient.RegisteredFolder: FolderID:" + folder_id + " -> ENTER");
    bool result = false;
    if (auto const key = platform::RegistryKey::OpenReadOnly(SharesKeyPath(folder_id)))
    {
        try
        {
            RegisterFolderRecord record;
            record.FolderID = folder_id;
            record.FolderName = *folder_name;
            // The cast keeps any stored integer as it is. Secrets are read only for the methods
            // that use them, so a password stored under lmNone is never sent.
            record.PassiveLogonMethod = static_cast<TQxLogonMethod>(ReadIntegerValue(*key, "SecPassiveLogonMethod", 0));
            if (UsesPassword(record.PassiveLogonMethod))
            {
                record.PassivePassword = ReadStringValue(*key, "SecPassivePassword");
            }
            if (UsesCertificate(record.PassiveLogonMethod))
            {
                record.PassiveCertificate = ReadStringValue(*key, "SecPassiveCertificate");
            }
            record.ActiveLogonMethod = static_cast<TQxLogonMethod>(ReadIntegerValue(*key, "SecActiveLogonMethod", 0));
            if (UsesPassword(record.ActiveLogonMethod))
            {
                record.ActivePassword = ReadStringValue(*key, "SecActivePassword");
            }
            if (UsesCertificate(record.ActiveLogonMethod))
            {
                record.ActiveCertificate = ReadStringValue(*key, "SecActiveCertificate");
            }
            record.Owner = ReadBoolValue(*key, "Owner");
            record.WorkflowFolder = ReadBoolValue(*key, "WorkFlowFolder");
            record.Attributes = ReadStringValue(*key, "Attributes");

            Log(2,
                "TQxClient.RegisteredFolder: SEND ACTION_REGISTER_FOLDER  Version=" +
                    std::to_string(AnnouncementVersion) + " FolderID=" + folder_id + " FolderName=" + *folder_name);
            MemoryStream body;
            WriteRegisterFolder(record, body);
            // True when the message went out; the gateway's answer is not awaited here.
            result = WriteData(ACTION_REGISTER_FOLDER, body.Bytes());
        }
        catch (...)
        {
            Log(1,
                "TQxClient.RegisteredFolder: EXCEPTION -> " +
                    RemoveCRLF(platform::ExceptionText(std::current_exception())));
            result = false;
        }
    }
    Log(5, "TQxClient.RegisteredFolder: LEAVE");
    return result;
}

void TQxClient::SendRegisteredFolders()
{
    Log(5, "TQxClient.SendRegisteredFolders: ENTER");
    // RegisteredFolders returns a copy, so RegisteredFolder can take state_mutex_ again. The
    // result for each folder is ignored.
    for (auto const& [folder_id, folder_name] : RegisteredFolders())
    {
        RegisteredFolder(folder_id);
    }
    Log(5, "TQxClient.SendRegisteredFolders: LEAVE");
}

bool TQxClient::UnRegisteredFolder(std::string const& folder_id, bool remove)
{
    // A folder missing from the list sends nothing and returns false.
    if (!RegisteredFolderName(folder_id))
    {
        return false;
    }
    Log(5, "TQxClient.UnRegisteredFolder: FolderID:" + folder_id + " -> ENTER");
    MemoryStream body;
    WriteUnregisterFolder(UnregisterFolderRecord{ folder_id }, body);
    bool const result = WriteData(ACTION_UNREGISTER_FOLDER, body.Bytes());
    // With `remove`, the folder leaves the list even when the send failed.
    if (remove)
    {
        RemoveRegisteredFolder(folder_id);
    }
    return result;
}

// ---- Receiving

void TQxClient::DataAvailable(
    TTcpQxComm::Peer const& sender,
    std::span<std::uint8_t const> buffer,
    platform::TDateTime send_time)
{
    if (Logs(5))
    {
        Log(5, "TQxClient.DataAvailable -> RemoteDateTime:" + platform::DateTimeText(send_time) + " : ENTER");
    }
    // An empty buffer is ignored, as is one from which ReadEnvelope gives no envelope.
    if (!buffer.empty())
    {
        try
        {
            auto envelope = ReadEnvelope(buffer);
            if (envelope)
            {
                {
                    std::scoped_lock lock{ state_mutex_ };
                    // Recorded before delivery, so the handler already sees this message's number
                    // in State().
                    state_.ReceivedSeqNo = envelope->SeqNo;
                }
                NotifyEvent(sender, envelope->SeqNo, send_time, &envelope->Body, envelope->Action);
            }
        }
        catch (...)
        {
            Log(5, "TQxClient.DataAvailable: EXCEPTION -> " + platform::ExceptionText(std::current_exception()));
            // Logged and rethrown, so the endpoint's callback sees the failure.
            throw;
        }
    }
    Log(5, "TQxClient.DataAvailable: LEAVE");
}

void TQxClient::NotifyEvent(
    TTcpQxComm::Peer const&,
    std::int32_t seq_no,
    platform::TDateTime send_time,
    MemoryStream* body,
    std::int32_t action)
{
    // Built only for a log that writes it: this runs for every message.
    std::string const head = Logs(5) ? NotifyHead(action, send_time) : std::string{};
    if (Logs(5))
    {
        Log(5, head + " : ENTER");
    }
    // Its destructor writes the LEAVE line on every way out, including the early returns in the
    // session check.
    struct LeaveLine
    {
        std::int32_t Action;
        ~LeaveLine()
        {
            if (Logs(5))
            {
                Log(5, "TQxClient.NotifyEvent - Action:" + ActionNumberText(Action) + ": -> LEAVE");
            }
        }
    } const leave{ action };

    bool checking = false;
    {
        std::scoped_lock lock{ state_mutex_ };
        checking = state_.CheckSessionID;
    }
    // While checking, only an ACK of action 1 is consumed. Any other message, including ACKs of
    // other actions, goes on to delivery with its stream rewound.
    if (checking)
    {
        if (Logs(7))
        {
            Log(7, head + " : FCheckSessionID=\"True\"");
        }
        if (action == ACTION_ACK)
        {
            MemoryStream none;
            // A null body is read as an empty stream.
            MemoryStream& stream = body ? *body : none;
            try
            {
                stream.Seek(0);
                std::int32_t const acknowledged = ReadAck(stream);
                if (Logs(7))
                {
                    Log(7, head + " : Action=\"ACTION_ACK\"");
                }
                if (acknowledged == ACTION_WHO_REMOTE_ROLE)
                {
                    // The detail record follows the acknowledgement record on the same stream.
                    auto const detail = ReadAckWhoRemoteRole(stream);
                    // The session keeps these for its life and hands the address on in every
                    // list it publishes: a gateway's answer beyond the bounds is not kept at all.
                    if (std::string_view const beyond = TextBeyondBound(detail); !beyond.empty())
                    {
                        throw EQxException("The " + std::string{ beyond } + " is longer than its bound");
                    }
                    std::scoped_lock lock{ state_mutex_ };
                    state_.SessionID = detail.SessionID;
                    state_.RecvAddress = detail.RecvAddress;
                    // Cleared only here, so later ACK(1)s are delivered like other messages.
                    state_.CheckSessionID = false;
                    // A consumed answer does not reach last_, the pending request, the handler or
                    // either event.
                    return;
                }
                stream.Seek(0);
            }
            catch (EQxException const& e)
            {
                Log(1,
                    "EXCEPTION. TQxClient.NotifyEvent -> Authentication error with Host=" + ShareHost() + ":" +
                        std::to_string(Port()) + ". Description: " + e.what());
                // A malformed or oversized answer is logged and dropped. CheckSessionID stays set,
                // so the next ACK(1) is tried again. Only EQxException is caught here; other
                // exceptions reach DataAvailable.
                return;
            }
        }
    }

    // Delivery: the last message first, then the pending request, the owner and the event.
    TQxClientMessage message;
    message.Action = action;
    message.SeqNo = seq_no;
    message.SendTime = send_time;
    // The copy feeds last_ and the pending reply, while the handler gets the original stream. A
    // null or empty body leaves message.Body empty.
    if (body && body->Size() > 0)
    {
        std::string const size = Logs(7) ? platform::Quoted(std::to_string(body->Size())) : std::string{};
        if (Logs(7))
        {
            Log(7, head + " : Copying buffer(Size=" + size + "): Before");
        }
        message.Body = MemoryStream{ body->Bytes() };
        if (Logs(7))
        {
            Log(7, head + " : Copying buffer(Size=" + size + "): After");
        }
    }
    auto const now = Now();
    std::shared_ptr<PendingRequest> pending;
    {
        std::scoped_lock lock{ state_mutex_ };
        last_activity_ = now;
        // Only a pending request that has no reply yet takes the message. A second message that
        // arrives before the waiter wakes goes only to last_ and the handler.
        if (pending_ && !pending_->Reply)
        {
            pending = pending_;
            // Copied into the reply before the move into last_ empties `message`.
            pending->Reply = message;
        }
        last_ = std::move(message);
    }

    NotifyHandler handler;
    {
        std::scoped_lock lock{ handler_mutex_ };
        // Copied under the lock and called after it is released, so handler_mutex_ is not held
        // while the handler runs.
        handler = on_notify_;
    }
    if (handler)
    {
        if (Logs(7))
        {
            Log(7, head + " : Notifying Event: Before");
        }
        try
        {
            if (body)
            {
                // Rewound because the session check may have moved the position.
                body->Seek(0);
            }
            handler(*this, seq_no, send_time, body, action);
            if (Logs(7))
            {
                Log(7, head + " : Notifying Event: After");
            }
        }
        catch (...)
        {
            // Handler exceptions are logged and swallowed, so the waiters below are still woken.
            Log(2, "TQxClient.NotifyEvent - Action:" + ActionNumberText(action) + ": -> EXCEPTION");
        }
    }
    // Done is set after the handler returns, so a Request sees its reply only once the handler has
    // run.
    if (pending)
    {
        pending->Done.Set();
    }
    reply_event_.Set();
}

void TQxClient::Disconnected(TTcpQxComm::Peer const& peer)
{
    Log(5, "TQxClient.Disconnected: ENTER");
    // A connection the peer ended becomes the local notice: action 0, sequence 0 and no body. A
    // pending Request receives it as its reply and returns ConnectionLost.
    NotifyEvent(peer, 0, Now(), nullptr, ACTION_CONNECTION_LOST);
    Log(5, "TQxClient.Disconnected: LEAVE");
}

// ---- State

std::uint32_t TQxClient::SeqNo() const
{
    // The number the next WriteData will send; read under write_mutex_ so it agrees with that
    // method.
    std::scoped_lock lock{ write_mutex_ };
    return seq_no_;
}

void TQxClient::SetSeqNo(std::uint32_t seq_no)
{
    std::scoped_lock lock{ write_mutex_ };
    seq_no_ = seq_no;
}

void TQxClient::SetOnNotify(NotifyHandler handler)
{
    std::scoped_lock lock{ handler_mutex_ };
    on_notify_ = std::move(handler);
}

TQxSessionState TQxClient::State() const
{
    std::scoped_lock lock{ state_mutex_ };
    return state_;
}

// Copies the body's bytes, so the caller's stream does not share last_'s storage.
TQxClientMessage TQxClient::LastMessage() const
{
    std::scoped_lock lock{ state_mutex_ };
    TQxClientMessage copy;
    copy.Action = last_.Action;
    copy.SeqNo = last_.SeqNo;
    copy.SendTime = last_.SendTime;
    copy.Body = MemoryStream{ last_.Body.Bytes() };
    return copy;
}

std::int32_t TQxClient::LastAction() const
{
    std::scoped_lock lock{ state_mutex_ };
    return last_.Action;
}

MemoryStream TQxClient::LastBody() const
{
    std::scoped_lock lock{ state_mutex_ };
    return MemoryStream{ last_.Body.Bytes() };
}

platform::TDateTime TQxClient::LastActivity() const
{
    std::scoped_lock lock{ state_mutex_ };
    return last_activity_;
}

// Clears the action and the body but keeps SeqNo and SendTime, and counts as activity.
void TQxClient::ResetLastMessage()
{
    auto const now = Now();
    std::scoped_lock lock{ state_mutex_ };
    last_.Action = 0;
    last_.Body.Clear();
    last_activity_ = now;
}

// Sorted insert with LessText. Example: with {"A","C"}, adding "b" finds "C", which is no match,
// giving {"A","b","C"}. An entry that matches by SameText returns false.
bool TQxClient::AddFolder(std::string const& folder_id)
{
    std::scoped_lock lock{ state_mutex_ };
    auto const at = std::lower_bound(folders_.begin(), folders_.end(), folder_id, LessText);
    if (at != folders_.end() && SameText(*at, folder_id))
    {
        return false;
    }
    folders_.insert(at, folder_id);
    return true;
}

bool TQxClient::RemoveFolder(std::string const& folder_id)
{
    std::scoped_lock lock{ state_mutex_ };
    auto const at = std::lower_bound(folders_.begin(), folders_.end(), folder_id, LessText);
    if (at == folders_.end() || !SameText(*at, folder_id))
    {
        return false;
    }
    folders_.erase(at);
    return true;
}

bool TQxClient::HasFolder(std::string const& folder_id) const
{
    std::scoped_lock lock{ state_mutex_ };
    auto const at = std::lower_bound(folders_.begin(), folders_.end(), folder_id, LessText);
    return at != folders_.end() && SameText(*at, folder_id);
}

std::vector<std::string> TQxClient::Folders() const
{
    std::scoped_lock lock{ state_mutex_ };
    return folders_;
}

// Linear search by SameText. A match gets the new name; otherwise the entry is appended, so the
// list keeps insertion order.
void TQxClient::SetRegisteredFolder(std::string const& folder_id, std::string const& folder_name)
{
    std::scoped_lock lock{ state_mutex_ };
    for (auto& entry : registered_folders_)
    {
        if (SameText(entry.first, folder_id))
        {
            entry.second = folder_name;
            return;
        }
    }
    registered_folders_.emplace_back(folder_id, folder_name);
}

bool TQxClient::RemoveRegisteredFolder(std::string const& folder_id)
{
    std::scoped_lock lock{ state_mutex_ };
    // Removes every entry that matches, and reports whether there was any.
    return std::erase_if(registered_folders_, [&](auto const& entry) { return SameText(entry.first, folder_id); }) > 0;
}

std::optional<std::string> TQxClient::RegisteredFolderName(std::string const& folder_id) const
{
    std::scoped_lock lock{ state_mutex_ };
    for (auto const& entry : registered_folders_)
    {
        if (SameText(entry.first, folder_id))
        {
            return entry.second;
        }
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> TQxClient::RegisteredFolders() const
{
    std::scoped_lock lock{ state_mutex_ };
    return registered_folders_;
}

// ---------------------------------------------------------------------------------------------
// The role classes

void TQxShellClient::AfterConnect()
{
    // Each role class announces its role: the shell client as SHELL, the monitor client as SERVER
    // and the transfer client as TRANSFER.
    AnnounceRole("TQxShellClient", ShellRoleName);
}

TQxMonitorClient::TQxMonitorClient(ClientOptions options)
    : TQxClient{ std::move(options) }
{
}

TQxMonitorClient::TQxMonitorClient(EndpointTimings timings)
    : TQxClient{ timings }
{
}

void TQxMonitorClient::AfterConnect()
{
    AnnounceRole("TQxMonitorClient", ServerRoleName);
}

TQxTransferClient::TQxTransferClient(ClientOptions options)
    : TQxClient{ std::move(options) }
{
}

TQxTransferClient::TQxTransferClient(EndpointTimings timings)
    : TQxClient{ timings }
{
}

void TQxTransferClient::AfterConnect()
{
    AnnounceRole("TQxTransferClient", TransferRoleName);
}

std::string SessionIdentity(TQxClient const& session)
{
    // The low 32 bits of the session object's address as eight upper-case hex digits. For example,
    // address 0x7F1200401A2B gives "00401A2B".
    return Printf("%.8" PRIX32, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&session)));
}

} // namespace qx
