// Cost of the frame layer. Codes and decodes 16 KiB payloads (compressible text and random
// bytes; plain, compressed, compressed and encrypted) and sets each figure beside zlib level 1
// compress plus uncompress alone on the same data in the same run. Then sends 64 MiB over a
// loopback endpoint pair beside a plain socket copy of the same bytes.
//
//   bench_frames [--quick]     --quick: a few iterations only (a smoke run; figures mean little)
//
// MB/s counts clear payload bytes, 10^6 to the MB.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zlib.h>

#include "bench/payloads.h"
#include "core/crypto.h"
#include "core/frame.h"
#include "core/tcp_endpoint.h"
#include "platform/event.h"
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

constexpr std::size_t PayloadSize = 16 * 1024;
// Fixed rather than taken from the clock, so that `CipherSeconds` derives the same key from
// `qx::FrameKey` on every run.
constexpr qx::platform::TDateTime SendTime = 46091.5869444;

// Defaults are for a full run. With `--quick`, `main` lowers them to 16 rounds and 1 MiB.
struct Settings
{
    // Each codec figure covers 16,384 × 2,048 = 33,554,432 clear bytes, about 33.6 MB.
    int CodecRounds = 2048; // payloads per codec figure
    // Both send loops send whole payloads while `sent` is below this, so 16 KiB payloads take
    // exactly 4,096 sends. A size that is not a multiple of the payload rounds up to the next
    // multiple.
    std::size_t LoopbackBytes = 64u << 20;
};

// The cipher alone on the bytes an encrypting frame enciphers (the compressed ones when zlib
// made them smaller), keyed anew for every call as the frames are.
double CipherSeconds(Bytes const& bytes, int rounds)
{
    // A copy, because `Encrypt` and `Decrypt` work in place and `bytes` is const.
    Bytes work = bytes;
    std::string const key = qx::FrameKey(SendTime);
    auto const start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i)
    {
        // A new cipher each round keeps the key setup inside the timing, as it is for every frame.
        qx::TBlowFish cipher;
        cipher.Encrypt(key, work);
        // Decrypting restores `work`, so every round enciphers the same input.
        cipher.Decrypt(key, work);
    }
    return Seconds(SteadyClock::now() - start);
}

double ZlibSeconds(Bytes const& clear, int rounds)
{
    // Both buffers are sized once, outside the timing: `compressBound` is the largest output zlib
    // can produce for this input.
    Bytes compressed(compressBound(static_cast<uLong>(clear.size())));
    Bytes restored(clear.size());
    std::size_t check = 0;
    auto const start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i)
    {
        // Reset each round, because `compress2` overwrites `length` with the compressed size it
        // produced.
        uLongf length = static_cast<uLongf>(compressed.size());
        compress2(compressed.data(), &length, clear.data(), static_cast<uLong>(clear.size()), 1);
        uLongf restored_length = static_cast<uLongf>(restored.size());
        uncompress(restored.data(), &restored_length, compressed.data(), length);
        // A full round trip adds `clear.size()` each round, so the sum can be checked against size
        // × rounds once the timing has ended.
        check += restored_length;
    }
    auto const seconds = Seconds(SteadyClock::now() - start);
    // A shortfall is only reported; the time is still returned.
    if (check != clear.size() * static_cast<std::size_t>(rounds))
    {
        std::fprintf(stderr, "zlib round trip lost bytes\n");
    }
    return seconds;
}

