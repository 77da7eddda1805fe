/*
 * Accepts connections, learns which machine and role each one speaks for, and relays messages
 * between the machines it has filed. Frames from the endpoint reach DataAvailable, which reads the
 * envelope and hands it to NotifyEvent. NotifyEvent handles identification and machine queries
 * here, passes folder actions to folder_services_, and relays every other action through
 * GWACTION_COMMON_REDIRECT and Deliver to a connection taken from the target machine's lists.
 * Filing and forgetting machines and registering folders all run under membership_mutex_. Replies
 * are built by the ReplyTable rows through Prepare and leave through WriteData. The stop source
 * lets relays that are waiting for a free connection give up when the gateway closes.
 */
#include "server/gateway.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/envelope.h"
#include "core/frame.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/identity.h"
#include "platform/process_limits.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::BooleanText;

// Send times outside these dates (1980-01-01 and 2200-01-01) are no clock reading of a
// machine: such a message leaves the machine's clock offset as it was.
constexpr platform::TDateTime EarliestSendTime = 29221.0;
constexpr platform::TDateTime LatestSendTime = 109575.0;

// NaN and infinities fail isfinite, and the range is half-open, so a send time equal to
// LatestSendTime is rejected as well.
bool IsPlausibleSendTime(platform::TDateTime send_time)
{
    return std::isfinite(send_time) && send_time >= EarliestSendTime && send_time < LatestSendTime;
}

// Copied into a std::string so that Printf callers can pass c_str() of a value that outlives the
// call.
std::string ActionNameText(std::int32_t action)
{
    return std::string{ ActionName(action) };
}

// "Unknown" stands in the log for a null connection and for one whose peer host text is empty.
std::string PeerText(TQxGateway::Peer const& connection)
{
    return connection && !connection->PeerHost().empty() ? connection->PeerHost() : std::string{ "Unknown" };
}

// The bytes from the stream's position to its end. A position at or past the end gives an empty
// span, so subspan is never called with an offset beyond the data.
std::span<std::uint8_t const> Unread(MemoryStream const& stream)
{
    auto const bytes = std::span<std::uint8_t const>(stream.Bytes());
    return stream.Position() < bytes.size() ? bytes.subspan(stream.Position()) : std::span<std::uint8_t const>{};
}

} // namespace

// Leaves a quarter of the open-file limit, at most 1024 descriptors, for everything other than
// connections, then clamps the rest to 16..30000. With a limit of 1024 the reserve is 256 and 768
// connections are allowed. With 1,000,000 the reserve is 1024 and the result is capped at 30000.
// With 10 the reserve is 2, which leaves 8, and the clamp raises that to 16.
std::size_t DefaultMaxConnections(std::uint64_t open_file_limit)
{
    constexpr std::uint64_t Fewest = 16;
    constexpr std::uint64_t Most = 30000;
    std::uint64_t const reserve = std::min<std::uint64_t>(open_file_limit / 4, 1024);
    // The reserve is at most a quarter of the limit, so left is 0 only for a limit of 0; the clamp
    // then lifts it to 16.
    std::uint64_t const left = open_file_limit > reserve ? open_file_limit - reserve : 0;
    return static_cast<std::size_t>(std::clamp(left, Fewest, Most));
}

std::size_t DefaultMaxConnections()
{
    return DefaultMaxConnections(platform::OpenFileLimit());
}

bool IsThisHostAddress(std::string_view host_text)
{
    std::string const host{ host_text };
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    {
        // The top byte in host order is the first octet, so any 127.x.y.z counts as loopback.
        if ((ntohl(v4.s_addr) >> 24) == 127)
        {
            return true;
        }
    }
    else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
        {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&v6))
        {
            // The mapped IPv4 address is its last four bytes. v4 keeps that value for the
            // interface loop below, so a mapped address also matches an IPv4 interface of this
            // host.
            std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
            if ((ntohl(v4.s_addr) >> 24) == 127)
            {
                return true;
            }
        }
    }
    else
    {
        return false;
    }

    // A connection this host made to one of its own addresses comes from that address.
    ifaddrs* interfaces = nullptr;
    // When the interfaces cannot be listed, the address counts as not this host's.
    if (getifaddrs(&interfaces) != 0)
    {
        return false;
    }
    bool found = false;
    // The loop ends at the first match because found is part of its condition; each iteration
    // overwrites found, so checking it there is what keeps a match.
    for (ifaddrs const* item = interfaces; item != nullptr && !found; item = item->ifa_next)
    {
        // Some interfaces carry no address; they are skipped.
        if (item->ifa_addr == nullptr)
        {
            continue;
        }
        if (item->ifa_addr->sa_family == AF_INET)
        {
            auto const* address = reinterpret_cast<sockaddr_in const*>(item->ifa_addr);
            // For IPv6 text that is not mapped, v4 stays zero-initialised; the zero test keeps it
            // from matching an IPv4 interface.
            found = address->sin_addr.s_addr == v4.s_addr && v4.s_addr != 0;
        }
        else if (item->ifa_addr->sa_family == AF_INET6)
        {
            auto const* address = reinterpret_cast<sockaddr_in6 const*>(item->ifa_addr);
            // For IPv4 text, v6 stays zero-initialised, which is the unspecified address; that
            // test keeps it from matching an IPv6 interface.
            found = std::memcmp(&address->sin6_addr, &v6, sizeof v6) == 0 && !IN6_IS_ADDR_UNSPECIFIED(&v6);
        }
    }
    freeifaddrs(interfaces);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TQxGateway::TQxGateway(GatewaySettings settings)
    : machine_id_(platform::Trim(settings.MachineID))
    , clock_(settings.Clock != nullptr ? *settings.Clock : platform::SystemClock())
    , timings_(settings.Timings)
    , on_log_(std::move(settings.OnLog))
    , log_level_(settings.LogLevel)
    , address_cache_(settings.AddressCache)
    , max_connections_(settings.MaxConnections != 0 ? settings.MaxConnections : DefaultMaxConnections())
    , machines_(
          Logs(8) ? GatewayLogFunction{ [this](int level, std::string_view text)
                                        {
                                            // The machine list receives a log function only when
                                            // level 8 was enabled at construction; otherwise it
                                            // gets an empty one.
                                            Log(level, text);
                                        } } :
                    GatewayLogFunction{})
    , folder_services_(*this, settings.FolderStores)
    , comm_(
          true,
          EndpointOptions{ .Compress = true,
                           .ListenAddress = settings.ListenAddress,
                           .OnFrameHandled = std::move(settings.OnFrameHandled) },
          settings.Timings.Endpoint,
          clock_)
{
    Log(8, "TQxGateway.Create: ENTER");
    // The handlers are installed once comm_ exists. Frames go to DataAvailable, closed connections
    // to Disconnected, and Accepted decides whether a new connection is kept.
    comm_.SetOnData([this](Peer const& connection, std::span<std::uint8_t const> buffer, platform::TDateTime send_time)
                    { DataAvailable(connection, buffer, send_time); });
    comm_.SetOnPeerDisconnect([this](Peer const& connection) { Disconnected(connection); });
    comm_.SetOnAccept([this](Peer const& connection, std::size_t live) { return Accepted(connection, live); });
    comm_.SetBeforeConnectionThread(std::move(settings.BeforeConnectionThread));
    Log(8, "TQxGateway.Create: LEAVE");
}

