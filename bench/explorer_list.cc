// Cost of the explorer's list of a large shared folder: 10,000 small pictures listed through
// QxLib's folders object into the node store, then the details view (a QTreeView over the list
// model, every column: the Owner, Folder and attribute cells go to the library through each row's
// handle) painted first; what the rows show is then read in the event loop's slices, and the view
// is sorted by every column in turn, as header clicks do, and shown again while sorted by Owner. Beside it, in the same run, two plain
// views painted and sorted: a QListView on a QStringListModel of the same names (the limit for a
// list), and a QTreeView on a QStandardItemModel holding the texts the details show (the same
// drawing and sorting without the library), sorted by every column too. Then the thumbnails view:
// the time until the visible rows show their pictures, made by the thumbnail loader's worker, and
// then until each of a number of pages scrolled down to does, beside a plain icon-mode QListView
// whose model reads each picture with QImageReader when it is first drawn. A QTimer ticking every
// 10 ms measures the longest gap the event loop sees while the steps run (the reading in slices
// included) and while the thumbnails load.
//
// The shared folder's file list is made here (a directory of 10,000 JPEGs scanned and streamed,
// as a folder server publishes it) and merged into a folder of the library's folder list, as a
// listing machine merges what its gateway sends; the library (its objects, started in this
// process) then lists it. The list comes from this machine, so its pictures are read where they
// lie. The folder is a workflow folder with attributes, and every file has a "Status" and a
// "Reviewer". The network, the gateway and a second home are not in these figures; neither is
// what the process loads once at its first paint (fonts, style, the desktop's file types).
//
//   bench_explorer_list [--quick]   --quick: 200 files (a smoke run; figures mean little)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QListView>
#include <QPixmap>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include "automation/file_attributes.h"
#include "automation/library.h"
#include "automation/profile_text.h"
#include "automation/qx_folders.h"
#include "bench/payloads.h"
#include "bench/private_home.h"
#include "core/file_list_stream.h"
#include "core/folder_list.h"
#include "core/metadata.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "explorer/file_types.h"
#include "explorer/list_model.h"
#include "explorer/node_store.h"
#include "explorer/overlay_icons.h"
#include "explorer/shell_details.h"
#include "explorer/thumbnail_loader.h"
#include "platform/image.h"
#include "platform/registry.h"

namespace
{

using SteadyClock = std::chrono::steady_clock;
using qx::bench::Seconds;

struct Settings
{
    int Files = 10000;
    int Pages = 20; // of thumbnails scrolled through
};

constexpr int PictureWidth = 64;
constexpr int PictureHeight = 48;
constexpr int ThumbnailSize = 96; // as the explorer window's thumbnails view
constexpr auto StepLimit = std::chrono::seconds(60); // a step or a wait that takes longer is broken
constexpr double GoalRatio = 3.0;
constexpr double GoalStallSeconds = 0.1;

// The longest gap between ticks of a 10 ms timer while work runs in the event loop.
class StallMeter
{
public:
    // Steps run one per event-loop turn.
    double Run(std::vector<std::function<void()>> const& steps)
    {
        return RunUntil(
            steps,
            [] { return true; },
            StepLimit);
    }

    // Steps run one per event-loop turn; after each the loop runs until Done, or Limit has passed.
    double RunUntil(
        std::vector<std::function<void()>> const& steps,
        std::function<bool()> const& done,
        SteadyClock::duration limit)
    {
        return Measure(
            [&]
            {
                for (auto const& step : steps)
                {
                    Turn(step, done, limit);
                }
            });
    }

private:
    template<typename Work>
    static double Measure(Work&& work)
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
        work();
        return Seconds(longest);
    }

    // Start runs in an event-loop turn of its own; the loop runs until it has run and Done holds,
    // and a few ticks more, so that a long turn ends in a gap measured.
    static void Turn(std::function<void()> const& start, std::function<bool()> const& done, SteadyClock::duration limit)
    {
        QObject const scope; // a turn not begun within the limit is dropped
        bool started = false;
        QTimer::singleShot(
            20,
            &scope,
            [&]
            {
                start();
                started = true;
            });
        Pump([&] { return started && done(); }, limit);
        Pump([] { return false; }, std::chrono::milliseconds(40));
    }

