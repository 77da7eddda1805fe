// How many camera pictures one directory can publish whole, and what fitting a larger one costs.
// A directory of camera files ("IMG_0000.JPG", 1 to 8 MB, ten minutes apart) is listed as a
// folder server lists it; the largest count whose list fits the gateway's listing message is
// found with level-1 compression alone and with level 9 after it. Beside the harder compression's
// time, in the same run, the level-1 compression of the same list (what every large list costs
// anyway). Then a directory of 20,000 such files is cut to fit, and the owner's own message of
// each list is compared with the gateway's (the margin the owner leaves for it).
//
//   bench_list_fitting [--quick]   --quick: a 16 KiB limit and 2,000 files (a smoke run; figures
//                                  mean little)
#include "core/list_fitting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "bench/payloads.h"
#include "bench/private_home.h"
#include "core/actions.h"
#include "core/envelope.h"
#include "core/file_list_stream.h"
#include "core/frame.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "tests/support/camera_files.h"

namespace
{

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qx::bench::Seconds;

constexpr int Rounds = 3; // each time is the best of three
constexpr char const* FolderID = "{6A1D2C3B-4E5F-4A7B-8C9D-0E1F2A3B4C5D}";

struct Settings
{
    std::size_t Limit = qx::OwnerListLimit;
    std::size_t Largest = 8000; // the search for the largest whole directory stays below
    std::size_t Huge = 20000;
};

// The records of Count camera files in a directory of their own, as a folder server writes them.
qx::FileListRecords CameraRecords(fs::path const& share, std::size_t count)
{
    std::string const name = "n" + std::to_string(count);
    qx::test::MakeCameraFiles(share / name, count);
    auto folder = qx::TVaskFolder::Create(FolderID);
    folder->KeepOutOfIndex();
    {
        auto const lock = folder->Guard();
        folder->ChangeSettings(
            [&](qx::FolderSettings& s)
            {
                s.Name = "Pictures";
                s.HomePath = share.string() + "/";
                s.CanRegister = true;
            });
    }
    std::string const relative = "\\" + name + "\\";
    folder->PopulateFiles(relative, "True");
    auto const lock = folder->Guard();
    return qx::WriteFileListRecords(folder->Files());
}

std::vector<std::uint8_t> WholeList(qx::FileListRecords const& records)
{
    std::vector<std::size_t> all(records.Entries.size());
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        all[i] = i;
    }
    return qx::AssembleFileList(records, all);
}

// The gateway's listing message of the list deflated at Level.
std::size_t ListingAt(std::vector<std::uint8_t> const& list, std::string const& relative, int level)
{
    qx::DeflatedPart part;
    qx::DeflatePart(list, part, level);
    return qx::ListingMessageSize(qx::SendFileListRecord{ FolderID, relative, 0.0 }, list.size(), &part);
}

std::string RelativeOf(std::size_t count)
{
    return "\\n" + std::to_string(count) + "\\";
}

// The largest count below Hi whose whole list fits at Level (0: at the best level tried).
std::size_t LargestWhole(fs::path const& share, std::size_t hi, int level, std::size_t limit)
{
    std::size_t lo = 0;
    while (hi - lo > 1)
    {
        std::size_t const mid = lo + (hi - lo) / 2;
        auto const list = WholeList(CameraRecords(share, mid));
        bool const fits = level == 0 ? qx::CodeListing(FolderID, RelativeOf(mid), list, limit).Fits :
                                       ListingAt(list, RelativeOf(mid), level) <= limit;
        (fits ? lo : hi) = mid;
    }
    return lo;
}

double BestTime(auto const& work)
{
    double best = 1e9;
    for (int round = 0; round < Rounds; ++round)
    {
        auto const start = SteadyClock::now();
        work();
        best = std::min(best, Seconds(SteadyClock::now() - start));
    }
    return best;
}

