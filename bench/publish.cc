// Cost of publishing a shared folder's file lists to a gateway. Builds a tree of 20,000 files in
// 1,000 directories, runs a gateway on 127.0.0.1 in this process and publishes the whole tree to
// it as a folder server's sender does after a registration: every directory listed, its MD5
// offered, and the list sent when the gateway asks for it (the first publication), then the same
// again with nothing changed (only MD5 offers). Beside them, in the same run, a plain recursive
// walk of the same tree that stats every entry. Two times per stored list are set beside a plain
// create-write-rename of the same bytes to a temporary sibling in the gateway's cache folders:
// what the sender waits for each list to be stored and acknowledged (its send, both directions
// of the loopback and the threads woken on the way included; the listing it does meanwhile left
// out, and beside it the whole round trip), and the gateway's own handling of it (from the
// frame read off the socket to the answer sent, seen through the gateway's OnFrameHandled).
// Each figure is the best of three runs, each first publication to a new gateway with an empty
// cache.
//
//   bench_publish [--quick]    --quick: 50 directories (a smoke run; figures mean little)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/payloads.h"
#include "bench/private_home.h"
#include "bench/shared_tree.h"
#include "core/actions.h"
#include "core/envelope.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "server/file_list_publication.h"
#include "server/gateway.h"

