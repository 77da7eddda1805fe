// QxExplorer's main window TExplorerForm: the folder tree ("Folders", with the "File Info" panel)
// beside the list, menus, tool bar and status bar, history, the per-folder view state, the logon
// on opening a protected folder, and the start-up with the About box as splash window.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>

class QFontMetrics;

#include "explorer/browse_history.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/form_storage.h"
#include "explorer/library_calls.h"
#include "explorer/login.h"
#include "explorer/node_store.h"
#include "explorer/view_state.h"
#include "platform/files.h"

class QAction;
class QActionGroup;
class QLabel;
class QListView;
class QListWidget;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QTimer;
class QTreeView;

namespace qx
{
class TqxAboutForm;
}

namespace qx::explorer
{

class ContextMenuUi;
class FilmStrip;
class FolderDialog;
class ListModel;
class TContextMenuQx;
class TFrame1;
class TImagePanel;
class ThumbnailLoader;
class TreeModel;

inline constexpr std::string_view ExplorerCaption = "VaskFolders Explorer";
inline constexpr int ThumbnailSize = 96;
// Columns and list-view names are sized from this many rows spread over the folder, so a folder
// of any size costs the same to show.
inline constexpr int ContentSizingSample = 200;
// No column or list-view name is made wider than this by its contents.
inline constexpr int MaxContentWidth = 400;

struct ExplorerTimings
{
    std::chrono::milliseconds SplashTime{ 2000 }; // the splash window, then the empty-root check
};

// What a window takes from the program.
struct ExplorerContext
{
    // Makes the window's QxFolders object (through the class store in the program); called once,
    // when the window is created.
    std::function<ComPtr<IQxFolders>()> CreateFolders;
    ExplorerDialogs* Dialogs = nullptr;
    TqxAboutForm* About = nullptr; // the splash window and About box; may be null
    LoginUi* Login = nullptr; // null: the Qt dialogs
    std::string JunctionPath; // empty: GetJunctionPath()
    // The standard error box; empty: ShowErrorBox.
    std::function<void(QWidget* parent, std::string const& text)> ShowError;
    ExplorerTimings Timings;
    // The context menu's questions and folder chooser (null: Qt's), and its launcher of files and
    // folders (empty: xdg-open).
    ContextMenuUi* MenuUi = nullptr;
    FolderDialog* MenuFolderDialog = nullptr;
    std::function<platform::OpenOutcome(std::string const& path)> Launch;
};

// The window's commands, each named as its object name.
struct ExplorerActions
{
    QAction* actNewVaskfolder = nullptr;
    QAction* actFileOptions = nullptr;
    QAction* actFileExit = nullptr;
    QAction* actEditCut = nullptr;
    QAction* actEditCopy = nullptr;
    QAction* actEditPaste = nullptr;
    QAction* actViewToolbar = nullptr;
    QAction* actViewFileInfo = nullptr;
    QAction* actViewStatusBar = nullptr;
    QAction* actViewLargeIcons = nullptr;
    QAction* actViewSmallIcons = nullptr;
    QAction* actViewList = nullptr;
    QAction* actViewDetails = nullptr;
    QAction* actViewThumbnail = nullptr;
    QAction* actViewRefreshFolder = nullptr;
    QAction* actHelpTopics = nullptr;
    QAction* actHelpOpenAbout = nullptr;
    QAction* actBack = nullptr;
    QAction* actNext = nullptr;
    QAction* actUp = nullptr;
    QAction* actSwitchView = nullptr;
    QAction* actFilmStrip = nullptr;
};

class TExplorerForm : public QMainWindow
{
    Q_OBJECT

public:
    explicit TExplorerForm(ExplorerContext context, QWidget* parent = nullptr);
    ~TExplorerForm() override;

    NodeStore& Store()
    {
        return *store_;
    }
    ComPtr<IQxFolders> const& Folders() const
    {
        return folders_;
    }
    NodeId ListFolder() const;
    ViewStyle CurrentViewStyle() const
    {
        return view_style_;
    }
    BrowseHistory const& History() const
    {
        return history_;
    }

    // The list shows Folder (after the logon rule, when it has not been listed); the tree selects
    // it. False when the logon rule kept it closed.
    bool Browse(NodeId folder);
    // The tree's expansion of Folder: the logon rule, then the listing.
    bool ExpandNode(NodeId folder);
    // The logon rule alone: true when the folder may be listed.
    bool LogonRule(NodeId folder);