// The owner's ACTION_FILELIST_SEND of the list, coded as its session codes it.
std::size_t OwnerMessage(std::vector<std::uint8_t> const& list, std::string const& relative)
{
    qx::MemoryStream body;
    qx::WriteFileListSend(qx::FileListSendRecord{ FolderID, relative }, list, body);
    auto const envelope = qx::WriteEnvelope(20000, qx::ACTION_FILELIST_SEND, body.Bytes());
    return static_cast<std::size_t>(qx::EncodeFrame(envelope, true, false, 0).Header.PayloadSize);
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc > 1 && std::string_view(argv[1]) == "--quick")
    {
        settings.Limit = 16 * 1024;
        settings.Largest = 1000;
        settings.Huge = 2000;
    }
    fs::path const base = qx::bench::UsePrivateHome();
    fs::path const share = base / "share";

    std::size_t const at_level_1 = LargestWhole(share, settings.Largest, qx::FastCompressionLevel, settings.Limit);
    std::size_t const at_best = LargestWhole(share, settings.Largest, 0, settings.Limit);
    auto const records = CameraRecords(share, at_best);
    auto const list = WholeList(records);
    std::string const relative = RelativeOf(at_best);
    qx::DeflatedPart part;
    double const fast = BestTime([&] { qx::DeflatePart(list, part, qx::FastCompressionLevel); });
    std::size_t const fast_size = ListingAt(list, relative, qx::FastCompressionLevel);
    double const best = BestTime([&] { qx::DeflatePart(list, part, qx::BestCompressionLevel); });
    std::size_t const best_size = ListingAt(list, relative, qx::BestCompressionLevel);

    std::printf(
        "bench_list_fitting: camera files in one directory, a listing message of at most %zu bytes\n",
        settings.Limit);
    std::printf("  largest directory listed whole at level 1      %6zu files\n", at_level_1);
    std::printf("  largest directory listed whole at level 9      %6zu files\n", at_best);
    std::printf(
        "  its list: %zu bytes, %zu entries; its listing message %zu bytes at level 1, %zu at level 9\n",
        list.size(),
        records.Entries.size(),
        fast_size,
        best_size);
    std::printf("    deflate at level 1 (ref.)                    %8.1f ms\n", fast * 1000);
    std::printf(
        "    deflate at level 9                           %8.1f ms  %.1f x the reference\n",
        best * 1000,
        fast > 0 ? best / fast : 0.0);

    auto const huge = CameraRecords(share, settings.Huge);
    auto const huge_list = WholeList(huge);
    double const huge_fast = BestTime([&] { qx::DeflatePart(huge_list, part, qx::FastCompressionLevel); });
    qx::FittedFileList fitted;
    double const fit = BestTime(
        [&] { fitted = qx::FitFileList(huge, FolderID, RelativeOf(settings.Huge), settings.Limit); });
    std::printf("  a directory of %zu files: %zu bytes of list\n", settings.Huge, huge_list.size());
    std::printf("    deflate the whole list at level 1 (ref.)     %8.1f ms\n", huge_fast * 1000);
    std::printf(
        "    cut it to fit                                %8.1f ms  %.1f x the reference  (%zu of %zu entries carried)\n",
        fit * 1000,
        huge_fast > 0 ? fit / huge_fast : 0.0,
        fitted.Carried,
        fitted.Entries);

    // The owner compresses its whole message; the gateway stores its envelope around the part.
    struct Sent
    {
        std::vector<std::uint8_t> const& List;
        std::string Path;
    };
    long most = std::numeric_limits<long>::min();
    for (auto const& sent : { Sent{ list, relative }, Sent{ fitted.List, RelativeOf(settings.Huge) } })
    {
        auto const coding = qx::CodeListing(FolderID, sent.Path, sent.List, settings.Limit);
        most = std::max(most, static_cast<long>(OwnerMessage(sent.List, sent.Path)) - static_cast<long>(coding.Size));
    }
    std::printf(
        "  the owner's message less the gateway's, at most  %+5ld bytes  (the owner's margin: %zu)\n",
        most,
        qx::OwnerListMargin);

    std::error_code error;
    fs::remove_all(base, error);
    return 0;
}