// The handlers are cleared before the endpoint closes, so connections closed by comm_.Close do not
// call into this object while it is being destroyed.
TQxGateway::~TQxGateway()
{
    Log(8, "TQxGateway.Destroy: ENTER");
    comm_.SetOnData(nullptr);
    comm_.SetOnPeerDisconnect(nullptr);
    comm_.SetOnAccept(nullptr);
    {
        std::scoped_lock lock{ stop_mutex_ };
        // Relays waiting in Deliver stop waiting, so the endpoint's connection threads can end
        // before Close joins them.
        stop_.request_stop();
    }
    comm_.Close();
    Log(8, "TQxGateway.Destroy: LEAVE");
}

std::int32_t TQxGateway::Port() const
{
    return comm_.Port();
}

void TQxGateway::SetPort(std::int32_t port)
{
    comm_.SetPort(port);
}

bool TQxGateway::Active() const
{
    return comm_.GetActive();
}

// Does nothing when the state already matches. A failed Open throws std::system_error carrying the
// endpoint's last error and the configured port.
void TQxGateway::SetActive(bool active)
{
    if (active == Active())
    {
        return;
    }
    if (!active)
    {
        Close();
        return;
    }
    if (!Open())
    {
        throw std::system_error(LastError(), "The gateway cannot listen on port " + std::to_string(Port()));
    }
}

// A stop source that has been stopped cannot be reset, so reopening after Close replaces it with a
// fresh one. Tokens handed out earlier stay stopped; tokens taken after this call wait normally.
bool TQxGateway::Open()
{
    {
        std::scoped_lock lock{ stop_mutex_ };
        if (stop_.stop_requested())
        {
            stop_ = std::stop_source{};
        }
    }
    return comm_.Open();
}

void TQxGateway::Close()
{
    // Relays waiting for a connection give up first, so that every connection's thread ends
    // promptly when the endpoint closes the connections and joins the threads.
    {
        std::scoped_lock lock{ stop_mutex_ };
        stop_.request_stop();
    }
    comm_.Close();
}

std::uint16_t TQxGateway::ListeningPort() const
{
    return comm_.ListeningPort();
}

std::error_code TQxGateway::LastError() const
{
    return comm_.LastError();
}

// Taken under stop_mutex_ because Open may replace stop_ on another thread at the same moment.
std::stop_token TQxGateway::StopToken() const
{
    std::scoped_lock lock{ stop_mutex_ };
    return stop_.get_token();
}

// on_log_ runs only when the level is enabled. Callers that build costly text check Logs first as
// well.
void TQxGateway::Log(int level, std::string_view text) const
{
    if (Logs(level))
    {
        on_log_(level, text);
    }
}

// The number references_ keeps for this connection. Relayed messages carry it so that a reply's
// ReferenceID can find the connection again through references_.Connection.
std::int32_t TQxGateway::ReferenceIDOf(Peer const& connection)
{
    return references_.Assign(connection);
}

// All three conditions are needed: the gateway has a machine id, the connection is filed under a
// machine with that id (compared ignoring case), and its peer address belongs to this host. The
// machine id alone is only what the peer sent when it identified.
bool TQxGateway::IsOwnMachineConnection(Peer const& connection) const
{
    if (!connection || machine_id_.empty())
    {
        return false;
    }
    auto const sender = machines_.FindByObject(connection);
    return sender && platform::SameText(sender.Entry->MachineID(), machine_id_) &&
        IsThisHostAddress(connection->PeerHost());
}

// ---------------------------------------------------------------------------------------------
// Receiving and sending

void TQxGateway::DataAvailable(
    Peer const& connection,
    std::span<std::uint8_t const> buffer,
    platform::TDateTime send_time)
{
    if (Logs(8))
    {
        Log(8, "TQxGateway.DataAvailable -> RemoteDateTime:" + platform::DateTimeText(send_time) + " : ENTER");
    }
    // An empty frame carries no envelope and is ignored.
    if (buffer.empty())
    {
        Log(8, "TQxGateway.DataAvailable: LEAVE");
        return;
    }
    if (Logs(8))
    {
        Log(8,
            Printf(
                "TQxGateway.DataAvailable: Buffer=%p Length=%zu",
                static_cast<void const*>(buffer.data()),
                buffer.size()));
    }
    // Tells a failure in ReadEnvelope apart from one thrown later by a handler; only the first
    // kind may be swallowed below.
    bool reading = true;
    try
    {
        auto envelope = ReadEnvelope(buffer);
        reading = false;
        // ReadEnvelope found no envelope in the buffer, so the frame is dropped without a reply.
        if (!envelope)
        {
            Log(8, "TQxGateway.DataAvailable: LEAVE");
            return;
        }
        if (Logs(7))
        {
            Log(7,
                Printf("TQxGateway.DataAvailable: Packet=\"%d\" Size=\"%zu bytes\"", envelope->SeqNo, buffer.size()));
        }
        if (envelope->Action == ACTION_CONNECTION_LOST)
        {
            // The endpoint alone reports a lost connection; a peer cannot claim it.
            Log(2, "TQxGateway.DataAvailable: Action 0 is not a message. Dropped");
        }
        else
        {
            NotifyEvent(connection, envelope->SeqNo, envelope->Action, envelope->Body, send_time);
        }
    }
    catch (std::exception const& e)
    {
        Log(1, std::string{ "TQxGateway.DataAvailable: EXCEPTION -> " } + e.what());
        Log(8, "TQxGateway.DataAvailable: LEAVE");
        // A message shorter than its envelope announces is dropped; the connection goes on.
        if (reading && std::string_view{ e.what() } == StreamReadErrorText)
        {
            return;
        }
        // Any other error goes back to the endpoint that called this handler.
        throw;
    }
    Log(8, "TQxGateway.DataAvailable: LEAVE");
}