    template<typename Done>
    static void Pump(Done&& done, SteadyClock::duration limit)
    {
        auto const until = SteadyClock::now() + limit;
        while (!done() && SteadyClock::now() < until)
        {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
    }
};

std::string FileName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "file%05d.jpg", index);
    return name;
}

// A small picture of its own colours (and so of its own size on disk).
qx::platform::RgbImage Picture(int index)
{
    qx::platform::RgbImage picture{ PictureWidth, PictureHeight, {} };
    picture.Pixels.reserve(static_cast<std::size_t>(PictureWidth) * PictureHeight * 3);
    for (int y = 0; y < PictureHeight; ++y)
    {
        for (int x = 0; x < PictureWidth; ++x)
        {
            picture.Pixels.push_back(static_cast<std::uint8_t>(index * 37 + x * 4));
            picture.Pixels.push_back(static_cast<std::uint8_t>(index * 91 + y * 5));
            picture.Pixels.push_back(static_cast<std::uint8_t>(index * 13 + ((x * y) >> (index % 4))));
        }
    }
    return picture;
}

constexpr char const* SharedId = "{B0B0B0B0-0000-4000-8000-0000000000B0}";
constexpr char const* AttributeDefinitions = "Status|Reviewer|Due";

// The file list a folder server publishes for a directory of Files pictures.
qx::MemoryStream PublishedList(std::filesystem::path const& share, int files)
{
    std::filesystem::create_directories(share);
    for (int i = 0; i < files; ++i)
    {
        if (!qx::platform::WriteJpegFile(Picture(i), share / FileName(i), 80))
        {
            std::fprintf(stderr, "could not write %s\n", FileName(i).c_str());
            std::exit(EXIT_FAILURE);
        }
    }
    auto folder = qx::TVaskFolder::Create("");
    auto const lock = folder->Guard();
    folder->ChangeSettings(
        [&](qx::FolderSettings& s)
        {
            s.Name = "Source";
            s.JunctionDir = qx::GetJunctionPath() + "Source/";
            s.HomePath = share.string() + "/";
            s.CanRegister = true;
        });
    folder->PopulateFiles("\\", folder->Settings().HomePath);
    qx::MemoryStream list;
    qx::SaveToStream(folder->Files(), list);
    return list;
}

// Shares a workflow folder with attributes in the registry (its gateway is never reached: the
// folder is not logged on), lets the library's list take it up, merges List into it and gives
// every file a "Status" and a "Reviewer".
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
        key->WriteBool("WorkflowFolder", true);
        key->WriteString("Attributes", AttributeDefinitions);
    }
    qx::platform::ComPtr<qx::automation::IQxFiles> files;
    folders.Populate("", files.Put());
    auto const folder = qx::automation::gQxFolderList.Get()->FindById(SharedId);
    if (!folder)
    {
        return false;
    }
    std::vector<std::shared_ptr<qx::TVaskFile>> entries;
    {
        auto const lock = folder->Guard();
        list.Seek(0);
        if (!qx::LoadFromStream(folder->Files(), list, 0))
        {
            return false;
        }
        entries = folder->Files().Items();
    }
    // The side files as the library writes them, without its syncing to disk per file: making
    // them is not what is measured.
    static char const* const statuses[] = { "Draft", "In review", "Approved", "Published" };
    std::size_t index = 0;
    for (auto const& entry : entries)
    {
        std::string const status = statuses[index++ % 4];
        std::string const text = qx::automation::WriteProfileValue(
            qx::automation::WriteProfileValue({}, qx::automation::AttributesSection, "Status", status),
            qx::automation::AttributesSection,
            "Reviewer",
            "reviewer" + std::to_string(index % 7));
        std::filesystem::path const side_file = entry->Metadata().GetFileName();
        std::filesystem::create_directories(side_file.parent_path());
        std::ofstream(side_file, std::ios::binary) << text;
    }
    return true;
}

template<typename Step>
double Timed(Step&& step)
{
    auto const start = SteadyClock::now();
    step();
    return Seconds(SteadyClock::now() - start);
}

