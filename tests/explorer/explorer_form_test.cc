#include "explorer/explorer_form.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include "explorer/change_notifier.h"
#include "explorer/context_menu_qx.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/thumbnail_loader.h"
#include "explorer/tree_model.h"
#include "explorer/wizard_form.h"
#include "platform/registry.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/explorer/pump_until.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "widgets/about_form.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using test::FakeFolder;
using test::FakeFolders;
using test::PumpUntil;

class RecordingDialogs : public ExplorerDialogs
{
public:
    int Wizards = 0;
    std::function<bool()> OnWizard = []
    {
        return false;
    };

    bool RunNewVaskfolder(QWidget*) override
    {
        ++Wizards;
        return OnWizard();
    }
    bool RunOptions(QWidget*) override
    {
        return false;
    }
};

// The login dialog as a user who types the right password: the folder is logged on afterwards.
class AnsweringLoginUi : public LoginUi
{
public:
    int Dialogs = 0;
    std::vector<std::string> Errors;
    ComPtr<FakeFolder> Folder;

    void ShowOpenError(std::string const& text) override
    {
        Errors.push_back(text);
    }
    bool LoginDialogOpen() const override
    {
        return false;
    }
    void ShowLoginDialog(ComPtr<IQxFolder>, std::string const&) override
    {
        ++Dialogs;
        Folder->LoggedOn = true;
    }
};

class ExplorerFormTest : public ::testing::Test
{
protected:
    ExplorerFormTest()
    {
        login_.Folder = share_;
    }

    ~ExplorerFormTest() override
    {
        for (auto& window : windows_)
        {
            if (window)
            {
                window->close();
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The share {S} holds a folder "sub" and a file; the root lists the share.
    void AddShare()
    {
        auto entry = test::DirEntry("share", "{S}");
        entry.Folder = share_;
        folders_->Add("", entry);
        for (auto item : { test::DirEntry("sub", "{SUB}"), test::FileEntry("a.txt", "{A}", 10) })
        {
            item.Folder = share_;
            folders_->Add("{S}", item);
        }
    }

    // The logged-on share with a remote picture {P} whose downloads are recorded; the
    // temporary copy goes to tmp-copies.
    test::FakeEntry AddPicture()
    {
        AddShare();
        share_->LoggedOn = true;
        auto picture = test::FileEntry("photo.jpg", "{P}", 5000);
        picture.Folder = share_;
        picture.RemoteFilename = "/home/ann/photo.jpg";
        picture.TempFilename = (sandbox_.Home() / "tmp-copies/photo.jpg").string();
        picture.CacheFilename = (sandbox_.Home() / "junction/share/photo.jpg").string();
        picture.LastWriteTime = 45000.5;
        picture.Downloads = downloads_;
        return folders_->Add("{S}", picture);
    }

    // The window shown on the share with the picture {P} (AddPicture); null when the share did
    // not open.
    TExplorerForm* OpenOnPicture()
    {
        AddPicture();
        TExplorerForm* window = Open();
        window->resize(900, 560);
        window->show();
        return window->Browse(NodeOf(*window, "{S}")) ? window : nullptr;
    }

    // Picture downloads succeed from now on (the worker thread reads the flag).
    void SucceedDownloads()
    {
        std::scoped_lock lock{ downloads_->Mutex };
        downloads_->Succeed = true;
    }

    // True when the row draws the stand-in's red picture (the middle of its square is red).
    static bool RedInTheMiddle(ListModel const& list, QModelIndex const& row)
    {
        QImage const drawn = list.data(row, Qt::DecorationRole).value<QPixmap>().toImage();
        return !drawn.isNull() && drawn.pixel(drawn.width() / 2, drawn.height() / 2) == qRgb(255, 0, 0);
    }

    TExplorerForm* Open(std::chrono::milliseconds splash = 1h)
    {
        ExplorerContext context;
        context.CreateFolders = [this]
        {
            return ComPtr<IQxFolders>(folders_);
        };
        context.Dialogs = &dialogs_;
        context.Login = &login_;
        context.JunctionPath = (sandbox_.Home() / "junction/").string();
        context.ShowError = [this](QWidget*, std::string const& text)
        {
            errors_.push_back(text);
        };
        context.Timings.SplashTime = splash;
        context.About = about_;
        auto* window = new TExplorerForm(std::move(context));
        windows_.emplace_back(window);
        return window;
    }

    NodeId NodeOf(TExplorerForm& window, std::string const& id)
    {
        return *window.Store().FindById(id);
    }

    // Makes the row of ID the list's current and only selected one.
    void Select(TExplorerForm& window, std::string const& id)
    {
        auto* list = static_cast<ListModel*>(window.List().model());
        window.List().selectionModel()->setCurrentIndex(
            list->IndexOf(NodeOf(window, id)),
            QItemSelectionModel::ClearAndSelect);
    }

    // The window on the logged-on share with its file {A} selected, {A}'s info tip being
    // InfoTip; null when the share did not open.
    TExplorerForm* OpenOnFileWithInfoTip(std::string const& info_tip)
    {
        AddShare();
        share_->LoggedOn = true;
        folders_->Lists["{S}"][1].InfoTip = info_tip;
        TExplorerForm* window = Open();
        if (!window->Browse(NodeOf(*window, "{S}")))
        {
            return nullptr;
        }
        Select(*window, "{A}");
        return window;
    }

    test::Sandbox sandbox_;
    ComPtr<FakeFolders> folders_ = platform::MakeComObject<FakeFolders>();
    ComPtr<FakeFolder> share_ = platform::MakeComObject<FakeFolder>();
    std::shared_ptr<test::FakeDownloads> downloads_ = std::make_shared<test::FakeDownloads>();
    RecordingDialogs dialogs_;
    AnsweringLoginUi login_;
    std::vector<std::string> errors_;
    std::vector<QPointer<TExplorerForm>> windows_;
    TqxAboutForm* about_ = nullptr;
};

TEST_F(ExplorerFormTest, StartListsTheRootAndOpensTheWizardForAnEmptyOne)
{
    AddShare();
    TqxAboutForm about;
    about_ = &about;
    TExplorerForm* window = Open(0ms);
    EXPECT_TRUE(about.isVisible()); // the splash window until the timer
    EXPECT_EQ(window->windowTitle(), "VaskFolders Explorer");
    EXPECT_EQ(window->StatusText(0), "Selected Count");
    EXPECT_EQ(window->StatusText(1), "Total Objects = 1");
    EXPECT_EQ(window->Tree().model()->rowCount(window->Tree().model()->index(0, 0)), 1);
    ASSERT_TRUE(PumpUntil([&] { return !about.isVisible(); }));
    EXPECT_EQ(dialogs_.Wizards, 0);
    about_ = nullptr;

    folders_->Lists.clear();
    dialogs_.OnWizard = [this]
    {
        folders_->Add("", test::DirEntry("new", "{N}"));
        return true;
    };
    TExplorerForm* empty = Open(0ms);
    ASSERT_TRUE(PumpUntil([&] { return dialogs_.Wizards == 1; }));
    EXPECT_EQ(empty->StatusText(1), "Total Objects = 1"); // listed again after OK
    EXPECT_TRUE(errors_.empty());
}

// Another window (a new one over the same empty root, or its "New Vaskfolder") asks for the
// wizard while one is open: no second one opens.
TEST_F(ExplorerFormTest, OneWizardAtATimeWhicheverWindowAsksForIt)
{
    QtExplorerDialogs dialogs([this] { return ComPtr<IQxFolders>(folders_); });
    std::optional<bool> second;
    int most_shown = 0;
    // Inside the wizard's own loop: the second request, and then, after it, the closing of the
    // wizards open.
    QTimer::singleShot(
        0,
        [&]
        {
            // Set before the call: a second wizard, were one opened, runs inside it, and the
            // closer must then count and close it too.
            second = false;
            second = dialogs.RunNewVaskfolder(nullptr);
        });
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(
        &closer,
        &QTimer::timeout,
        [&]
        {
            if (!second)
            {
                return;
            }
            int shown = 0;
            for (QWidget* widget : QApplication::topLevelWidgets())
            {
                shown += qobject_cast<TWizForm*>(widget) != nullptr && widget->isVisible();
            }
            most_shown = std::max(most_shown, shown);
            if (auto* wizard = qobject_cast<TWizForm*>(QApplication::activeModalWidget()))
            {
                static_cast<QDialog*>(wizard)->done(QDialog::Rejected); // closed without the question
            }
        });
    closer.start();
    EXPECT_FALSE(dialogs.RunNewVaskfolder(nullptr));
    closer.stop();
    EXPECT_EQ(second, false);
    EXPECT_EQ(most_shown, 1);
}

TEST_F(ExplorerFormTest, AFailureAtStartIsShownOnceTheWindowIsUp)
{
    AddShare();
    folders_->PathIsVaskFolderResult = platform::E_NOTIMPL;
    TExplorerForm* window = Open();
    EXPECT_TRUE(errors_.empty());
    ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }));
    EXPECT_EQ(errors_, std::vector<std::string>{ "Not implemented" });
    EXPECT_FALSE(window->Store().Grafted());
    EXPECT_EQ(window->StatusText(1), "Total Objects = 0");
}