// Refuses the connection when the live count has reached max_connections_. With a maximum of 16,
// every accept reported with 16 or more live connections is closed. A kept connection must
// identify itself before the deadline set here.
bool TQxGateway::Accepted(Peer const& connection, std::size_t live_connections)
{
    if (live_connections >= max_connections_)
    {
        if (Logs(1))
        {
            Log(1,
                Printf(
                    "Connection from %s closed: the gateway holds %zu connections, its most",
                    PeerText(connection).c_str(),
                    live_connections));
        }
        return false;
    }
    // Cleared by GWACTION_WHO_REMOTE_ROLE once the connection identifies. Disconnected reports an
    // expired deadline as a connection that failed to identify in time.
    connection->SetDeadline(clock_.MonotonicNow() + timings_.IdentifyWait);
    return true;
}

// A closed connection goes through NotifyEvent as an ACTION_CONNECTION_LOST message with no body.
// An identified sender is therefore removed by GWACTION_CONNECTION_LOST on the same path as any
// other action.
void TQxGateway::Disconnected(Peer const& connection)
{
    Log(8, "TQxGateway.Disconnected: ENTER");
    if (connection && connection->Expired() && Logs(2))
    {
        Log(2,
            Printf(
                "Connection from %s closed: not identified within %lld ms",
                PeerText(connection).c_str(),
                static_cast<long long>(timings_.IdentifyWait.count())));
    }
    MemoryStream no_body;
    NotifyEvent(connection, 0, ACTION_CONNECTION_LOST, no_body, platform::ToDateTime(clock_.WallNow()));
    // Forgotten only after NotifyEvent, whose log lines call ReferenceIDOf for this same
    // connection.
    references_.Forget(connection);
    Log(8, "TQxGateway.Disconnected: LEAVE");
}

void TQxGateway::NotifyEvent(
    Peer const& connection,
    std::int32_t packet_no,
    std::int32_t action,
    MemoryStream& body,
    platform::TDateTime send_time)
{
    if (Logs(8))
    {
        Log(8, "TQxGateway.NotifyEvent -> RemoteDateTime:" + platform::DateTimeText(send_time) + " : ENTER");
    }
    if (Logs(1))
    {
        Log(1,
            Printf(
                "Received From: %s - Sender:$%.8X Action:%s(%d) RemoteDateTime:%s",
                PeerText(connection).c_str(),
                static_cast<unsigned>(ReferenceIDOf(connection)),
                ActionNameText(action).c_str(),
                action,
                platform::DateTimeText(send_time).c_str()));
    }
    try
    {
        Log(8, "TQxGateway.NotifyEvent -> FindByObject(Sender): Before");
        TQxGWSender const sender = machines_.FindByObject(connection);
        Log(8, "TQxGateway.NotifyEvent -> FindByObject(Sender): After");
        Log(8, "TQxGateway.NotifyEvent -> Finding RoleSender");
        Log(8, sender.RoleName);
        // The offset is kept only for identified senders, for real messages and for plausible send
        // times; it is local wall time minus send time in TDateTime units. A local time of
        // 45000.50 and a send time of 45000.25 store an offset of 0.25.
        if (sender && action != ACTION_CONNECTION_LOST && IsPlausibleSendTime(send_time))
        {
            sender.Entry->SetClockOffset(platform::ToDateTime(clock_.WallNow()) - send_time);
        }

        // Identification is the one action an unidentified connection may send. Any other action
        // from an unidentified connection, including a lost connection, is only logged.
        if (action == ACTION_WHO_REMOTE_ROLE)
        {
            Log(8, "TQxGateway.NotifyEvent -> GWACTION_WHO_REMOTE_ROLE: Before");
            GWACTION_WHO_REMOTE_ROLE(body, connection);
            Log(8, "TQxGateway.NotifyEvent -> GWACTION_WHO_REMOTE_ROLE: After");
        }
        else if (sender)
        {
            if (Logs(7))
            {
                Log(7,
                    Printf(
                        "Sender:$%.8X Packet:%d was sent by MachineID:%s RoleName:%s",
                        static_cast<unsigned>(ReferenceIDOf(connection)),
                        packet_no,
                        sender.Entry->MachineID().c_str(),
                        sender.RoleName.c_str()));
            }
            switch (action)
            {
            case ACTION_CONNECTION_LOST:
                GWACTION_CONNECTION_LOST(sender, connection);
                break;
            case ACTION_QUERY_MACHINEID:
                GWACTION_QUERY_MACHINEID(body, connection);
                break;
            case ACTION_LOGON_TO_FOLDER:
                folder_services_.GWACTION_LOGON_TO_FOLDER(sender, body, connection);
                break;
            case ACTION_REGISTER_FOLDER:
                folder_services_.GWACTION_REGISTER_FOLDER(sender, body, connection);
                break;
            case ACTION_UNREGISTER_FOLDER:
                folder_services_.GWACTION_UNREGISTER_FOLDER(sender, body, connection);
                break;
            case ACTION_FIND_FOLDER:
                folder_services_.GWACTION_FIND_FOLDER(sender, body, connection);
                break;
            case ACTION_FILELIST_MD5:
                folder_services_.GWACTION_FILELIST_MD5(sender, body, connection);
                break;
            case ACTION_FILELIST_SEND:
                folder_services_.GWACTION_FILELIST_SEND(sender, body, connection);
                break;
            case ACTION_QUERY_FILELIST:
                folder_services_.GWACTION_QUERY_FILELIST(sender, body, connection);
                break;
            // Every action not listed here is relayed to the machine named in its body.
            default:
                GWACTION_COMMON_REDIRECT(action, sender, body, connection);
                break;
            }
        }
    }
    catch (std::exception const& e)
    {
        Log(1, Printf("ERROR. TQxGateway.NotifyEvent. Action:%d Packet:%d Error:%s", action, packet_no, e.what()));
    }
    if (Logs(8))
    {
        Log(8,
            Printf(
                "TQxGateway.NotifyEvent - Received From: %s - Sender:$%.8X Packet:%d Action:%d -> LEAVE",
                PeerText(connection).c_str(),
                static_cast<unsigned>(ReferenceIDOf(connection)),
                packet_no,
                action));
    }
}