    void RefreshRoot();
    void SetViewStyle(ViewStyle style);
    // The film strip: thumbnails in one row below the picture preview.
    void SetFilmStrip();
    bool IsFilmStrip() const;
    void SaveViewState(NodeId folder);
    void LoadViewState(NodeId folder);
    // The details columns as wide as their titles and the sampled rows' texts need.
    void SizeColumnsToContents();
    // The widest text of Column over the sampled rows, in pixels.
    int SampledTextWidth(int column, QFontMetrics const& metrics) const;
    // Enter or double click on a list row: a folder is browsed into; a file runs through the
    // context menu's "open" verb.
    void ExecuteItem(NodeId item);
    // The context menu of Items (nodes of Folder's children), without showing it.
    std::unique_ptr<TContextMenuQx> MakeContextMenu(NodeId folder, std::vector<NodeId> const& items);

    // The text of status panel Index (0 to 3).
    QString StatusText(int index) const;

    // What callers that act as the user drive and read; the menus, the tool bar and the panels
    // are found by their object names.
    ExplorerActions const& Actions() const
    {
        return actions_;
    }
    QTreeView& Tree() const
    {
        return *TreeView;
    }
    QListView& List() const
    {
        return *ListView;
    }
    QTreeView& Details() const
    {
        return *DetailsView;
    }
    QListWidget const& InfoTip() const
    {
        return *lbInfoTip;
    }
    TImagePanel& ImagePanel() const
    {
        return *pnlImage;
    }
    TFrame1& ContextFrame() const
    {
        return *Frame1;
    }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The construction and wiring (explorer_form_setup.cc).
    void CreateActions();
    void ConnectActions();
    void CreateMenus();
    void CreateViews();
    void CreateModels();
    void ConnectViews();
    void ConnectChangeNotifier();
    void CreateDropTargets();
    void CreateContextMenus();
    void CreateToolbar();
    void CreateStatusBar();

    void PopupContextMenu(NodeId folder, std::vector<NodeId> const& items, QPoint const& position);
    void FormShow();
    void Timer1Timer();
    void RestorePlacement();
    void StorePlacement();
    void TreeViewExpanded(QModelIndex const& index);
    void TreeViewSelected();
    void ShowInfoTip(NodeId node);
    // The File Info of the list's current row, or none.
    void ShowCurrentInfoTip();
    // The film strip's preview of Node, its failure to the error box.
    void ShowPreview(NodeId node);
    // Node's picture to preview, fetched under the wait cursor.
    std::optional<std::string> FetchPreview(NodeId node);
    void ShowHelpTopics();
    void UpdateTotalObjects();
    // Status panel 2: why the folder the list shows holds this machine's own files only, or
    // nothing.
    void UpdateListingStatus();
    void StepHistory(std::size_t position);
    void FillHistoryMenu(QMenu* menu, bool newest_first);
    void SwitchView();
    void MarkInTree(NodeId folder);
    void RefreshFolder();
    void Up();
    ComPtr<IQxFile> FileOf(NodeId node);
    QAction* ViewAction(ViewStyle style) const;
    // Runs a handler's body; a failure goes to the standard error box.
    template<typename Call>
    void Guarded(Call&& call)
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
    void ReportError(std::string const& text);

    ExplorerContext context_;
    ComPtr<IQxFolders> folders_;
    std::unique_ptr<LoginUi> own_login_;
    LoginUi* login_ = nullptr;
    // Members go in reverse order: the film strip and the models before the store they observe.
    std::unique_ptr<NodeStore> store_;
    std::unique_ptr<ListModel> list_model_;
    std::unique_ptr<TreeModel> tree_model_;
    ThumbnailLoader* thumbnails_ = nullptr;
    std::unique_ptr<FilmStrip> film_strip_;
    BrowseHistory history_;

    // The widgets and actions (children of the window), each named as its object name.
    ExplorerActions actions_;
    QTreeView* TreeView = nullptr;
    QListView* ListView = nullptr;
    QTreeView* DetailsView = nullptr; // the list's details view (with the column header)
    QListWidget* lbInfoTip = nullptr;
    TImagePanel* pnlImage = nullptr; // the list, or the film strip with the preview
    QWidget* SideChannel = nullptr;
    QWidget* DetailsPanel = nullptr;
    QToolBar* Toolbar = nullptr;
    QMenu* pmNewestToOldest = nullptr;
    QMenu* pmOldestToNewest = nullptr;
    TFrame1* Frame1 = nullptr; // the context frame: the menu of shared items
    QStackedWidget* views_ = nullptr;
    QSplitter* side_splitter_ = nullptr;
    QSplitter* main_splitter_ = nullptr;
    QActionGroup* view_group_ = nullptr;
    QTimer* timer1_ = nullptr;
    std::vector<QLabel*> status_panels_;

    bool model_resetting_ = false; // the list's model is being reset
    std::int32_t details_height_ = FormPlacement{}.DetailsPanelHeight; // while the panel is hidden
    ViewStyle view_style_ = ViewStyle::Details;
    bool loading_view_state_ = false;
    bool starting_ = true;
    std::vector<std::string> start_errors_;
    bool syncing_tree_ = false;
};

} // namespace qx::explorer
