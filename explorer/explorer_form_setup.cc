// TExplorerForm's construction: its actions, menus, views, models, tool bar and status bar, and
// the wiring of their signals to the window's handlers.
#include <filesystem>
#include <optional>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenuBar>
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
#include "explorer/drop_target.h"
#include "explorer/explorer_form.h"
#include "explorer/film_strip.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/login_form.h"
#include "explorer/overlay_icons.h"
#include "explorer/qt_text.h"
#include "explorer/thumbnail_loader.h"
#include "explorer/tree_model.h"
#include "widgets/about_form.h"

namespace qx::explorer
{
namespace
{

QLabel* PanelCaption(QString const& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("font-weight: bold; padding: 2px;");
    return label;
}

} // namespace

// Builds the window in a fixed order. It picks the logon UI, makes the folders object and creates
// the actions, views, menus, tool bar and status bar. It then shows and places the window, reports
// any errors gathered during start-up, and starts the splash timer. A failure in CreateFolders
// goes through Guarded, so the window is still built with a null folders object.
TExplorerForm::TExplorerForm(ExplorerContext context, QWidget* parent)
    : QMainWindow(parent)
    , context_(std::move(context))
{
    setObjectName("TExplorerForm");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QText(ExplorerCaption));
    // With no LoginUi in the context, the window makes and owns a QtLoginUi in own_login_. A
    // LoginUi the context passes in is used but not owned. Either way login_ is the one to call.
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

    // The actions come first because ConnectActions, the menus and the tool bar all take them from
    // actions_. CreateViews makes the widgets, models and handlers that those actions reach when
    // they fire.
    CreateActions();
    CreateViews();
    CreateMenus();
    CreateToolbar();
    CreateStatusBar();
    FormShow();
    RestorePlacement();

    // Error texts collected in start_errors_ while the window was being built are handed to
    // ReportError on the next turn of the event loop. By then starting_ is false. std::exchange
    // empties the list before it is walked, so a text added while reporting is not walked by this
    // loop.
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

    // A single shot after SplashTime (2000 ms by default) runs Timer1Timer once. The About form,
    // when there is one, is shown modeless meanwhile as the splash window.
    timer1_ = new QTimer(this);
    timer1_->setSingleShot(true);
    connect(timer1_, &QTimer::timeout, this, &TExplorerForm::Timer1Timer);
    timer1_->start(context_.Timings.SplashTime);
    if (context_.About != nullptr)
    {
        context_.About->show();
    }
}

// The film strip and the models go before the store (the members' order).
TExplorerForm::~TExplorerForm() = default;

