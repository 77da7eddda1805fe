#include "explorer/explorer_form.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenuBar>
#include <QScopedValueRollback>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "core/shellutils.h"
#include "explorer/change_notifier.h"
#include "explorer/column_menu.h"
#include "explorer/context_frame.h"
#include "explorer/context_menu_qx.h"
#include "explorer/drop_target.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/login_form.h"
#include "explorer/overlay_icons.h"
#include "explorer/preview_source.h"
#include "explorer/qt_text.h"
#include "explorer/thumbnail_loader.h"
#include "explorer/tree_model.h"
#include "explorer/wait_cursor.h"
#include "platform/image.h"
#include "widgets/about_form.h"

namespace qx::explorer
{
namespace
{

// Pictures are decoded no larger than this for the preview (a JPEG at a reduced scale).
constexpr int PreviewDecodeSide = 2048;

QLabel* PanelCaption(QString const& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("font-weight: bold; padding: 2px;");
    return label;
}

} // namespace

template<typename Call>
void TExplorerForm::Guarded(Call&& call)
{
    try
    {
        call();
    }
    catch (std::exception const& error)
    {
        ReportError(error.what());
    }
}

void TExplorerForm::ReportError(std::string const& text)
{
    if (starting_)
    {
        // Boxes of the start-up wait until the window is up.
        start_errors_.push_back(text);
    }
    else if (context_.ShowError)
    {
        context_.ShowError(this, text);
    }
    else
    {
        ShowErrorBox(this, text);
    }
}

TExplorerForm::TExplorerForm(ExplorerContext context, QWidget* parent)
    : QMainWindow(parent)
    , context_(std::move(context))
{
    setObjectName("TExplorerForm");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QText(ExplorerCaption));
    if (context_.Login == nullptr)
    {
        own_login_ = std::make_unique<QtLoginUi>(this);
        login_ = own_login_.get();
    }
    else
    {
        login_ = context_.Login;
    }

    // The window's folders object lives as long as the window.
    Guarded([&] { folders_ = context_.CreateFolders ? context_.CreateFolders() : nullptr; });

    CreateActions();
    CreateViews();
    CreateMenus();
    CreateToolbar();
    CreateStatusBar();
    FormShow();
    RestorePlacement();

    starting_ = false;
    if (!start_errors_.empty())
    {
        QTimer::singleShot(
            0,
            this,
            [this]
            {
                for (auto const& text : std::exchange(start_errors_, {}))
                {
                    ReportError(text);
                }
            });
    }

    timer1_ = new QTimer(this);
    timer1_->setSingleShot(true);
    connect(timer1_, &QTimer::timeout, this, &TExplorerForm::Timer1Timer);
    timer1_->start(context_.Timings.SplashTime);
    if (context_.About != nullptr)
    {
        context_.About->show();
    }
}

TExplorerForm::~TExplorerForm()
{
    // The models observe the store: they go first.
    delete tree_model_;
    delete list_model_;
}

void TExplorerForm::CreateActions()
{
    auto make = [this](QString const& text, QString const& name)
    {
        auto* action = new QAction(text, this);
        action->setObjectName(name);
        return action;
    };
    actNewVaskfolder = make("New Vaskfolder", "actNewVaskfolder");
    actNewVaskfolder->setShortcut(QKeySequence("Ctrl+Shift+N"));
    actFileOptions = make("Options", "actFileOptions");
    actFileExit = make("E&xit", "actFileExit");
    actEditCut = make("Cu&t", "actEditCut");
    actEditCut->setShortcut(QKeySequence("Ctrl+X"));
    actEditCopy = make("&Copy", "actEditCopy");
    actEditCopy->setShortcut(QKeySequence("Ctrl+C"));
    actEditPaste = make("&Paste", "actEditPaste");
    actEditPaste->setShortcut(QKeySequence("Ctrl+V"));
    for (QAction* action : { actEditCut, actEditCopy, actEditPaste })
    {
        action->setEnabled(false); // no command behind them
    }
    actViewToolbar = make("Toolbar", "actViewToolbar");
    actViewFileInfo = make("File info", "actViewFileInfo");
    actViewStatusBar = make("Status Bar", "actViewStatusBar");
    for (QAction* action : { actViewToolbar, actViewFileInfo, actViewStatusBar })
    {
        action->setCheckable(true);
        action->setChecked(true);
    }
    view_group_ = new QActionGroup(this);
    actViewLargeIcons = make("Large Icons", "actViewLargeIcons");
    actViewSmallIcons = make("Small Icons", "actViewSmallIcons");
    actViewList = make("List", "actViewList");
    actViewDetails = make("Detail", "actViewDetails");
    actViewThumbnail = make("Thumbnail", "actViewThumbnail");
    for (QAction* action : { actViewLargeIcons, actViewSmallIcons, actViewList, actViewDetails, actViewThumbnail })
    {
        action->setCheckable(true);
        view_group_->addAction(action);
    }
    actViewDetails->setChecked(true);
    actViewRefreshFolder = make("&Refresh", "actViewRefreshFolder");
    actViewRefreshFolder->setShortcut(QKeySequence(Qt::Key_F5));
    actHelpTopics = make("&Help topics", "actHelpTopics");
    actHelpOpenAbout = make("About VaskFolders", "actHelpOpenAbout");
    actBack = make("Back", "actBack");
    actNext = make("Next", "actNext");
    actUp = make("Up", "actUp");
    actSwitchView = make("Switch View", "actSwitchView");
    actFilmStrip = make("Film Strip", "actFilmStrip");
    actFilmStrip->setCheckable(true);
    view_group_->addAction(actFilmStrip);
    ConnectActions();
}