TEST_F(ExplorerFormTest, ExpandingAsksThePasswordStaysClosedThenOpens)
{
    AddShare();
    share_->PassivePassword = "wrong";
    share_->LogonCodes = { LogonBadPassword };
    TExplorerForm* window = Open();
    auto* tree = static_cast<TreeModel*>(window->Tree().model());
    NodeId const share = NodeOf(*window, "{S}");

    window->Tree().expand(tree->IndexOf(share));
    ASSERT_TRUE(PumpUntil([&] { return login_.Dialogs == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->Tree().isExpanded(tree->IndexOf(share)));
    EXPECT_FALSE(window->Store().Find(share)->Listed);
    EXPECT_EQ(share_->LogonPasswords, std::vector<std::string>{ "wrong" });
    EXPECT_EQ(folders_->Populates["{S}"], 0);

    window->Tree().expand(tree->IndexOf(share));
    ASSERT_TRUE(PumpUntil([&] { return window->Store().Find(share)->Listed; }));
    ASSERT_TRUE(PumpUntil([&] { return window->Tree().isExpanded(tree->IndexOf(share)); }));
    EXPECT_EQ(login_.Dialogs, 1);
    EXPECT_EQ(folders_->Populates["{S}"], 1);
    EXPECT_EQ(tree->rowCount(tree->IndexOf(share)), 1); // "sub" only: the tree shows folders
    EXPECT_TRUE(errors_.empty());
}

// A folder node picked in the tree whose browse is refused ("VaskFolder not found"): the tree's
// current node and its selection go back to the folder the list still shows.
TEST_F(ExplorerFormTest, ATreeNodeWhoseBrowseIsRefusedGivesTheTreeBackToTheFolderTheListShows)
{
    enum class Pick
    {
        Click,
        ArrowKey,
    };
    for (Pick const pick : { Pick::Click, Pick::ArrowKey })
    {
        SCOPED_TRACE(pick == Pick::Click ? "click" : "arrow key");
        folders_->Lists.clear();
        login_.Errors.clear();
        // The share {S} refuses its logon; the list shows the logged-on share {T}.
        AddShare();
        share_->LoggedOn = false;
        share_->LogonCodes = { 4 };
        auto const other = platform::MakeComObject<FakeFolder>();
        other->LoggedOn = true;
        auto shown_share = test::DirEntry("shown", "{T}");
        shown_share.Folder = other;
        folders_->Add("", shown_share);
        TExplorerForm* window = Open();
        window->resize(900, 560);
        window->show();
        QTreeView& tree = window->Tree();
        auto* model = static_cast<TreeModel*>(tree.model());
        NodeId const shown = NodeOf(*window, "{T}");
        ASSERT_TRUE(window->Browse(shown));
        QModelIndex const refusing = model->IndexOf(NodeOf(*window, "{S}"));
        ASSERT_TRUE(refusing.isValid());

        if (pick == Pick::Click)
        {
            QPoint const at = tree.visualRect(refusing).center();
            ASSERT_TRUE(tree.viewport()->rect().contains(at));
            for (QEvent::Type const type : { QEvent::MouseButtonPress, QEvent::MouseButtonRelease })
            {
                QMouseEvent event(
                    type,
                    at,
                    tree.viewport()->mapToGlobal(at),
                    Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
                QCoreApplication::sendEvent(tree.viewport(), &event);
            }
        }
        else
        {
            bool const below = refusing.row() > model->IndexOf(shown).row();
            QKeyEvent event(QEvent::KeyPress, below ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier);
            QCoreApplication::sendEvent(&tree, &event);
        }
        // Whatever the window queued while handling the pick runs before this fence.
        bool fenced = false;
        QMetaObject::invokeMethod(
            window,
            [&] { fenced = true; },
            Qt::QueuedConnection);
        ASSERT_TRUE(PumpUntil([&] { return fenced; }));

        EXPECT_EQ(login_.Errors, std::vector<std::string>{ "VaskFolder not found. Verify connection parameters." });
        EXPECT_EQ(share_->LogonPasswords.size(), 1u); // going back browses nothing again
        EXPECT_EQ(window->ListFolder(), shown);
        EXPECT_EQ(model->NodeOf(tree.currentIndex()), shown);
        QModelIndexList const selected = tree.selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(model->NodeOf(selected.front()), shown);
        window->close();
        share_->LogonPasswords.clear();
    }
}

TEST_F(ExplorerFormTest, ListBrowsesIntoFoldersUpBackNextAndRefresh)
{
    AddShare();
    share_->LoggedOn = true;
    TExplorerForm* window = Open();
    auto* list = static_cast<ListModel*>(window->Details().model());

    // Enter or double click on a folder row browses into it.
    emit window->Details().activated(list->IndexOf(NodeOf(*window, "{S}")));
    ASSERT_EQ(window->ListFolder(), NodeOf(*window, "{S}"));
    EXPECT_EQ(list->rowCount(), 2);
    EXPECT_EQ(list->data(list->index(0, 0), Qt::DisplayRole).toString(), "sub");
    emit window->Details().activated(list->IndexOf(NodeOf(*window, "{SUB}")));
    EXPECT_EQ(window->ListFolder(), NodeOf(*window, "{SUB}"));

    window->Actions().actUp->trigger();
    EXPECT_EQ(window->ListFolder(), NodeOf(*window, "{S}"));
    window->Actions().actBack->trigger();
    EXPECT_EQ(window->ListFolder(), NodeOf(*window, "{SUB}"));
    window->Actions().actBack->trigger();
    EXPECT_EQ(window->ListFolder(), NodeOf(*window, "{S}"));
    // History: root, share, sub, share; standing on the first share.
    auto texts = [](QMenu* menu)
    {
        emit menu->aboutToShow();
        QStringList names;
        for (QAction* action : menu->actions())
        {
            names.push_back(action->text());
        }
        return names;
    };
    EXPECT_EQ(texts(window->findChild<QMenu*>("pmNewestToOldest")), QStringList{ "My VaskFolders" });
    EXPECT_EQ(texts(window->findChild<QMenu*>("pmOldestToNewest")), (QStringList{ "sub", "share" }));
    window->findChild<QMenu*>("pmOldestToNewest")->actions().back()->trigger();
    EXPECT_EQ(window->History().Position(), 3u);
    window->Actions().actBack->trigger();
    window->Actions().actBack->trigger();
    ASSERT_EQ(window->ListFolder(), NodeOf(*window, "{S}"));
    window->Actions().actNext->trigger();
    EXPECT_EQ(window->ListFolder(), NodeOf(*window, "{SUB}"));
    window->Actions().actUp->trigger();
    window->Actions().actUp->trigger();
    EXPECT_EQ(window->ListFolder(), RootNode);
    window->Actions().actUp->trigger(); // nothing above the root
    EXPECT_EQ(window->ListFolder(), RootNode);

    window->Actions().actBack->trigger();
    ASSERT_EQ(window->ListFolder(), NodeOf(*window, "{S}"));
    auto added = test::FileEntry("b.txt", "{B}");
    added.Folder = share_;
    folders_->Add("{S}", added);
    window->Actions().actViewRefreshFolder->trigger();
    EXPECT_EQ(list->rowCount(), 3);
    EXPECT_EQ(folders_->Populates["{S}"], 2);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, AFolderOpensAtItsTopWhereverTheOneBeforeWasScrolled)
{
    AddShare();
    share_->LoggedOn = true;
    for (int number = 0; number < 80; ++number)
    {
        for (char const* folder : { "{S}", "{SUB}" })
        {
            auto file = test::FileEntry(
                "IMG_" + std::to_string(1000 + number) + ".jpg",
                std::string(folder) + std::to_string(number),
                10);
            file.Folder = share_;
            folders_->Add(folder, file);
        }
    }
    TExplorerForm* window = Open();
    window->resize(800, 600);
    window->show();
    for (QAction* view : { window->Actions().actViewDetails, window->Actions().actViewLargeIcons })
    {
        SCOPED_TRACE(view->text().toStdString());
        ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
        view->trigger();
        QAbstractItemView& shown = view == window->Actions().actViewDetails ?
            static_cast<QAbstractItemView&>(window->Details()) :
            static_cast<QAbstractItemView&>(window->List());
        QScrollBar* bar = shown.verticalScrollBar();
        ASSERT_TRUE(PumpUntil([&] { return bar->maximum() > 0; }));
        bar->setValue(bar->maximum());

        ASSERT_TRUE(window->Browse(NodeOf(*window, "{SUB}")));
        view->trigger();
        ASSERT_TRUE(PumpUntil([&] { return bar->maximum() > 0; }));
        EXPECT_EQ(bar->value(), 0);
        EXPECT_GE(shown.visualRect(shown.model()->index(0, 0)).top(), 0); // the first row shows
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, AListingThatFailsSaysWhyInTheStatusBarAndKeepsThisMachinesRows)
{
    AddShare();
    share_->LoggedOn = true;
    folders_->Lists["{S}"][1].Local = true; // a.txt is this machine's own
    TExplorerForm* window = Open();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    auto* list = static_cast<ListModel*>(window->Details().model());
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(window->StatusText(2), "");

    // The gateway cannot be reached now: the library lists this machine's own file only, and says
    // why.
    std::string const why =
        "The folder's gateway \"gateway.example.org:3215\" cannot be reached. Only this machine's own files are shown.";
    folders_->ListingFailures["{S}"] = why;
    std::erase_if(folders_->Lists["{S}"], [](test::FakeEntry const& entry) { return !entry.Local; });
    window->Actions().actViewRefreshFolder->trigger();
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(list->data(list->index(0, 0), Qt::DisplayRole).toString(), "a.txt");
    EXPECT_EQ(window->StatusText(2), QString::fromStdString(why));
    EXPECT_TRUE(errors_.empty());
    // The whole text shows in a window of the default size, and is the panel's tool tip too.
    QPointer<QLabel> panel;
    for (QLabel* label : window->statusBar()->findChildren<QLabel*>())
    {
        if (label->text() == QString::fromStdString(why))
        {
            panel = label;
        }
    }
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->toolTip(), QString::fromStdString(why));
    window->show();
    ASSERT_EQ(window->width(), FormPlacement{}.Width);
    auto const shown_whole = [&]
    {
        QRect const room = panel->contentsRect();
        QRect const needed = panel->fontMetrics().boundingRect(room, Qt::TextWordWrap, panel->text());
        return room.width() > 0 && needed.width() <= room.width() && needed.height() <= room.height();
    };
    EXPECT_TRUE(PumpUntil(shown_whole));

    // Another folder shows nothing of it; coming back shows it again; a listing that works clears it.
    window->Actions().actUp->trigger();
    EXPECT_EQ(window->StatusText(2), "");
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    EXPECT_EQ(window->StatusText(2), QString::fromStdString(why));
    folders_->ListingFailures.clear();
    window->Actions().actViewRefreshFolder->trigger();
    EXPECT_EQ(window->StatusText(2), "");
    EXPECT_EQ(panel->toolTip(), "");
    EXPECT_EQ(list->rowCount(), 1);
}

TEST_F(ExplorerFormTest, ViewStatePerFolder)
{
    AddShare();
    share_->LoggedOn = true;
    TExplorerForm* window = Open();
    NodeId const share = NodeOf(*window, "{S}");
    window->SetViewStyle(ViewStyle::LargeIcons);
    ASSERT_TRUE(window->Browse(share));
    EXPECT_EQ(window->CurrentViewStyle(), ViewStyle::Details); // no record: details

    // A column change is saved for the folder the list shows.
    window->SetViewStyle(ViewStyle::List);
    window->Details().header()->resizeSection(0, 250);
    auto const saved = ReadViewStateRecord("{S}");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ViewStyle, 2);
    ASSERT_EQ(saved->Columns.size(), 6u); // Name, Size, Type, Modified, Owner, Folder
    EXPECT_EQ(saved->Columns[0], (ColumnState{ 250, 0, true }));

    // A record with more columns than the list has: the others are skipped.
    WriteViewStateRecord("{SUB}", ViewStateRecord{ 0, false, { { 180, 0, true }, { 90, 1, true }, { 70, 2, false } } });
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{SUB}")));
    EXPECT_EQ(window->CurrentViewStyle(), ViewStyle::LargeIcons);
    EXPECT_EQ(window->Details().header()->sectionSize(0), 180);

    // A damaged record reads as none: the details view, no error box.
    test::OpenKey(ViewStateKeyPath).WriteBinary("{S}", { 0x02, 0x00, 0x08, 0x02, 0x05 });
    window->SetViewStyle(ViewStyle::Thumbnails);
    ASSERT_TRUE(window->Browse(share));
    EXPECT_EQ(window->CurrentViewStyle(), ViewStyle::Details);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, ChangeNotificationsRelistDropAndReread)
{
    AddShare();
    share_->LoggedOn = true;
    TExplorerForm* window = Open();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    auto* list = static_cast<ListModel*>(window->Details().model());
    ASSERT_EQ(list->rowCount(), 2);

    auto added = test::FileEntry("b.txt", "{B}");
    folders_->Add("{S}", added);
    ChangeNotifier::Process().NotifyFolderChanged("{S}");
    EXPECT_EQ(list->rowCount(), 3);

    ChangeNotifier::Process().NotifyItemDeleted("{B}");
    EXPECT_EQ(list->rowCount(), 2);

    folders_->Lists["{S}"][1].Size = 99; // a.txt
    ChangeNotifier::Process().NotifyItemChanged("{A}");
    EXPECT_EQ(window->Store().Find(NodeOf(*window, "{A}"))->Item.Size, 99);

    folders_->Add("", test::DirEntry("second", "{2}"));
    ChangeNotifier::Process().NotifyFolderChanged("");
    EXPECT_EQ(window->StatusText(1), "Total Objects = 2");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, SwitchViewGoesRoundSixViewsThroughTheFilmStrip)
{
    TExplorerForm* window = Open();
    window->SetViewStyle(ViewStyle::LargeIcons);
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i)
    {
        window->Actions().actSwitchView->trigger();
        seen.push_back(
            std::to_string(static_cast<int>(window->CurrentViewStyle())) + (window->IsFilmStrip() ? "F" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{ "1", "2", "3", "4", "4F", "0" }));
    EXPECT_TRUE(window->Actions().actViewLargeIcons->isChecked());
    EXPECT_TRUE(window->ImagePanel().Image->isHidden());

    auto* menu = window->findChild<QMenu*>("pmSwitchView");
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* action : menu->actions())
    {
        entries.push_back(action->text());
    }
    EXPECT_EQ(entries, (QStringList{ "Film Strip", "Large Icons", "Small Icons", "List", "Detail", "Thumbnail" }));
}

TEST_F(ExplorerFormTest, AFilmStripRecordRestoresThePreviewAndItsToolPanel)
{
    AddShare();
    share_->LoggedOn = true;
    TExplorerForm* window = Open();
    NodeId const share = NodeOf(*window, "{S}");
    ASSERT_TRUE(window->Browse(share));
    window->Actions().actFilmStrip->trigger();
    EXPECT_EQ(window->List().parentWidget()->maximumHeight(), ThumbnailSize + FilmStripExtraHeight);
    ASSERT_TRUE(window->Browse(RootNode)); // leaving saves the record
    auto const saved = ReadViewStateRecord("{S}");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ViewStyle, 4);
    EXPECT_TRUE(saved->FilmStrip);

    window->SetViewStyle(ViewStyle::Details);
    EXPECT_TRUE(window->ImagePanel().pnlImageToolbar->isHidden());
    ASSERT_TRUE(window->Browse(share));
    EXPECT_TRUE(window->IsFilmStrip());
    EXPECT_FALSE(window->ImagePanel().Image->isHidden());
    EXPECT_FALSE(window->ImagePanel().pnlImageToolbar->isHidden());
    EXPECT_EQ(window->ImagePanel().pnlImageToolbar->height(), ImageToolbarHeight);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, TheFilmStripPreviewsAReadOnlyCopyFetchedOnceAndTurnsIt)
{
    auto const temp = sandbox_.Home() / "tmp-copies";
    test::FakeEntry const picture = AddPicture();
    TExplorerForm* window = Open();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    window->Actions().actFilmStrip->trigger();
    auto* list = static_cast<ListModel*>(window->List().model());
    Select(*window, "{P}");
    // The preview's fetches (the thumbnails' worker may fetch its own meanwhile).
    auto previews = [this]
    {
        auto calls = downloads_->Taken();
        std::erase_if(calls, [](std::string const& call) { return !call.ends_with("|800x600"); });
        return calls;
    };
    EXPECT_EQ(previews(), std::vector<std::string>{ (temp / "").string() + "|800x600" });
    EXPECT_EQ(window->ImagePanel().Image->Picture().size(), QSize(4, 2));
    auto const mode = std::filesystem::status(picture.TempFilename).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::owner_write, std::filesystem::perms::none); // read-only

    Select(*window, "{A}");
    EXPECT_TRUE(window->ImagePanel().Image->Picture().isNull());
    Select(*window, "{P}");
    EXPECT_TRUE(previews().empty()); // the copy is current

    // Rotate right turns clockwise: a negative angle, the wide picture standing up.
    window->ImagePanel().bRotateRight->trigger();
    EXPECT_EQ(window->ImagePanel().Angle(), -90);
    window->ImagePanel().bRotateLeft->trigger();
    window->ImagePanel().bRotateLeft->trigger();
    EXPECT_EQ(window->ImagePanel().Angle(), 90);

    window->ImagePanel().tbPrev->trigger();
    EXPECT_EQ(list->NodeOf(window->List().currentIndex()), NodeOf(*window, "{A}"));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, TheFilmStripOpensOnTheSelectedPicture)
{
    // Thirty pictures of this machine, picture n being n + 1 pixels wide.
    AddShare();
    share_->LoggedOn = true;
    std::filesystem::create_directories(sandbox_.Home() / "pictures");
    for (int number = 0; number < 30; ++number)
    {
        std::string const name = "IMG_" + std::to_string(1000 + number) + ".png";
        auto const path = sandbox_.Home() / "pictures" / name;
        QImage picture(number + 1, 1, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));
        auto entry = test::FileEntry(name, "{P" + std::to_string(number) + "}", 100);
        entry.Folder = share_;
        entry.Local = true;
        entry.RemoteFilename = path.string();
        folders_->Add("{S}", entry);
    }
    TExplorerForm* window = Open();
    window->resize(800, 600);
    window->show();
    auto* list = static_cast<ListModel*>(window->List().model());
    auto const in_sight = [&](std::string const& id)
    {
        QRect const place = window->List().visualRect(list->IndexOf(NodeOf(*window, id)));
        return window->List().viewport()->rect().contains(place.center());
    };

    // The picture selected in the details view, far down the folder.
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    Select(*window, "{P24}");
    window->Actions().actFilmStrip->trigger();
    EXPECT_EQ(window->ImagePanel().Image->Picture().width(), 25);
    EXPECT_TRUE(PumpUntil([&] { return in_sight("{P24}"); }));

    // Selected without being the current row (picked by the selection alone).
    window->Actions().actViewDetails->trigger();
    window->Actions().actUp->trigger();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    window->List().selectionModel()->select(
        list->IndexOf(NodeOf(*window, "{P17}")),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->Actions().actFilmStrip->trigger();
    EXPECT_EQ(list->NodeOf(window->List().currentIndex()), NodeOf(*window, "{P17}"));
    EXPECT_EQ(window->ImagePanel().Image->Picture().width(), 18);
    EXPECT_TRUE(PumpUntil([&] { return in_sight("{P17}"); }));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, APreviewRefusedWhileTheThumbnailIsFetchedComesOnceThatFetchIsOver)
{
    TExplorerForm* window = OpenOnPicture();
    ASSERT_TRUE(window);
    // The library refuses a fetch of a file while another fetch of it is under way.
    downloads_->Succeed = false;
    window->Actions().actFilmStrip->trigger();
    Select(*window, "{P}");
    EXPECT_TRUE(window->ImagePanel().Image->Picture().isNull());
    SucceedDownloads();
    // Drawing the strip asks for the thumbnail; once its fetch is over the preview follows.
    ASSERT_TRUE(PumpUntil([&] { return !window->ImagePanel().Image->Picture().isNull(); }));
    EXPECT_EQ(window->ImagePanel().Image->Picture().size(), QSize(4, 2));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, AThumbnailRefusedWhileThePreviewIsFetchedIsAskedAgainOnceTheCopyIsThere)
{
    TExplorerForm* window = OpenOnPicture();
    ASSERT_TRUE(window);
    auto* list = static_cast<ListModel*>(window->List().model());
    QModelIndex const photo = list->IndexOf(NodeOf(*window, "{P}"));
    QStringList finished;
    QObject::connect(
        window->findChild<ThumbnailLoader*>(),
        &ThumbnailLoader::Finished,
        [&finished](QString const& id) { finished.push_back(id); });
    // The thumbnail's fetch is refused (the preview's fetch of the file is under way).
    downloads_->Succeed = false;
    window->Actions().actFilmStrip->trigger();
    ASSERT_TRUE(PumpUntil([&] { return finished.contains("{P}"); }));
    EXPECT_EQ(downloads_->Taken(), std::vector<std::string>{ "|200x200" });
    SucceedDownloads();
    window->List().selectionModel()->setCurrentIndex(photo, QItemSelectionModel::ClearAndSelect);
    EXPECT_FALSE(window->ImagePanel().Image->Picture().isNull());
    ASSERT_TRUE(PumpUntil([&] { return RedInTheMiddle(*list, photo); }));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, ThumbnailsAndFilmStripShowEveryRowWholeNameIncluded)
{
    TExplorerForm* window = OpenOnPicture();
    ASSERT_TRUE(window);
    auto* list = static_cast<ListModel*>(window->List().model());
    QListView& view = window->List();
    QModelIndex const photo = list->IndexOf(NodeOf(*window, "{P}"));
    // The height of a row's picture or type icon as drawn.
    auto picture_height = [&](QModelIndex const& index)
    {
        QVariant const decoration = list->data(index, Qt::DecorationRole);
        return decoration.typeId() == QMetaType::QPixmap ?
            decoration.value<QPixmap>().height() :
            decoration.value<QIcon>().actualSize(view.iconSize()).height();
    };
    // The view lays its rows out by one row's size: a picture lower than the folder's icon, or a
    // film strip lower than the rows, cut off pictures and names.
    for (QAction* action : { window->Actions().actViewThumbnail, window->Actions().actFilmStrip })
    {
        action->trigger();
        ASSERT_TRUE(PumpUntil(
            [&] { return window->ImagePanel().IsFilmStrip() == (action == window->Actions().actFilmStrip); }));
        ASSERT_TRUE(PumpUntil([&] { return RedInTheMiddle(*list, photo); }));
        view.doItemsLayout();
        QCoreApplication::processEvents();
        for (int row = 0; row < list->rowCount(); ++row)
        {
            QRect const item = view.visualRect(list->index(row, 0));
            EXPECT_GE(item.height(), picture_height(list->index(row, 0)) + view.fontMetrics().height()) << row;
            EXPECT_TRUE(view.viewport()->rect().contains(item)) << row;
        }
        EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    }
}

