/*
 * Drives the explorer main window: browsing the node store through the tree and the list, the back
 * and forward history, the view styles and column layout, context menus, info tips, the status
 * panels and the window placement. A folder is always listed in the store before the list model
 * shows it. Browse is the central path, reached from tree selection, history steps, Up and opening
 * a folder item; it saves the old folder's view state, lists the new folder, loads its saved state
 * and then moves the tree to match. The syncing_tree_ and loading_view_state_ flags stop the
 * selection and header changes this causes from re-entering.
 */
#include "explorer/explorer_form.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include "core/shellutils.h"
#include "explorer/context_frame.h"
#include "explorer/context_menu_qx.h"
#include "explorer/film_strip.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/login_form.h"
#include "explorer/preview_source.h"
#include "explorer/qt_text.h"
#include "explorer/thumbnail_loader.h"
#include "explorer/tree_model.h"
#include "explorer/wait_cursor.h"
#include "widgets/about_form.h"

namespace qx::explorer
{

// Picks one of three outlets: the start-up queue while starting_ is set, the context's ShowError
// callback when one is given, and otherwise the default error box.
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

// Starts the history, the list, the tree's expansion and the tree's selection at the root; it must
// run before the window is used.
void TExplorerForm::FormShow()
{
    // The root is listed now, so that its rows and the empty-root check are ready.
    Guarded([&] { store_->EnsureListed(RootNode); });
    history_ = BrowseHistory(RootNode);
    list_model_->SetFolder(RootNode);
    TreeView->expand(tree_model_->IndexOf(RootNode));
    MarkInTree(RootNode);
    UpdateTotalObjects();
}

// Hides an About box that is not modal. With a folders object but no folders under the root, it
// triggers the New Vaskfolder action so that an empty root leads straight into the wizard.
void TExplorerForm::Timer1Timer()
{
    if (context_.About != nullptr && !context_.About->isModal())
    {
        context_.About->hide();
    }
    // Without a folders object the start has said why already; the wizard would only fail again.
    if (folders_ && store_->Root().Children.empty())
    {
        actions_.actNewVaskfolder->trigger();
    }
}

NodeId TExplorerForm::ListFolder() const
{
    return list_model_->Folder();
}

// Returns an empty pointer for an unknown node or when there is no folders object. Otherwise it
// looks up the id read from the node's item list through the library, and the call's result goes
// through Check.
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

// True means the folder may be opened. A node without a file or a shared folder passes, and so
// does a folder already logged on; any other folder runs the logon with its passive password and
// the login form, and that result decides.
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

// An unlisted folder is listed only after the logon rule passes, and its tree row is then opened.
// Returns false, with the row left closed, for an unknown node or a refused logon.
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
    // Listed nodes expand as usual; only unlisted ones are held back.
    if (node == nullptr || node->Listed)
    {
        return;
    }
    // Not listed yet: the node stays closed until the logon rule has run, outside the view's own
    // handling of the click.
    TreeView->collapse(index);
    // The zero-delay timer runs after the view's expansion handling has returned. The lambda
    // captures the node id rather than the model index, so it stays meaningful if rows change in
    // between.
    QTimer::singleShot(0, this, [this, folder] { Guarded([&] { ExpandNode(folder); }); });
}