// Each action is a child of the window, and its object name matches its member name so callers can
// find it by name. The menus and the tool bar share these same actions, so checked and enabled
// states stay in step wherever an action appears.
void TExplorerForm::CreateActions()
{
    auto make = [this](QString const& text, QString const& name)
    {
        auto* action = new QAction(text, this);
        action->setObjectName(name);
        return action;
    };
    actions_.actNewVaskfolder = make("New Vaskfolder", "actNewVaskfolder");
    actions_.actNewVaskfolder->setShortcut(QKeySequence("Ctrl+Shift+N"));
    actions_.actFileOptions = make("Options", "actFileOptions");
    actions_.actFileExit = make("E&xit", "actFileExit");
    actions_.actEditCut = make("Cu&t", "actEditCut");
    actions_.actEditCut->setShortcut(QKeySequence("Ctrl+X"));
    actions_.actEditCopy = make("&Copy", "actEditCopy");
    actions_.actEditCopy->setShortcut(QKeySequence("Ctrl+C"));
    actions_.actEditPaste = make("&Paste", "actEditPaste");
    actions_.actEditPaste->setShortcut(QKeySequence("Ctrl+V"));
    for (QAction* action : { actions_.actEditCut, actions_.actEditCopy, actions_.actEditPaste })
    {
        action->setEnabled(false); // no command behind them
    }
    actions_.actViewToolbar = make("Toolbar", "actViewToolbar");
    actions_.actViewFileInfo = make("File info", "actViewFileInfo");
    actions_.actViewStatusBar = make("Status Bar", "actViewStatusBar");
    // These start checked because the tool bar, the File Info panel and the status bar are all
    // visible when the window opens. Their triggered handlers show or hide the matching widget.
    for (QAction* action : { actions_.actViewToolbar, actions_.actViewFileInfo, actions_.actViewStatusBar })
    {
        action->setCheckable(true);
        action->setChecked(true);
    }
    // The five view styles and the film strip share one exclusive group, so at most one of them is
    // checked. Choosing the film strip unchecks the style that was checked.
    view_group_ = new QActionGroup(this);
    actions_.actViewLargeIcons = make("Large Icons", "actViewLargeIcons");
    actions_.actViewSmallIcons = make("Small Icons", "actViewSmallIcons");
    actions_.actViewList = make("List", "actViewList");
    actions_.actViewDetails = make("Detail", "actViewDetails");
    actions_.actViewThumbnail = make("Thumbnail", "actViewThumbnail");
    for (QAction* action : { actions_.actViewLargeIcons,
                             actions_.actViewSmallIcons,
                             actions_.actViewList,
                             actions_.actViewDetails,
                             actions_.actViewThumbnail })
    {
        action->setCheckable(true);
        view_group_->addAction(action);
    }
    // Details is checked to match view_style_'s default and the SetViewStyle(ViewStyle::Details)
    // call that CreateViews makes.
    actions_.actViewDetails->setChecked(true);
    actions_.actViewRefreshFolder = make("&Refresh", "actViewRefreshFolder");
    actions_.actViewRefreshFolder->setShortcut(QKeySequence(Qt::Key_F5));
    actions_.actHelpTopics = make("&Help topics", "actHelpTopics");
    actions_.actHelpOpenAbout = make("About VaskFolders", "actHelpOpenAbout");
    actions_.actBack = make("Back", "actBack");
    actions_.actNext = make("Next", "actNext");
    actions_.actUp = make("Up", "actUp");
    actions_.actSwitchView = make("Switch View", "actSwitchView");
    actions_.actFilmStrip = make("Film Strip", "actFilmStrip");
    actions_.actFilmStrip->setCheckable(true);
    view_group_->addAction(actions_.actFilmStrip);
    // Connected only once every action above exists, since the handlers capture them.
    ConnectActions();
}

void TExplorerForm::ConnectActions()
{
    // The root is refreshed only when the dialog reports a new Vaskfolder. With no Dialogs, or
    // when the dialog throws (reported by Guarded), created stays false and nothing is reloaded.
    connect(
        actions_.actNewVaskfolder,
        &QAction::triggered,
        this,
        [this]
        {
            bool created = false;
            Guarded([&] { created = context_.Dialogs != nullptr && context_.Dialogs->RunNewVaskfolder(this); });
            if (created)
            {
                RefreshRoot();
            }
        });
    connect(
        actions_.actFileOptions,
        &QAction::triggered,
        this,
        [this]
        {
            bool changed = false;
            // Same pattern as New Vaskfolder: a changed option reloads the root, while a missing
            // or failing dialog leaves it alone.
            Guarded([&] { changed = context_.Dialogs != nullptr && context_.Dialogs->RunOptions(this); });
            if (changed)
            {
                RefreshRoot();
            }
        });
    connect(actions_.actFileExit, &QAction::triggered, this, &QWidget::close);
    connect(actions_.actViewToolbar, &QAction::triggered, this, [this](bool on) { Toolbar->setVisible(on); });
    connect(
        actions_.actViewFileInfo,
        &QAction::triggered,
        this,
        [this](bool on)
        {
            // Before the File Info panel is hidden, its current height is kept in details_height_.
            // This happens only while it is shown, since a hidden splitter child reports a size of
            // 0. value(1, details_height_) keeps the old height if the splitter has fewer than two
            // sizes. Example: a panel 150 px tall stores 150.
            if (!on && !DetailsPanel->isHidden())
            {
                details_height_ = side_splitter_->sizes().value(1, details_height_);
            }
            DetailsPanel->setVisible(on);
        });
    connect(actions_.actViewStatusBar, &QAction::triggered, this, [this](bool on) { statusBar()->setVisible(on); });
    connect(actions_.actViewLargeIcons, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::LargeIcons); });
    connect(actions_.actViewSmallIcons, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::SmallIcons); });
    connect(actions_.actViewList, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::List); });
    connect(actions_.actViewDetails, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::Details); });
    connect(actions_.actViewThumbnail, &QAction::triggered, this, [this] { SetViewStyle(ViewStyle::Thumbnails); });
    connect(actions_.actViewRefreshFolder, &QAction::triggered, this, &TExplorerForm::RefreshFolder);
    connect(actions_.actHelpTopics, &QAction::triggered, this, &TExplorerForm::ShowHelpTopics);
    connect(
        actions_.actHelpOpenAbout,
        &QAction::triggered,
        this,
        [this]
        {
            // With no About form in the context, the command does nothing.
            if (context_.About != nullptr)
            {
                context_.About->ShowModal();
            }
        });
    connect(
        actions_.actBack,
        &QAction::triggered,
        this,
        [this]
        {
            // BackPosition is empty at the oldest entry, and NextPosition at the newest. The
            // command then does nothing.
            if (auto const back = history_.BackPosition())
            {
                StepHistory(*back);
            }
        });
    connect(
        actions_.actNext,
        &QAction::triggered,
        this,
        [this]
        {
            if (auto const next = history_.NextPosition())
            {
                StepHistory(*next);
            }
        });
    connect(actions_.actUp, &QAction::triggered, this, &TExplorerForm::Up);
    connect(actions_.actSwitchView, &QAction::triggered, this, &TExplorerForm::SwitchView);
    connect(actions_.actFilmStrip, &QAction::triggered, this, &TExplorerForm::SetFilmStrip);
}