TEST_F(ExplorerFormTest, TheThumbnailsViewDrawsFetchedPictures)
{
    AddPicture();
    TExplorerForm* window = Open();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    auto* list = static_cast<ListModel*>(window->List().model());
    QModelIndex const row = list->IndexOf(NodeOf(*window, "{P}"));
    EXPECT_EQ(list->data(row, Qt::DecorationRole).typeId(), QMetaType::QIcon); // details: the type icon

    window->Actions().actViewThumbnail->trigger();
    auto drawn = [&](QModelIndex const& index)
    {
        return list->data(index, Qt::DecorationRole).value<QPixmap>().toImage();
    };
    // Drawing the row asks for its picture; the type icon stands in meanwhile, in the same square.
    EXPECT_EQ(drawn(row).size(), QSize(96, 96));
    EXPECT_NE(drawn(row).pixel(48, 48), qRgb(255, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return drawn(row).pixel(48, 48) == qRgb(255, 0, 0); }));
    // The red 4 x 2 picture fitted to 96 x 48, in the middle of the square.
    EXPECT_EQ(drawn(row).size(), QSize(96, 96));
    EXPECT_EQ(qAlpha(drawn(row).pixel(48, 10)), 0);
    EXPECT_EQ(drawn(row).pixel(0, 25), qRgb(255, 0, 0));
    EXPECT_EQ(downloads_->Taken(), std::vector<std::string>{ "|200x200" });
    // A folder keeps its icon, in the square.
    EXPECT_EQ(drawn(list->IndexOf(NodeOf(*window, "{SUB}"))).size(), QSize(96, 96));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, FileInfoShowsTheInfoTipOfTheSelectedRowLineByLine)
{
    // The library's line breaks.
    TExplorerForm* window = OpenOnFileWithInfoTip("2 source(s):\r\nALPHA\\ann\r\nBETA\\bob");
    ASSERT_TRUE(window);
    QStringList lines;
    for (int row = 0; row < window->InfoTip().count(); ++row)
    {
        lines.push_back(window->InfoTip().item(row)->text());
    }
    EXPECT_EQ(lines, (QStringList{ "2 source(s):", "ALPHA\\ann", "BETA\\bob" }));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, AfterAChangeTheListAndFileInfoShowItAtOnce)
{
    TExplorerForm* window = OpenOnFileWithInfoTip("Path: /home/ann/");
    ASSERT_TRUE(window);
    auto* list = static_cast<ListModel*>(window->List().model());
    ASSERT_EQ(window->InfoTip().count(), 1);
    EXPECT_EQ(window->InfoTip().item(0)->text(), "Path: /home/ann/");

    // Moved: the folder is told, and the row kept says where the file is now.
    folders_->Lists["{S}"][1].InfoTip = "Path: /data/extra/";
    ChangeNotifier::Process().NotifyFolderChanged("{S}");
    ASSERT_TRUE(PumpUntil(
        [&] { return window->InfoTip().count() == 1 && window->InfoTip().item(0)->text() == "Path: /data/extra/"; }));
    EXPECT_TRUE(list->IndexOf(NodeOf(*window, "{A}")).isValid());

    // Removed: its row goes, and the File Info with it.
    ChangeNotifier::Process().NotifyItemDeleted("{A}");
    ASSERT_TRUE(PumpUntil([&] { return !window->Store().FindById("{A}"); }));
    EXPECT_EQ(window->InfoTip().count(), 0);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, ColumnsAndNamesGetTheRoomTheirContentsNeedFromASample)
{
    // A big folder: 10,000 files, one long name halfway.
    auto entry = test::DirEntry("big", "{BIG}");
    entry.Folder = share_;
    folders_->Add("", entry);
    share_->LoggedOn = true;
    std::string const long_name = "f05000 quarterly report with a rather long name, final version.xlsx";
    for (int i = 0; i < 10000; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        auto file = test::FileEntry(i == 5000 ? long_name : name, "{F" + std::to_string(i) + "}", 1000 + i);
        file.LastWriteTime = 46000.75;
        file.Folder = share_;
        folders_->Add("{BIG}", file);
    }
    share_->Attributes = "Album;Coast|"; // one column more than the root has
    TExplorerForm* window = Open();
    window->resize(900, 560);
    window->show();
    folders_->FileByHandleCalls = 0;
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{BIG}")));
    // The library was asked about a sample of the rows, not about every one.
    EXPECT_LE(folders_->FileByHandleCalls, 2 * ContentSizingSample);
    // The columns the new model brought were not stored as the folder's layout.
    EXPECT_FALSE(ReadViewStateRecord("{BIG}"));
    EXPECT_EQ(window->Details().header()->count(), 7);

    auto* list = static_cast<ListModel*>(window->Details().model());
    QFontMetrics const metrics(window->Details().font());
    QHeaderView const* header = window->Details().header();
    QModelIndex const row = list->IndexOf(NodeOf(*window, "{F5000}"));
    EXPECT_GE(header->sectionSize(0), metrics.horizontalAdvance(QString::fromStdString(long_name)));
    for (int column : { 1, 3 }) // Size, Modified
    {
        QString const text = list->data(list->index(row.row(), column), Qt::DisplayRole).toString();
        ASSERT_FALSE(text.isEmpty()) << column;
        EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(text)) << column;
    }

    // The list views lay every name out in the room the long one needs; large icons wrap it.
    window->Actions().actViewList->trigger();
    EXPECT_GE(
        window->List().gridSize().width(),
        window->List().iconSize().width() +
            window->List().fontMetrics().horizontalAdvance(QString::fromStdString(long_name)));
    window->Actions().actViewSmallIcons->trigger();
    window->List().doItemsLayout();
    EXPECT_GE(
        window->List().visualRect(list->IndexOf(NodeOf(*window, "{F0}"))).width(),
        window->List().iconSize().width() +
            window->List().fontMetrics().horizontalAdvance(QString::fromStdString(long_name)));
    window->Actions().actViewLargeIcons->trigger();
    EXPECT_TRUE(window->List().wordWrap());
    EXPECT_GE(window->List().gridSize().height(), 32 + 3 * window->List().fontMetrics().height());
    // Every cell has the grid's room, however short the first name is.
    window->List().doItemsLayout();
    EXPECT_GE(
        window->List().visualRect(list->IndexOf(NodeOf(*window, "{F0}"))).width(),
        window->List().gridSize().width() - 2 * window->List().spacing() - 4);

    // Widths stored for the folder win over its contents.
    window->Actions().actViewDetails->trigger();
    ASSERT_TRUE(window->Browse(RootNode));
    WriteViewStateRecord("{BIG}", ViewStateRecord{ 3, false, { { 120, 0, true }, { 60, 1, true } } });
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{BIG}")));
    EXPECT_EQ(header->sectionSize(0), 120);
    EXPECT_EQ(header->sectionSize(1), 60);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ExplorerFormTest, CloseCancelsDownloadsAndKeepsThePlacement)
{
    TExplorerForm* window = Open();
    window->Actions().actViewToolbar->trigger();
    window->resize(700, 500);
    window->close();
    EXPECT_EQ(folders_->CancelDownloadsCalls, 1);
    auto key = test::OpenKey(ExplorerKeyPath);
    EXPECT_EQ(key.ReadInteger("Toolbar.Visible").Value, 0);
    EXPECT_EQ(key.ReadInteger("SuiForm.Width").Value, 700);

    TExplorerForm* again = Open();
    EXPECT_TRUE(again->findChild<QToolBar*>("Toolbar")->isHidden());
    EXPECT_FALSE(again->Actions().actViewToolbar->isChecked());
    EXPECT_EQ(again->width(), 700);
}