namespace
{

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qx::bench::BuildTree;
using qx::bench::FilesPerDirectory;
using qx::bench::PlainWalk;
using qx::bench::Seconds;
using qx::bench::UsePrivateHome;

constexpr char const* FolderID = "{5EED5EED-0000-4000-8000-0000000000B1}";

bool WriteShare(fs::path const& share, std::int32_t port)
{
    auto key = qx::platform::RegistryKey::Open(qx::ShareKeyPath(FolderID), true);
    if (!key)
    {
        return false;
    }
    key->WriteString("Name", "Bench");
    key->WriteString("HomePath", share.string() + "/");
    key->WriteString("Host", "127.0.0.1");
    key->WriteInteger("Port", port);
    key->WriteBool("CanRegister", true);
    key->WriteBool("Owner", true);
    return true;
}

struct Run
{
    double Seconds = 0;
    std::size_t Offers = 0;
    std::size_t Lists = 0;
    qx::TQxSendFileList::Times Spent;
};

Run Publish(std::int32_t port)
{
    std::atomic<bool> active{ true };
    qx::ServersLogSink log;
    qx::TQxSendFileList sender{ qx::FileChange{ "127.0.0.1", port, FolderID, "\\", true }, active, log, {} };
    auto const start = SteadyClock::now();
    sender.Execute(std::stop_token{});
    return Run{ Seconds(SteadyClock::now() - start), sender.Offers(), sender.ListsSent(), sender.SpentTimes() };
}

struct StoredFile
{
    fs::path Path;
    std::vector<std::uint8_t> Bytes;
};

// Every list the gateway keeps, with its bytes.
std::vector<StoredFile> StoredLists()
{
    std::vector<StoredFile> files;
    fs::path const folder = qx::GetFileListCacheDir();
    for (auto const& entry : fs::recursive_directory_iterator(folder))
    {
        if (entry.is_regular_file())
        {
            auto bytes = qx::platform::ReadFileContent(entry.path(), 1 << 24);
            files.push_back(StoredFile{ entry.path(), bytes.value_or(std::vector<std::uint8_t>{}) });
        }
    }
    return files;
}

// The reference for storing a list: each list's bytes written into a new temporary sibling of
// its file, which is then renamed to a name of its own (the gateway's files stay as they are).
// Seconds per list.
double PlainStoreSeconds(std::vector<StoredFile> const& files)
{
    auto const start = SteadyClock::now();
    for (auto const& file : files)
    {
        std::string temporary = (file.Path.parent_path() / ".bench-XXXXXX").string();
        int const fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        std::size_t done = 0;
        while (done < file.Bytes.size())
        {
            ssize_t const n = ::write(fd, file.Bytes.data() + done, file.Bytes.size() - done);
            if (n <= 0)
            {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        std::string const target = file.Path.string() + ".bench";
        ::rename(temporary.c_str(), target.c_str());
    }
    double const seconds = Seconds(SteadyClock::now() - start);
    for (auto const& file : files)
    {
        std::error_code ec;
        fs::remove(file.Path.string() + ".bench", ec);
    }
    return files.empty() ? 0.0 : seconds / static_cast<double>(files.size());
}

// The gateway's own handling of the lists it stores: from each ACTION_FILELIST_SEND frame read
// off the socket to its answer sent, summed on the gateway's connection thread.
struct HandlingTimes
{
    std::atomic<std::int64_t> Nanoseconds{ 0 };
    std::atomic<std::size_t> Lists{ 0 };

    void Reset()
    {
        Nanoseconds = 0;
        Lists = 0;
    }

    // Seconds per list handled; 0 when none.
    double PerList() const
    {
        std::size_t const lists = Lists.load();
        return lists == 0 ? 0.0 : static_cast<double>(Nanoseconds.load()) * 1e-9 / static_cast<double>(lists);
    }
};

std::unique_ptr<qx::TQxGateway> StartGateway(fs::path const& share, HandlingTimes& handling)
{
    qx::GatewaySettings settings;
    settings.OnFrameHandled = [&handling](std::span<std::uint8_t const> clear, SteadyClock::duration spent)
    {
        try
        {
            auto const envelope = qx::ReadEnvelope(clear);
            if (envelope && envelope->Action == qx::ACTION_FILELIST_SEND)
            {
                handling.Nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
                ++handling.Lists;
            }
        }
        catch (...)
        {
        }
    };
    settings.MachineID = qx::GetGlobalId();
    settings.ListenAddress = "127.0.0.1";
    settings.LogLevel = 0;
    settings.AddressCache = nullptr;
    auto gateway = std::make_unique<qx::TQxGateway>(std::move(settings));
    gateway->SetPort(0);
    if (!gateway->Open() || !WriteShare(share, gateway->ListeningPort()))
    {
        std::fprintf(stderr, "bench_publish: no gateway or no share key\n");
        return nullptr;
    }
    return gateway;
}

} // namespace

int main(int argc, char** argv)
{
    int directories = 1000;
    if (argc > 1 && std::string_view(argv[1]) == "--quick")
    {
        directories = 50;
    }
    fs::path const base = UsePrivateHome();
    fs::path const share = base / "share";
    BuildTree(share, directories);

    PlainWalk(share); // warm the caches for all three
    double walk = 1e9;
    std::size_t walked = 0;
    for (int round = 0; round < 3; ++round)
    {
        auto const start = SteadyClock::now();
        walked = PlainWalk(share);
        walk = std::min(walk, Seconds(SteadyClock::now() - start));
    }
    Run first{ 1e9, 0, 0, {} };
    Run again{ 1e9, 0, 0, {} };
    double per_list = 1e9;
    double round_trip = 1e9;
    double handled_per_list = 1e9;
    double plain_store = 1e9;
    HandlingTimes handling;
    for (int round = 0; round < 3; ++round)
    {
        // A new gateway with nothing stored: the first publication sends every list again.
        std::error_code ec;
        fs::remove_all(qx::GetFileListCacheDir(), ec);
        handling.Reset();
        auto gateway = StartGateway(share, handling);
        if (!gateway)
        {
            return 1;
        }
        std::int32_t const port = gateway->ListeningPort();
        Run const run = Publish(port);
        if (run.Seconds < first.Seconds)
        {
            first = run;
        }
        if (run.Lists > 0)
        {
            per_list = std::min(per_list, Seconds(run.Spent.Sends) / static_cast<double>(run.Lists));
            round_trip = std::min(round_trip, Seconds(run.Spent.SendRoundTrips) / static_cast<double>(run.Lists));
        }
        if (handling.Lists.load() > 0)
        {
            handled_per_list = std::min(handled_per_list, handling.PerList());
        }
        Run const unchanged = Publish(port);
        if (unchanged.Seconds < again.Seconds)
        {
            again = unchanged;
        }
        plain_store = std::min(plain_store, PlainStoreSeconds(StoredLists()));
        gateway->Close();
    }

    std::printf(
        "bench_publish: %d files in %d directories to a gateway on 127.0.0.1\n",
        directories * FilesPerDirectory,
        directories);
    std::printf(
        "  plain recursive walk with stat (reference)  %8.1f ms  (%zu entries, best of 3)\n",
        walk * 1000,
        walked);
    std::printf(
        "  first publication                           %8.1f ms  %.1f x the walk (goal: at most 5)  %zu offers, %zu lists (best of 3)\n",
        first.Seconds * 1000,
        walk > 0 ? first.Seconds / walk : 0.0,
        first.Offers,
        first.Lists);
    std::printf(
        "  republication, nothing changed              %8.1f ms  %.1f x the walk (goal: at most 3.5)  %zu offers, %zu lists (best of 3)\n",
        again.Seconds * 1000,
        walk > 0 ? again.Seconds / walk : 0.0,
        again.Offers,
        again.Lists);

    auto const split = [](char const* what, Run const& run)
    {
        std::printf(
            "    %-12s listing %.1f ms, waiting for offers' answers %.1f ms, for lists' answers %.1f ms\n",
            what,
            Seconds(run.Spent.Listing) * 1000,
            Seconds(run.Spent.Offers) * 1000,
            Seconds(run.Spent.Sends) * 1000);
    };
    std::printf("  plain create-write-rename of a stored list (reference)  %8.1f us\n", plain_store * 1e6);
    std::printf(
        "  sender's wait per stored list               %8.1f us  %.1f x the plain create-write-rename (%.1f us) (goal: at most 2)\n",
        per_list * 1e6,
        plain_store > 0 ? per_list / plain_store : 0.0,
        plain_store * 1e6);
    std::printf(
        "    its round trip, listing ahead meanwhile included %8.1f us  %.1f x the plain create-write-rename\n",
        round_trip * 1e6,
        plain_store > 0 ? round_trip / plain_store : 0.0);
    std::printf(
        "  gateway's handling per stored list          %8.1f us  %.1f x the plain create-write-rename (%.1f us) (goal: at most 2)\n",
        handled_per_list * 1e6,
        plain_store > 0 ? handled_per_list / plain_store : 0.0,
        plain_store * 1e6);
    std::printf("  of which (the sender waits for the gateway to store each list before the next offer):\n");
    split("first:", first);
    split("again:", again);

    std::error_code error;
    fs::remove_all(base, error);
    return first.Offers == 0 ? 1 : 0;
}
