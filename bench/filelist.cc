// Cost of the file model's local listing and file-list stream. Builds a tree of 20,000 files in
// 1,000 directories, scans every directory into a file list and streams it (what a folder server
// publishes), then reads every list back and merges it into a second folder (what a listing
// machine does), and measures the memory each merged entry takes. Beside it, in the same run,
// a plain recursive walk of the same tree that stats every entry: the limit for the scan.
// Then one peer's list of 10,000 and of 100,000 files (MaxListEntries) merged into a single
// directory, first and again as a reload, beside making and appending the same entries without
// any lookup: the merge should cost a small multiple of that at every size.
//
//   bench_filelist [--quick]   --quick: 50 directories, lists of 1,000 and 2,000 files (a smoke
//                               run; figures mean little)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include "bench/payloads.h"
#include "bench/private_home.h"
#include "bench/shared_tree.h"
#include "core/file_list_stream.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"

namespace
{

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using qx::bench::BuildTree;
using qx::bench::DirectoryName;
using qx::bench::FilesPerDirectory;
using qx::bench::PlainWalk;
using qx::bench::Seconds;
using qx::bench::UsePrivateHome;

constexpr int Rounds = 3; // each figure is the best of three

struct Settings
{
    int Directories = 1000;
    std::vector<std::size_t> ListSizes{ 10000, qx::MaxListEntries };
};

std::vector<std::string> RelativePaths(int directories)
{
    std::vector<std::string> paths{ "\\" };
    for (int d = 0; d < directories; ++d)
    {
        paths.push_back("\\" + DirectoryName(d) + "\\");
    }
    return paths;
}

// What a folder server publishes: each directory listed and streamed.
std::vector<qx::MemoryStream> ScanAndStream(qx::TVaskFolder& folder, std::vector<std::string> const& paths)
{
    std::vector<qx::MemoryStream> lists;
    lists.reserve(paths.size());
    for (auto const& path : paths)
    {
        folder.PopulateFiles(path, folder.Settings().HomePath);
        lists.emplace_back();
        qx::SaveToStream(folder.Files(), lists.back());
    }
    return lists;
}

// What a listing machine does with them: the top list into the folder, each directory's list
// into its entry.
std::size_t ReadAndMerge(
    qx::TVaskFolder& folder,
    std::vector<qx::MemoryStream>& lists,
    std::vector<std::string> const& paths)
{
    std::size_t merged = 0;
    for (std::size_t i = 0; i < lists.size(); ++i)
    {
        lists[i].Seek(0);
        auto const target = qx::TVaskFile::FindFileByPath(paths[i], folder.shared_from_this());
        if (target && qx::LoadFromStream(target->Files(), lists[i], 0))
        {
            merged += target->Files().Count();
        }
    }
    return merged;
}

std::shared_ptr<qx::TVaskFolder> MakeFolder(std::string const& name, std::string const& home)
{
    auto folder = qx::TVaskFolder::Create("");
    auto const lock = folder->Guard();
    folder->ChangeSettings(
        [&](qx::FolderSettings& s)
        {
            s.Name = name;
            s.JunctionDir = qx::GetJunctionPath() + name + "/";
            s.HomePath = home;
            s.CanRegister = !home.empty();
        });
    return folder;
}

std::size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

// Files plain files, made and appended to the folder's top list as a local listing would.
void AppendFiles(qx::TVaskFolder& folder, std::size_t files)
{
    auto const owner = folder.shared_from_this();
    auto const lock = folder.Guard();
    qx::TSearchRec rec;
    rec.Attr = 0x20;
    for (std::size_t i = 0; i < files; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "f%06zu.txt", i);
        rec.Name = name;
        folder.Files().Add(qx::TVaskFile::Create(owner, rec, "\\"));
    }
}

struct ListMergeFigures
{
    double Append = 1e9; // the reference
    double Merge = 1e9;
    double Reload = 1e9;
    std::size_t Merged = 0;
};