TEST_F(ExplorerFormTest, TheFileInfoPanelAndSideChannelComeBackAsTheyWereLeft)
{
    auto key = test::OpenKey(ExplorerKeyPath);
    ASSERT_TRUE(key.WriteInteger("SuiForm.Width", 900));
    ASSERT_TRUE(key.WriteInteger("SuiForm.Height", 600));
    ASSERT_TRUE(key.WriteInteger("DetailsPanel.Height", 147));
    ASSERT_TRUE(key.WriteInteger("SideChannel.Width", 250));
    auto splitter_of = [](QWidget* panel)
    {
        return qobject_cast<QSplitter*>(panel->parentWidget());
    };
    // Restarts without a touch keep every size; the panel's height is measured as shown.
    for (int start = 0; start < 3; ++start)
    {
        TExplorerForm* window = Open();
        window->show();
        ASSERT_TRUE(PumpUntil([&] { return window->findChild<QWidget*>("DetailsPanel")->height() == 147; })) << start;
        EXPECT_EQ(window->findChild<QWidget*>("SideChannel")->width(), 250) << start;
        window->close();
        EXPECT_EQ(ReadFormPlacement().DetailsPanelHeight, 147) << start;
        EXPECT_EQ(ReadFormPlacement().SideChannelWidth, 250) << start;
    }

    // A height the user dragged to is the next start's; hiding the panel keeps it.
    TExplorerForm* window = Open();
    window->show();
    QSplitter* side = splitter_of(window->findChild<QWidget*>("DetailsPanel"));
    ASSERT_NE(side, nullptr);
    int const total = side->sizes().value(0) + side->sizes().value(1);
    side->setSizes({ total - 180, 180 });
    ASSERT_TRUE(PumpUntil([&] { return window->findChild<QWidget*>("DetailsPanel")->height() == 180; }));
    window->Actions().actViewFileInfo->trigger();
    EXPECT_TRUE(window->findChild<QWidget*>("DetailsPanel")->isHidden());
    window->close();
    EXPECT_EQ(ReadFormPlacement().DetailsPanelHeight, 180);
    EXPECT_FALSE(ReadFormPlacement().DetailsPanelVisible);

    window = Open();
    window->show();
    window->Actions().actViewFileInfo->trigger();
    ASSERT_TRUE(PumpUntil([&] { return window->findChild<QWidget*>("DetailsPanel")->height() == 180; }));
    window->close();
    EXPECT_EQ(ReadFormPlacement().DetailsPanelHeight, 180);
    EXPECT_TRUE(ReadFormPlacement().DetailsPanelVisible);
}

