// TFrame1, the context frame of the main window: the menu of shared items (context_menu_items,
// whose items it is) and the click handlers that carry out the operations through QxLib, asking
// the user through ContextMenuUi (context_questions). Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "explorer/context_menu_items.h"
#include "explorer/context_questions.h"
#include "explorer/library_calls.h"
#include "platform/files.h"

class QAction;
class QWidget;

namespace qx::explorer
{

class ExplorerDialogs;
class FolderDialog;
class TContextMenuQx;

inline constexpr char const* DownloadToBrowseTitle = "Select folder to browse";

// What the frame takes from its window; empty members take the program's own services.
struct ContextFrameContext
{
    std::function<ComPtr<IQxFolders>()> CreateFolders; // a new folders object per handler
    QWidget* Window = nullptr; // owner of the questions and of "Properties"
    ExplorerDialogs* Dialogs = nullptr; // "Properties" opens the preferences through it
    ContextMenuUi* Ui = nullptr; // null: QtContextMenuUi over Window
    FolderDialog* Folders = nullptr; // null: QtFolderDialog
    // Opens a file or folder with the user's program (empty: xdg-open) and says what came of it.
    std::function<platform::OpenOutcome(std::string const& path)> Launch;
    // Asks QxServer to re-read a folder (empty: over the session bus).
    std::function<void(std::string const& folder_id)> ReloadServer;
    // Moves a path to the trash (empty: QFile::moveToTrash); false when the trash refuses it.
    std::function<bool(std::string const& path)> MoveToTrash;
};

class TFrame1
    : public QObject
    , public ContextMenuItems
{
    Q_OBJECT

public:
    explicit TFrame1(ContextFrameContext context, QObject* parent = nullptr);
    ~TFrame1() override;

    // Prepares ContextMenu for the selection (ContextMenuItems::Prepare) with a new folders
    // object.
    void PrepareForSelection(bool show_open, std::vector<std::string> const& ids);

    // Runs the click handler of the item that Action belongs to, with Sender as sender.
    void Click(QAction* action, TContextMenuQx& sender);

    void miOpenClick(TContextMenuQx& sender);
    void miDeleteClick(TContextMenuQx& sender);
    void miClearCacheClick(TContextMenuQx& sender);
    void miOpenFromClick(TContextMenuQx& sender);
    void miOpenContainingFolderClick(TContextMenuQx& sender);
    void miDownloadClick(TContextMenuQx& sender);
    void miDownloadToClick(TContextMenuQx& sender);
    void miRemoveOriginalClick(TContextMenuQx& sender);
    void miMoveToClick(TContextMenuQx& sender);
    void miPlayMusicClick(TContextMenuQx& sender);
    void miUploadToClick(TContextMenuQx& sender);
    void miOfPropertiesClick(TContextMenuQx& sender);
    void miAttribute5Click(TContextMenuQx& sender);

private:
    using Handler = void (TFrame1::*)(TContextMenuQx&);

    // A folders object of the library; null when it cannot be made.
    ComPtr<IQxFolders> MakeFolders() const;
    // Resolves the sender's Ids with a new folders object; unresolved ones are null.
    std::vector<ComPtr<IQxFile>> Resolve(TContextMenuQx const& sender) const;
    // Opens Path with the user's program; raises an error naming what was tried when nothing
    // could open it.
    void Launch(std::string const& path) const;
    // Moves the paths to the trash once the user agrees; false when the user does not. Paths the
    // trash refuses stay where they are and are named in the error raised at the end.
    bool Trash(std::vector<std::string> const& paths) const;
    // After a shell operation succeeded: the last item's listing is read again and the views of
    // the menu's folder are told.
    void ClearCacheAndNotify(IQxFile& last, TContextMenuQx const& sender) const;
    // "Get as Temporary Content" of one file: fetched, moved to its temporary copy, read-only.
    bool TakeTemporaryCopy(IQxFile& file);
    struct DownloadRun;
    void DownloadWalk(IQxFile& item, std::string const& target, DownloadRun& run);
    void UploadWalk(IQxFile& item, std::string const& machine_id);
    // True when Destination may be written: nothing is there yet, or the user lets it go.
    bool MayWrite(std::string const& destination) const;
    // Moves one local file into Target, asking before it replaces a file.
    enum class Moved
    {
        Yes,
        Declined, // the user kept the file that was there
        Failed,
    };
    Moved MoveInto(IQxFile& file, std::string const& target);

    ContextFrameContext context_;
    std::unique_ptr<ContextMenuUi> own_ui_;
    std::unique_ptr<FolderDialog> own_folder_dialog_;
    ContextMenuUi* ui_ = nullptr;
    FolderDialog* folder_dialog_ = nullptr;
    std::map<QAction*, Handler> handlers_;
};

} // namespace qx::explorer