// The tree's current and only selected row follow the list without browsing again.
void TExplorerForm::MarkInTree(NodeId folder)
{
    // While syncing_tree_ is set, TreeViewSelected returns at once, so moving the tree's row here
    // does not trigger another browse. The rollback clears the flag even if the call throws.
    QScopedValueRollback<bool> const syncing(syncing_tree_, true);
    TreeView->selectionModel()->setCurrentIndex(
        tree_model_->IndexOf(folder),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TExplorerForm::TreeViewSelected()
{
    if (syncing_tree_)
    {
        return;
    }
    // An invalid row, or a row for the folder already listed, ends here, so selecting the shown
    // folder again does nothing.
    NodeId const folder = tree_model_->NodeOf(TreeView->currentIndex());
    if (!TreeView->currentIndex().isValid() || folder == ListFolder())
    {
        return;
    }
    bool browsed = false;
    Guarded([&] { browsed = Browse(folder); });
    if (!browsed)
    {
        // The tree goes back to the folder the list still shows: its current row now, and its
        // selection once the view's own handling of the click or key is over, as that selects
        // the row picked after moving the current row there.
        MarkInTree(ListFolder());
        QMetaObject::invokeMethod(
            this,
            [this] { MarkInTree(ListFolder()); },
            Qt::QueuedConnection);
    }
}

// Returns false and changes nothing for an unknown node or a refused logon. Otherwise the list,
// the history, the tree and the status panels all end on the folder.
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
    // other is false when the shown folder is browsed again; its view state is then not saved and
    // its scroll positions are kept.
    bool const other = folder != ListFolder();
    if (other)
    {
        // The old folder's state is saved while its columns are still shown, before the model
        // switches to the new folder.
        SaveViewState(ListFolder());
    }
    WaitCursor const wait;
    store_->EnsureListed(folder);
    list_model_->SetFolder(folder);
    if (other)
    {
        // The views keep their scroll bars through a new model: another folder opens at its top.
        for (QAbstractItemView* view :
             { static_cast<QAbstractItemView*>(ListView), static_cast<QAbstractItemView*>(DetailsView) })
        {
            view->verticalScrollBar()->setValue(0);
            view->horizontalScrollBar()->setValue(0);
        }
    }
    // This runs after SetFolder so that column sizing samples the new folder's rows.
    LoadViewState(folder);
    history_.Visit(folder);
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
    UpdateListingStatus();
    return true;
}

void TExplorerForm::StepHistory(std::size_t position)
{
    // A position past the end, for example from a menu action built before the history changed, is
    // ignored.
    if (position >= history_.Entries().size())
    {
        return;
    }
    Guarded(
        [&]
        {
            // Browsing the entry stepped to adds none; a refused browse moves back where it was.
            std::size_t const from = history_.Position();
            history_.MoveTo(position);
            if (!Browse(history_.Current()))
            {
                history_.MoveTo(from);
            }
        });
}

void TExplorerForm::FillHistoryMenu(QMenu* menu, bool newest_first)
{
    menu->clear();
    // Each action captures a position in the history, not a node, so choosing it moves the history
    // pointer instead of adding a visit.
    for (std::size_t const position : newest_first ? history_.Earlier() : history_.Later())
    {
        Node const* node = store_->Find(history_.Entries()[position]);
        if (node == nullptr)
        {
            continue; // the folder went away meanwhile
        }
        // The root has no item name of its own, so it is labelled with the junction folder's name.
        QString const name = node->Number == RootNode ? QText(JunctionFolderName) :
                                                        QString::fromStdString(node->Item.Name);
        QAction* action = menu->addAction(name);
        connect(action, &QAction::triggered, this, [this, position] { StepHistory(position); });
    }
}

void TExplorerForm::Up()
{
    NodeId const folder = ListFolder();
    // The root has no parent to go up to.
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

// After Refresh, ExpandNode lists the folder again if it is no longer listed, which may ask for a
// logon, and opens its tree row. The status panel is then updated, even when the refresh failed.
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
    UpdateListingStatus();
}

// Only the root is refreshed here; the total in the status bar is then recounted from the root's
// children.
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
        return actions_.actViewLargeIcons;
    case ViewStyle::SmallIcons:
        return actions_.actViewSmallIcons;
    case ViewStyle::List:
        return actions_.actViewList;
    case ViewStyle::Details:
        return actions_.actViewDetails;
    case ViewStyle::Thumbnails:
        return actions_.actViewThumbnail;
    }
    // Reached only for a value outside the enumeration; Details is the fallback.
    return actions_.actViewDetails;
}