TEST_F(ExplorerFormTest, TheWindowComesBackWhereItWasLeftOrOnTheScreenWhenNoScreenShowsThatPlace)
{
    struct Case
    {
        char const* Name;
        int Left;
        int Top;
        bool Kept; // at the stored place; otherwise whole on the primary screen
    };
    Case const cases[] = {
        { "on the screen", 40, 50, true },
        { "partly beyond its left edge", -300, 20, true },
        { "right of every screen", 90000, 50, false },
        { "above every screen", 40, -90000, false },
    };
    QRect const available = QGuiApplication::primaryScreen()->availableGeometry();
    for (auto const& [name, left, top, kept] : cases)
    {
        auto key = test::OpenKey(ExplorerKeyPath);
        ASSERT_TRUE(key.WriteInteger("SuiForm.Width", 400));
        ASSERT_TRUE(key.WriteInteger("SuiForm.Height", 300));
        ASSERT_TRUE(key.WriteInteger("Left", left));
        ASSERT_TRUE(key.WriteInteger("Top", top));
        TExplorerForm* window = Open();
        window->show();
        QRect const place = window->geometry();
        EXPECT_EQ(place.size(), QSize(400, 300)) << name;
        if (kept)
        {
            EXPECT_EQ(place.topLeft(), QPoint(left, top)) << name;
        }
        else
        {
            EXPECT_TRUE(available.contains(place)) << name;
        }
        // Closed untouched, it is stored where it came back.
        window->close();
        EXPECT_EQ(ReadFormPlacement().Left, place.left()) << name;
        EXPECT_EQ(ReadFormPlacement().Top, place.top()) << name;
    }
}

