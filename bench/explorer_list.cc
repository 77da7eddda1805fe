// Cost of the explorer's list of a large shared folder: 10,000 files listed through QxLib's
// folders object into the node store, then the details view (a QTreeView over the list model)
// painted first and re-sorted by size. Beside it, in the same run, a QListView on a
// QStringListModel of the same names painted and sorted: the limit for the view. A QTimer ticking
// every 10 ms measures the longest gap the event loop sees while the steps run (each step is one
// synchronous call, as in the window).
//
// The shared folder's file list is made here (a directory of 10,000 files scanned and streamed,
// as a folder server publishes it) and merged into a folder of the library's folder list, as a
// listing machine merges what its gateway sends; the library (its objects, started in this
// process) then lists it. The network, the gateway and a second home are not in these figures.
//
//   bench_explorer_list [--quick]   --quick: 200 files (a smoke run; figures mean little)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <QApplication>
#include <QHeaderView>
#include <QListView>
#include <QStringListModel>
#include <QTimer>
#include <QTreeView>

#include "automation/library.h"
#include "automation/qx_folders.h"
#include "bench/payloads.h"
#include "bench/private_home.h"
#include "core/file_list_stream.h"
#include "core/folder_list.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "explorer/list_model.h"
#include "explorer/node_store.h"
#include "explorer/shell_details.h"
#include "platform/registry.h"

namespace
{

using SteadyClock = std::chrono::steady_clock;
using qx::bench::Seconds;

struct Settings
{
    int Files = 10000;
};

// The longest gap between ticks of a 10 ms timer while Steps run, one per event-loop turn.
class StallMeter
{
public:
    double Run(std::vector<std::function<void()>> const& steps)
    {
        QTimer ticker;
        ticker.setInterval(10);
        auto last = SteadyClock::now();
        SteadyClock::duration longest{};
        QObject::connect(
            &ticker,
            &QTimer::timeout,
            [&]
            {
                auto const now = SteadyClock::now();
                longest = std::max(longest, now - last);
                last = now;
            });
        ticker.start();
        for (auto const& step : steps)
        {
            QTimer::singleShot(20, step);
            // Let the step and a few ticks after it run.
            auto const until = SteadyClock::now() + std::chrono::milliseconds(60);
            while (SteadyClock::now() < until)
            {
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            }
        }
        return Seconds(longest);
    }
};

std::string FileName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "file%05d.dat", index);
    return name;
}

constexpr char const* SharedId = "{B0B0B0B0-0000-4000-8000-0000000000B0}";

// The file list a folder server publishes for a directory of Files files.
qx::MemoryStream PublishedList(std::filesystem::path const& share, int files)
{
    std::filesystem::create_directories(share);
    for (int i = 0; i < files; ++i)
    {
        std::ofstream(share / FileName(i)) << i;
    }
    auto folder = qx::TVaskFolder::Create("");
    auto const lock = folder->Guard();
    folder->Name = "Source";
    folder->JunctionDir = qx::GetJunctionPath() + "Source/";
    folder->HomePath = share.string() + "/";
    folder->CanRegister = true;
    folder->PopulateFiles("\\", folder->HomePath);
    qx::MemoryStream list;
    qx::SaveToStream(folder->Files(), list);
    return list;
}

// Shares a folder in the registry (its gateway is never reached: the folder is not logged on),
// lets the library's list take it up and merges List into it.
bool ShareAndMerge(qx::automation::IQxFolders& folders, qx::MemoryStream& list)
{
    {
        auto key = qx::platform::RegistryKey::Open(qx::ShareKeyPath(SharedId), true);
        if (!key)
        {
            return false;
        }
        key->WriteString("Name", "Listed");
        key->WriteString("Host", "127.0.0.1");
        key->WriteInteger("Port", 1);
    }
    qx::platform::ComPtr<qx::automation::IQxFiles> files;
    folders.Populate("", files.Put());
    auto const folder = qx::automation::gQxFolderList.Get()->FindById(SharedId);
    if (!folder)
    {
        return false;
    }
    auto const lock = folder->Guard();
    list.Seek(0);
    return qx::LoadFromStream(folder->Files(), list, 0);
}

