// Cost of the gateway, with its clients as bare sockets in the same process (they add kernel
// buffers but no threads and next to no resident memory):
//   1. holds 2,000 identified connections, each its own machine, and prints the process's
//      resident memory and threads before and after (the connections stay for the rest);
//   2. ACTION_QUERY_MACHINEID request-replies from 50 clients at once: rate, p50 and p99;
//   3. 16 KiB file blocks relayed from 20 owners to 20 requesters (the reply path of a
//      download), compressible and random, beside the frame layer's own coding plus decoding
//      of the same payload on one thread in the same run.
//
//   bench_gateway [--quick]     --quick: a few connections and iterations (a smoke run)
//
// MB/s counts block bytes, 10^6 to the MB.
#include "server/gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/payloads.h"
#include "core/actions.h"
#include "core/envelope.h"
#include "core/frame.h"
#include "platform/datetime.h"
#include "platform/identity.h"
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
    int Connections = 2000;
    int QueryClients = 50;
    std::chrono::milliseconds QueryTime{ 3000 };
    int Pairs = 20;
    int BlocksPerPair = 400;
    int CodecRounds = 2048;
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

// Raises the descriptor limit towards `wanted`; gives what it is now.
rlim_t RaiseFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return 1024;
    }
    if (limit.rlim_cur < wanted)
    {
        rlimit raised = limit;
        raised.rlim_cur = std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            limit = raised;
        }
    }
    return limit.rlim_cur;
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

// 1. Connections held.
std::vector<std::unique_ptr<RawClient>> HoldConnections(
    Settings& settings,
    qx::TQxGateway& gateway,
    std::vector<std::string>& machine_ids)
{
    // Both ends of every connection live in this process, plus the other parts' clients.
    rlim_t const spare = 512;
    rlim_t const wanted = static_cast<rlim_t>(settings.Connections) * 2 + spare;
    rlim_t const limit = RaiseFileLimit(wanted);
    if (limit < wanted)
    {
        int const fitting = limit > spare ? static_cast<int>((limit - spare) / 2) : 0;
        std::printf(
            "note: the descriptor limit is %llu and cannot be raised to %llu; holding %d connections instead of "
            "%d\n",
            static_cast<unsigned long long>(limit),
            static_cast<unsigned long long>(wanted),
            fitting,
            settings.Connections);
        settings.Connections = fitting;
    }

    auto const before = ReadStatus();
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(static_cast<std::size_t>(settings.Connections));
    auto const start = SteadyClock::now();
    for (int i = 0; i < settings.Connections; ++i)
    {
        auto client = std::make_unique<RawClient>();
        machine_ids.push_back(qx::platform::NewGuidText());
        if (!client->Connect(gateway.ListeningPort()) || !client->Identify(machine_ids.back(), "SERVER"))
        {
            std::fprintf(stderr, "connection %d failed\n", i);
            machine_ids.pop_back();
            break;
        }
        clients.push_back(std::move(client));
    }
    auto const took = Seconds(SteadyClock::now() - start);
    auto const after = ReadStatus();
    std::printf("Connections held (each its own machine, identified as SERVER)\n");
    std::printf("  %zu connections identified in %.2f s\n", clients.size(), took);
    std::printf(
        "  resident: %.1f MB before, %.1f MB after (%.1f KB per connection); goal: at most 200 MB for 2,000\n",
        before.ResidentMB,
        after.ResidentMB,
        clients.empty() ? 0.0 : (after.ResidentMB - before.ResidentMB) * 1024.0 / static_cast<double>(clients.size()));
    std::printf("  threads: %d before, %d after\n", before.Threads, after.Threads);
    std::printf("  machines known to the gateway: %d\n\n", gateway.Machines().Count());
    return clients;
}