void TExplorerForm::CreateMenus()
{
    QMenu* file = menuBar()->addMenu("File");
    file->addAction(actions_.actNewVaskfolder);
    file->addAction(actions_.actFileOptions);
    file->addSeparator();
    file->addAction(actions_.actFileExit);
    QMenu* edit = menuBar()->addMenu("Edit");
    edit->addAction(actions_.actEditCut);
    edit->addAction(actions_.actEditCopy);
    edit->addAction(actions_.actEditPaste);
    QMenu* view = menuBar()->addMenu("View");
    view->addAction(actions_.actViewToolbar);
    view->addAction(actions_.actViewFileInfo);
    view->addAction(actions_.actViewStatusBar);
    view->addSeparator();
    for (QAction* action : { actions_.actViewLargeIcons,
                             actions_.actViewSmallIcons,
                             actions_.actViewList,
                             actions_.actViewDetails,
                             actions_.actViewThumbnail })
    {
        view->addAction(action);
    }
    view->addSeparator();
    view->addAction(actions_.actViewRefreshFolder);
    QMenu* help = menuBar()->addMenu("Help");
    help->addAction(actions_.actHelpTopics);
    help->addAction(actions_.actHelpOpenAbout);
}

// Lays out a horizontal splitter. On the left is the side channel: the Folders caption above a
// vertical splitter of the tree and the File Info panel. On the right is pnlImage, which holds a
// stack of the list and details views. It then builds the models and wires them.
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
    // A line longer than the panel is wide wraps, in words where it can and anywhere else (paths
    // have no blanks): the panel never hides the end of a line beyond its right edge.
    lbInfoTip->setWordWrap(true);
    // With no horizontal scroll bar and Adjust resize mode, rows are laid out again at each width
    // change. That lets the word wrap above follow the panel's width.
    lbInfoTip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lbInfoTip->setResizeMode(QListView::Adjust);
    details_layout->addWidget(lbInfoTip);
    // The tree takes what the window gains or loses: the panel keeps the height it was given,
    // so a stored height comes back as it was left however the window's frame is measured.
    side_splitter_->setStretchFactor(0, 1);
    side_splitter_->setStretchFactor(1, 0);

    pnlImage = new TImagePanel(main_splitter_);
    views_ = new QStackedWidget(pnlImage);
    // The stack holds ListView first and DetailsView second. Both get the same list model in
    // ConnectViews.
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
    // film_strip_ is only made later, in CreateModels. These lambdas run only on a click, by which
    // time it exists.
    connect(pnlImage, &TImagePanel::PreviousClicked, this, [this] { film_strip_->Step(-1); });
    connect(pnlImage, &TImagePanel::NextClicked, this, [this] { film_strip_->Step(1); });
    setCentralWidget(main_splitter_);
    // Only pnlImage stretches, so widening the window widens the list, not the side channel.
    // setSizes gives the starting split, which the splitter scales to its actual width.
    main_splitter_->setStretchFactor(1, 1);
    main_splitter_->setSizes({ SideChannelDefaultWidth, 600 });

    // The models come after the widgets because FilmStrip takes pnlImage and ListView by
    // reference. Wiring needs the models, the view style is set once they are connected, and the
    // change notifier needs store_.
    CreateModels();
    ConnectViews();
    SetViewStyle(ViewStyle::Details);
    ConnectChangeNotifier();
    UpdateTotalObjects();
}

