// File transfers end to end over loopback, and thumbnails:
//   1. one download of 16 MiB, and
//   2. 50 downloads of 4 MiB at once,
//      from an owner whose SERVER session hands each request to the file sending (the real
//      pace: a block of 16,384 bytes after a 40 ms wait) through a gateway that runs in a child
//      process of its own, so its CPU seconds can be read apart; each in MB/s beside the pacing
//      limit (16,384 bytes per 40 ms per transfer);
//   3. thumbnails at 96x96 of a 12-megapixel JPEG, beside vipsthumbnail (Debian's
//      libvips-tools) on the same picture in the same run when it is installed (its figure
//      includes starting the program, which is how it is used).
//
//   bench_transfer [--quick]   --quick: 1 MiB, 5 x 256 KiB, two thumbnails (a smoke run)
//
// MB/s counts file bytes, 10^6 to the MB.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/payloads.h"
#include "bench/private_home.h"
#include "core/client.h"
#include "core/file_receive.h"
#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/identity.h"
#include "platform/image.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/file_sending.h"
#include "server/gateway.h"

// The process environment, passed to posix_spawn so vipsthumbnail runs with the private HOME and
// TMPDIR.
extern char** environ;

namespace
{

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qx::bench::MegabytesPerSecond;
using qx::bench::Seconds;

constexpr char const* FolderId = "{6F5E4D3C-2B1A-4098-8F7E-6D5C4B3A2918}";
// One transfer's pace: a block of 16,384 bytes per 40 ms wait.
constexpr double PacingLimit = 16384.0 / 0.040;

// Full-run sizes; --quick replaces all four fields in declaration order.
struct Settings
{
    std::size_t SingleSize = 16u << 20;
    int Parallel = 50;
    std::size_t ParallelSize = 4u << 20;
    int Thumbnails = 10;
};

// The gateway in a child process: it listens on a free port of 127.0.0.1, tells the parent
// which, and ends when the parent closes its end of the pipe.
class GatewayProcess
{
public:
    // Two pipes: the child writes its port on one, and the parent holds the other open only to
    // signal the end by closing it.
    GatewayProcess()
    {
        int to_parent[2];
        int from_parent[2];
        if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0)
        {
            std::perror("pipe");
            std::exit(1);
        }
        // The child gets a copy of the parent's environment as it stands here, so UsePrivateHome
        // must have run before this.
        pid_ = ::fork();
        if (pid_ < 0)
        {
            std::perror("fork");
            std::exit(1);
        }
        if (pid_ == 0)
        {
            ::close(to_parent[0]);
            ::close(from_parent[1]);
            // RunChild never returns, so the parent-side code below runs only in the parent.
            RunChild(to_parent[1], from_parent[0]);
        }
        ::close(to_parent[1]);
        ::close(from_parent[0]);
        control_ = from_parent[1];
        std::uint16_t port = 0;
        // The parent blocks until the child has opened its gateway. A short read or port 0 means
        // the gateway did not open, and the benchmark exits.
        if (::read(to_parent[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port == 0)
        {
            std::fprintf(stderr, "the gateway did not start\n");
            std::exit(1);
        }
        ::close(to_parent[0]);
        port_ = port;
    }

    // Closing the control pipe gives the child's read an end of file. The child then closes its
    // gateway and exits, and waitpid reaps it.
    ~GatewayProcess()
    {
        ::close(control_);
        ::waitpid(pid_, nullptr, 0);
    }

    std::uint16_t Port() const
    {
        return port_;
    }

    // User plus system CPU seconds of the gateway so far.
    double CpuSeconds() const
    {
        // Read while the child runs; Downloads takes the difference of two readings, so only the
        // gateway's CPU during one phase is reported.
        std::ifstream stat{ "/proc/" + std::to_string(pid_) + "/stat" };
        std::string text{ std::istreambuf_iterator<char>{ stat }, std::istreambuf_iterator<char>{} };
        // After the command name in parentheses: state is field 3, utime 14, stime 15.
        std::istringstream fields{ text.substr(text.rfind(')') + 2) };
        std::string field;
        double ticks = 0;
        // The stream starts at field 3, so the loop counts from 3 and adds fields 14 and 15. For
        // example, 250 ticks at 100 ticks per second gives 2.5 s.
        for (int number = 3; number <= 15 && fields >> field; ++number)
        {
            if (number >= 14)
            {
                ticks += std::stod(field);
            }
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    // The inner scope destroys the gateway and the folder stores before _exit. _exit skips the
    // exit handlers and static destructors copied from the parent.
    [[noreturn]] static void RunChild(int report, int control)
    {
        {
            // The folder's registration by its owner (this machine, which also fetches): the
            // gateway relays file requests only of folders it knows.
            qx::TQxRemoteFolderCollection remotes;
            qx::TQxPoliceList policies;
            std::mutex policies_lock;
            {
                std::scoped_lock lock{ remotes.Mutex() };
                auto& item = remotes.Add();
                item.SetId(FolderId);
                item.SetName("Bench");
                item.SetOwner(qx::GetGlobalId());
            }
            qx::GatewaySettings settings;
            settings.MachineID = qx::platform::NewGuidText();
            settings.ListenAddress = "127.0.0.1";
            settings.AddressCache = nullptr;
            settings.FolderStores = qx::GatewayFolderStores{ &remotes, &policies, &policies_lock };
            qx::TQxGateway gateway{ std::move(settings) };
            gateway.SetPort(0);
            // Port 0 tells the parent that Open failed.
            std::uint16_t port = gateway.Open() ? gateway.ListeningPort() : 0;
            (void)::write(report, &port, sizeof port);
            char byte = 0;
            // Bytes sent by the parent are discarded. The loop ends only when read returns 0 or an
            // error, that is, when the parent closes its end.
            while (::read(control, &byte, 1) > 0)
            {
            }
            gateway.Close();
        }
        ::_exit(0);
    }

    // The child's process id, used for /proc reads and for waitpid.
    pid_t pid_ = -1;
    // The parent's write end of the control pipe, held open for the child's lifetime.
    int control_ = -1;
    std::uint16_t port_ = 0;
};

void WriteBytes(fs::path const& path, std::vector<std::uint8_t> const& bytes)
{
    std::ofstream out{ path, std::ios::binary };
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One download with the receive of the download pool; true when every byte arrived.
bool Fetch(std::uint16_t port, fs::path const& file, std::size_t size)
{
    // Asks the gateway for the owner's file, giving this machine's own id as MachineID.
    qx::TQxReceiveClient receive;
    qx::ReceiveRequest request;
    request.Host = "127.0.0.1";
    request.Port = port;
    request.MachineID = qx::GetGlobalId();
    request.FolderID = FolderId;
    request.FileName = file.string();
    // A download counts only when Receive succeeds and the received size equals the file's size.
    return receive.Receive(request) && receive.OwnBytes().Size() == size;
}

struct Phase
{
    double Seconds = 0;
    double GatewayCpu = 0;
    int Failed = 0;
};

Phase Downloads(GatewayProcess const& gateway, fs::path const& file, std::size_t size, int count)
{
    // CPU baseline taken before any thread starts.
    double const cpu = gateway.CpuSeconds();
    std::atomic<int> failed{ 0 };
    auto const start = SteadyClock::now();
    {
        // jthreads join in their destructors at the end of this scope, so the elapsed time covers
        // every fetch. All threads fetch the same file.
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
        {
            threads.emplace_back(
                [&]
                {
                    if (!Fetch(gateway.Port(), file, size))
                    {
                        ++failed;
                    }
                });
        }
    }
    return { Seconds(SteadyClock::now() - start), gateway.CpuSeconds() - cpu, failed.load() };
}

void PrintDownloads(char const* title, Phase const& phase, int count, std::size_t size)
{
    double const bytes = static_cast<double>(count) * static_cast<double>(size);
    double const rate = MegabytesPerSecond(bytes, phase.Seconds);
    // The limit grows with the number of transfers: 409,600 bytes per second times 50 gives 20.48
    // MB/s, and a single transfer gives 0.41 MB/s.
    double const limit = MegabytesPerSecond(PacingLimit * count, 1.0);
    std::printf(
        "%-28s %8.2f MB/s  pacing limit %7.2f MB/s (%5.1f%%)  %6.2f s  gateway CPU %.2f s%s\n",
        title,
        rate,
        limit,
        100.0 * rate / limit,
        phase.Seconds,
        phase.GatewayCpu,
        phase.Failed ? "  FAILED TRANSFERS" : "");
}

// A 12-megapixel photograph stand-in: smooth gradients with some texture.
void WritePicture(fs::path const& path, int width, int height)
{
    // Three bytes per pixel, rows of Width pixels in order.
    qx::platform::RgbImage image{ width, height, {} };
    image.Pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            noise = noise * 1664525u + 1013904223u;
            auto* pixel = &image.Pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Red rises with x and green with y, from 0 to just under 255.
            pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
            // Blue is a repeating 64-step pattern plus the top 4 bits of the generator, so at most
            // 63 + 15 = 78, which fits a byte.
            pixel[2] = static_cast<std::uint8_t>(((x ^ y) & 0x3F) + (noise >> 28));
        }
    }
    if (!qx::platform::WriteJpegFile(image, path, 90))
    {
        std::fprintf(stderr, "cannot write the picture\n");
        std::exit(1);
    }
}

// The first PATH directory holding an executable Name wins. Empty PATH entries are skipped, and an
// unset PATH gives nullopt.
std::optional<fs::path> FindProgram(std::string_view name)
{
    char const* path = std::getenv("PATH");
    std::istringstream directories{ path ? path : "" };
    std::string directory;
    while (std::getline(directories, directory, ':'))
    {
        fs::path const candidate = fs::path{ directory } / name;
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    return std::nullopt;
}

// Seconds per run of the program with these arguments; nullopt when a run fails.
std::optional<double> TimeProgram(fs::path const& program, std::vector<std::string> arguments, int runs)
{
    // argv[0] is the program path. The arguments are held by value, so their data pointers stay
    // valid through every spawn. posix_spawn needs the closing null.
    std::vector<char*> argv{ const_cast<char*>(program.c_str()) };
    for (auto& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    auto const start = SteadyClock::now();
    for (int i = 0; i < runs; ++i)
    {
        pid_t pid = 0;
        // A spawn failure, an abnormal end or a nonzero exit status stops the timing and gives
        // nullopt, even after successful runs.
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        {
            return std::nullopt;
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            return std::nullopt;
        }
    }
    // The total includes starting and waiting for each process, divided evenly over the runs.
    return Seconds(SteadyClock::now() - start) / runs;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc > 1 && std::string_view{ argv[1] } == "--quick")
    {
        // 1 MiB single, 5 parallel transfers of 256 KiB, and 2 thumbnails.
        settings = Settings{ 1u << 20, 5, 256u << 10, 2 };
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Done before the gateway is forked, so the child inherits the private environment.
    fs::path const home = qx::bench::UsePrivateHome();
    // Before any thread: the child is forked from a single-threaded process.
    GatewayProcess const gateway;

    fs::path const share = home / "share";
    fs::create_directories(share);
    {
        // The share's name, home path and CanRegister are written under the folder's key before
        // the folder object is created from it.
        auto key = qx::platform::RegistryKey::Open(qx::ShareKeyPath(FolderId), true);
        key->WriteString("Name", "Bench");
        key->WriteString("HomePath", share.string());
        key->WriteInteger("CanRegister", 1);
    }
    auto const folder = qx::TRVaskFolder::Create(FolderId);
    fs::path const single = share / "single.bin";
    fs::path const parallel = share / "parallel.bin";
    // Incompressible bytes, so the rates measure pacing and relay rather than compression.
    WriteBytes(single, qx::bench::RandomPayload(settings.SingleSize));
    WriteBytes(parallel, qx::bench::RandomPayload(settings.ParallelSize));

    int result = 0;
    {
        qx::FileSendingSettings sending_settings;
        // Hands out the one folder for its id and null for any other id.
        sending_settings.FindFolder = [folder](std::string_view id)
        {
            return qx::platform::SameText(id, FolderId) ? folder : nullptr;
        };
        qx::TQxFileSending sending{ sending_settings };
        qx::TQxMonitorClient owner;
        owner.SetShareHost("127.0.0.1");
        owner.SetPort(gateway.Port());
        // Only ACTION_RECEIVE_FILE notifications with a body reach the file sending. Every other
        // action the gateway relays is ignored.
        owner.SetOnNotify(
            [&sending](
                qx::TQxClient& session,
                std::int32_t seq_no,
                qx::platform::TDateTime,
                qx::MemoryStream* body,
                std::int32_t action)
            {
                if (action == qx::ACTION_RECEIVE_FILE && body)
                {
                    sending.ClientACTION_RECEIVE_FILE(session, seq_no, *body);
                }
            });
        owner.Connect();
        auto const deadline = SteadyClock::now() + std::chrono::seconds{ 10 };
        // Polls every 5 ms for up to 10 s until the session is identified and CheckSessionID
        // clears.
        while (owner.State().CheckSessionID && SteadyClock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds{ 5 });
        }
        // A session that dropped or is still unidentified at the deadline ends the run with status
        // 1 before any download.
        if (!owner.GetActive() || owner.State().CheckSessionID)
        {
            std::fprintf(stderr, "the owner could not identify itself at the gateway\n");
            return 1;
        }

        std::printf("Downloads through the gateway (pace: 16,384 bytes per 40 ms per transfer)\n");
        // One transfer first, then Parallel transfers of the other file, each timed against the
        // same gateway process.
        auto const one = Downloads(gateway, single, settings.SingleSize, 1);
        PrintDownloads(
            ("1 x " + std::to_string(settings.SingleSize >> 20) + " MiB").c_str(),
            one,
            1,
            settings.SingleSize);
        auto const many = Downloads(gateway, parallel, settings.ParallelSize, settings.Parallel);
        // Sizes of 1 MiB and more are shown in MiB and smaller ones in KiB: 4u << 20 gives "4
        // MiB", and the quick 256u << 10 gives "256 KiB".
        std::string const title = std::to_string(settings.Parallel) + " x " +
            (settings.ParallelSize >= (1u << 20) ? std::to_string(settings.ParallelSize >> 20) + " MiB" :
                                                   std::to_string(settings.ParallelSize >> 10) + " KiB") +
            " at once";
        PrintDownloads(title.c_str(), many, settings.Parallel, settings.ParallelSize);
        // The exit status is 1 when any download failed. The thumbnails below are still timed.
        result = one.Failed + many.Failed > 0 ? 1 : 0;
        sending.Stop();
        owner.Disconnect();
    }

    fs::path const picture = home / "picture.jpg";
    // 4000 x 3000 is the 12 million pixels of the printed title.
    WritePicture(picture, 4000, 3000);
    std::printf("Thumbnails of a 12-megapixel JPEG (4000x3000) at 96x96\n");
    auto const start = SteadyClock::now();
    for (int i = 0; i < settings.Thumbnails; ++i)
    {
        std::string temporary;
        // Each thumbnail lands in a new temporary file, removed at once so the runs do not pile up
        // files.
        if (!qx::MakeThumbnail(picture.string(), 96, 96, temporary))
        {
            std::fprintf(stderr, "MakeThumbnail failed\n");
            return 1;
        }
        fs::remove(temporary);
    }
    // Average seconds per thumbnail, printed as milliseconds and as a rate.
    double const ours = Seconds(SteadyClock::now() - start) / settings.Thumbnails;
    std::printf("%-28s %8.1f ms each  %6.1f per second\n", "MakeThumbnail", ours * 1000, 1 / ours);
    if (auto const vips = FindProgram("vipsthumbnail"))
    {
        auto const theirs = TimeProgram(
            *vips,
            { picture.string(), "-s", "96x96", "-o", (home / "vips_%s.jpg").string() },
            settings.Thumbnails);
        if (theirs)
        {
            std::printf(
                "%-28s %8.1f ms each  %6.1f per second  (ours / theirs: %.2f)\n",
                "vipsthumbnail",
                *theirs * 1000,
                1 / *theirs,
                ours / *theirs);
        }
        else
        {
            std::printf("%-28s failed\n", "vipsthumbnail");
        }
    }
    else
    {
        std::printf("%-28s not installed (Debian: libvips-tools)\n", "vipsthumbnail");
    }

    qx::gQxClients.Clear();
    std::error_code ec;
    fs::remove_all(home, ec);
    // 1 if any download failed, otherwise 0; thumbnail failures have already returned 1.
    return result;
}
