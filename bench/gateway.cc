// Cost of the gateway, with its clients as bare sockets (they add kernel buffers but no threads
// and next to no resident memory):
//   1. hostile peers: 64 connections that never identify themselves, each sending one
//      compressed frame of some 73 KB that inflates to 16 MiB and then keep-alives; the
//      process's resident memory before, at its peak during, and after they closed, and how
//      long a new machine's identification takes meanwhile;
//   2. holds 2,000 and then 10,000 identified connections, each its own machine, and prints the
//      process's resident memory and threads (the connections stay for the rest); their client
//      ends live in a child process, since the descriptors of both ends would not fit in one;
//   3. with them held, ACTION_QUERY_MACHINEID request-replies from 50 clients at once: rate,
//      p50 and p99;
//   4. 16 KiB file blocks relayed from 20 owners to 20 requesters (the reply path of a
//      download) of a folder the gateway's own machine registered, compressible and random,
//      beside the frame layer's own coding plus decoding of the same payload on one thread in
//      the same run;
//   5. listings: 50 contributors store their list of one directory of 200 files each, then 200
//      members list that directory at once, over and over: listings per second and p99 of one
//      listing (its count and every list received), beside a server of the frame layer alone
//      that answers the same requests with the same stored messages (ACK and lists, each frame
//      coded as it is sent), measured in the same run with the same clients.
//
//   bench_gateway [--quick] [--listings]   --quick: a few connections and iterations (a smoke
//                                           run); --listings: the listings alone
//
// Exits with 1 when any relay stream failed (an owner or a requester could not connect, send or
// receive, or a requester did not get all its blocks).
//
// MB/s counts the bytes of the blocks delivered to requesters, 10^6 to the MB.
#include "server/gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench/payloads.h"
#include "bench/private_home.h"
#include "core/actions.h"
#include "core/envelope.h"
#include "core/file_list_stream.h"
#include "core/frame.h"
#include "core/memory_budget.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/datetime.h"
#include "platform/identity.h"
#include "platform/process_limits.h"
#include "platform/socket.h"

namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using qx::bench::FrameRoundTripSeconds;
using qx::bench::MegabytesPerSecond;
using qx::bench::RandomPayload;
using qx::bench::Seconds;
using qx::bench::TextPayload;

constexpr std::size_t BlockSize = 16 * 1024;

struct Settings
{
    std::vector<int> Connections{ 2000, 10000 };
    int HostilePeers = 64;
    std::chrono::milliseconds HostileHold{ 3000 };
    int QueryClients = 50;
    std::chrono::milliseconds QueryTime{ 3000 };
    int Pairs = 20;
    int BlocksPerPair = 400;
    int CodecRounds = 2048;
    int Contributors = 50;
    int EntriesPerList = 200;
    int Members = 200;
    std::chrono::milliseconds ListingTime{ 3000 };
};