void TExplorerForm::ConnectActions()
{
    connect(
        actNewVaskfolder,
        &QAction::triggered,
        this,
        [this]
        {
            if (context_.Dialogs != nullptr && context_.Dialogs->RunNewVaskfolder(this))
            {
                RefreshRoot();
            }
        });
    connect(
        actFileOptions,
        &QAction::triggered,
        this,
        [this]
        {
            if (context_.Dialogs != nullptr && context_.Dialogs->RunOptions(this))
            {
                RefreshRoot();
            }
        });
    connect(actFileExit, &QAction::triggered, this, &QWidget::close);
    connect(actViewToolbar, &QAction::triggered, this, [this](bool on) { Toolbar->setVisible(on); });
    connect(
        actViewFileInfo,
        &QAction::triggered,
        this,
        [this](bool on)
        {
            if (!on && !DetailsPanel->isHidden())
            {
                details_height_ = side_splitter_->sizes().value(1, details_height_);
            }
            DetailsPanel->setVisible(on);
        });
    connect(actViewStatusBar, &QAction::triggered, this, [this](bool on) { statusBar()->setVisible(on); });
    connect(actViewLargeIcons, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::LargeIcons); });
    connect(actViewSmallIcons, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::SmallIcons); });
    connect(actViewList, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::List); });
    connect(actViewDetails, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::Details); });
    connect(actViewThumbnail, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::Thumbnails); });
    connect(actViewRefreshFolder, &QAction::triggered, this, &TExplorerForm::RefreshFolder);
    connect(actHelpTopics, &QAction::triggered, this, [] { WaitCursor const wait; });
    connect(
        actHelpOpenAbout,
        &QAction::triggered,
        this,
        [this]
        {
            if (context_.About != nullptr)
            {
                context_.About->ShowModal();
            }
        });
    connect(
        actBack,
        &QAction::triggered,
        this,
        [this]
        {
            if (history_position_ > 0)
            {
                StepHistory(history_position_ - 1);
            }
        });
    connect(
        actNext,
        &QAction::triggered,
        this,
        [this]
        {
            if (history_position_ + 1 < history_.size())
            {
                StepHistory(history_position_ + 1);
            }
        });
    connect(actUp, &QAction::triggered, this, &TExplorerForm::Up);
    connect(actSwitchView, &QAction::triggered, this, &TExplorerForm::SwitchView);
    connect(actFilmStrip, &QAction::triggered, this, &TExplorerForm::SetFilmStrip);
}

void TExplorerForm::CreateMenus()
{
    QMenu* file = menuBar()->addMenu("File");
    file->addAction(actNewVaskfolder);
    file->addAction(actFileOptions);
    file->addSeparator();
    file->addAction(actFileExit);
    QMenu* edit = menuBar()->addMenu("Edit");
    edit->addAction(actEditCut);
    edit->addAction(actEditCopy);
    edit->addAction(actEditPaste);
    QMenu* view = menuBar()->addMenu("View");
    view->addAction(actViewToolbar);
    view->addAction(actViewFileInfo);
    view->addAction(actViewStatusBar);
    view->addSeparator();
    for (QAction* action : { actViewLargeIcons, actViewSmallIcons, actViewList, actViewDetails, actViewThumbnail })
    {
        view->addAction(action);
    }
    view->addSeparator();
    view->addAction(actViewRefreshFolder);
    QMenu* help = menuBar()->addMenu("Help");
    help->addAction(actHelpTopics);
    help->addAction(actHelpOpenAbout);
}

void TExplorerForm::CreateViews()
{
    main_splitter_ = new QSplitter(Qt::Horizontal, this);
    SideChannel = new QWidget(main_splitter_);
    SideChannel->setObjectName("SideChannel");
    auto* side_layout = new QVBoxLayout(SideChannel);
    side_layout->setContentsMargins(0, 0, 0, 0);
    side_layout->addWidget(PanelCaption("Folders", SideChannel));
    side_splitter_ = new QSplitter(Qt::Vertical, SideChannel);
    side_layout->addWidget(side_splitter_);
    TreeView = new QTreeView(side_splitter_);
    TreeView->setObjectName("TreeView");
    TreeView->setHeaderHidden(true);
    DetailsPanel = new QWidget(side_splitter_);
    DetailsPanel->setObjectName("DetailsPanel");
    auto* details_layout = new QVBoxLayout(DetailsPanel);
    details_layout->setContentsMargins(0, 0, 0, 0);
    details_layout->addWidget(PanelCaption("File Info", DetailsPanel));
    lbInfoTip = new QListWidget(DetailsPanel);
    lbInfoTip->setObjectName("lbInfoTip");
    details_layout->addWidget(lbInfoTip);
    // The tree takes what the window gains or loses: the panel keeps the height it was given,
    // so a stored height comes back as it was left however the window's frame is measured.
    side_splitter_->setStretchFactor(0, 1);
    side_splitter_->setStretchFactor(1, 0);

    pnlImage = new TImagePanel(main_splitter_);
    views_ = new QStackedWidget(pnlImage);
    ListView = new QListView(views_);
    ListView->setObjectName("ListView");
    DetailsView = new QTreeView(views_);
    DetailsView->setObjectName("DetailsView");
    DetailsView->setRootIsDecorated(false);
    DetailsView->setItemsExpandable(false);
    DetailsView->setUniformRowHeights(true);
    views_->addWidget(ListView);
    views_->addWidget(DetailsView);
    pnlImage->SetList(views_);
    connect(pnlImage, &TImagePanel::PreviousClicked, this, [this] { StepFilmStrip(-1); });
    connect(pnlImage, &TImagePanel::NextClicked, this, [this] { StepFilmStrip(1); });
    setCentralWidget(main_splitter_);
    main_splitter_->setStretchFactor(1, 1);
    main_splitter_->setSizes({ SideChannelDefaultWidth, 600 });

    CreateModels();
    ConnectViews();
    SetViewStyle(ViewStyle::Details);
    ConnectChangeNotifier();
    UpdateTotalObjects();
}