// One peer's list of Files entries for one directory: made and appended (the reference), then
// read and merged into another folder's empty directory, then merged again as a reload.
ListMergeFigures MergeOneList(std::size_t files)
{
    ListMergeFigures figures;
    for (int round = 0; round < Rounds; ++round)
    {
        auto const source = MakeFolder("ListSource", "");
        auto start = SteadyClock::now();
        AppendFiles(*source, files);
        figures.Append = std::min(figures.Append, Seconds(SteadyClock::now() - start));
        qx::MemoryStream list;
        qx::SaveToStream(source->Files(), list);

        auto const target = MakeFolder("ListTarget", "");
        list.Seek(0);
        start = SteadyClock::now();
        qx::LoadFromStream(target->Files(), list, 0);
        figures.Merge = std::min(figures.Merge, Seconds(SteadyClock::now() - start));
        figures.Merged = target->Files().Count();

        list.Seek(0);
        start = SteadyClock::now();
        target->Files().MarkAllStale();
        qx::LoadFromStream(target->Files(), list, 0);
        target->Files().EndUpdate();
        figures.Reload = std::min(figures.Reload, Seconds(SteadyClock::now() - start));
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc > 1 && std::string_view(argv[1]) == "--quick")
    {
        settings.Directories = 50;
        settings.ListSizes = { 1000, 2000 };
    }
    fs::path const base = UsePrivateHome();
    fs::path const share = base / "share";
    BuildTree(share, settings.Directories);
    auto const paths = RelativePaths(settings.Directories);
    auto const source = MakeFolder("Source", share.string() + "/");

    PlainWalk(share); // warm the caches for both
    double walk = 1e9;
    double scan = 1e9;
    double merge = 1e9;
    std::size_t walked = 0;
    std::size_t merged = 0;
    std::size_t stream_bytes = 0;
    double bytes_per_entry = 0;
    for (int round = 0; round < Rounds; ++round)
    {
        auto start = SteadyClock::now();
        walked = PlainWalk(share);
        walk = std::min(walk, Seconds(SteadyClock::now() - start));

        start = SteadyClock::now();
        auto lists = ScanAndStream(*source, paths);
        scan = std::min(scan, Seconds(SteadyClock::now() - start));
        stream_bytes = 0;
        for (auto const& list : lists)
        {
            stream_bytes += list.Size();
        }

        std::size_t const heap_before = HeapInUse();
        auto target = MakeFolder("Target", "");
        start = SteadyClock::now();
        merged = ReadAndMerge(*target, lists, paths);
        merge = std::min(merge, Seconds(SteadyClock::now() - start));
        std::size_t const heap_after = HeapInUse();
        bytes_per_entry = merged ? static_cast<double>(heap_after - heap_before) / static_cast<double>(merged) : 0;
    }

    std::printf(
        "bench_filelist: %zu files in %d directories, best of %d\n",
        static_cast<std::size_t>(settings.Directories) * FilesPerDirectory,
        settings.Directories,
        Rounds);
    std::printf("  plain recursive walk with stat (limit)  %8.1f ms  (%zu entries)\n", walk * 1000, walked);
    std::printf(
        "  scan into file lists and stream        %8.1f ms  %.2f x the walk (goal: at most 3)\n",
        scan * 1000,
        walk > 0 ? scan / walk : 0.0);
    std::printf(
        "  read and merge back                    %8.1f ms  (%zu entries, %zu stream bytes)\n",
        merge * 1000,
        merged,
        stream_bytes);
    std::printf("  memory per merged entry                %8.0f bytes\n", bytes_per_entry);

    for (std::size_t const files : settings.ListSizes)
    {
        auto const figures = MergeOneList(files);
        std::printf("  one list of %zu files in one directory\n", files);
        std::printf("    make and append the entries (ref.)   %8.1f ms\n", figures.Append * 1000);
        std::printf(
            "    read and merge the list              %8.1f ms  %.2f x the reference  (%zu entries)\n",
            figures.Merge * 1000,
            figures.Append > 0 ? figures.Merge / figures.Append : 0.0,
            figures.Merged);
        std::printf(
            "    reload it (stale, merge, end)        %8.1f ms  %.2f x the reference\n",
            figures.Reload * 1000,
            figures.Append > 0 ? figures.Reload / figures.Append : 0.0);
    }

    std::error_code error;
    fs::remove_all(base, error);
    return 0;
}