TEST_F(ExplorerFormTest, StoredSizesBeyondAnyScreenKeepTheirDefaults)
{
    auto key = test::OpenKey(ExplorerKeyPath);
    ASSERT_TRUE(key.WriteInteger("SuiForm.Width", INT32_MAX));
    ASSERT_TRUE(key.WriteInteger("SuiForm.Height", 500));
    ASSERT_TRUE(key.WriteInteger("SideChannel.Width", INT32_MIN));
    ASSERT_TRUE(key.WriteInteger("DetailsPanel.Height", -1));
    ASSERT_TRUE(key.WriteInteger("Left", -300));
    FormPlacement const placement = ReadFormPlacement();
    FormPlacement const defaults;
    EXPECT_EQ(placement.Width, defaults.Width);
    EXPECT_EQ(placement.Height, 500);
    EXPECT_EQ(placement.SideChannelWidth, defaults.SideChannelWidth);
    EXPECT_EQ(placement.DetailsPanelHeight, defaults.DetailsPanelHeight);
    EXPECT_EQ(placement.Left, -300);
}

} // namespace
} // namespace qx::explorer

namespace qx::explorer
{
namespace
{

TEST_F(ExplorerFormTest, EnterOnAFileRunsTheContextMenusOpenVerb)
{
    AddShare();
    share_->LoggedOn = true;
    auto const actions = std::make_shared<test::FakeActions>();
    for (auto& entry : folders_->Lists["{S}"])
    {
        entry.Actions = actions;
    }
    TExplorerForm* window = Open();
    ASSERT_TRUE(window->Browse(NodeOf(*window, "{S}")));
    auto* list = static_cast<ListModel*>(window->Details().model());
    emit window->Details().activated(list->IndexOf(NodeOf(*window, "{A}")));
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Open {A}" });
    EXPECT_TRUE(errors_.empty());

    // Nothing could open it: the user is told what the library says was tried.
    actions->OpenFailure = "No program could open \"/tmp/a.txt\": xdg-open could not be started.";
    emit window->Details().activated(list->IndexOf(NodeOf(*window, "{A}")));
    EXPECT_EQ(errors_, std::vector<std::string>{ actions->OpenFailure });
    errors_.clear();

    // A right click's menu names the folder it was opened in and the rows.
    auto const menu = window->MakeContextMenu(NodeOf(*window, "{S}"), { NodeOf(*window, "{A}") });
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->FolderId(), "{S}");
    EXPECT_EQ(menu->Ids(), std::vector<std::string>{ "{A}" });
    EXPECT_TRUE(errors_.empty());
}

// QxLib's registration names a library that is gone: no folders object can be made. The start
// says so once; "New Vaskfolder" and "Options" each say so again, and nothing leaves a handler.
TEST_F(ExplorerFormTest, AFoldersObjectThatCannotBeMadeGivesErrorBoxesAndTheWindowGoesOn)
{
    std::string const failure = "Library call failed (0x800401F8)";
    auto const cannot_make = [failure]() -> ComPtr<IQxFolders>
    {
        throw ELibraryError(platform::E_FAIL, failure);
    };
    QtExplorerDialogs dialogs(cannot_make);
    TqxAboutForm about;
    ExplorerContext context;
    context.CreateFolders = cannot_make;
    context.Dialogs = &dialogs;
    context.Login = &login_;
    context.JunctionPath = (sandbox_.Home() / "junction/").string();
    context.ShowError = [this](QWidget*, std::string const& text)
    {
        errors_.push_back(text);
    };
    context.Timings.SplashTime = 0ms;
    context.About = &about;
    auto* window = new TExplorerForm(std::move(context));
    windows_.emplace_back(window);
    window->show();

    // The splash goes when the start's timer ran: the empty root opens no wizard that would
    // only fail again.
    ASSERT_TRUE(PumpUntil([&] { return !about.isVisible() && !errors_.empty(); }));
    EXPECT_EQ(errors_, std::vector<std::string>{ failure });
    window->Actions().actNewVaskfolder->trigger();
    EXPECT_EQ(errors_, (std::vector<std::string>{ failure, failure }));
    window->Actions().actFileOptions->trigger();
    EXPECT_EQ(errors_, (std::vector<std::string>{ failure, failure, failure }));
    window->Actions().actViewRefreshFolder->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->StatusText(1), "Total Objects = 0");
}

