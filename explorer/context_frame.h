// TFrame1, the context frame of the main window: the menu of shared items (a VaskFolder root, its
// directories and files), each item a QAction with a fixed object name (miOpen, miDownloadTo, ...),
// the rules that decide before every popup which items suit the whole selection (with their
// submenus of sources, directories, computers and attribute values), and the click handlers that
// carry out the operations through QxLib. Submenu entries carry what they stand for as data; their captions are only shown.
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "explorer/library_calls.h"
#include "platform/files.h"

class QAction;
class QMenu;
class QWidget;

namespace qx::explorer
{

class ExplorerDialogs;
class FolderDialog;
class TContextMenuQx;

inline constexpr char const* DeleteFolderQuestion = "Are you sure you want to delete the VaskFolder?";
inline constexpr char const* DeleteFolderCaption = "Confirm operation";
inline constexpr char const* DownloadToBrowseTitle = "Select folder to browse";
inline constexpr char const* BrowseEntryCaption = "...";
inline constexpr char const* FilterCaptionPrefix = "Filter: ";

// The questions the menu's operations ask.
class ContextMenuUi
{
public:
    virtual ~ContextMenuUi() = default;
    // "Are you sure you want to delete the VaskFolder?" ("Confirm operation", Yes and No).
    virtual bool ConfirmDeleteFolder() = 0;
    // Before paths go to the trash; the question names them.
    virtual bool ConfirmTrash(std::vector<std::string> const& paths) = 0;
    // Before a move replaces the file at Path.
    virtual bool ConfirmReplace(std::string const& path) = 0;
};

// Message boxes owned by a window (plain text).
class QtContextMenuUi : public ContextMenuUi
{
public:
    explicit QtContextMenuUi(QWidget* owner);
    bool ConfirmDeleteFolder() override;
    bool ConfirmTrash(std::vector<std::string> const& paths) override;
    bool ConfirmReplace(std::string const& path) override;

private:
    QWidget* owner_;
};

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

class TFrame1 : public QObject
{
    Q_OBJECT

public:
    explicit TFrame1(ContextFrameContext context, QObject* parent = nullptr);
    ~TFrame1() override;

    // Prepares ContextMenu for the selection: the items that suit every selected item are
    // visible, with captions, check marks and the submenus built for the last one. ShowOpen is
    // false when a menu of the file's own is part of the popup (never, here).
    void PrepareForSelection(bool show_open, std::vector<std::string> const& ids);

    // The item a verb names ("open", any letter case), or null.
    QAction* VerbItem(std::string_view verb) const;

    // The item an action of the menu belongs to: itself for an item, its parent for a submenu
    // entry; null for anything else.
    QAction* ItemOf(QAction* action) const;

    // Runs the click handler of the item that Action belongs to, with Sender as sender.
    void Click(QAction* action, TContextMenuQx& sender);

    // The menu's items in menu order.
    std::vector<QAction*> const& Items() const
    {
        return items_;
    }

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

    std::unique_ptr<QMenu> ContextMenu;
    QAction* miOpen = nullptr;
    QAction* N1 = nullptr;
    QAction* miDelete = nullptr;
    QAction* miClearCache = nullptr;
    QAction* miOpenFrom = nullptr;
    QAction* miOpenContainingFolder = nullptr;
    QAction* miDownload = nullptr;
    QAction* miDownloadTo = nullptr;
    QAction* miRemoveOriginal = nullptr;
    QAction* miMoveTo = nullptr;
    QAction* miPlayMusic = nullptr;
    QAction* miUploadTo = nullptr;
    QAction* N3 = nullptr;
    QAction* miAttribute1 = nullptr;
    QAction* miAttribute2 = nullptr;
    QAction* miAttribute4 = nullptr;
    QAction* miAttribute3 = nullptr;
    QAction* miAttribute5 = nullptr;
    QAction* N2 = nullptr;
    QAction* miOfProperties = nullptr;

private:
    using Handler = void (TFrame1::*)(TContextMenuQx&);
    struct Shown;

    QAction* AddItem(char const* name, QString const& caption, Handler handler, bool submenu);
    QAction* AddSeparator(char const* name);
    void ApplyRules(IQxFile& x, Shown& shown);
    void BuildAttributes(IQxFile& x, bool root, Shown& shown);
    void BuildOpenFrom(IQxFile& x);
    void BuildLocalSources(QAction* item, IQxFile& x, bool include_self);
    void BuildMoveTo(IQxFile& x);
    void BuildDownloadTo(IQxFile& x);
    void BuildUploadTo(IQxFolder& folder);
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
    std::vector<QAction*> items_;
    std::map<QAction*, Handler> handlers_;
    std::vector<QAction*> attribute_items_; // numbered: miAttribute1 .. miAttribute5
    std::map<std::string, QAction*> verbs_; // lower-case verb -> item
};

} // namespace qx::explorer