// 2. Request-reply rate of ACTION_QUERY_MACHINEID.
void QueryFigures(Settings const& settings, qx::TQxGateway& gateway, std::vector<std::string> const& machine_ids)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(settings.QueryClients));
    std::atomic<int> failures{ 0 };
    std::latch ready(settings.QueryClients + 1);
    SteadyClock::time_point deadline;
    std::atomic<bool> go{ false };
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < settings.QueryClients; ++c)
        {
            threads.emplace_back(
                [&, c]
                {
                    RawClient client;
                    bool const identified = client.Connect(gateway.ListeningPort()) &&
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
                    std::uint32_t pick = static_cast<std::uint32_t>(c) * 2654435761u;
                    while (SteadyClock::now() < deadline)
                    {
                        pick = pick * 1103515245u + 12345u;
                        std::string const& asked = machine_ids.empty() ? gateway.MachineID() :
                                                                         machine_ids[(pick >> 8) % machine_ids.size()];
                        qx::MemoryStream body;
                        qx::WriteQueryMachineID(qx::QueryMachineIDRecord{ asked }, body);
                        auto const sent = SteadyClock::now();
                        if (!client.Send(qx::ACTION_QUERY_MACHINEID, body.Bytes()))
                        {
                            ++failures;
                            return;
                        }
                        auto const reply = client.Receive();
                        if (!reply || (reply->Action != qx::ACTION_ACK && !machine_ids.empty()))
                        {
                            ++failures;
                            return;
                        }
                        mine.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
                    }
                });
        }
        ready.count_down();
        ready.wait();
        deadline = SteadyClock::now() + settings.QueryTime;
        go.store(true);
    }
    std::vector<double> all;
    for (auto const& mine : latencies)
    {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p)
    {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf(
        "ACTION_QUERY_MACHINEID from %d clients for %.1f s (%zu machines known)\n",
        settings.QueryClients,
        Seconds(settings.QueryTime),
        machine_ids.size());
    std::printf(
        "  %.0f request-replies/s, p50 %.3f ms, p99 %.3f ms; goal: at least 10,000/s with p99 under 5 ms\n",
        static_cast<double>(all.size()) / Seconds(settings.QueryTime),
        percentile(0.50),
        percentile(0.99));
    if (failures.load() != 0)
    {
        std::printf("  %d clients failed\n", failures.load());
    }
    std::printf("\n");
}

// The frame layer alone: one coding and one decoding of the block, compressed, not encrypted.
double FrameMegabytesPerSecond(Bytes const& block, int rounds)
{
    auto const seconds = FrameRoundTripSeconds(block, true, false, rounds);
    return MegabytesPerSecond(static_cast<double>(block.size()) * rounds, seconds);
}

// 3. Blocks from owners to requesters, as replies to the requesters' exact connections.
double RelayMegabytesPerSecond(Settings const& settings, qx::TQxGateway& gateway, Bytes const& block)
{
    std::atomic<int> failures{ 0 };
    std::latch connected(settings.Pairs * 2 + 1);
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
                    if (!request)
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
                        qx::ReceiveFileRecord{ "{S}", "{F}", "\\big.bin", false, 0, 0, false },
                        request);
                    if (!ok || !requester.Redirect(qx::ACTION_RECEIVE_FILE, owner_id, 0, request.Bytes()))
                    {
                        ++failures;
                        finished.count_down();
                        return;
                    }
                    for (int b = 0; b < settings.BlocksPerPair; ++b)
                    {
                        auto const message = requester.Receive();
                        if (!message || message->Action != qx::ACTION_SEND_FILE_BLOCK ||
                            message->Body.Size() < block.size())
                        {
                            ++failures;
                            break;
                        }
                    }
                    finished.count_down();
                });
        }
        connected.count_down();
        connected.wait();
        // Every owner has its request once the requesters sent them; a short pause lets them arrive.
        std::this_thread::sleep_for(100ms);
        start = SteadyClock::now();
        streaming.count_down();
        finished.wait();
    }
    auto const seconds = Seconds(SteadyClock::now() - start);
    if (failures.load() != 0)
    {
        std::printf("  %d relay streams failed\n", failures.load());
    }
    return MegabytesPerSecond(static_cast<double>(BlockSize) * settings.Pairs * settings.BlocksPerPair, seconds);
}

void RelayFigures(Settings const& settings, qx::TQxGateway& gateway)
{
    std::printf(
        "Relay of %zu-byte blocks, %d owner-requester pairs, %d blocks each\n",
        BlockSize,
        settings.Pairs,
        settings.BlocksPerPair);
    std::printf("  %-8s %12s %22s %8s\n", "data", "relay MB/s", "frame code+decode MB/s", "ratio");
    struct Data
    {
        char const* Name;
        Bytes Block;
    };
    Data const data[] = { { "text", TextPayload(BlockSize) }, { "random", RandomPayload(BlockSize) } };
    for (auto const& [name, block] : data)
    {
        double const frames_before = FrameMegabytesPerSecond(block, settings.CodecRounds);
        double const relay = RelayMegabytesPerSecond(settings, gateway, block);
        double const frames = std::max(frames_before, FrameMegabytesPerSecond(block, settings.CodecRounds));
        std::printf("  %-8s %12.1f %22.1f %8.2f\n", name, relay, frames, frames > 0 ? relay / frames : 0.0);
    }
    std::printf("  goal: relay at least half of the frame layer's rate\n");
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view{ argv[i] } == "--quick")
        {
            settings.Connections = 50;
            settings.QueryClients = 8;
            settings.QueryTime = 200ms;
            settings.Pairs = 4;
            settings.BlocksPerPair = 8;
            settings.CodecRounds = 16;
        }
        else
        {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    auto gateway = StartGateway();
    if (!gateway)
    {
        return 1;
    }
    std::vector<std::string> machine_ids;
    auto held = HoldConnections(settings, *gateway, machine_ids);
    QueryFigures(settings, *gateway, machine_ids);
    RelayFigures(settings, *gateway);
    held.clear();
    gateway.reset();
    return 0;
}