// Every client's request-reply times (ms) in one list, sorted.
std::vector<double> SortedLatencies(std::vector<std::vector<double>> const& latencies)
{
    std::vector<double> all;
    for (auto const& mine : latencies)
    {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// The value below which the fraction P of the sorted values lies; 0 when there are none.
double Percentile(std::vector<double> const& sorted, double p)
{
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// What clients asking at once measured: every request-reply time (ms), sorted, and how many
// clients failed.
struct ClientsResult
{
    std::vector<double> Latencies;
    int Failures = 0;
};

struct ProcessStatus
{
    double ResidentMB = 0;
    int Threads = 0;
};

ProcessStatus ReadStatus()
{
    ProcessStatus status;
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            status.ResidentMB = std::stod(line.substr(6)) / 1024.0;
        }
        else if (line.rfind("Threads:", 0) == 0)
        {
            status.Threads = std::stoi(line.substr(8));
        }
    }
    return status;
}

// A machine's connection as a bare socket: frames written and read by the frame routines.
class RawClient
{
public:
    bool Connect(std::uint16_t port)
    {
        std::error_code ec;
        socket_ = qx::platform::Socket::Connect("127.0.0.1", port, 5000ms, ec);
        return !ec && socket_.Valid();
    }

    bool Send(std::int32_t action, std::span<std::uint8_t const> body)
    {
        auto const envelope = qx::WriteEnvelope(seq_no_++, action, body);
        return qx::IOHandlerSendBuffer(
            socket_,
            true,
            false,
            envelope,
            10000ms,
            qx::platform::ToDateTime(std::chrono::system_clock::now()));
    }

    // The next message, waiting at most `timeout` for each frame to begin.
    std::optional<qx::Envelope> Receive(std::chrono::milliseconds timeout = 30000ms)
    {
        for (;;)
        {
            if (socket_.WaitReadable(timeout) != qx::platform::Readiness::Readable)
            {
                return std::nullopt;
            }
            auto const status = qx::ReceiveFrame(socket_, frame_, qx::ClientReceiveDumpTitle);
            if (status == qx::FrameReceiveStatus::KeepAlive)
            {
                continue;
            }
            if (status != qx::FrameReceiveStatus::Frame)
            {
                return std::nullopt;
            }
            return qx::ReadEnvelope(qx::DecodeFrame(frame_.Header, frame_.Payload(), inflated_));
        }
    }

    bool Identify(std::string const& machine_id, std::string_view role)
    {
        qx::MemoryStream body;
        qx::WriteWhoRemoteRole(
            qx::WhoRemoteRoleRecord{ machine_id, "BENCH", "bench", std::string{ role }, "", 0, "10.0.0.1", 3216 },
            body);
        if (!Send(qx::ACTION_WHO_REMOTE_ROLE, body.Bytes()))
        {
            return false;
        }
        auto const reply = Receive();
        return reply && reply->Action == qx::ACTION_ACK;
    }

    // Reads one frame and drops it undecoded (the lists of a listing: their count is what matters).
    bool SkipFrame(std::chrono::milliseconds timeout = 30000ms)
    {
        for (;;)
        {
            if (socket_.WaitReadable(timeout) != qx::platform::Readiness::Readable)
            {
                return false;
            }
            auto const status = qx::ReceiveFrame(socket_, frame_, qx::ClientReceiveDumpTitle);
            if (status == qx::FrameReceiveStatus::KeepAlive)
            {
                continue;
            }
            return status == qx::FrameReceiveStatus::Frame;
        }
    }

    bool Redirect(
        std::int32_t action,
        std::string_view target,
        std::int32_t reference_id,
        std::span<std::uint8_t const> rest)
    {
        qx::MemoryStream body;
        qx::WriteRedirectHeader(target, reference_id, body);
        body.Write(rest);
        return Send(action, body.Bytes());
    }

private:
    qx::platform::Socket socket_;
    std::int32_t seq_no_ = 0;
    qx::ReceivedFrame frame_;
    std::vector<std::uint8_t> inflated_;
};

// Clients connected to Port and identified as shells ask at once, each over and over for Time.
// MakeAsker(c) gives client c's asker, which sends one request and reads its reply: false when
// that failed (the client stops). Each asking is timed from its call to its return.
template<typename MakeAsker>
ClientsResult RunClients(int clients, std::uint16_t port, std::chrono::milliseconds time, MakeAsker make_asker)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> failures{ 0 };
    std::latch ready(clients + 1);
    std::atomic<bool> go{ false };
    SteadyClock::time_point deadline;
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c)
        {
            threads.emplace_back(
                [&, c]
                {
                    auto ask = make_asker(c);
                    RawClient client;
                    bool const identified = client.Connect(port) &&
                        client.Identify(qx::platform::NewGuidText(), "SHELL");
                    ready.count_down();
                    while (!go.load())
                    {
                        std::this_thread::yield();
                    }
                    if (!identified)
                    {
                        ++failures;
                        return;
                    }
                    auto& mine = latencies[static_cast<std::size_t>(c)];
                    while (SteadyClock::now() < deadline)
                    {
                        auto const asked = SteadyClock::now();
                        if (!ask(client))
                        {
                            ++failures;
                            return;
                        }
                        mine.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count());
                    }
                });
        }
        ready.count_down();
        ready.wait();
        deadline = SteadyClock::now() + time;
        go.store(true);
    }
    return ClientsResult{ SortedLatencies(latencies), failures.load() };
}

std::unique_ptr<qx::TQxGateway> StartGateway()
{
    qx::GatewaySettings settings;
    settings.MachineID = qx::platform::NewGuidText();
    settings.ListenAddress = "127.0.0.1";
    settings.AddressCache = nullptr;
    settings.LogLevel = 0;
    auto gateway = std::make_unique<qx::TQxGateway>(std::move(settings));
    gateway->SetPort(0);
    if (!gateway->Open())
    {
        std::fprintf(stderr, "the gateway cannot listen: %s\n", gateway->LastError().message().c_str());
        return nullptr;
    }
    return gateway;
}

// The client ends of held connections, in a child process forked before any thread exists. It
// reads "count port" lines and answers each with the MachineIDs it identified, one a line, then
// "END"; an empty line or the end of its input ends it.
class ConnectionHolder
{
public:
    ConnectionHolder() = default;

    ~ConnectionHolder()
    {
        if (to_child_ != nullptr)
        {
            std::fclose(to_child_);
        }
        if (from_child_ != nullptr)
        {
            std::fclose(from_child_);
        }
        if (child_ > 0)
        {
            waitpid(child_, nullptr, 0);
        }
    }

    ConnectionHolder(ConnectionHolder const&) = delete;
    ConnectionHolder& operator=(ConnectionHolder const&) = delete;