// The node store over the junction folder, the tree and list models on it, the thumbnails and the
// film strip.
void TExplorerForm::CreateModels()
{
    // The junction folder is the context's path, or GetJunctionPath() when that is empty.
    std::string junction = context_.JunctionPath.empty() ? GetJunctionPath() : context_.JunctionPath;
    bool grafted = false;
    // create_directories is given an error_code, so a folder it cannot make does not throw.
    // grafted stays false when there is no folders object or the check throws.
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
    // The store and models are made even with a null folders_, so the views always have a model.
    store_ = std::make_unique<NodeStore>(folders_, junction, grafted);
    tree_model_ = std::make_unique<TreeModel>(*store_, QText(JunctionFolderName), folders_);
    list_model_ = std::make_unique<ListModel>(*store_, folders_);
    // The thumbnails' worker makes its own folders object on its thread.
    thumbnails_ = new ThumbnailLoader(context_.CreateFolders, {}, ThumbnailSize, this);
    list_model_->SetThumbnails(thumbnails_, false);
    // The film strip fetches a node's picture through FetchPreview, which runs under the wait
    // cursor.
    film_strip_ = std::make_unique<FilmStrip>(
        *pnlImage,
        *ListView,
        *list_model_,
        *store_,
        *thumbnails_,
        [this](NodeId node) { return FetchPreview(node); });
    // A preview that waited for the thumbnails' fetch of the same file follows once it is over.
    connect(
        thumbnails_,
        &ThumbnailLoader::Finished,
        this,
        [this](QString const& id)
        {
            // FetchFinished gives back the node whose preview was waiting on this id, if any.
            // Otherwise the finished fetch shows nothing.
            if (auto const due = film_strip_->FetchFinished(id))
            {
                ShowPreview(*due);
            }
        });
}