// packet_no_ is atomic, so concurrent replies on different threads never share a number. A null
// connection sends nothing and returns false.
bool TQxGateway::WriteData(Peer const& connection, std::int32_t action, std::span<std::uint8_t const> body)
{
    Log(5, "TQxGateway.WriteData: ENTER");
    // One counter for all connections; its value means nothing to a receiver.
    std::int32_t const packet_no = packet_no_.fetch_add(1);
    auto const envelope = WriteEnvelope(packet_no, action, body);
    if (Logs(5))
    {
        Log(5, Printf("TQxGateway.WriteData: N=%d, %zu bytes", packet_no, envelope.size()));
    }
    // Without a connection the endpoint would send to every one.
    bool const sent = connection != nullptr && comm_.Send(envelope, connection);
    Log(5, "TQxGateway.WriteData: LEAVE");
    return sent;
}

bool TQxGateway::WriteAround(
    Peer const& connection,
    std::int32_t action,
    std::span<std::uint8_t const> body_head,
    TQxStoredList::Coded const& list,
    std::span<std::uint8_t const> body_tail)
{
    // Lines as WriteData's: every message the gateway sends is framed by them.
    Log(5, "TQxGateway.WriteData: ENTER");
    bool const sent = connection != nullptr && SendAround(connection, action, body_head, list, body_tail);
    Log(5, "TQxGateway.WriteData: LEAVE");
    return sent;
}