    bool Start()
    {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
        {
            return false;
        }
        child_ = fork();
        if (child_ < 0)
        {
            return false;
        }
        if (child_ == 0)
        {
            close(down[1]);
            close(up[0]);
            Serve(fdopen(down[0], "r"), fdopen(up[1], "w"));
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_child_ = fdopen(down[1], "w");
        from_child_ = fdopen(up[0], "r");
        return to_child_ != nullptr && from_child_ != nullptr;
    }

    // Count more identified connections, each its own machine; gives their MachineIDs.
    std::vector<std::string> Add(int count, std::uint16_t port)
    {
        std::vector<std::string> machine_ids;
        std::fprintf(to_child_, "%d %u\n", count, static_cast<unsigned>(port));
        std::fflush(to_child_);
        char line[128];
        while (std::fgets(line, sizeof line, from_child_) != nullptr)
        {
            std::string_view text{ line };
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            {
                text.remove_suffix(1);
            }
            if (text == "END")
            {
                break;
            }
            machine_ids.emplace_back(text);
        }
        return machine_ids;
    }

private:
    static void Serve(FILE* commands, FILE* answers)
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        int count = 0;
        unsigned port = 0;
        while (commands != nullptr && answers != nullptr && std::fscanf(commands, "%d %u", &count, &port) == 2)
        {
            for (int i = 0; i < count; ++i)
            {
                auto client = std::make_unique<RawClient>();
                std::string const machine_id = qx::platform::NewGuidText();
                if (!client->Connect(static_cast<std::uint16_t>(port)) || !client->Identify(machine_id, "SERVER"))
                {
                    std::fprintf(stderr, "connection %zu failed\n", clients.size());
                    break;
                }
                clients.push_back(std::move(client));
                std::fprintf(answers, "%s\n", machine_id.c_str());
            }
            std::fprintf(answers, "END\n");
            std::fflush(answers);
        }
    }

    pid_t child_ = -1;
    FILE* to_child_ = nullptr;
    FILE* from_child_ = nullptr;
};