// The plain reference for the thumbnails: each picture read with QImageReader, scaled to fit the
// thumbnail size, when its row is first drawn.
class PictureModel : public QAbstractListModel
{
public:
    PictureModel(std::filesystem::path directory, QStringList names)
        : directory_(std::move(directory))
        , names_(std::move(names))
        , pictures_(static_cast<std::size_t>(names_.size()))
    {
    }

    int rowCount(QModelIndex const& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(names_.size());
    }

    QVariant data(QModelIndex const& index, int role) const override
    {
        if (!index.isValid() || index.row() >= names_.size())
        {
            return {};
        }
        if (role == Qt::DisplayRole)
        {
            return names_[index.row()];
        }
        if (role != Qt::DecorationRole)
        {
            return {};
        }
        QPixmap& picture = pictures_[static_cast<std::size_t>(index.row())];
        if (picture.isNull())
        {
            QImageReader reader(QString::fromStdString((directory_ / names_[index.row()].toStdString()).string()));
            reader.setScaledSize(reader.size().scaled(ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio));
            picture = QPixmap::fromImage(reader.read());
        }
        return picture;
    }

private:
    std::filesystem::path directory_;
    QStringList names_;
    mutable std::vector<QPixmap> pictures_;
};

// Notes the rows a view draws and whether each showed its picture. The view draws only the rows
// it shows, so the rows drawn are the visible ones.
template<typename Base>
class DrawnPictures : public Base
{
public:
    using Base::Base;

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override
    {
        Base::paint(painter, option, index);
        drawn_.insert(index.row());
        QVariant const decoration = index.data(Qt::DecorationRole);
        bool const picture = decoration.typeId() == QMetaType::QPixmap && !decoration.value<QPixmap>().isNull();
        if (picture && pictured_.insert(index.row()).second)
        {
            last_picture_ = SteadyClock::now();
        }
    }

    bool AllPictured() const
    {
        return !drawn_.empty() && pictured_.size() == drawn_.size();
    }
    std::size_t Drawn() const
    {
        return drawn_.size();
    }
    SteadyClock::time_point LastPicture() const
    {
        return last_picture_;
    }

private:
    mutable std::set<int> drawn_;
    mutable std::set<int> pictured_;
    mutable SteadyClock::time_point last_picture_{};
};

// As the explorer window's thumbnails view.
void ShowAsThumbnails(QListView& view)
{
    view.setViewMode(QListView::IconMode);
    view.setFlow(QListView::LeftToRight);
    view.setWrapping(true);
    view.setResizeMode(QListView::Adjust);
    view.setIconSize(QSize(ThumbnailSize, ThumbnailSize));
    view.setGridSize(QSize(ThumbnailSize + 48, ThumbnailSize + 36));
    view.setUniformItemSizes(true);
    view.resize(900, 700);
}

struct ThumbnailFigures
{
    double Time = 0; // until the last visible row showed its picture
    double Scroll = 0; // the pages scrolled to, each until its last row showed its picture
    double Stall = 0;
    std::size_t Visible = 0;
    bool Drawn = false;
};

// Shows Model in View and waits until every row drawn shows its picture; then scrolls down Pages
// pages, one at a time, each waited for in the same way.
template<typename Delegate>
ThumbnailFigures DrawThumbnails(
    StallMeter& meter,
    QListView& view,
    QAbstractItemModel& model,
    Delegate& drawn,
    int pages,
    std::function<void()> const& before_show)
{
    ShowAsThumbnails(view);
    view.setItemDelegate(&drawn);
    ThumbnailFigures figures;
    SteadyClock::time_point start;
    auto const page_done = [&]
    {
        figures.Scroll += Seconds(std::max(drawn.LastPicture() - start, SteadyClock::duration{}));
    };
    std::vector<std::function<void()>> steps{ [&]
                                              {
                                                  start = SteadyClock::now();
                                                  before_show();
                                                  view.setModel(&model);
                                                  view.show();
                                              } };
    for (int page = 0; page < pages; ++page)
    {
        steps.emplace_back(
            [&, page]
            {
                if (page == 0)
                {
                    figures.Visible = drawn.Drawn();
                    figures.Time = Seconds(drawn.LastPicture() - start);
                }
                else
                {
                    page_done();
                }
                start = SteadyClock::now();
                QScrollBar& bar = *view.verticalScrollBar();
                bar.setValue(bar.value() + bar.pageStep());
            });
    }
    figures.Stall = meter.RunUntil(
        steps,
        [&] { return drawn.AllPictured(); },
        StepLimit);
    figures.Drawn = drawn.AllPictured();
    if (pages == 0)
    {
        figures.Visible = drawn.Drawn();
        figures.Time = Seconds(drawn.LastPicture() - start);
    }
    else
    {
        page_done();
    }
    view.hide();
    return figures;
}