// Turns the film strip off on every call, so SetFilmStrip has to call this first and then reopen
// the strip. Thumbnails are loaded only for the Thumbnails style.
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
            // Large icons wrap names on three lines. For example, a 32-pixel icon with a 15-pixel
            // line gives a grid of 96 by 32 + 45 + 8 = 85.
            ListView->setGridSize(QSize(look.Icon + 64, look.Icon + 3 * line + 8));
        }
        else if (look.Mode == QListView::IconMode)
        {
            ListView->setGridSize(QSize(look.Icon + 48, look.Icon + 36));
        }
        else
        {
            // List and small icons size every cell from the widest sampled name in the first
            // column, capped at MaxContentWidth. A 16-pixel icon and a 120-pixel name give a cell
            // 152 pixels wide.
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
    // The style is set first, because SetViewStyle closes the strip.
    SetViewStyle(ViewStyle::Thumbnails);
    film_strip_->Show(ThumbnailSize);
    actions_.actFilmStrip->setChecked(true);
    // The strip opens on the picture selected: the current row when it is selected, else the
    // first row selected.
    QItemSelectionModel* selection = ListView->selectionModel();
    QModelIndex shown = selection->currentIndex();
    if (QModelIndexList const rows = selection->selectedRows(); !rows.isEmpty() && !selection->isSelected(shown))
    {
        // When the current row is not selected, the lowest selected row wins. For example, with
        // rows 7 and 3 selected and the current row at 5, the strip opens on row 3.
        shown = *std::ranges::min_element(rows, {}, &QModelIndex::row);
    }
    if (!shown.isValid())
    {
        return;
    }
    ListView->scrollTo(shown, QAbstractItemView::PositionAtCenter);
    if (shown != selection->currentIndex())
    {
        selection->setCurrentIndex(shown, QItemSelectionModel::NoUpdate); // previews it
    }
    else
    {
        // The current row does not change here, so nothing else previews it; the preview is
        // requested directly.
        ShowPreview(list_model_->NodeOf(shown));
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
    // From the film strip the cycle wraps to the first style, large icons; every other style moves
    // to the next enumerator, so Details goes on to Thumbnails.
    int const next = IsFilmStrip() ? 0 : static_cast<int>(view_style_) + 1;
    SetViewStyle(static_cast<ViewStyle>(next));
}

void TExplorerForm::ShowPreview(NodeId node)
{
    Guarded([&] { film_strip_->ShowPreview(node); });
}

// Empty for a node with no file; otherwise the preview is prepared under a wait cursor.
std::optional<std::string> TExplorerForm::FetchPreview(NodeId node)
{
    ComPtr<IQxFile> file = FileOf(node);
    if (!file)
    {
        return std::nullopt;
    }
    WaitCursor const wait;
    return PreparePreview(*file);
}

void TExplorerForm::ShowHelpTopics()
{
    WaitCursor const wait;
}

// Nothing is saved while the details header has no columns, or for a folder with no file. The
// record is keyed by the file's id and holds each logical column's width, visual position and
// visibility, along with the style.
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
    // A call made while a record is still being applied returns at once.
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
        // With no record the folder opens in details, keeping the sampled widths set above.
        SetViewStyle(ViewStyle::Details);
        return;
    }
    // Only the low byte holds the style. Values outside 0 to 4 keep the current style, and the
    // film strip flag counts only together with thumbnails.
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
    // Columns beyond the shorter of the record and the header keep the widths sampled above.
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
            // moveSection works on visual indexes, so the column's present visual place is looked
            // up first.
            header->moveSection(header->visualIndex(column), state.Position);
        }
        header->setSectionHidden(column, !state.Visible);
    }
}

// Measures at most ContentSizingSample rows, spread evenly through the folder. For example, with
// 1000 rows and a sample of 100, rows 0, 10, 20 and so on up to 990 are measured. An empty folder
// gives 0 because the loop never runs.
int TExplorerForm::SampledTextWidth(int column, QFontMetrics const& metrics) const
{
    QAbstractItemModel const* model = list_model_.get();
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
    // The margin covers the focus frame on both sides plus 12 pixels; only the first column also
    // gets room for its small icon.
    int const margin = 2 * DetailsView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, DetailsView) + 12;
    int const icon = DetailsView->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, DetailsView) + 4;
    for (int column = 0; column < header->count(); ++column)
    {
        int const contents = SampledTextWidth(column, metrics) + (column == 0 ? icon : 0) + margin;
        // The header's own size hint is the lower bound, and only the content width is capped, so
        // a header title wider than its contents keeps its width.
        header->resizeSection(column, std::max(header->sectionSizeHint(column), std::min(contents, MaxContentWidth)));
    }
}

// A folder is browsed. Any other item runs the open verb of a context menu built for that item
// alone. The root and unknown nodes do nothing.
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

// Returns null when the folder is unknown or no item is left after dropping the root and unknown
// nodes. At the root, the folder id passed is empty.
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

// Follows the list view's current row rather than its selection; with no current row the tip panel
// is emptied.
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

// Each line of the information text becomes one row. Any std::exception leaves the panel empty
// instead of reaching the caller.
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
    catch (std::exception const&)
    {
        lbInfoTip->clear();
    }
}

void TExplorerForm::UpdateTotalObjects()
{
    // Panel 1 counts the root's children, which are the top-level folders, not the rows of the
    // listed folder.
    if (status_panels_.size() > 1 && store_)
    {
        status_panels_[1]->setText(QString("Total Objects = %1").arg(store_->Root().Children.size()));
    }
}