// Connects and identifies a new machine; the milliseconds that took, none when it failed.
std::optional<double> IdentifyMilliseconds(RawClient& client, qx::TQxGateway& gateway)
{
    auto const start = SteadyClock::now();
    if (!client.Connect(gateway.ListeningPort()) || !client.Identify(qx::platform::NewGuidText(), "SHELL"))
    {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// 1. Hostile peers.
void HostileFigures(Settings const& settings, qx::TQxGateway& gateway)
{
    // One frame, coded once: an envelope whose body is 16 MiB of zeros less the envelope's own
    // bytes, compressed as every sender compresses.
    std::vector<std::uint8_t> wire;
    std::size_t clear_size = 0;
    {
        Bytes const zeros(qx::MaxInflatedPayloadSize - 64, 0);
        auto const envelope = qx::WriteEnvelope(0, qx::ACTION_QUERY_MACHINEID, zeros);
        clear_size = envelope.size();
        auto const frame = qx::EncodeFrame(
            envelope,
            true,
            false,
            qx::platform::ToDateTime(std::chrono::system_clock::now()));
        auto const header = qx::EncodeFrameHeader(frame.Header);
        wire.assign(header.begin(), header.end());
        wire.insert(wire.end(), frame.Payload.begin(), frame.Payload.end());
    }
    std::size_t const baseline_connections = gateway.ConnectionCount();
    auto const before = ReadStatus();

    // The peak is sampled while the frames are taken in and held.
    std::atomic<double> peak{ before.ResidentMB };
    std::atomic<bool> sampling{ true };
    std::jthread sampler(
        [&]
        {
            while (sampling.load())
            {
                double const now = ReadStatus().ResidentMB;
                if (now > peak.load())
                {
                    peak.store(now);
                }
                std::this_thread::sleep_for(2ms);
            }
        });

    std::vector<qx::platform::Socket> hostile;
    for (int i = 0; i < settings.HostilePeers; ++i)
    {
        std::error_code ec;
        auto socket = qx::platform::Socket::Connect("127.0.0.1", gateway.ListeningPort(), 5000ms, ec);
        if (socket.Valid())
        {
            hostile.push_back(std::move(socket));
        }
    }
    for (auto& socket : hostile)
    {
        socket.SendAll(wire, 10000ms);
    }
    // Keep-alives while they are held; meanwhile new machines identify themselves: one as the
    // frames arrive, one while they are held.
    auto const keep_alive = qx::EncodeFrameHeader(qx::FrameHeader{ 0, 0.0, qx::QXFRAME_EMPTY });
    RawClient arriving;
    RawClient holding;
    auto const arriving_ms = IdentifyMilliseconds(arriving, gateway);
    auto const hold_until = SteadyClock::now() + settings.HostileHold;
    std::optional<double> holding_ms;
    bool held_one = false;
    while (SteadyClock::now() < hold_until)
    {
        for (auto& socket : hostile)
        {
            socket.SendAll(keep_alive, 100ms);
        }
        std::this_thread::sleep_for(settings.HostileHold / 8);
        if (!held_one)
        {
            held_one = true;
            holding_ms = IdentifyMilliseconds(holding, gateway);
        }
    }
    std::size_t const newcomers = (arriving_ms ? 1 : 0) + (holding_ms ? 1 : 0);
    auto const during = ReadStatus();
    std::size_t const still_open = gateway.ConnectionCount() - baseline_connections - newcomers;

    hostile.clear();
    auto const closing = SteadyClock::now();
    while (gateway.ConnectionCount() > baseline_connections + newcomers && SteadyClock::now() - closing < 10s)
    {
        std::this_thread::sleep_for(5ms);
    }
    sampling.store(false);
    sampler.join();
    // The last lease that ends gives the freed memory back; a moment for the threads to go.
    std::this_thread::sleep_for(200ms);
    auto const after = ReadStatus();

    std::printf(
        "Hostile peers: %d unidentified connections, each one %zu-byte frame inflating to %zu bytes, then keep-alives\n",
        settings.HostilePeers,
        wire.size(),
        clear_size);
    std::printf(
        "  resident: %.1f MB before, %.1f MB at the peak, %.1f MB after %.1f s, %.1f MB after they closed "
        "(%+.1f MB)\n",
        before.ResidentMB,
        peak.load(),
        during.ResidentMB,
        Seconds(settings.HostileHold),
        after.ResidentMB,
        after.ResidentMB - before.ResidentMB);
    std::printf("  goal: under 300 MB throughout, within 50 MB of the start after they closed\n");
    std::printf(
        "  %zu of them still open while held (the others' frames found the frame memory budget of %zu MiB "
        "spent and were closed)\n",
        still_open,
        qx::FrameMemoryBudget().Capacity() / (1024 * 1024));
    auto const identify_text = [](std::optional<double> ms)
    {
        char text[32] = "FAILED";
        if (ms)
        {
            std::snprintf(text, sizeof text, "%.2f ms", *ms);
        }
        return std::string{ text };
    };
    std::printf(
        "  a new machine identified in %s as the frames arrived, in %s while they were held\n\n",
        identify_text(arriving_ms).c_str(),
        identify_text(holding_ms).c_str());
}

// 2. Connections held.
void HoldConnections(
    int wanted,
    ConnectionHolder& holder,
    qx::TQxGateway& gateway,
    std::vector<std::string>& machine_ids)
{
    int const more = wanted - static_cast<int>(machine_ids.size());
    auto const before = ReadStatus();
    auto const start = SteadyClock::now();
    auto added = holder.Add(more, gateway.ListeningPort());
    auto const took = Seconds(SteadyClock::now() - start);
    auto const after = ReadStatus();
    std::size_t const count = added.size();
    machine_ids.insert(machine_ids.end(), added.begin(), added.end());
    std::printf("Connections held (each its own machine, identified as SERVER): %zu\n", machine_ids.size());
    std::printf("  %zu more connections identified in %.2f s\n", count, took);
    std::printf(
        "  resident: %.1f MB before, %.1f MB after (%.1f KB per added connection); goal: within 500 MB for "
        "10,000\n",
        before.ResidentMB,
        after.ResidentMB,
        count == 0 ? 0.0 : (after.ResidentMB - before.ResidentMB) * 1024.0 / static_cast<double>(count));
    std::printf("  threads: %d before, %d after\n", before.Threads, after.Threads);
    std::printf(
        "  machines known to the gateway: %d (connection cap %zu)\n\n",
        gateway.Machines().Count(),
        gateway.MaxConnections());
}

// 2. Request-reply rate of ACTION_QUERY_MACHINEID.
void QueryFigures(Settings const& settings, qx::TQxGateway& gateway, std::vector<std::string> const& machine_ids)
{
    auto const run = RunClients(
        settings.QueryClients,
        gateway.ListeningPort(),
        settings.QueryTime,
        [&](int c)
        {
            return [&, pick = static_cast<std::uint32_t>(c) * 2654435761u](RawClient& client) mutable
            {
                pick = pick * 1103515245u + 12345u;
                std::string const& asked = machine_ids.empty() ? gateway.MachineID() :
                                                                 machine_ids[(pick >> 8) % machine_ids.size()];
                qx::MemoryStream body;
                qx::WriteQueryMachineID(qx::QueryMachineIDRecord{ asked }, body);
                if (!client.Send(qx::ACTION_QUERY_MACHINEID, body.Bytes()))
                {
                    return false;
                }
                auto const reply = client.Receive();
                return reply && (reply->Action == qx::ACTION_ACK || machine_ids.empty());
            };
        });
    auto const& all = run.Latencies;
    std::printf(
        "ACTION_QUERY_MACHINEID from %d clients for %.1f s (%zu machines known)\n",
        settings.QueryClients,
        Seconds(settings.QueryTime),
        machine_ids.size());
    std::printf(
        "  %.0f request-replies/s, p50 %.3f ms, p99 %.3f ms; goal: at least 10,000/s with p99 under 5 ms\n",
        static_cast<double>(all.size()) / Seconds(settings.QueryTime),
        Percentile(all, 0.50),
        Percentile(all, 0.99));
    if (run.Failures != 0)
    {
        std::printf("  %d clients failed\n", run.Failures);
    }
    std::printf("\n");
}

// The frame layer alone: one coding and one decoding of the block, compressed, not encrypted.
double FrameMegabytesPerSecond(Bytes const& block, int rounds)
{
    auto const seconds = FrameRoundTripSeconds(block, true, false, rounds);
    return MegabytesPerSecond(static_cast<double>(block.size()) * rounds, seconds);
}

// The folder whose files the relay figures fetch: registered by the gateway's own machine, so
// that the gateway relays the requests for it (a folder it holds no registration of it refuses).
// Empty when the registration failed.
std::string RegisterRelayFolder(qx::TQxGateway& gateway)
{
    RawClient own;
    if (!own.Connect(gateway.ListeningPort()) || !own.Identify(gateway.MachineID(), "SERVER"))
    {
        return {};
    }
    qx::RegisterFolderRecord record;
    record.FolderID = qx::platform::NewGuidText();
    record.FolderName = "BenchRelay";
    record.Owner = true;
    qx::MemoryStream body;
    qx::WriteRegisterFolder(record, body);
    if (!own.Send(qx::ACTION_REGISTER_FOLDER, body.Bytes()))
    {
        return {};
    }
    auto const reply = own.Receive();
    return reply && reply->Action == qx::ACTION_ACK ? record.FolderID : std::string{};
}

struct RelayRun
{
    double MegabytesPerSecond = 0; // of the blocks delivered
    int Failures = 0; // owners and requesters that failed
    int Delivered = 0; // streams whose requester got every block
};

// 3. Blocks from owners to requesters, as replies to the requesters' exact connections.
RelayRun RelayBlocks(
    Settings const& settings,
    qx::TQxGateway& gateway,
    std::string const& folder_id,
    Bytes const& block)
{
    std::atomic<int> failures{ 0 };
    std::atomic<int> delivered{ 0 };
    std::atomic<long long> delivered_blocks{ 0 };
    std::latch connected(settings.Pairs * 2 + 1);
    std::latch requested(settings.Pairs);
    std::latch streaming(1);
    std::latch finished(settings.Pairs);
    SteadyClock::time_point start;
    qx::MemoryStream block_record;
    qx::WriteSendFileBlock(block, block_record);
    std::span<std::uint8_t const> const block_bytes(block_record.Bytes());
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < settings.Pairs; ++p)
        {
            std::string const owner_id = qx::platform::NewGuidText();
            std::string const requester_id = qx::platform::NewGuidText();
            // The owner's folder server: takes the request, then streams the blocks back.
            threads.emplace_back(
                [&, owner_id, requester_id]
                {
                    RawClient owner;
                    bool const ok = owner.Connect(gateway.ListeningPort()) && owner.Identify(owner_id, "SERVER");
                    connected.count_down();
                    auto const request = ok ? owner.Receive() : std::nullopt;
                    requested.count_down();
                    if (!request || request->Action != qx::ACTION_RECEIVE_FILE)
                    {
                        ++failures;
                        return;
                    }
                    auto body = request->Body;
                    auto const header = qx::ReadRedirectHeader(body);
                    streaming.wait();
                    for (int b = 0; b < settings.BlocksPerPair; ++b)
                    {
                        if (!owner.Redirect(
                                qx::ACTION_SEND_FILE_BLOCK,
                                header.MachineID,
                                header.ReferenceID,
                                block_bytes))
                        {
                            ++failures;
                            return;
                        }
                    }
                });
            // The requester: asks for the file, then reads every block.
            threads.emplace_back(
                [&, owner_id, requester_id]
                {
                    RawClient requester;
                    bool const ok = requester.Connect(gateway.ListeningPort()) &&
                        requester.Identify(requester_id, "TRANSFER");
                    connected.count_down();
                    connected.wait();
                    qx::MemoryStream request;
                    qx::WriteReceiveFile(
                        qx::ReceiveFileRecord{ "{S}", folder_id, "\\big.bin", false, 0, 0, false },
                        request);
                    if (!ok || !requester.Redirect(qx::ACTION_RECEIVE_FILE, owner_id, 0, request.Bytes()))
                    {
                        ++failures;
                        finished.count_down();
                        return;
                    }
                    int received = 0;
                    for (; received < settings.BlocksPerPair; ++received)
                    {
                        auto const message = requester.Receive();
                        if (!message || message->Action != qx::ACTION_SEND_FILE_BLOCK ||
                            message->Body.Size() < block.size())
                        {
                            ++failures;
                            break;
                        }
                    }
                    delivered_blocks += received;
                    delivered += received == settings.BlocksPerPair ? 1 : 0;
                    finished.count_down();
                });
        }
        connected.count_down();
        connected.wait();
        // Measured from the moment every owner holds its request (or gave up waiting for it).
        requested.wait();
        start = SteadyClock::now();
        streaming.count_down();
        finished.wait();
    }
    auto const seconds = Seconds(SteadyClock::now() - start);
    return RelayRun{
        MegabytesPerSecond(static_cast<double>(BlockSize) * static_cast<double>(delivered_blocks.load()), seconds),
        failures.load(),
        delivered.load(),
    };
}