// Puts the models on the views, sets selection, editing, sorting, drop targets, context menus and
// overlay icons, and connects the views' and models' signals to the window's handlers.
void TExplorerForm::ConnectViews()
{
    TreeView->setModel(tree_model_.get());
    ListView->setModel(list_model_.get());
    DetailsView->setModel(list_model_.get());
    // DetailsView uses ListView's selection model. The selection and current row therefore survive
    // a switch between the two views, and the one currentChanged handler below serves both.
    DetailsView->setSelectionModel(ListView->selectionModel());
    for (QAbstractItemView* view :
         { static_cast<QAbstractItemView*>(ListView), static_cast<QAbstractItemView*>(DetailsView) })
    {
        // activated arrives on Enter or double click, as the platform decides, and ExecuteItem
        // either browses into a folder or opens a file. Editing is off, so neither gesture renames
        // a row.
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
    // The indicator is set before sorting is turned on, because enabling sorting sorts at once by
    // the current indicator. Here that is the name column, ascending.
    DetailsView->header()->setSortIndicator(NameColumn, Qt::AscendingOrder);
    DetailsView->setSortingEnabled(true);
    InstallColumnMenu(*DetailsView->header());
    CreateDropTargets();
    CreateContextMenus();
    // One delegate, owned by the window, draws the overlay icons in all three views.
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
            // The info list and picture are cleared first. A move to no current row (an invalid
            // index) then leaves both empty, and a valid row refills them.
            lbInfoTip->clear();
            pnlImage->ClearPicture();
            if (current.isValid())
            {
                ShowInfoTip(list_model_->NodeOf(current));
                ShowPreview(list_model_->NodeOf(current));
            }
        });
    // A vanished folder sends the list to its parent on the next event-loop turn. The list is then
    // not repopulated from inside the model's own signal.
    connect(
        list_model_.get(),
        &ListModel::FolderGone,
        this,
        [this](NodeId parent) { QTimer::singleShot(0, this, [this, parent] { Guarded([&] { Browse(parent); }); }); });
    // Column changes belong to the folder the list shows; the sections a new model brings are
    // not the user's (saving them made a folder's first layout the default widths).
    connect(list_model_.get(), &QAbstractItemModel::modelAboutToBeReset, this, [this] { model_resetting_ = true; });
    // model_resetting_ is true only between modelAboutToBeReset and modelReset, which is the
    // window during which header signals are ignored.
    connect(list_model_.get(), &QAbstractItemModel::modelReset, this, [this] { model_resetting_ = false; });
    // Header changes are saved as the shown folder's view state. This is skipped while
    // LoadViewState is applying a stored layout, so that applying it does not save it straight
    // back, and during a model reset.
    auto save_columns = [this]
    {
        if (!loading_view_state_ && !model_resetting_)
        {
            Guarded([&] { SaveViewState(ListFolder()); });
        }
    };
    connect(DetailsView->header(), &QHeaderView::sectionResized, this, save_columns);
    connect(DetailsView->header(), &QHeaderView::sectionMoved, this, save_columns);
    // A click on a section changes the sort column or order, so it is saved like a resize or move.
    connect(DetailsView->header(), &QHeaderView::sectionClicked, this, save_columns);
    for (QAbstractItemModel* model :
         { static_cast<QAbstractItemModel*>(tree_model_.get()), static_cast<QAbstractItemModel*>(list_model_.get()) })
    {
        // Rows added to or removed from either model change the totals shown in the status bar.
        connect(model, &QAbstractItemModel::rowsInserted, this, &TExplorerForm::UpdateTotalObjects);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &TExplorerForm::UpdateTotalObjects);
    }
}

// Changes the library reports elsewhere in the process reach the store.
void TExplorerForm::ConnectChangeNotifier()
{
    // The notifier is shared by the whole process, so changes made by other windows reach this
    // store too.
    ChangeNotifier& notifier = ChangeNotifier::Process();
    // An empty id stands for the root. Any other id maps to a node only if the store has loaded
    // it; an unknown id yields nothing and the signal is ignored.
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
            // Only a folder that has been listed is refreshed, since one never listed has no rows
            // to bring up to date. When it is the folder shown, the File Info and the listing
            // status are redone as well.
            if (node && store_->Find(*node)->Listed)
            {
                Guarded([&] { store_->Refresh(*node); });
                if (*node == ListFolder())
                {
                    ShowCurrentInfoTip(); // the row kept may now say other things
                    UpdateListingStatus();
                }
            }
        });
    connect(
        &notifier,
        &ChangeNotifier::ItemDeleted,
        this,
        [this, node_of](QString const& id)
        {
            // The root node is never dropped from the store; any other known node is.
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
                // A changed item is shown through its parent's listing, so the parent is reread,
                // and the File Info is redone if that parent is the folder on show.
                NodeId const parent = store_->Find(*node)->Parent;
                Guarded([&] { store_->Refresh(parent); });
                if (parent == ListFolder())
                {
                    ShowCurrentInfoTip();
                }
            }
        });
}