// Removes the private home when the run ends: its pictures and side files take some 80 MB.
class RemovedAtEnd
{
public:
    explicit RemovedAtEnd(std::filesystem::path path)
        : path_(std::move(path))
    {
    }
    ~RemovedAtEnd()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    RemovedAtEnd(RemovedAtEnd const&) = delete;
    RemovedAtEnd& operator=(RemovedAtEnd const&) = delete;

private:
    std::filesystem::path path_;
};

// A figure beside each of its references (none: 0) and the ratios; with Goal, whether the ratio
// to the last reference (the one the goal is set against) is within the goal.
void PrintLine(char const* step, double ours, std::vector<double> const& references, bool goal)
{
    std::printf("  %-26s %8.1f ms", step, ours * 1e3);
    std::string verdict;
    for (double const reference : references)
    {
        if (reference <= 0)
        {
            std::printf(" %11s %7s", "-", "");
            verdict.clear();
            continue;
        }
        double const ratio = ours / reference;
        std::printf(" %8.1f ms %6.2fx", reference * 1e3, ratio);
        verdict = ratio <= GoalRatio ? "met" : "MISSED";
    }
    std::printf(goal ? "  %s\n" : "\n", verdict.c_str());
}

// The texts the view shows of every cell of From, with its titles.
void CopyTexts(QAbstractItemModel const& from, QStandardItemModel& to)
{
    to.setRowCount(from.rowCount());
    to.setColumnCount(from.columnCount());
    for (int column = 0; column < from.columnCount(); ++column)
    {
        to.setHeaderData(column, Qt::Horizontal, from.headerData(column, Qt::Horizontal));
        for (int row = 0; row < from.rowCount(); ++row)
        {
            to.setData(to.index(row, column), from.index(row, column).data());
        }
    }
}