// False when any stream of a run failed.
bool RelayFigures(Settings const& settings, qx::TQxGateway& gateway)
{
    std::printf(
        "Relay of %zu-byte blocks, %d owner-requester pairs, %d blocks each\n",
        BlockSize,
        settings.Pairs,
        settings.BlocksPerPair);
    std::string const folder_id = RegisterRelayFolder(gateway);
    if (folder_id.empty())
    {
        std::printf("  the relay's folder could not be registered\n");
        return false;
    }
    std::printf("  %-8s %12s %22s %8s\n", "data", "relay MB/s", "frame code+decode MB/s", "ratio");
    struct Data
    {
        char const* Name;
        Bytes Block;
    };
    Data const data[] = { { "text", TextPayload(BlockSize) }, { "random", RandomPayload(BlockSize) } };
    bool every_stream_delivered = true;
    for (auto const& [name, block] : data)
    {
        double const frames_before = FrameMegabytesPerSecond(block, settings.CodecRounds);
        auto const run = RelayBlocks(settings, gateway, folder_id, block);
        double const frames = std::max(frames_before, FrameMegabytesPerSecond(block, settings.CodecRounds));
        double const relay = run.MegabytesPerSecond;
        std::printf("  %-8s %12.1f %22.1f %8.2f\n", name, relay, frames, frames > 0 ? relay / frames : 0.0);
        if (run.Failures != 0 || run.Delivered != settings.Pairs)
        {
            std::printf(
                "  FAILED: %d of %d streams delivered every block (%d owners and requesters failed)\n",
                run.Delivered,
                settings.Pairs,
                run.Failures);
            every_stream_delivered = false;
        }
    }
    std::printf("  goal: relay at least half of the frame layer's rate\n");
    return every_stream_delivered;
}