// The node store over the junction folder, the tree and list models on it, and the thumbnails.
void TExplorerForm::CreateModels()
{
    std::string junction = context_.JunctionPath.empty() ? GetJunctionPath() : context_.JunctionPath;
    bool grafted = false;
    Guarded(
        [&]
        {
            std::error_code ignored;
            std::filesystem::create_directories(junction, ignored);
            if (folders_)
            {
                Check(folders_->PathIsVaskFolder(junction, &grafted));
            }
        });
    store_ = std::make_unique<NodeStore>(folders_, junction, grafted);
    tree_model_ = new TreeModel(*store_, QText(JunctionFolderName));
    list_model_ = new ListModel(*store_, folders_);
    // The thumbnails' worker makes its own folders object on its thread.
    thumbnails_ = new ThumbnailLoader(context_.CreateFolders, {}, ThumbnailSize, this);
    list_model_->SetThumbnails(thumbnails_, false);
    // The library fetches a file once at a time: a preview asked while the thumbnails fetch the
    // same file gets nothing, and is asked again when that fetch is over.
    connect(
        thumbnails_,
        &ThumbnailLoader::Finished,
        this,
        [this](QString const& id)
        {
            if (!preview_waiting_)
            {
                return;
            }
            NodeId const waiting = *preview_waiting_;
            Node const* node = store_->Find(waiting);
            if (node == nullptr || node->Item.Id != id.toStdString())
            {
                return;
            }
            preview_waiting_.reset();
            if (list_model_->NodeOf(ListView->currentIndex()) == waiting)
            {
                Guarded([&] { ShowPreview(waiting); });
            }
        });
}

void TExplorerForm::ConnectViews()
{
    TreeView->setModel(tree_model_);
    ListView->setModel(list_model_);
    DetailsView->setModel(list_model_);
    DetailsView->setSelectionModel(ListView->selectionModel());
    for (QAbstractItemView* view :
         { static_cast<QAbstractItemView*>(ListView), static_cast<QAbstractItemView*>(DetailsView) })
    {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        connect(
            view,
            &QAbstractItemView::activated,
            this,
            [this](QModelIndex const& index) { Guarded([&] { ExecuteItem(list_model_->NodeOf(index)); }); });
    }
    TreeView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DetailsView->header()->setSortIndicator(NameColumn, Qt::AscendingOrder);
    DetailsView->setSortingEnabled(true);
    InstallColumnMenu(*DetailsView->header());
    CreateDropTargets();
    CreateContextMenus();
    auto* overlays = new OverlayDelegate(this);
    for (QAbstractItemView* view : { static_cast<QAbstractItemView*>(TreeView),
                                     static_cast<QAbstractItemView*>(ListView),
                                     static_cast<QAbstractItemView*>(DetailsView) })
    {
        view->setItemDelegate(overlays);
    }

    connect(TreeView, &QTreeView::expanded, this, &TExplorerForm::TreeViewExpanded);
    connect(TreeView->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { TreeViewSelected(); });
    connect(
        TreeView,
        &QTreeView::clicked,
        this,
        [this](QModelIndex const& index) { ShowInfoTip(tree_model_->NodeOf(index)); });
    connect(
        ListView->selectionModel(),
        &QItemSelectionModel::currentChanged,
        this,
        [this](QModelIndex const& current)
        {
            lbInfoTip->clear();
            pnlImage->ClearPicture();
            if (current.isValid())
            {
                ShowInfoTip(list_model_->NodeOf(current));
                Guarded([&] { ShowPreview(list_model_->NodeOf(current)); });
            }
        });
    connect(
        list_model_,
        &ListModel::FolderGone,
        this,
        [this](NodeId parent) { QTimer::singleShot(0, this, [this, parent] { Guarded([&] { Browse(parent); }); }); });
    // Column changes belong to the folder the list shows; the sections a new model brings are
    // not the user's (saving them made a folder's first layout the default widths).
    connect(list_model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { model_resetting_ = true; });
    connect(list_model_, &QAbstractItemModel::modelReset, this, [this] { model_resetting_ = false; });
    auto save_columns = [this]
    {
        if (!loading_view_state_ && !model_resetting_)
        {
            Guarded([&] { SaveViewState(ListFolder()); });
        }
    };
    connect(DetailsView->header(), &QHeaderView::sectionResized, this, save_columns);
    connect(DetailsView->header(), &QHeaderView::sectionMoved, this, save_columns);
    connect(DetailsView->header(), &QHeaderView::sectionClicked, this, save_columns);
    for (QAbstractItemModel* model :
         { static_cast<QAbstractItemModel*>(tree_model_), static_cast<QAbstractItemModel*>(list_model_) })
    {
        connect(model, &QAbstractItemModel::rowsInserted, this, &TExplorerForm::UpdateTotalObjects);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &TExplorerForm::UpdateTotalObjects);
    }
}