void CodecFigures(Settings const& settings)
{
    struct Data
    {
        char const* Name;
        Bytes Payload;
    };
    Data const data[] = { { "text", TextPayload(PayloadSize) }, { "random", RandomPayload(PayloadSize) } };
    struct Coding
    {
        char const* Name;
        bool Compress;
        bool Encrypt;
    };
    Coding const codings[] = {
        { "plain", false, false },
        { "compressed", true, false },
        { "compressed+encrypted", true, true },
    };

    std::printf("Frame coding + decoding, %zu-byte payloads, %d per figure\n", PayloadSize, settings.CodecRounds);
    std::printf("%-8s %-22s %12s %12s %8s\n", "data", "coding", "frame MB/s", "zlib MB/s", "ratio");
    // The same clear-byte count serves every coding, so their MB/s figures compare directly.
    double const bytes = static_cast<double>(PayloadSize) * settings.CodecRounds;
    for (auto const& [name, payload] : data)
    {
        // Compressed once, untimed, to learn the level-1 size printed below and to pick the bytes
        // the cipher figure uses.
        uLongf length = compressBound(static_cast<uLong>(payload.size()));
        Bytes compressed(length);
        compress2(compressed.data(), &length, payload.data(), static_cast<uLong>(payload.size()), 1);
        // zlib alone is timed before and after the frames and the faster run counts, so that a
        // cold start does not flatter the frame layer.
        double zlib_seconds = ZlibSeconds(payload, settings.CodecRounds);
        double frame_seconds[std::size(codings)] = {};
        for (std::size_t i = 0; i < std::size(codings); ++i)
        {
            frame_seconds[i] = FrameRoundTripSeconds(
                payload,
                codings[i].Compress,
                codings[i].Encrypt,
                settings.CodecRounds);
        }
        // The second zlib run, after the frames, and the faster of the two is kept.
        zlib_seconds = std::min(zlib_seconds, ZlibSeconds(payload, settings.CodecRounds));
        for (std::size_t i = 0; i < std::size(codings); ++i)
        {
            auto const& coding = codings[i];
            // Only compressed codings get a zlib column and a ratio. A ratio above 1 means the
            // frame round trip took longer than zlib alone.
            if (coding.Compress)
            {
                std::printf(
                    "%-8s %-22s %12.1f %12.1f %8.2f\n",
                    name,
                    coding.Name,
                    MegabytesPerSecond(bytes, frame_seconds[i]),
                    MegabytesPerSecond(bytes, zlib_seconds),
                    frame_seconds[i] / zlib_seconds);
            }
            else
            {
                std::printf("%-8s %-22s %12.1f\n", name, coding.Name, MegabytesPerSecond(bytes, frame_seconds[i]));
            }
        }
        // True when compression did not grow the payload. Then the cipher is timed on the
        // compressed bytes, otherwise on the clear payload.
        bool const kept = length <= payload.size();
        // Trimmed to the real compressed size, so that the cipher sees only those bytes.
        compressed.resize(length);
        std::printf(
            "%-8s zlib level 1: %zu -> %lu bytes; Blowfish alone (%zu bytes, per-call key): %.1f MB/s\n",
            name,
            payload.size(),
            static_cast<unsigned long>(length),
            kept ? compressed.size() : payload.size(),
            MegabytesPerSecond(bytes, CipherSeconds(kept ? compressed : payload, settings.CodecRounds)));
    }
}