// Sends an envelope whose body is body_head, then the list, then body_tail, without joining the
// list into one buffer where the connection allows it. The envelope head announces the full body
// length: a 10-byte head, a 1000-byte list and a 4-byte tail announce 1014 bytes.
bool TQxGateway::SendAround(
    Peer const& connection,
    std::int32_t action,
    std::span<std::uint8_t const> body_head,
    TQxStoredList::Coded const& list,
    std::span<std::uint8_t const> body_tail)
{
    std::int32_t const packet_no = packet_no_.fetch_add(1);
    // A compressed part carries its uncompressed size; a clear list is its own size; with neither,
    // the list adds nothing.
    std::size_t const list_size = list.Part ? list.Part->ClearSize : (list.Clear ? list.Clear->size() : 0);
    std::vector<std::uint8_t> head = WriteEnvelopeHead(
        packet_no,
        action,
        body_head.size() + list_size + body_tail.size());
    head.insert(head.end(), body_head.begin(), body_head.end());
    if (Logs(5))
    {
        Log(5, Printf("TQxGateway.WriteData: N=%d, %zu bytes", packet_no, head.size() + list_size + body_tail.size()));
    }
    bool sent = false;
    // A compressed part is reused only on a connection that compresses and does not encrypt. The
    // frame is built around the part's existing blocks, so they are not compressed again.
    if (list.Part && connection->Compress() && !connection->Encrypt())
    {
        auto const around = CompressAround(head, *list.Part, body_tail);
        std::span<std::uint8_t const> const pieces[] = { around.Before, list.Part->Blocks, around.After };
        sent = connection->SendCoded(QXFRAME_COMPRESSED, pieces);
    }
    else if (list.Clear && !connection->Encrypt())
    {
        std::span<std::uint8_t const> const pieces[] = { head, *list.Clear, body_tail };
        sent = connection->SendCoded(0, pieces);
    }
    else
    {
        // A connection that codes its frames otherwise gets the whole envelope coded as usual.
        auto clear = list.Clear ? std::optional<std::vector<std::uint8_t>>(*list.Clear) :
                                  (list.Part ? InflatePart(*list.Part) : std::vector<std::uint8_t>{});
        // When inflating the part yields nothing, nothing is sent and false is returned.
        if (clear)
        {
            head.insert(head.end(), clear->begin(), clear->end());
            head.insert(head.end(), body_tail.begin(), body_tail.end());
            sent = comm_.Send(head, connection);
        }
    }
    return sent;
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TQxGateway::GWACTION_WHO_REMOTE_ROLE(MemoryStream& body, Peer const& connection)
{
    Log(8, "TQxGateway.GWACTION_WHO_REMOTE_ROLE: ENTER");
    try
    {
        // A body that cannot be read throws; the catch below answers with QXERR_EXCEPTION as a
        // gateway notification.
        auto record = ReadWhoRemoteRole(body);
        // Refused before anything changes: a connection filed before stays where it was, one
        // that never identified stays unknown (and is closed when its time to identify ends).
        if (std::string_view const beyond = TextBeyondBound(record); !beyond.empty())
        {
            if (Logs(2))
            {
                Log(2,
                    "TQxGateway.GWACTION_WHO_REMOTE_ROLE: identification from " + PeerText(connection) +
                        " refused: its " + std::string{ beyond } + " is longer than its bound");
            }
            GWCmdSendError(connection, ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
            Log(8, "TQxGateway.GWACTION_WHO_REMOTE_ROLE: LEAVE");
            return;
        }
        // A machine that gives no receive address is reached at the address its connection came
        // from.
        if (record.RecvAddress.empty())
        {
            record.RecvAddress = connection->PeerHost();
        }
        // Filed trimmed; anything but braced GUID text names no machine (and could not name a
        // cache directory later).
        std::string const machine_id{ platform::Trim(record.MachineID) };
        if (!IsValidMachineID(machine_id) || !platform::IsGuidText(machine_id))
        {
            GWCmdSendError(connection, ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
            Log(8, "TQxGateway.GWACTION_WHO_REMOTE_ROLE: LEAVE");
            return;
        }
        if (Logs(7))
        {
            Log(7,
                Printf(
                    "Action:%s MachineID:%s ComputerName:%s UserID:%s Role:%s RecvIPAddress:%s RecvIPPort:%d "
                    "LocalIPAddress:%s LocalIPPort:%d",
                    ActionNameText(ACTION_WHO_REMOTE_ROLE).c_str(),
                    machine_id.c_str(),
                    record.ComputerName.c_str(),
                    record.UserName.c_str(),
                    record.RoleName.c_str(),
                    record.RecvAddress.c_str(),
                    record.RecvPort,
                    record.LocalAddress.c_str(),
                    record.LocalPort));
        }

        TQxGWMachineInfo const info{
            record.ComputerName, record.UserName,     record.RecvAddress,
            record.RecvPort,     record.LocalAddress, record.LocalPort,
        };
        // Each step framed by its pair of lines.
        TQxGWMachineIDList::FilingTrace trace;
        // The trace exists only at level 8, so without it the filing steps write no lines.
        if (Logs(8))
        {
            trace = [this](TQxGWMachineIDList::FilingStep step, bool done)
            {
                using Step = TQxGWMachineIDList::FilingStep;
                char const* const name = step == Step::DeletingPreviousInfo ? "Deleting previous info" :
                    step == Step::AddingCurrentInfo                         ? "Adding current info" :
                                                                              "Adding into right list";
                Log(8, std::string{ "TQxGateway.GWACTION_WHO_REMOTE_ROLE: " } + name + (done ? ": After" : ": Before"));
            };
        }
        TQxGWMachineIDList::Filing filing;
        {
            // Leaving the previous machine, finding or adding the entry and filing into the
            // role's list are one step of the machine list, so no loss of another connection
            // can delete the entry in between.
            std::scoped_lock lock{ membership_mutex_ };
            // File returns the machine this connection was filed under before, if any. Forgetting
            // that machine in the same critical section means its folders are unregistered only
            // when this was its last server connection.
            filing = machines_.File(machine_id, connection, record.RoleName, info, trace);
            ForgetMachine(filing.Previous);
        }
        // The connection has identified, so it is no longer closed for failing to identify in
        // time.
        connection->ClearDeadline();
        // Free for deliveries only once acknowledged: a relayed request must not overtake the
        // acknowledgement that the machine waits for.
        struct ReleaseAfterwards
        {
            TQxCommList* List;
            Peer const& Connection;
            ~ReleaseAfterwards()
            {
                if (List != nullptr)
                {
                    List->Release(Connection);
                }
            }
        } const release{ filing.List, connection };
        GWCmdSendACK(connection, AckWhoRemoteRoleRecord{ filing.Entry->SessionID(), connection->PeerHost() });
    }
    catch (std::exception const& e)
    {
        Log(1, "ERROR. TQxGateway.GWACTION_WHO_REMOTE_ROLE - Error:" + RemoveCRLF(e.what()));
        GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION);
    }
    Log(8, "TQxGateway.GWACTION_WHO_REMOTE_ROLE: LEAVE");
}

void TQxGateway::GWACTION_CONNECTION_LOST(TQxGWSender const& sender, Peer const& connection)
{
    Log(8, "TQxGateway.GWACTION_CONNECTION_LOST: ENTER");
    if (Logs(7))
    {
        Log(7,
            Printf(
                "Sender:%s Role:%s - Removing from lists",
                sender.Entry->MachineID().c_str(),
                sender.RoleName.c_str()));
    }
    {
        std::scoped_lock lock{ membership_mutex_ };
        // Detach and ForgetMachine run under the same lock as filing and RegisterFolder, so a
        // folder cannot be registered for a machine whose folders are being dropped.
        ForgetMachine(machines_.Detach(connection));
    }
    Log(8, "TQxGateway.GWACTION_CONNECTION_LOST: LEAVE");
}

// Forgotten when the list no longer holds this sender's entry under its machine id, for instance
// when the machine's last connection left between receipt and this call. Otherwise Register's true
// result gives Filed and its false result gives FiledWithoutName.
TQxGateway::Filing TQxGateway::RegisterFolder(
    TQxGWSender const& sender,
    std::string const& folder_id,
    std::string const& folder_name,
    TQxGWFolderMachineNode const& logon)
{
    std::scoped_lock lock{ membership_mutex_ };
    if (machines_.Find(sender.Entry->MachineID()) != sender.Entry)
    {
        return Filing::Forgotten;
    }
    return folders_.Register(folder_id, folder_name, logon, sender.Entry->MachineID()) ? Filing::Filed :
                                                                                         Filing::FiledWithoutName;
}

// Acts only when an entry was detached and it was the machine's last server connection. Callers
// hold membership_mutex_. The address cache is optional.
void TQxGateway::ForgetMachine(TQxGWDetached const& detached)
{
    if (!detached.Entry || !detached.LastServerGone)
    {
        return;
    }
    Log(7,
        "It's the last connection with this machine. Deleting all known IP addresses and unregistering all "
        "machine's folders");
    if (address_cache_ != nullptr)
    {
        address_cache_->Delete(detached.Entry->MachineID());
    }
    folders_.UnregisterMachine(detached.Entry->MachineID());
}

// A known machine is answered with its filed addresses and session id; an unknown one gets an
// error whose detail is the requested machine id.
void TQxGateway::GWACTION_QUERY_MACHINEID(MemoryStream& body, Peer const& connection)
{
    Log(8, "TQxGateway.GWACTION_QUERY_MACHINEID: ENTER");
    try
    {
        auto const record = ReadQueryMachineID(body);
        if (auto const entry = machines_.Find(record.MachineID))
        {
            auto const info = entry->Info();
            GWCmdSendACK(
                connection,
                AckQueryMachineIDRecord{
                    entry->MachineID(),
                    info.RecvAddress,
                    info.RecvPort,
                    info.LocalAddress,
                    info.LocalPort,
                    entry->SessionID(),
                });
        }
        else
        {
            GWCmdSendError(connection, ACTION_QUERY_MACHINEID, QXERR_INVALID_MACHINEID, record.MachineID);
        }
    }
    catch (std::exception const& e)
    {
        Log(1, "ERROR. TQxGateway.GWACTION_QUERY_MACHINEID - Error:" + RemoveCRLF(e.what()));
        GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION);
    }
    Log(8, "TQxGateway.GWACTION_QUERY_MACHINEID: LEAVE");
}

void TQxGateway::GWACTION_COMMON_REDIRECT(
    std::int32_t action,
    TQxGWSender const& sender,
    MemoryStream& body,
    Peer const& connection)
{
    Log(8, "TQxGateway.GWACTION_COMMON_REDIRECT: ENTER");
    try
    {
        auto const header = ReadRedirectHeader(body);
        if (Logs(7))
        {
            Log(7,
                Printf(
                    "Action:%s Sender:%s Role:%s FOR REDIRECT TO MachineID:%s",
                    ActionNameText(action).c_str(),
                    sender.Entry->MachineID().c_str(),
                    sender.RoleName.c_str(),
                    header.MachineID.c_str()));
        }

        // The record start is saved and restored, so reading the request to decide on it does not
        // consume the bytes that are relayed below.
        if (TQxGWFolderServices::IsFileRequest(action))
        {
            // Whoever decides a folder's access decides its file requests too, for the machine
            // as identified here, whatever the request's own fields say.
            std::size_t const record_start = body.Position();
            std::int32_t const code = folder_services_
                                          .FileRequestCode(sender, action, body, IsOwnMachineConnection(connection));
            body.Seek(record_start);
            if (code != QXERR_OK)
            {
                GWCmdSendError(connection, action, code);
                Log(8, "TQxGateway.GWACTION_COMMON_REDIRECT: LEAVE");
                return;
            }
        }

        // The relayed body names the sender; every byte after the received header stays as it
        // came.
        std::int32_t const sender_reference = ReferenceIDOf(connection);
        // The relayed body begins with a new header naming the sender's machine id and this
        // connection's reference, so the target's reply can come back to this connection.
        MemoryStream relayed;
        WriteRedirectHeader(sender.Entry->MachineID(), sender_reference, relayed);
        relayed.Write(Unread(body));

        // The target is looked up only after the relayed body is built; an unknown machine gets
        // QXERR_INVALID_MACHINEID.
        auto const target = machines_.Find(header.MachineID);
        if (!target)
        {
            GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_INVALID_MACHINEID);
            Log(8, "TQxGateway.GWACTION_COMMON_REDIRECT: LEAVE");
            return;
        }

        std::string trace;
        if (Logs(4))
        {
            trace = Printf(
                "SEND Action:%s Sender:%s Role:%s TO MachineID:%s ReferenceID:%d. REPLY TO MachineID:%s "
                "ReferenceID:%.8X",
                ActionNameText(action).c_str(),
                sender.Entry->MachineID().c_str(),
                sender.RoleName.c_str(),
                target->MachineID().c_str(),
                header.ReferenceID,
                sender.Entry->MachineID().c_str(),
                static_cast<unsigned>(sender_reference));
        }
        bool delivered = false;
        std::int32_t undelivered = QXERR_NOT_DELIVERED;
        // A non-zero ReferenceID marks a reply. It is tried on the shell, transfer and server
        // lists in that order, and it never falls back to another connection. A reference already
        // forgotten gives a null connection and QXERR_NOT_DELIVERED.
        if (header.ReferenceID != 0)
        {
            // A reply goes to the connection that sent the request, or nowhere.
            auto const exact = references_.Connection(header.ReferenceID);
            for (TQxCommList* const list : { &target->ShellList(), &target->TransferList(), &target->ServerList() })
            {
                if (exact && Deliver(*list, exact, false, action, relayed.Bytes(), trace))
                {
                    delivered = true;
                    break;
                }
            }
        }
        else
        {
            // A request goes to one of the target's folder servers. Once its last one has gone the
            // machine counts as gone: the request is answered at once, as for an unknown machine,
            // rather than after the wait for a folder server that is not there.
            TQxCommList& servers = target->ServerList();
            // May wait up to IdleWait for an idle folder server; the wait ends early when the
            // gateway stops.
            delivered = Deliver(servers, nullptr, true, action, relayed.Bytes(), trace);
            if (!delivered && servers.Deserted())
            {
                undelivered = QXERR_INVALID_MACHINEID;
            }
        }
        if (!delivered)
        {
            GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, undelivered);
        }
    }
    catch (std::exception const& e)
    {
        Log(1,
            Printf(
                "ERROR. TQxGateway.GWACTION_COMMON_REDIRECT. Action:%s Error:%s",
                ActionNameText(action).c_str(),
                RemoveCRLF(e.what()).c_str()));
        GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION);
    }
    Log(8, "TQxGateway.GWACTION_COMMON_REDIRECT: LEAVE");
}