// Changes the library reports elsewhere in the process reach the store.
void TExplorerForm::ConnectChangeNotifier()
{
    ChangeNotifier& notifier = ChangeNotifier::Process();
    auto node_of = [this](QString const& id) -> std::optional<NodeId>
    {
        return id.isEmpty() ? std::optional<NodeId>{ RootNode } : store_->FindById(id.toStdString());
    };
    connect(
        &notifier,
        &ChangeNotifier::FolderChanged,
        this,
        [this, node_of](QString const& id)
        {
            auto const node = node_of(id);
            if (node && store_->Find(*node)->Listed)
            {
                Guarded([&] { store_->Refresh(*node); });
                if (*node == ListFolder())
                {
                    ShowCurrentInfoTip(); // the row kept may now say other things
                }
            }
        });
    connect(
        &notifier,
        &ChangeNotifier::ItemDeleted,
        this,
        [this, node_of](QString const& id)
        {
            if (auto const node = node_of(id); node && *node != RootNode)
            {
                store_->Drop(*node);
            }
        });
    connect(
        &notifier,
        &ChangeNotifier::ItemChanged,
        this,
        [this, node_of](QString const& id)
        {
            if (auto const node = node_of(id); node && *node != RootNode)
            {
                NodeId const parent = store_->Find(*node)->Parent;
                Guarded([&] { store_->Refresh(parent); });
                if (parent == ListFolder())
                {
                    ShowCurrentInfoTip();
                }
            }
        });
}

void TExplorerForm::CreateDropTargets()
{
    // In the list: an item of the folder shown, or that folder's background.
    auto list_place = [this](QModelIndex const& index) -> std::optional<DropPlace>
    {
        Node const* folder = store_->Find(ListFolder());
        if (folder == nullptr)
        {
            return std::nullopt;
        }
        DropPlace place;
        place.FolderId = folder->Item.Id;
        place.Background = !index.isValid();
        if (Node const* item = store_->Find(list_model_->NodeOf(index)); item != nullptr && index.isValid())
        {
            place.Item = item->Item;
        }
        return place;
    };
    new TDropTargetQx(ListView, list_place);
    new TDropTargetQx(DetailsView, list_place);
    // In the tree: a folder node, an item of the folder above it; the empty space takes nothing.
    new TDropTargetQx(
        TreeView,
        [this](QModelIndex const& index) -> std::optional<DropPlace>
        {
            Node const* node = index.isValid() ? store_->Find(tree_model_->NodeOf(index)) : nullptr;
            if (node == nullptr)
            {
                return std::nullopt;
            }
            DropPlace place;
            place.Item = node->Item;
            place.Background = node->Number == RootNode;
            place.FolderId = node->Number == RootNode ? std::string{} : store_->Find(node->Parent)->Item.Id;
            return place;
        });
}

void TExplorerForm::CreateToolbar()
{
    Toolbar = addToolBar("Toolbar");
    Toolbar->setObjectName("Toolbar");
    Toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    actBack->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    actNext->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    actUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    actFileOptions->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    actSwitchView->setIcon(style()->standardIcon(QStyle::SP_FileDialogListView));

    pmNewestToOldest = new QMenu(this);
    pmNewestToOldest->setObjectName("pmNewestToOldest");
    connect(pmNewestToOldest, &QMenu::aboutToShow, this, [this] { FillHistoryMenu(pmNewestToOldest, true); });
    pmOldestToNewest = new QMenu(this);
    pmOldestToNewest->setObjectName("pmOldestToNewest");
    connect(pmOldestToNewest, &QMenu::aboutToShow, this, [this] { FillHistoryMenu(pmOldestToNewest, false); });
    auto* switch_menu = new QMenu(this);
    switch_menu->setObjectName("pmSwitchView");
    for (QAction* action :
         { actFilmStrip, actViewLargeIcons, actViewSmallIcons, actViewList, actViewDetails, actViewThumbnail })
    {
        switch_menu->addAction(action);
    }

    auto add_button = [this](QAction* action, QMenu* menu)
    {
        auto* button = new QToolButton(Toolbar);
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        if (menu != nullptr)
        {
            button->setMenu(menu);
            button->setPopupMode(QToolButton::MenuButtonPopup);
        }
        Toolbar->addWidget(button);
    };
    add_button(actBack, pmNewestToOldest);
    add_button(actNext, pmOldestToNewest);
    add_button(actUp, nullptr);
    Toolbar->addSeparator();
    add_button(actFileOptions, nullptr);
    add_button(actSwitchView, switch_menu);
}

void TExplorerForm::CreateStatusBar()
{
    for (QString const& text : { QString("Selected Count"), QString("Total Objects"), QString(), QString() })
    {
        auto* panel = new QLabel(text, this);
        panel->setTextFormat(Qt::PlainText);
        panel->setMinimumWidth(120);
        status_panels_.push_back(panel);
        statusBar()->addWidget(panel);
    }
    UpdateTotalObjects();
}

void TExplorerForm::FormShow()
{
    // The root is listed now, so that its rows and the empty-root check are ready.
    Guarded([&] { store_->EnsureListed(RootNode); });
    history_ = { RootNode };
    history_position_ = 0;
    list_model_->SetFolder(RootNode);
    TreeView->expand(tree_model_->IndexOf(RootNode));
    MarkInTree(RootNode);
    UpdateTotalObjects();
}

void TExplorerForm::Timer1Timer()
{
    if (context_.About != nullptr && !context_.About->isModal())
    {
        context_.About->hide();
    }
    if (store_->Root().Children.empty())
    {
        actNewVaskfolder->trigger();
    }
}