// Tells each drop target which folder and item a drop point stands for. No place means the drop is
// refused.
void TExplorerForm::CreateDropTargets()
{
    // In the list: an item of the folder shown, or that folder's background.
    auto list_place = [this](QModelIndex const& index) -> std::optional<DropPlace>
    {
        // Example: a drop on empty space in the list gives Background true, no Item and the shown
        // folder's id. A drop on a row gives that row's item in the same folder.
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
            // In the tree, a folder node is the item and its parent is the folder. A drop on the
            // root is a drop on its background with an empty FolderId, and empty space gives no
            // place.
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

// Builds the tool bar from the shared actions with standard style icons. Back and Next carry
// history menus, and Switch View carries the view-style menu.
void TExplorerForm::CreateToolbar()
{
    Toolbar = addToolBar("Toolbar");
    Toolbar->setObjectName("Toolbar");
    Toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    actions_.actBack->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    actions_.actNext->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    actions_.actUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    actions_.actFileOptions->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    actions_.actSwitchView->setIcon(style()->standardIcon(QStyle::SP_FileDialogListView));

    // The history menus are filled again each time they are about to show, so they list the
    // history as it is at that moment. Back lists newest first and Next oldest first.
    pmNewestToOldest = new QMenu(this);
    pmNewestToOldest->setObjectName("pmNewestToOldest");
    connect(pmNewestToOldest, &QMenu::aboutToShow, this, [this] { FillHistoryMenu(pmNewestToOldest, true); });
    pmOldestToNewest = new QMenu(this);
    pmOldestToNewest->setObjectName("pmOldestToNewest");
    connect(pmOldestToNewest, &QMenu::aboutToShow, this, [this] { FillHistoryMenu(pmOldestToNewest, false); });
    auto* switch_menu = new QMenu(this);
    switch_menu->setObjectName("pmSwitchView");
    for (QAction* action : { actions_.actFilmStrip,
                             actions_.actViewLargeIcons,
                             actions_.actViewSmallIcons,
                             actions_.actViewList,
                             actions_.actViewDetails,
                             actions_.actViewThumbnail })
    {
        switch_menu->addAction(action);
    }

    // With MenuButtonPopup, a click on the button runs its action, and the arrow beside it opens
    // the menu.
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
    add_button(actions_.actBack, pmNewestToOldest);
    add_button(actions_.actNext, pmOldestToNewest);
    add_button(actions_.actUp, nullptr);
    Toolbar->addSeparator();
    add_button(actions_.actFileOptions, nullptr);
    add_button(actions_.actSwitchView, switch_menu);
}

// Four plain-text panels: Selected Count, Total Objects, the listing status and one left empty.
// The first two are at least 120 px wide.
void TExplorerForm::CreateStatusBar()
{
    for (QString const& text : { QString("Selected Count"), QString("Total Objects"), QString(), QString() })
    {
        auto* panel = new QLabel(text, this);
        panel->setTextFormat(Qt::PlainText);
        status_panels_.push_back(panel);
    }
    for (int index : { 0, 1 })
    {
        status_panels_[index]->setMinimumWidth(120);
    }
    // Panel 2 says why a folder shows this machine's files only: it takes the room the others
    // leave, and a text longer than that goes on over a second line.
    status_panels_[2]->setWordWrap(true);
    for (int index = 0; index < 4; ++index)
    {
        // Only the listing-status panel takes stretch 1, so it alone grows with the window.
        statusBar()->addWidget(status_panels_[index], index == 2 ? 1 : 0);
    }
    UpdateTotalObjects();
}

// The context frame gets the context's folders maker, dialogs, menu UI, folder chooser and
// launcher, with this window as its parent window. The views then open its menu on a right click.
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
                // A right click on empty space in the list opens no menu.
                QModelIndex const clicked = view->indexAt(position);
                if (!clicked.isValid())
                {
                    return;
                }
                std::vector<NodeId> items;
                QModelIndexList rows = view->selectionModel()->selectedRows();
                // Example: with rows 2 and 3 selected, a right click on row 3 gives both, while
                // one on row 5 gives row 5 alone.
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
            // A click on the root node or on empty tree space opens no menu. Any other node is
            // offered as an item of its parent folder.
            NodeId const node = tree_model_->NodeOf(TreeView->indexAt(position));
            Node const* found = store_->Find(node);
            if (found == nullptr || node == RootNode)
            {
                return;
            }
            PopupContextMenu(found->Parent, { node }, TreeView->viewport()->mapToGlobal(position));
        });
}

} // namespace qx::explorer