template<typename Step>
double Timed(Step&& step)
{
    auto const start = SteadyClock::now();
    step();
    return Seconds(SteadyClock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc > 1 && std::string_view(argv[1]) == "--quick")
    {
        settings.Files = 200;
    }
    auto const base = qx::bench::UsePrivateHome();
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    QStringList names;
    for (int i = settings.Files - 1; i >= 0; --i)
    {
        names.push_back(QString::fromStdString(FileName(i)));
    }
    auto list = PublishedList(base / "share", settings.Files);
    qx::automation::StartLibrary();
    auto const folders = qx::platform::MakeComObject<qx::automation::TQxFolders>();
    if (!ShareAndMerge(*folders, list))
    {
        std::fprintf(stderr, "could not share the folder\n");
        return EXIT_FAILURE;
    }
    std::string junction;
    folders->get_JunctionPath(&junction);

    qx::explorer::NodeStore store(folders, junction, true);
    store.EnsureListed(qx::explorer::RootNode);
    qx::explorer::NodeId const share_node = *store.FindById(SharedId);
    qx::explorer::ListModel model(store, folders);
    QTreeView details;
    details.setRootIsDecorated(false);
    details.setUniformRowHeights(true);
    details.setSortingEnabled(true);
    details.resize(900, 700);

    QStringListModel plain_model;
    QListView plain;
    plain.setUniformItemSizes(true);
    plain.resize(900, 700);

    double list_time = 0, paint_time = 0, sort_time = 0;
    double plain_list_time = 0, plain_paint_time = 0, plain_sort_time = 0;
    StallMeter meter;
    double const stall = meter.Run({
        [&] { list_time = Timed([&] { store.EnsureListed(share_node); }); },
        [&]
        {
            paint_time = Timed(
                [&]
                {
                    model.SetFolder(share_node);
                    details.setModel(&model);
                    details.show();
                    details.grab();
                });
        },
        [&]
        {
            sort_time = Timed(
                [&]
                {
                    details.sortByColumn(qx::explorer::SizeColumn, Qt::AscendingOrder);
                    details.grab();
                });
        },
    });
    double const plain_stall = meter.Run({
        [&] { plain_list_time = Timed([&] { plain_model.setStringList(names); }); },
        [&]
        {
            plain_paint_time = Timed(
                [&]
                {
                    plain.setModel(&plain_model);
                    plain.show();
                    plain.grab();
                });
        },
        [&]
        {
            plain_sort_time = Timed(
                [&]
                {
                    plain_model.sort(0, Qt::DescendingOrder);
                    plain.grab();
                });
        },
    });

    int const rows = model.rowCount();
    std::printf(
        "explorer list of %d files through QxLib's objects (merged from a published file list; "
        "no gateway, network or second home in these figures)\n",
        rows);
    std::printf("  %-34s %10s %10s %8s\n", "step", "details", "QListView", "ratio");
    auto const line = [](char const* step, double ours, double reference)
    {
        std::printf(
            "  %-34s %8.1f ms %8.1f ms %7.2fx\n",
            step,
            ours * 1e3,
            reference * 1e3,
            reference > 0 ? ours / reference : 0.0);
    };
    line("list into the model", list_time, plain_list_time);
    line("first paint of the view", paint_time, plain_paint_time);
    line("re-sort and paint", sort_time, plain_sort_time);
    line("total", list_time + paint_time + sort_time, plain_list_time + plain_paint_time + plain_sort_time);
    std::printf(
        "  longest event-loop gap (10 ms timer): details %.1f ms, QListView %.1f ms (goal: at most 100 ms)\n",
        stall * 1e3,
        plain_stall * 1e3);
    std::printf("  goal: at most 3x the plain list\n");
    details.hide();
    plain.hide();
    qx::automation::StopLibrary();
    return rows == settings.Files ? EXIT_SUCCESS : EXIT_FAILURE;
}