NodeId TExplorerForm::ListFolder() const
{
    return list_model_->Folder();
}

ComPtr<IQxFile> TExplorerForm::FileOf(NodeId node)
{
    Node const* found = store_->Find(node);
    if (found == nullptr || !folders_)
    {
        return {};
    }
    std::string const id = ReadItem(found->ItemList).Id;
    ComPtr<IQxFile> file;
    Check(folders_->FileById(id, file.Put()));
    return file;
}

bool TExplorerForm::LogonRule(NodeId folder)
{
    ComPtr<IQxFile> file = FileOf(folder);
    if (!file)
    {
        return true;
    }
    ComPtr<IQxFolder> shared = GetObject(*file, &IQxFile::get_VaskFolder);
    if (!shared || Get(*shared, &IQxFolder::get_LoggedOn))
    {
        return true;
    }
    return LogonFolder(*shared, Get(*shared, &IQxFolder::get_PassivePassword), *login_);
}

bool TExplorerForm::ExpandNode(NodeId folder)
{
    Node const* node = store_->Find(folder);
    if (node == nullptr)
    {
        return false;
    }
    if (!node->Listed)
    {
        if (!LogonRule(folder))
        {
            return false;
        }
        WaitCursor const wait;
        store_->EnsureListed(folder);
    }
    QModelIndex const index = tree_model_->IndexOf(folder);
    if (index.isValid() && !TreeView->isExpanded(index))
    {
        TreeView->expand(index);
    }
    return true;
}

void TExplorerForm::TreeViewExpanded(QModelIndex const& index)
{
    NodeId const folder = tree_model_->NodeOf(index);
    Node const* node = store_->Find(folder);
    if (node == nullptr || node->Listed)
    {
        return;
    }
    // Not listed yet: the node stays closed until the logon rule has run, outside the view's own
    // handling of the click.
    TreeView->collapse(index);
    QTimer::singleShot(0, this, [this, folder] { Guarded([&] { ExpandNode(folder); }); });
}

// The tree's current row follows the list without browsing again.
void TExplorerForm::MarkInTree(NodeId folder)
{
    QScopedValueRollback<bool> const syncing(syncing_tree_, true);
    TreeView->setCurrentIndex(tree_model_->IndexOf(folder));
}

void TExplorerForm::TreeViewSelected()
{
    if (syncing_tree_)
    {
        return;
    }
    NodeId const folder = tree_model_->NodeOf(TreeView->currentIndex());
    if (!TreeView->currentIndex().isValid() || folder == ListFolder())
    {
        return;
    }
    bool browsed = false;
    Guarded([&] { browsed = Browse(folder); });
    if (!browsed)
    {
        // The tree goes back to the folder the list still shows.
        MarkInTree(ListFolder());
    }
}

bool TExplorerForm::Browse(NodeId folder)
{
    Node const* node = store_->Find(folder);
    if (node == nullptr)
    {
        return false;
    }
    if (!node->Listed && !LogonRule(folder))
    {
        return false;
    }
    if (folder != ListFolder())
    {
        SaveViewState(ListFolder());
    }
    WaitCursor const wait;
    store_->EnsureListed(folder);
    list_model_->SetFolder(folder);
    LoadViewState(folder);
    if (history_.empty() || history_[history_position_] != folder)
    {
        history_.resize(std::min(history_.size(), history_position_ + 1));
        history_.push_back(folder);
        history_position_ = history_.size() - 1;
    }
    // The tree follows the list: its ancestors are listed already.
    for (NodeId const step : store_->Lineage(folder))
    {
        if (step != folder)
        {
            TreeView->expand(tree_model_->IndexOf(step));
        }
    }
    MarkInTree(folder);
    UpdateTotalObjects();
    return true;
}

void TExplorerForm::StepHistory(std::size_t position)
{
    if (position >= history_.size())
    {
        return;
    }
    Guarded(
        [&]
        {
            std::size_t const from = history_position_;
            history_position_ = position;
            if (!Browse(history_[position]))
            {
                history_position_ = from;
            }
        });
}

void TExplorerForm::FillHistoryMenu(QMenu* menu, bool newest_first)
{
    menu->clear();
    auto add = [&](std::size_t position)
    {
        Node const* node = store_->Find(history_[position]);
        if (node == nullptr)
        {
            return; // the folder went away meanwhile
        }
        QString const name = node->Number == RootNode ? QText(JunctionFolderName) :
                                                        QString::fromStdString(node->Item.Name);
        QAction* action = menu->addAction(name);
        connect(action, &QAction::triggered, this, [this, position] { StepHistory(position); });
    };
    if (newest_first)
    {
        for (std::size_t position = history_position_; position-- > 0;)
        {
            add(position);
        }
    }
    else
    {
        for (std::size_t position = history_position_ + 1; position < history_.size(); ++position)
        {
            add(position);
        }
    }
}

void TExplorerForm::Up()
{
    NodeId const folder = ListFolder();
    if (folder == RootNode)
    {
        return;
    }
    Node const* node = store_->Find(folder);
    if (node != nullptr)
    {
        Guarded([&] { Browse(node->Parent); });
    }
}

void TExplorerForm::RefreshFolder()
{
    NodeId const folder = ListFolder();
    Guarded(
        [&]
        {
            WaitCursor const wait;
            store_->Refresh(folder);
            ExpandNode(folder);
        });
}