char const* Verdict(double stall)
{
    return stall <= GoalStallSeconds ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc > 1 && std::string_view(argv[1]) == "--quick")
    {
        settings.Files = 200;
        settings.Pages = 2;
    }
    auto const base = qx::bench::UsePrivateHome();
    RemovedAtEnd const removed(base);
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
    auto const share = base / "share";
    auto list = PublishedList(share, settings.Files);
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
    qx::explorer::OverlayDelegate overlays;
    QTreeView details;
    details.setRootIsDecorated(false);
    details.setUniformRowHeights(true);
    details.header()->setSortIndicator(qx::explorer::NameColumn, Qt::AscendingOrder);
    details.setSortingEnabled(true);
    details.setItemDelegate(&overlays);
    details.resize(1200, 700); // every column in sight

    QStringListModel plain_model;
    QListView plain;
    plain.setUniformItemSizes(true);
    plain.resize(1200, 700);
    // The same texts in a plain QTreeView, copied from the details when they are measured: what
    // drawing and sorting these columns costs without the library.
    QStandardItemModel same_model;
    QTreeView same;
    same.setRootIsDecorated(false);
    same.setUniformRowHeights(true);
    same.header()->setSortIndicator(qx::explorer::NameColumn, Qt::AscendingOrder);
    same.setSortingEnabled(true);
    same.resize(1200, 700);

    {
        // The process loads fonts, style and the desktop's file types once, when the window first
        // shows anything: not a cost of either view. (A file type other than the pictures'.)
        qx::explorer::ProcessFileTypes().TypeName("warm.txt", false);
        qx::explorer::ProcessFileTypes().Icon("warm.txt", false);
        QStringListModel warm_model(QStringList{ "warm", "up" });
        QTreeView warm;
        warm.setModel(&warm_model);
        warm.show();
        warm.grab();
    }
    double list_time = 0, paint_time = 0, read_time = 0;
    double plain_list_time = 0, plain_paint_time = 0, plain_sort_time = 0, plain_resort_time = 0;
    double same_paint_time = 0;
    auto const shown = [](QAbstractItemView& view, QAbstractItemModel& shown_model)
    {
        return Timed(
            [&]
            {
                view.setModel(&shown_model);
                view.show();
                view.grab();
            });
    };
    auto const plain_sorted = [&](Qt::SortOrder order)
    {
        return Timed(
            [&]
            {
                plain_model.sort(0, order);
                plain.grab();
            });
    };
    auto const sorted = [](QTreeView& view, int column)
    {
        return Timed(
            [&]
            {
                // What a click on the column's header does.
                view.header()->setSortIndicator(column, Qt::AscendingOrder);
                view.grab();
            });
    };
    // Every column but Name, then Name again (each click changes the sort column).
    auto const sort_steps = [&](QTreeView& view, std::vector<double>& times)
    {
        std::vector<std::function<void()>> steps;
        for (int column = 1; column <= static_cast<int>(times.size()); ++column)
        {
            int const sorted_column = column % static_cast<int>(times.size());
            steps.emplace_back([&, sorted_column]
                               { times[static_cast<std::size_t>(sorted_column)] = sorted(view, sorted_column); });
        }
        return steps;
    };
    StallMeter meter;
    SteadyClock::time_point listed_at{};
    SteadyClock::time_point read_at{};
    double const list_stall = meter.Run({
        [&] { list_time = Timed([&] { store.EnsureListed(share_node); }); },
        [&]
        {
            listed_at = SteadyClock::now();
            paint_time = Timed([&] { model.SetFolder(share_node); }) + shown(details, model);
        },
    });
    // What the rows show is read in slices while the event loop runs; the sorts compare it.
    std::function<void()> const wait = []
    {
        // Nothing: the slices run while the loop waits.
    };
    double const read_stall = meter.RunUntil(
        { wait },
        [&]
        {
            if (read_at == SteadyClock::time_point{} && model.RowsRead())
            {
                read_at = SteadyClock::now();
            }
            return model.RowsRead();
        },
        StepLimit);
    read_time = model.RowsRead() ? Seconds(read_at - listed_at) : -1;
    std::vector<double> sort_times(static_cast<std::size_t>(model.columnCount()));
    double const sort_stall = meter.Run(sort_steps(details, sort_times));
    // The folder shown again while sorted by a library column: its rows are read anew, a part at
    // once for the sort, the rest in slices, and sorted again once all are in.
    double reshow_time = 0;
    double const reshow_stall = meter.RunUntil(
        {
            [&] { sorted(details, qx::explorer::OwnerColumn); },
            [&]
            {
                reshow_time = Timed(
                    [&]
                    {
                        model.SetFolder(share_node);
                        details.grab();
                    });
            },
        },
        [&] { return model.RowsRead(); },
        StepLimit);
    double const stall = std::max({ list_stall, read_stall, sort_stall, reshow_stall });
    CopyTexts(model, same_model);
    std::vector<double> same_sort_times(sort_times.size());
    double plain_stall = meter.Run({
        [&] { plain_list_time = Timed([&] { plain_model.setStringList(names); }); },
        [&] { plain_paint_time = shown(plain, plain_model); },
        [&] { plain_sort_time = plain_sorted(Qt::DescendingOrder); },
        [&] { plain_resort_time = plain_sorted(Qt::AscendingOrder); },
        [&] { same_paint_time = shown(same, same_model); },
    });
    plain_stall = std::max(plain_stall, meter.Run(sort_steps(same, same_sort_times)));
    details.hide();
    plain.hide();
    same.hide();
    int const rows = model.rowCount();
    int const columns = model.columnCount();

    // The thumbnails view shows the rows by name, as the plain model does.
    details.sortByColumn(qx::explorer::NameColumn, Qt::AscendingOrder);
    names.sort();
    auto loader = std::make_unique<qx::explorer::ThumbnailLoader>(
        [] {
            return qx::explorer::ComPtr<qx::explorer::IQxFolders>(
                qx::platform::MakeComObject<qx::automation::TQxFolders>());
        },
        base / "thumbnail-marks",
        ThumbnailSize);
    QListView thumbnails;
    DrawnPictures<qx::explorer::OverlayDelegate> thumbnails_drawn;
    auto const ours = DrawThumbnails(
        meter,
        thumbnails,
        model,
        thumbnails_drawn,
        settings.Pages,
        [&] { model.SetThumbnails(loader.get(), true); });
    PictureModel pictures(share, names);
    QListView plain_thumbnails;
    DrawnPictures<QStyledItemDelegate> plain_drawn;
    auto const plain_figures = DrawThumbnails(meter, plain_thumbnails, pictures, plain_drawn, settings.Pages, [] {});

    std::printf(
        "explorer list of %d files through QxLib's objects (merged from a published file list; "
        "no gateway, network or second home in these figures)\n",
        rows);
    std::printf(
        "  %-26s %11s %11s %7s %11s %7s  goal (at most %.0fx)\n",
        "step",
        "details",
        "QListView",
        "ratio",
        "QTreeView",
        "ratio",
        GoalRatio);
    PrintLine("list into the model", list_time, { plain_list_time, 0 }, false);
    PrintLine("first paint, all columns", paint_time, { plain_paint_time, same_paint_time }, true);
    for (int column = 0; column < columns; ++column)
    {
        std::string const step = "sort by " +
            model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString() + ", paint";
        auto const at = static_cast<std::size_t>(column);
        // The names sorted in the plain list are the reference of the Name column alone.
        double const plain_reference = column == qx::explorer::NameColumn ? plain_resort_time : 0;
        PrintLine(step.c_str(), sort_times[at], { plain_reference, same_sort_times[at] }, true);
    }
    std::printf(
        "  (%d columns. QListView: a QStringListModel of the names, sorted descending (%.1f ms), then\n"
        "  ascending; QTreeView: a QStandardItemModel of the texts the details show)\n",
        columns,
        plain_sort_time * 1e3);
    PrintLine("shown again, by Owner", reshow_time, {}, false);
    if (read_time < 0)
    {
        std::printf("  what the rows show was not all read within %lld s\n", static_cast<long long>(StepLimit.count()));
    }
    else
    {
        std::printf(
            "  what the rows show, read in slices: every row read %.1f ms after the folder was shown\n",
            read_time * 1e3);
    }
    std::printf(
        "  longest event-loop gap (10 ms timer): details %.1f ms, plain views %.1f ms"
        "  goal (at most %.0f ms): %s\n",
        stall * 1e3,
        plain_stall * 1e3,
        GoalStallSeconds * 1e3,
        Verdict(stall));
    std::printf(
        "  (details: listing and first paint %.1f ms, reading %.1f ms, sorts %.1f ms, shown again %.1f ms)\n",
        list_stall * 1e3,
        read_stall * 1e3,
        sort_stall * 1e3,
        reshow_stall * 1e3);
    std::printf(
        "thumbnails of %d JPEGs of %dx%d held by this machine, fitted to %d px\n",
        settings.Files,
        PictureWidth,
        PictureHeight,
        ThumbnailSize);
    std::printf("  %-26s %11s %11s %7s\n", "step", "loader", "QImageReader", "ratio");
    PrintLine("visible thumbnails drawn", ours.Time, { plain_figures.Time }, true);
    PrintLine("pages scrolled to, drawn", ours.Scroll, { plain_figures.Scroll }, true);
    std::printf(
        "  (%zu visible rows in the thumbnails view, %zu in the plain one; %d pages scrolled down)\n"
        "  longest event-loop gap while thumbnails load: loader %.1f ms, QImageReader %.1f ms"
        "  goal (at most %.0f ms): %s\n",
        ours.Visible,
        plain_figures.Visible,
        settings.Pages,
        ours.Stall * 1e3,
        plain_figures.Stall * 1e3,
        GoalStallSeconds * 1e3,
        Verdict(ours.Stall));
    if (!ours.Drawn || !plain_figures.Drawn)
    {
        std::printf(
            "  the visible thumbnails were not all drawn within %lld s\n",
            static_cast<long long>(StepLimit.count()));
    }
    model.SetThumbnails(nullptr, false);
    loader.reset(); // its worker's folders object goes before the library stops
    qx::automation::StopLibrary();
    bool const complete = rows == settings.Files && read_time >= 0 && ours.Drawn && plain_figures.Drawn;
    return complete ? EXIT_SUCCESS : EXIT_FAILURE;
}