TEST_F(ExplorerFormTest, FileInfoWrapsALineLongerThanThePanelIsWide)
{
    std::string const
        sources = "ALPHA-LAPTOP\\annabelle (/home/annabelle/Holiday Photos 2024/the harbour at night.jpg)";
    TExplorerForm* window = OpenOnFileWithInfoTip("2 source(s):\r\n" + sources + "\r\nBETA\\bob");
    ASSERT_TRUE(window);
    window->resize(900, 560);
    window->show();
    QListWidget const& info = window->InfoTip();
    ASSERT_EQ(info.count(), 3);
    EXPECT_EQ(info.item(1)->text().toStdString(), sources);
    // However wide the panel is made, the whole line shows: it takes more lines, not more width.
    auto* side = window->findChild<QWidget*>("SideChannel");
    ASSERT_NE(side, nullptr);
    for (int width : { 211, 300 })
    {
        auto* splitter = qobject_cast<QSplitter*>(side->parentWidget());
        ASSERT_NE(splitter, nullptr);
        splitter->setSizes({ width, 900 - width });
        ASSERT_TRUE(
            PumpUntil([&] { return info.viewport()->width() > 0 && info.visualItemRect(info.item(1)).isValid(); }));
        QCoreApplication::processEvents();
        QRect const line = info.visualItemRect(info.item(1));
        EXPECT_EQ(info.horizontalScrollBar()->maximum(), 0) << width;
        EXPECT_LE(line.right(), info.viewport()->width()) << width;
        EXPECT_GE(line.height(), 2 * info.fontMetrics().height()) << width;
    }
    EXPECT_TRUE(errors_.empty());
}

} // namespace
} // namespace qx::explorer