void TExplorerForm::RefreshRoot()
{
    Guarded(
        [&]
        {
            WaitCursor const wait;
            store_->Refresh(RootNode);
        });
    UpdateTotalObjects();
}

QAction* TExplorerForm::ViewAction(ViewStyle style) const
{
    switch (style)
    {
    case ViewStyle::LargeIcons:
        return actViewLargeIcons;
    case ViewStyle::SmallIcons:
        return actViewSmallIcons;
    case ViewStyle::List:
        return actViewList;
    case ViewStyle::Details:
        return actViewDetails;
    case ViewStyle::Thumbnails:
        return actViewThumbnail;
    }
    return actViewDetails;
}

void TExplorerForm::SetViewStyle(ViewStyle style)
{
    view_style_ = style;
    pnlImage->SetFilmStrip(false, 0);
    list_model_->SetThumbnails(thumbnails_, style == ViewStyle::Thumbnails);
    ListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ListView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    if (style == ViewStyle::Details)
    {
        views_->setCurrentWidget(DetailsView);
    }
    else
    {
        struct Look
        {
            QListView::ViewMode Mode;
            QListView::Flow Flow;
            int Icon;
        };
        Look const look = style == ViewStyle::LargeIcons ? Look{ QListView::IconMode, QListView::LeftToRight, 32 } :
            style == ViewStyle::SmallIcons               ? Look{ QListView::ListMode, QListView::LeftToRight, 16 } :
            style == ViewStyle::List                     ? Look{ QListView::ListMode, QListView::TopToBottom, 16 } :
                                       Look{ QListView::IconMode, QListView::LeftToRight, ThumbnailSize };
        ListView->setViewMode(look.Mode);
        ListView->setFlow(look.Flow);
        ListView->setWrapping(true);
        ListView->setResizeMode(QListView::Adjust);
        ListView->setIconSize(QSize(look.Icon, look.Icon));
        // Every row is laid out alike (the view asks one row's size, not ten thousand): the
        // names' room comes from the sampled rows. Large icons wrap a long name on three lines.
        int const line = ListView->fontMetrics().height();
        bool const large = style == ViewStyle::LargeIcons;
        ListView->setWordWrap(large);
        if (large)
        {
            ListView->setGridSize(QSize(look.Icon + 64, look.Icon + 3 * line + 8));
        }
        else if (look.Mode == QListView::IconMode)
        {
            ListView->setGridSize(QSize(look.Icon + 48, look.Icon + 36));
        }
        else
        {
            int const name = std::min(SampledTextWidth(0, ListView->fontMetrics()), MaxContentWidth);
            ListView->setGridSize(QSize(look.Icon + name + 16, std::max(look.Icon, line) + 4));
        }
        ListView->setUniformItemSizes(true);
        views_->setCurrentWidget(ListView);
    }
    ViewAction(style)->setChecked(true);
}

void TExplorerForm::SetFilmStrip()
{
    SetViewStyle(ViewStyle::Thumbnails);
    // One row of thumbnails, scrolled sideways; the spacing below the row may be cut, which
    // must not bring a vertical scroll bar that hides the row's end.
    ListView->setFlow(QListView::LeftToRight);
    ListView->setWrapping(false);
    ListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ListView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pnlImage->SetFilmStrip(true, ThumbnailSize + FilmStripExtraHeight);
    actFilmStrip->setChecked(true);
    if (QModelIndex const current = ListView->currentIndex(); current.isValid())
    {
        Guarded([&] { ShowPreview(list_model_->NodeOf(current)); });
    }
}

bool TExplorerForm::IsFilmStrip() const
{
    return view_style_ == ViewStyle::Thumbnails && pnlImage->IsFilmStrip();
}

void TExplorerForm::SwitchView()
{
    // Large icons, small icons, list, details, thumbnails, film strip, and round again.
    if (view_style_ == ViewStyle::Thumbnails && !IsFilmStrip())
    {
        SetFilmStrip();
        return;
    }
    int const next = IsFilmStrip() ? 0 : static_cast<int>(view_style_) + 1;
    SetViewStyle(static_cast<ViewStyle>(next));
}

void TExplorerForm::ShowPreview(NodeId node)
{
    preview_waiting_.reset();
    if (!IsFilmStrip())
    {
        return;
    }
    ComPtr<IQxFile> file = FileOf(node);
    if (!file)
    {
        return;
    }
    std::optional<std::string> path;
    {
        WaitCursor const wait;
        path = PreparePreview(*file);
    }
    if (!path)
    {
        return;
    }
    std::error_code error;
    if (!std::filesystem::exists(*path, error))
    {
        preview_waiting_ = node; // no copy came: another fetch of the file may be under way
        return;
    }
    // The other way round: the thumbnail's fetch may have been refused while this copy came.
    if (Node const* shown = store_->Find(node))
    {
        thumbnails_->AskAgain(QString::fromStdString(shown->Item.Id));
    }
    // Pictures come from peers: the platform decoder checks them; a bad one shows nothing.
    auto const decoded = platform::DecodeImageFile(*path, PreviewDecodeSide, PreviewDecodeSide);
    if (!decoded)
    {
        return;
    }
    pnlImage->LoadPicture(PictureOf(*decoded));
}

void TExplorerForm::StepFilmStrip(int step)
{
    QModelIndex const current = ListView->currentIndex();
    if (!current.isValid())
    {
        return;
    }
    QModelIndex const sibling = list_model_->index(current.row() + step, 0);
    QModelIndex const target = sibling.isValid() ? sibling : current;
    ListView->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
    ListView->scrollTo(target);
}