// 5. Listings.

// One directory of Entries files for each contributor, listed and streamed as its folder server
// would: a real file list (some 400 bytes per file) that speaks for the contributor (the gateway
// stores no other). This process writes them, so its own MachineID is put back by the
// contributor's, a text of the same length.
std::vector<Bytes> ContributorLists(int entries, std::vector<std::string> const& machine_ids)
{
    int const contributors = static_cast<int>(machine_ids.size());
    std::string const self = qx::GetGlobalId();
    std::filesystem::path const share = std::filesystem::path(qx::GetDataDir()) / "bench-share";
    auto folder = qx::TVaskFolder::Create("");
    folder->ChangeSettings(
        [&](qx::FolderSettings& settings)
        {
            settings.Name = "BenchShare";
            settings.JunctionDir = qx::GetJunctionPath() + "BenchShare/";
            settings.HomePath = share.string() + "/";
            settings.CanRegister = true;
        });
    std::vector<Bytes> lists;
    for (int c = 0; c < contributors; ++c)
    {
        std::string const directory = "contributor-" + std::to_string(c);
        std::filesystem::create_directories(share / directory);
        for (int e = 0; e < entries; ++e)
        {
            std::ofstream(share / directory / ("holiday photo " + std::to_string(c) + "-" + std::to_string(e) + ".jpg"))
                << std::string(static_cast<std::size_t>(100 + 37 * e % 5000), 'x');
        }
        folder->PopulateFiles("\\" + directory + "\\", folder->Settings().HomePath);
        qx::MemoryStream stream;
        qx::SaveToStream(folder->Files(), stream);
        Bytes list = stream.TakeBytes();
        std::string const& machine_id = machine_ids[static_cast<std::size_t>(c)];
        auto const named = std::search(list.begin(), list.end(), self.begin(), self.end());
        if (named != list.end() && machine_id.size() == self.size())
        {
            std::copy(machine_id.begin(), machine_id.end(), named);
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

struct ListingResult
{
    double PerSecond = 0;
    double P99Milliseconds = 0;
    int Failures = 0;
};

// Members list at once for Time, each listing its request, the count and Expected lists.
ListingResult RunListings(Settings const& settings, std::uint16_t port, int expected, Bytes const& request)
{
    auto const run = RunClients(
        settings.Members,
        port,
        settings.ListingTime,
        [&](int)
        {
            return [&](RawClient& member)
            {
                if (!member.Send(qx::ACTION_QUERY_FILELIST, request))
                {
                    return false;
                }
                auto reply = member.Receive();
                if (!reply || reply->Action != qx::ACTION_ACK ||
                    qx::ReadAck(reply->Body) != qx::ACTION_QUERY_FILELIST ||
                    qx::ReadAckQueryFileList(reply->Body).MachineCount != expected)
                {
                    return false;
                }
                for (int i = 0; i < expected; ++i)
                {
                    if (!member.SkipFrame())
                    {
                        return false;
                    }
                }
                return true;
            };
        });
    ListingResult figures;
    figures.PerSecond = static_cast<double>(run.Latencies.size()) / Seconds(settings.ListingTime);
    figures.P99Milliseconds = Percentile(run.Latencies, 0.99);
    figures.Failures = run.Failures;
    return figures;
}

// The reference: a server of the frame layer alone. Each connection's thread answers every
// request with the stored messages, each coded and written as the frame layer sends any message;
// a first message from a connection (its identification) is answered with one acknowledgement.
class FrameLayerServer
{
public:
    explicit FrameLayerServer(std::vector<Bytes> messages)
        : messages_(std::move(messages))
    {
        std::error_code ec;
        listener_ = qx::platform::Listener::Listen("127.0.0.1", 0, ec);
        accepting_ = std::jthread([this] { Accept(); });
    }

    ~FrameLayerServer()
    {
        listener_.Shutdown();
        accepting_ = {};
        std::scoped_lock lock{ mutex_ };
        for (auto& socket : sockets_)
        {
            socket->Shutdown();
        }
        threads_.clear();
    }

    std::uint16_t Port() const
    {
        return listener_.Port();
    }

private:
    void Accept()
    {
        for (;;)
        {
            auto socket = std::make_shared<qx::platform::Socket>(listener_.Accept());
            if (!socket->Valid())
            {
                return;
            }
            std::scoped_lock lock{ mutex_ };
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] { Serve(*socket); });
        }
    }

    void Serve(qx::platform::Socket& socket)
    {
        qx::ReceivedFrame frame;
        auto const send = [&](Bytes const& message)
        {
            return qx::IOHandlerSendBuffer(
                socket,
                true,
                false,
                message,
                10000ms,
                qx::platform::ToDateTime(std::chrono::system_clock::now()));
        };
        bool identified = false;
        while (qx::ReceiveFrame(socket, frame, qx::ServerReceiveDumpTitle) != qx::FrameReceiveStatus::Closed)
        {
            if (frame.Header.PayloadSize == 0)
            {
                continue;
            }
            if (!identified)
            {
                identified = true;
                if (!send(messages_.front()))
                {
                    return;
                }
                continue;
            }
            for (std::size_t i = 1; i < messages_.size(); ++i)
            {
                if (!send(messages_[i]))
                {
                    return;
                }
            }
        }
    }

    // The identification's acknowledgement, the listing's count, then every list's message.
    std::vector<Bytes> const messages_;
    qx::platform::Listener listener_;
    std::jthread accepting_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<qx::platform::Socket>> sockets_;
    std::vector<std::jthread> threads_;
};

void ListingFigures(Settings const& settings, qx::TQxGateway& gateway)
{
    std::string const folder_id = qx::platform::NewGuidText();
    std::string const path = "\\";
    std::vector<std::string> machine_ids;
    for (int c = 0; c < settings.Contributors; ++c)
    {
        machine_ids.push_back(qx::platform::NewGuidText());
    }
    auto const lists = ContributorLists(settings.EntriesPerList, machine_ids);
    std::size_t list_bytes = 0;
    // The contributors register and store their lists, and stay.
    std::vector<std::unique_ptr<RawClient>> contributors;
    std::vector<Bytes> messages;
    {
        qx::MemoryStream ack;
        qx::WriteAckWhoRemoteRole(qx::AckWhoRemoteRoleRecord{ "", "" }, ack);
        messages.push_back(qx::WriteEnvelope(0, qx::ACTION_ACK, ack.Bytes()));
        qx::MemoryStream count;
        qx::WriteAckQueryFileList(qx::AckQueryFileListRecord{ settings.Contributors }, count);
        messages.push_back(qx::WriteEnvelope(1, qx::ACTION_ACK, count.Bytes()));
    }
    for (int c = 0; c < settings.Contributors; ++c)
    {
        auto contributor = std::make_unique<RawClient>();
        std::string const& machine_id = machine_ids[static_cast<std::size_t>(c)];
        if (!contributor->Connect(gateway.ListeningPort()) || !contributor->Identify(machine_id, "SERVER"))
        {
            std::printf("  a contributor could not connect\n");
            return;
        }
        gateway.Folders().Register(folder_id, "Bench", {}, machine_id);
        qx::MemoryStream body;
        qx::WriteFileListSend(qx::FileListSendRecord{ folder_id, path }, lists[static_cast<std::size_t>(c)], body);
        auto const reply = contributor->Send(qx::ACTION_FILELIST_SEND, body.Bytes()) ? contributor->Receive() :
                                                                                       std::nullopt;
        if (!reply || reply->Action != qx::ACTION_ACK)
        {
            std::printf("  a contributor's list was not stored\n");
            return;
        }
        contributors.push_back(std::move(contributor));
        list_bytes += lists[static_cast<std::size_t>(c)].size();
        qx::MemoryStream listed;
        qx::WriteSendFileList(
            qx::SendFileListRecord{ folder_id, path, 0.0 },
            lists[static_cast<std::size_t>(c)],
            listed);
        messages.push_back(
            qx::WriteEnvelope(static_cast<std::int32_t>(messages.size()), qx::ACTION_SEND_FILELIST, listed.Bytes()));
    }
    qx::MemoryStream request;
    qx::WriteQueryFileList(qx::QueryFileListRecord{ folder_id, path }, request);

    std::printf(
        "Listings: %d contributors' lists of %d files (%.0f bytes per list), %d members listing at once for %.1f s\n",
        settings.Contributors,
        settings.EntriesPerList,
        static_cast<double>(list_bytes) / settings.Contributors,
        settings.Members,
        Seconds(settings.ListingTime));
    auto const through_gateway = RunListings(settings, gateway.ListeningPort(), settings.Contributors, request.Bytes());
    ListingResult reference;
    {
        FrameLayerServer server(messages);
        reference = RunListings(settings, server.Port(), settings.Contributors, request.Bytes());
    }
    std::printf("  %-34s %12s %10s\n", "", "listings/s", "p99 ms");
    std::printf("  %-34s %12.1f %10.1f\n", "gateway", through_gateway.PerSecond, through_gateway.P99Milliseconds);
    std::printf(
        "  %-34s %12.1f %10.1f\n",
        "frame layer, same messages (ref.)",
        reference.PerSecond,
        reference.P99Milliseconds);
    std::printf(
        "  ratio %.2f; goal: at least 0.5 of the frame layer's rate, p99 under 1000 ms\n",
        reference.PerSecond > 0 ? through_gateway.PerSecond / reference.PerSecond : 0.0);
    if (through_gateway.Failures != 0 || reference.Failures != 0)
    {
        std::printf(
            "  failed members: %d through the gateway, %d on the frame layer\n",
            through_gateway.Failures,
            reference.Failures);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    bool listings_only = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view{ argv[i] } == "--listings")
        {
            listings_only = true;
        }
        else if (std::string_view{ argv[i] } == "--quick")
        {
            settings.Connections = { 50, 100 };
            settings.HostilePeers = 8;
            settings.HostileHold = 300ms;
            settings.QueryClients = 8;
            settings.QueryTime = 200ms;
            settings.Pairs = 4;
            settings.BlocksPerPair = 8;
            settings.CodecRounds = 16;
            settings.Contributors = 5;
            settings.EntriesPerList = 20;
            settings.Members = 8;
            settings.ListingTime = 200ms;
        }
        else
        {
            std::fprintf(stderr, "usage: %s [--quick] [--listings]\n", argv[0]);
            return 2;
        }
    }
    // The lists stored by the listing figures go to a home of the run's own.
    std::filesystem::path const home = qx::bench::UsePrivateHome();
    // As QxServer does at its start; the child that holds the connections' client ends inherits it.
    auto const file_limit = qx::platform::RaiseOpenFileLimit();
    std::printf("open-file limit: %llu\n\n", static_cast<unsigned long long>(file_limit));
    ConnectionHolder holder;
    if (!holder.Start())
    {
        std::fprintf(stderr, "the connection holder cannot start\n");
        return 1;
    }
    auto gateway = StartGateway();
    if (!gateway)
    {
        return 1;
    }
    bool relayed = true;
    if (!listings_only)
    {
        HostileFigures(settings, *gateway);
        std::vector<std::string> machine_ids;
        for (int const connections : settings.Connections)
        {
            HoldConnections(connections, holder, *gateway, machine_ids);
            QueryFigures(settings, *gateway, machine_ids);
        }
        relayed = RelayFigures(settings, *gateway);
        std::printf("\n");
    }
    ListingFigures(settings, *gateway);
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (!relayed)
    {
        std::fprintf(stderr, "a relay stream failed\n");
        return 1;
    }
    return 0;
}