// Takes the exact connection when one is given, waiting at most BusyWait. It then falls back to
// any idle connection only when may_wait is set. The connection is released on every path,
// including a throwing send. The trace line is written only for a sent message and is empty when
// level 4 was off.
bool TQxGateway::Deliver(
    TQxCommList& list,
    Peer const& exact,
    bool may_wait,
    std::int32_t action,
    std::span<std::uint8_t const> relayed,
    std::string_view trace)
{
    Peer taken;
    if (exact)
    {
        // Busy means another delivery is writing to it right now: that ends within one send.
        taken = list.AcquireWhenFree(exact, timings_.BusyWait, StopToken());
    }
    if (!taken && may_wait)
    {
        taken = list.AcquireIdle(timings_.IdleWait, StopToken());
    }
    if (!taken)
    {
        return false;
    }
    bool sent = false;
    try
    {
        sent = WriteData(taken, action, relayed);
    }
    catch (...)
    {
        list.Release(taken);
        throw;
    }
    list.Release(taken);
    if (sent)
    {
        Log(4, trace);
    }
    return sent;
}

// ---------------------------------------------------------------------------------------------
// Replies

namespace
{

// What one reply carries.
struct ReplyContent
{
    // Set for an acknowledgement; the three fields below then go unused.
    GatewayAck const* Ack = nullptr; // an acknowledgement; else an error of:
    std::int32_t Action = 0; // the failed action
    std::int32_t ErrorCode = 0;
    // A view, so the text it refers to must outlive Prepare.
    std::string_view Detail{};
};

using Texts = std::vector<std::string>;

// One row of the reply table: which reply it is, how its body is written and what its line says.
// The line's first value is the action's name (the row's, or the failed action's for the generic
// error); every other %s or %d takes the next of Values.
struct ReplyRow
{
    // The action of the message sent, not the action being answered.
    std::int32_t Reply; // ACTION_ACK or ACTION_ERROR
    char const* Name; // nullptr: the failed action's name
    char const* Format;
    bool (*Matches)(ReplyContent const&);
    void (*Write)(ReplyContent const&, MemoryStream&);
    Texts (*Values)(ReplyContent const&);
};

// A row matches only the one acknowledgement record type it writes.
template<typename Record>
bool IsAck(ReplyContent const& reply)
{
    return reply.Ack != nullptr && std::holds_alternative<Record>(*reply.Ack);
}

template<typename Record>
Record const& AckOf(ReplyContent const& reply)
{
    return std::get<Record>(*reply.Ack);
}

template<typename Record, void (*Writer)(Record const&, MemoryStream&)>
void WriteAckRow(ReplyContent const& reply, MemoryStream& stream)
{
    Writer(AckOf<Record>(reply), stream);
}

// Matches errors by the failed action, so each listed action gets its own body layout.
template<std::int32_t Action>
bool IsErrorOf(ReplyContent const& reply)
{
    return reply.Ack == nullptr && reply.Action == Action;
}

template<void (*Writer)(std::int32_t, std::string_view, MemoryStream&)>
void WriteErrorRow(ReplyContent const& reply, MemoryStream& stream)
{
    Writer(reply.ErrorCode, reply.Detail, stream);
}

// The error code, then the detail (a machine id or folder id, as the row's format says).
Texts CodeAndDetail(ReplyContent const& reply)
{
    return { std::to_string(reply.ErrorCode), std::string{ reply.Detail } };
}

// The first row that matches a reply is its row; the generic error, last, matches every error.
ReplyRow const ReplyTable[] = {
    { ACTION_ACK,
      "ACTION_WHO_REMOTE_ROLE",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" SessionID=\"%s\" RecvIP=\"%s\"",
      &IsAck<AckWhoRemoteRoleRecord>,
      &WriteAckRow<AckWhoRemoteRoleRecord, &WriteAckWhoRemoteRole>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckWhoRemoteRoleRecord>(reply);
          return { ack.SessionID, ack.RecvAddress };
      } },
    { ACTION_ACK,
      "ACTION_QUERY_MACHINEID",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" MachineID=\"%s\" Recv=\"%s:%d\" Local=\"%s:%d\" SessionID=\"%s\"",
      &IsAck<AckQueryMachineIDRecord>,
      &WriteAckRow<AckQueryMachineIDRecord, &WriteAckQueryMachineID>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckQueryMachineIDRecord>(reply);
          return { ack.MachineID,
                   ack.RecvAddress,
                   std::to_string(ack.RecvPort),
                   ack.LocalAddress,
                   std::to_string(ack.LocalPort),
                   ack.SessionID };
      } },
    { ACTION_ACK,
      "ACTION_LOGON_TO_FOLDER",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\" LogonAsPublisher=\"%s\"",
      &IsAck<AckLogonToFolderRecord>,
      &WriteAckRow<AckLogonToFolderRecord, &WriteAckLogonToFolder>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckLogonToFolderRecord>(reply);
          return { ack.FolderID, BooleanText(ack.LogonAsPublisher) };
      } },
    { ACTION_ACK,
      "ACTION_REGISTER_FOLDER",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\" SessionID=\"%s\"",
      &IsAck<AckRegisterFolderRecord>,
      &WriteAckRow<AckRegisterFolderRecord, &WriteAckRegisterFolder>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckRegisterFolderRecord>(reply);
          return { ack.FolderID, ack.SessionID };
      } },
    { ACTION_ACK,
      "ACTION_UNREGISTER_FOLDER",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\"",
      &IsAck<AckUnregisterFolderRecord>,
      &WriteAckRow<AckUnregisterFolderRecord, &WriteAckUnregisterFolder>,
      [](ReplyContent const& reply) -> Texts
      {
          return { AckOf<AckUnregisterFolderRecord>(reply).FolderID };
      } },
    { ACTION_ACK,
      "ACTION_FIND_FOLDER",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\" FolderName=\"%s\" MachineID=\"%s\"",
      &IsAck<AckFindFolderRecord>,
      &WriteAckRow<AckFindFolderRecord, &WriteAckFindFolder>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckFindFolderRecord>(reply);
          return { ack.FolderID, ack.FolderName, ack.MachineID };
      } },
    { ACTION_ACK,
      "ACTION_FILELIST_MD5",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\" RelativePath=\"%s\" UpdateOrder=\"%s\"",
      &IsAck<AckFileListMD5Record>,
      &WriteAckRow<AckFileListMD5Record, &WriteAckFileListMD5>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckFileListMD5Record>(reply);
          return { ack.FolderID, ack.RelativePath, BooleanText(ack.UpdateOrder) };
      } },
    { ACTION_ACK,
      "ACTION_FILELIST_SEND",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" FolderID=\"%s\" RelativePath=\"%s\" MD5=\"%s\"",
      &IsAck<AckFileListSendRecord>,
      &WriteAckRow<AckFileListSendRecord, &WriteAckFileListSend>,
      [](ReplyContent const& reply) -> Texts
      {
          auto const& ack = AckOf<AckFileListSendRecord>(reply);
          return { ack.FolderID, ack.RelativePath, ack.MD5 };
      } },
    { ACTION_ACK,
      "ACTION_QUERY_FILELIST",
      "TQxGateway.GWCmdSendACK: Action=\"%s\" MachineCount=\"%d\"",
      &IsAck<AckQueryFileListRecord>,
      &WriteAckRow<AckQueryFileListRecord, &WriteAckQueryFileList>,
      [](ReplyContent const& reply) -> Texts
      {
          return { std::to_string(AckOf<AckQueryFileListRecord>(reply).MachineCount) };
      } },
    { ACTION_ERROR,
      "ACTION_QUERY_MACHINE_ID",
      "TQxGateway.GWCmdSendError: Action=\"%s\" ErrorCode=\"%d\" MachineID=\"%s\"",
      &IsErrorOf<ACTION_QUERY_MACHINEID>,
      &WriteErrorRow<&WriteErrorQueryMachineID>,
      &CodeAndDetail },
    { ACTION_ERROR,
      "ACTION_LOGON_TO_FOLDER",
      "TQxGateway.GWCmdSendError: Action=\"%s\" ErrorCode=\"%d\" FolderID=\"%s\"",
      &IsErrorOf<ACTION_LOGON_TO_FOLDER>,
      &WriteErrorRow<&WriteErrorLogonToFolder>,
      &CodeAndDetail },
    { ACTION_ERROR,
      "ACTION_REGISTER_FOLDER",
      "TQxGateway.GWCmdSendError: Action=\"%s\" ErrorCode=\"%d\" FolderID=\"%s\"",
      &IsErrorOf<ACTION_REGISTER_FOLDER>,
      &WriteErrorRow<&WriteErrorRegisterFolder>,
      &CodeAndDetail },
    { ACTION_ERROR,
      "ACTION_FIND_FOLDER",
      "TQxGateway.GWCmdSendError: Action=\"%s\" ErrorCode=\"%d\" FolderID=\"%s\" FolderName=\"%s\"",
      &IsErrorOf<ACTION_FIND_FOLDER>,
      &WriteErrorRow<&WriteErrorFindFolder>,
      [](ReplyContent const& reply) -> Texts
      {
          // The requested FolderID stands in both places.
          return { std::to_string(reply.ErrorCode), std::string{ reply.Detail }, std::string{ reply.Detail } };
      } },
    { ACTION_ERROR,
      nullptr,
      "TQxGateway.GWCmdSendError: Action=\"%s\" ErrorCode=\"%d\"",
      [](ReplyContent const& reply) { return reply.Ack == nullptr; },
      [](ReplyContent const& reply, MemoryStream& stream) { WriteError(reply.Action, reply.ErrorCode, stream); },
      [](ReplyContent const& reply) -> Texts
      {
          return { std::to_string(reply.ErrorCode) };
      } },
};