void TExplorerForm::SaveViewState(NodeId folder)
{
    QHeaderView* header = DetailsView->header();
    if (header->count() == 0)
    {
        return;
    }
    ComPtr<IQxFile> file = FileOf(folder);
    if (!file)
    {
        return;
    }
    ViewStateRecord record;
    record.ViewStyle = static_cast<std::int32_t>(view_style_);
    record.FilmStrip = IsFilmStrip();
    for (int column = 0; column < header->count(); ++column)
    {
        record.Columns.push_back(
            { header->sectionSize(column), header->visualIndex(column), !header->isSectionHidden(column) });
    }
    WriteViewStateRecord(Get(*file, &IQxFile::get_Id), record);
}

void TExplorerForm::LoadViewState(NodeId folder)
{
    if (loading_view_state_)
    {
        return;
    }
    // Column changes made while the record is applied are not saved back.
    QScopedValueRollback<bool> const loading(loading_view_state_, true);

    // What no record says comes from the folder's contents; stored widths win.
    SizeColumnsToContents();
    ComPtr<IQxFile> file = FileOf(folder);
    if (!file)
    {
        return;
    }
    auto const record = ReadViewStateRecord(Get(*file, &IQxFile::get_Id));
    if (!record)
    {
        SetViewStyle(ViewStyle::Details);
        return;
    }
    int const style = record->ViewStyle & 0xFF;
    if (style == static_cast<int>(ViewStyle::Thumbnails) && record->FilmStrip)
    {
        SetFilmStrip();
    }
    else if (style >= 0 && style <= 4)
    {
        SetViewStyle(static_cast<ViewStyle>(style));
    }
    QHeaderView* header = DetailsView->header();
    int const count = std::min(static_cast<int>(record->Columns.size()), header->count());
    for (int column = 0; column < count; ++column)
    {
        auto const& state = record->Columns[static_cast<std::size_t>(column)];
        if (state.Width > 0)
        {
            header->resizeSection(column, state.Width);
        }
        if (state.Position >= 0 && state.Position < header->count())
        {
            header->moveSection(header->visualIndex(column), state.Position);
        }
        header->setSectionHidden(column, !state.Visible);
    }
}

int TExplorerForm::SampledTextWidth(int column, QFontMetrics const& metrics) const
{
    QAbstractItemModel const* model = list_model_;
    int const rows = model->rowCount();
    int const sample = std::min(rows, ContentSizingSample);
    int widest = 0;
    for (int i = 0; i < sample; ++i)
    {
        // Spread over the whole folder: long names sort anywhere.
        int const row = static_cast<int>(static_cast<std::int64_t>(i) * rows / sample);
        QString const text = model->data(model->index(row, column), Qt::DisplayRole).toString();
        widest = std::max(widest, metrics.horizontalAdvance(text));
    }
    return widest;
}

void TExplorerForm::SizeColumnsToContents()
{
    QHeaderView* header = DetailsView->header();
    QFontMetrics const metrics(DetailsView->font());
    int const margin = 2 * DetailsView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, DetailsView) + 12;
    int const icon = DetailsView->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, DetailsView) + 4;
    for (int column = 0; column < header->count(); ++column)
    {
        int const contents = SampledTextWidth(column, metrics) + (column == 0 ? icon : 0) + margin;
        header->resizeSection(column, std::max(header->sectionSizeHint(column), std::min(contents, MaxContentWidth)));
    }
}

void TExplorerForm::ExecuteItem(NodeId item)
{
    Node const* node = store_->Find(item);
    if (node == nullptr || item == RootNode)
    {
        return;
    }
    if (node->Item.IsFolder)
    {
        Browse(item);
        return;
    }
    Node const* folder = store_->Find(node->Parent);
    auto menu = MakeContextMenu(node->Parent, { item });
    if (folder != nullptr && menu)
    {
        WaitCursor const wait;
        menu->InvokeVerb("open");
    }
}

std::unique_ptr<TContextMenuQx> TExplorerForm::MakeContextMenu(NodeId folder, std::vector<NodeId> const& items)
{
    Node const* parent = store_->Find(folder);
    if (parent == nullptr || items.empty())
    {
        return nullptr;
    }
    std::vector<std::string> ids;
    for (NodeId const item : items)
    {
        if (Node const* node = store_->Find(item); node != nullptr && item != RootNode)
        {
            ids.push_back(node->Item.Id);
        }
    }
    if (ids.empty())
    {
        return nullptr;
    }
    std::string const folder_id = folder == RootNode ? std::string{} : parent->Item.Id;
    return std::make_unique<TContextMenuQx>(*Frame1, folder_id, std::move(ids), folder, items);
}

void TExplorerForm::CreateContextMenus()
{
    ContextFrameContext frame;
    frame.CreateFolders = context_.CreateFolders;
    frame.Window = this;
    frame.Dialogs = context_.Dialogs;
    frame.Ui = context_.MenuUi;
    frame.Folders = context_.MenuFolderDialog;
    frame.Launch = context_.Launch;
    Frame1 = new TFrame1(std::move(frame), this);

    // The list: the selected rows when the click is on one of them, else the row clicked.
    for (QAbstractItemView* view :
         { static_cast<QAbstractItemView*>(ListView), static_cast<QAbstractItemView*>(DetailsView) })
    {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(
            view,
            &QWidget::customContextMenuRequested,
            this,
            [this, view](QPoint const& position)
            {
                QModelIndex const clicked = view->indexAt(position);
                if (!clicked.isValid())
                {
                    return;
                }
                std::vector<NodeId> items;
                QModelIndexList rows = view->selectionModel()->selectedRows();
                if (!view->selectionModel()->isRowSelected(clicked.row(), clicked.parent()))
                {
                    rows = { clicked };
                }
                for (QModelIndex const& row : rows)
                {
                    items.push_back(list_model_->NodeOf(row));
                }
                PopupContextMenu(ListFolder(), items, view->viewport()->mapToGlobal(position));
            });
    }
    // The tree: the folder node clicked, as an item of the folder above it.
    TreeView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(
        TreeView,
        &QWidget::customContextMenuRequested,
        this,
        [this](QPoint const& position)
        {
            NodeId const node = tree_model_->NodeOf(TreeView->indexAt(position));
            Node const* found = store_->Find(node);
            if (found == nullptr || node == RootNode)
            {
                return;
            }
            PopupContextMenu(found->Parent, { node }, TreeView->viewport()->mapToGlobal(position));
        });
}