// The bytes from a client endpoint to a server endpoint, in 16 KiB frames.
double EndpointSeconds(Settings const& settings, Bytes const& payload, bool compress)
{
    // Port 0 lets the system choose the port; the client reads it back through `ListeningPort`.
    qx::TTcpQxComm server(true, qx::EndpointOptions{ .ListenAddress = "127.0.0.1" });
    server.SetPort(0);
    // Atomic, because the data callback adds to it while this thread waits.
    std::atomic<std::size_t> received{ 0 };
    qx::platform::Event all_there{ qx::platform::EventReset::Manual };
    server.SetOnData(
        [&](qx::TTcpQxComm::Peer const&, std::span<std::uint8_t const> buffer, qx::platform::TDateTime)
        {
            // `fetch_add` returns the previous total, so adding `buffer.size()` gives the total
            // including this buffer. For example, 4,096 buffers of 16,384 bytes reach exactly
            // 67,108,864 and set the event.
            if (received.fetch_add(buffer.size()) + buffer.size() >= settings.LoopbackBytes)
            {
                all_there.Set();
            }
        });
    if (!server.Open())
    {
        std::fprintf(stderr, "cannot listen\n");
        // On failure the caller gets 0 seconds instead of a time.
        return 0;
    }
    qx::TTcpQxComm client(false, qx::EndpointOptions{ .Compress = compress });
    client.SetPort(server.ListeningPort());
    if (!client.Open())
    {
        std::fprintf(stderr, "cannot connect\n");
        return 0;
    }
    // Timing starts after both ends have opened, so connection setup is not counted.
    auto const start = SteadyClock::now();
    for (std::size_t sent = 0; sent < settings.LoopbackBytes; sent += payload.size())
    {
        if (!client.Send(payload))
        {
            std::fprintf(stderr, "send failed\n");
            return 0;
        }
    }
    // The time runs until the server has counted every byte, not until the last `Send` returned.
    all_there.Wait(60000);
    return Seconds(SteadyClock::now() - start);
}

double SocketSeconds(Settings const& settings, Bytes const& payload)
{
    std::error_code ec;
    auto listener = qx::platform::Listener::Listen("127.0.0.1", 0, ec);
    // `Accept` waits for a connection, so it runs on another thread while this one connects;
    // `get()` then collects the accepted socket.
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    auto writer = qx::platform::Socket::Connect("127.0.0.1", listener.Port(), 2000ms, ec);
    auto reader = accepted.get();
    if (ec || !reader.Valid())
    {
        std::fprintf(stderr, "cannot connect\n");
        return 0;
    }
    // As the endpoint's client sockets.
    writer.SetBufferSizes(qx::ClientSocketBufferSize, qx::ClientSocketBufferSize);
    auto const start = SteadyClock::now();
    // The reader starts before the first send, so the writer is not left blocked once the kernel
    // buffers fill.
    auto reading = std::async(
        std::launch::async,
        [&]
        {
            Bytes buffer(payload.size());
            std::size_t total = 0;
            while (total < settings.LoopbackBytes)
            {
                auto const n = reader.ReceiveAll(buffer);
                // A zero count ends the loop instead of spinning on it.
                if (n == 0)
                {
                    break;
                }
                total += n;
            }
            return total;
        });
    for (std::size_t sent = 0; sent < settings.LoopbackBytes; sent += payload.size())
    {
        writer.SendAll(payload, 10s);
    }
    // As with the endpoints, the time ends when the reader has its bytes.
    reading.get();
    return Seconds(SteadyClock::now() - start);
}

void LoopbackFigures(Settings const& settings)
{
    double const bytes = static_cast<double>(settings.LoopbackBytes);
    std::printf("\nLoopback, %zu MiB in %zu-byte payloads\n", settings.LoopbackBytes >> 20, PayloadSize);
    // Random bytes serve the socket copy and the plain frames. Text is used only for compressed
    // frames, where compression has something to gain.
    Bytes const random = RandomPayload(PayloadSize);
    Bytes const text = TextPayload(PayloadSize);
    std::printf("%-40s %10.1f MB/s\n", "plain socket copy", MegabytesPerSecond(bytes, SocketSeconds(settings, random)));
    std::printf(
        "%-40s %10.1f MB/s\n",
        "endpoint pair, plain frames",
        MegabytesPerSecond(bytes, EndpointSeconds(settings, random, false)));
    std::printf(
        "%-40s %10.1f MB/s\n",
        "endpoint pair, compressed frames (text)",
        MegabytesPerSecond(bytes, EndpointSeconds(settings, text, true)));
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    // Any argument other than `--quick` prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view{ argv[i] } == "--quick")
        {
            settings.CodecRounds = 16;
            settings.LoopbackBytes = 1u << 20;
        }
        else
        {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    CodecFigures(settings);
    LoopbackFigures(settings);
    return 0;
}