void TExplorerForm::UpdateListingStatus()
{
    // Panel 2 shows why listing the shown folder failed; an empty failure text clears the panel.
    if (status_panels_.size() > 2 && store_ && list_model_)
    {
        Node const* node = store_->Find(ListFolder());
        QString const text = node != nullptr ? QString::fromStdString(node->ListingFailure) : QString();
        status_panels_[2]->setText(text);
        // A narrow window cuts the panel: the whole text stays under the pointer.
        status_panels_[2]->setToolTip(text);
    }
}

QString TExplorerForm::StatusText(int index) const
{
    // An index out of range gives an empty string instead of failing.
    return index >= 0 && static_cast<std::size_t>(index) < status_panels_.size() ?
        status_panels_[static_cast<std::size_t>(index)]->text() :
        QString();
}

namespace
{

// A window stored on a screen that is gone (or at a place no screen shows) comes back in the
// middle of the primary screen, where the user can reach it.
void KeepOnAScreen(QWidget& window)
{
    QRect const place = window.geometry();
    for (QScreen const* screen : QGuiApplication::screens())
    {
        // Any overlap with the available area of any screen counts as reachable, even a thin
        // strip.
        if (screen->availableGeometry().intersects(place))
        {
            return;
        }
    }
    if (QScreen const* primary = QGuiApplication::primaryScreen())
    {
        QRect const available = primary->availableGeometry();
        // For example, a 2000 by 1200 window on a 1920 by 1040 primary area shrinks to 1920 by
        // 1040 and is centred there.
        QRect moved{ 0, 0, std::min(place.width(), available.width()), std::min(place.height(), available.height()) };
        moved.moveCenter(available.center());
        window.setGeometry(moved);
    }
}

} // namespace

void TExplorerForm::RestorePlacement()
{
    FormPlacement const placement = ReadFormPlacement();
    // The size is applied even when no place was stored; position and screen checks happen only
    // for a stored placement.
    resize(placement.Width, placement.Height);
    if (placement.Stored)
    {
        // The stored place is the inside of the window, as StorePlacement measures it: placed
        // by its frame (move), the window would go down and right by the frame at every start.
        setGeometry(placement.Left, placement.Top, placement.Width, placement.Height);
        KeepOnAScreen(*this);
    }
    if (placement.WindowState == WindowMaximized)
    {
        setWindowState(Qt::WindowMaximized);
    }
    SideChannel->setVisible(placement.SideChannelVisible);
    // The splitter gets the side channel's width and the rest of the window, never less than 100.
    // For example, an 800-pixel window with a 250-pixel side channel gives 250 and 550.
    main_splitter_->setSizes(
        { placement.SideChannelWidth, std::max(100, placement.Width - placement.SideChannelWidth) });
    DetailsPanel->setVisible(placement.DetailsPanelVisible);
    // details_height_ keeps the panel's height even when the panel starts hidden, so
    // StorePlacement can write it back.
    details_height_ = placement.DetailsPanelHeight;
    side_splitter_->setSizes(
        { std::max(100, placement.Height - placement.DetailsPanelHeight), placement.DetailsPanelHeight });
    Toolbar->setVisible(placement.ToolbarVisible);
    statusBar()->setVisible(placement.StatusBarVisible);
    actions_.actViewFileInfo->setChecked(placement.DetailsPanelVisible);
    actions_.actViewToolbar->setChecked(placement.ToolbarVisible);
    actions_.actViewStatusBar->setChecked(placement.StatusBarVisible);
    if (!placement.ActiveControl.empty())
    {
        // Focus returns to the child with the stored object name; a name that no child has is
        // skipped.
        if (auto* control = findChild<QWidget*>(QString::fromStdString(placement.ActiveControl)))
        {
            control->setFocus();
        }
    }
}

void TExplorerForm::StorePlacement()
{
    FormPlacement placement;
    // For a maximized window, normalGeometry gives the restored frame, so the stored size is not
    // the screen size.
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
    // Only a focused widget inside this window is recorded, and only by its object name, so an
    // unnamed widget stores an empty name that RestorePlacement skips.
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && isAncestorOf(focus))
    {
        placement.ActiveControl = focus->objectName().toStdString();
    }
    WriteFormPlacement(placement);
}

// The thumbnail loader is asked to stop before the view state is saved and downloads are
// cancelled. The placement is stored and the event accepted after the guarded block.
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