// The format with each %s or %d replaced by the next value (missing ones by nothing).
std::string FillFormat(std::string_view format, Texts const& values)
{
    // Example: the format Action="%s" Code="%d" with the values {"X", "5"} gives Action="X"
    // Code="5". A % followed by any other character is copied unchanged.
    std::string line;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd'))
        {
            if (next < values.size())
            {
                line += values[next++];
            }
            // Skips the s or d that follows the percent sign, whether or not a value was left for
            // it.
            ++i;
            continue;
        }
        line += format[i];
    }
    return line;
}

// Line stays empty when Prepare was not asked for it.
struct PreparedReply
{
    std::int32_t Action = 0; // ACTION_ACK or ACTION_ERROR
    MemoryStream Body;
    std::string Line; // empty unless asked for
};

// The reply's row of the table writes its body and, when asked, its line.
PreparedReply Prepare(ReplyContent const& reply, bool with_line)
{
    // The first matching row decides. An error for an action with no row of its own falls through
    // to the generic row.
    auto const row = std::find_if(
        std::begin(ReplyTable),
        std::end(ReplyTable),
        [&](ReplyRow const& candidate) { return candidate.Matches(reply); });
    PreparedReply prepared;
    prepared.Action = row->Reply;
    row->Write(reply, prepared.Body);
    if (with_line)
    {
        Texts values = row->Values(reply);
        // The action name always fills the first placeholder: the row's name, or the failed
        // action's name for the generic row. For a generic error with code 7, the values become
        // that name, then "7".
        values.insert(values.begin(), row->Name != nullptr ? std::string{ row->Name } : ActionNameText(reply.Action));
        prepared.Line = FillFormat(row->Format, values);
    }
    return prepared;
}

} // namespace

bool TQxGateway::SendReply(
    Peer const& connection,
    std::int32_t action,
    MemoryStream const& body,
    std::string const& line)
{
    // The line goes first, so that whoever reads the reply can already find it in the log.
    Log(8, line);
    // Written as a single envelope by WriteData; false when the connection is null or the send
    // fails.
    return WriteData(connection, action, body.Bytes());
}

bool TQxGateway::GWCmdSendACK(Peer const& connection, GatewayAck const& ack)
{
    // The line is built only when level 8 is on, so replies cost no formatting otherwise.
    auto const reply = Prepare(ReplyContent{ .Ack = &ack }, Logs(8));
    return SendReply(connection, reply.Action, reply.Body, reply.Line);
}

bool TQxGateway::GWCmdSendError(
    Peer const& connection,
    std::int32_t action,
    std::int32_t error_code,
    std::string_view detail)
{
    // detail is referenced, not copied, while the reply is prepared within this call.
    auto const reply = Prepare(ReplyContent{ .Action = action, .ErrorCode = error_code, .Detail = detail }, Logs(8));
    return SendReply(connection, reply.Action, reply.Body, reply.Line);
}

} // namespace qx