void TExplorerForm::PopupContextMenu(NodeId folder, std::vector<NodeId> const& items, QPoint const& position)
{
    Guarded(
        [&]
        {
            auto menu = MakeContextMenu(folder, items);
            if (menu)
            {
                menu->Popup(position);
            }
        });
}

void TExplorerForm::ShowCurrentInfoTip()
{
    QModelIndex const current = ListView->selectionModel()->currentIndex();
    if (current.isValid())
    {
        ShowInfoTip(list_model_->NodeOf(current));
    }
    else
    {
        lbInfoTip->clear();
    }
}

void TExplorerForm::ShowInfoTip(NodeId node)
{
    lbInfoTip->clear();
    // The information text comes with the namespace's details; a folder without one shows none.
    try
    {
        Node const* found = store_->Find(node);
        if (found == nullptr || node == RootNode || !folders_)
        {
            return;
        }
        std::istringstream lines(ReadInfoTip(*folders_, found->Item.Handle));
        for (std::string line; std::getline(lines, line);)
        {
            lbInfoTip->addItem(QString::fromStdString(line));
        }
    }
    catch (ELibraryError const&)
    {
        lbInfoTip->clear();
    }
}

void TExplorerForm::UpdateTotalObjects()
{
    if (status_panels_.size() > 1 && store_)
    {
        status_panels_[1]->setText(QString("Total Objects = %1").arg(store_->Root().Children.size()));
    }
}

QString TExplorerForm::StatusText(int index) const
{
    return index >= 0 && static_cast<std::size_t>(index) < status_panels_.size() ?
        status_panels_[static_cast<std::size_t>(index)]->text() :
        QString();
}

void TExplorerForm::RestorePlacement()
{
    FormPlacement const placement = ReadFormPlacement();
    resize(placement.Width, placement.Height);
    if (placement.Stored)
    {
        move(placement.Left, placement.Top);
    }
    if (placement.WindowState == WindowMaximized)
    {
        setWindowState(Qt::WindowMaximized);
    }
    SideChannel->setVisible(placement.SideChannelVisible);
    main_splitter_->setSizes(
        { placement.SideChannelWidth, std::max(100, placement.Width - placement.SideChannelWidth) });
    DetailsPanel->setVisible(placement.DetailsPanelVisible);
    details_height_ = placement.DetailsPanelHeight;
    side_splitter_->setSizes(
        { std::max(100, placement.Height - placement.DetailsPanelHeight), placement.DetailsPanelHeight });
    Toolbar->setVisible(placement.ToolbarVisible);
    statusBar()->setVisible(placement.StatusBarVisible);
    actViewFileInfo->setChecked(placement.DetailsPanelVisible);
    actViewToolbar->setChecked(placement.ToolbarVisible);
    actViewStatusBar->setChecked(placement.StatusBarVisible);
    if (!placement.ActiveControl.empty())
    {
        if (auto* control = findChild<QWidget*>(QString::fromStdString(placement.ActiveControl)))
        {
            control->setFocus();
        }
    }
}

void TExplorerForm::StorePlacement()
{
    FormPlacement placement;
    QRect const frame = normalGeometry().isValid() ? normalGeometry() : geometry();
    placement.Width = frame.width();
    placement.Height = frame.height();
    placement.Left = frame.x();
    placement.Top = frame.y();
    placement.WindowState = isMaximized() ? WindowMaximized : isMinimized() ? WindowMinimized : WindowNormal;
    placement.SideChannelVisible = !SideChannel->isHidden();
    placement.SideChannelWidth = main_splitter_->sizes().value(0, SideChannelDefaultWidth);
    placement.DetailsPanelVisible = !DetailsPanel->isHidden();
    // A hidden panel measures nothing: it keeps the height it had when last shown.
    placement.DetailsPanelHeight = DetailsPanel->isHidden() ? details_height_ :
                                                              side_splitter_->sizes().value(1, details_height_);
    placement.ToolbarVisible = !Toolbar->isHidden();
    placement.StatusBarVisible = !statusBar()->isHidden();
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && isAncestorOf(focus))
    {
        placement.ActiveControl = focus->objectName().toStdString();
    }
    WriteFormPlacement(placement);
}

void TExplorerForm::closeEvent(QCloseEvent* event)
{
    // Closing always proceeds; the window's downloads end with it, the thumbnails' first.
    thumbnails_->RequestStop();
    Guarded(
        [&]
        {
            SaveViewState(ListFolder());
            if (folders_)
            {
                Check(folders_->CancelDownloads(false, ""));
            }
        });
    StorePlacement();
    event->accept();
}

} // namespace qx::explorer
