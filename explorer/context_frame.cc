/*
 * Carries out the shared-item context menu. The constructor chooses the UI and folder dialog and
 * maps each menu item to a member handler, and Click dispatches a triggered action through that
 * map. Each handler resolves the sender's Ids into library file objects with its own folders
 * object and acts on them: open, trash, download, move, upload or set attributes. It then usually
 * re-reads the last item's listing and tells every window through ChangeNotifier. Failures of a
 * batch are collected while every item is tried, and reported together afterwards.
 */
#include "explorer/context_frame.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include <QAction>
#include <QFile>
#include <QVariant>

#include "core/playlist.h"
#include "core/shellutils.h"
#include "explorer/browse_for_folder.h"
#include "explorer/change_notifier.h"
#include "explorer/context_items.h"
#include "explorer/context_menu_qx.h"
#include "explorer/context_paths.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/qt_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qx::explorer
{

using automation::IQxMachines;

namespace
{

// Several handlers read their target path, folder or machine from the clicked entry's data.
std::string DataText(QAction const* action)
{
    return StdText(action->data().toString());
}

} // namespace

TFrame1::TFrame1(ContextFrameContext context, QObject* parent)
    : QObject(parent)
    , context_(std::move(context))
{
    setObjectName("Frame1");
    // Without an injected UI the frame owns a Qt one over the window; ui_ points at one or the
    // other, so handlers never test it for null.
    if (context_.Ui == nullptr)
    {
        own_ui_ = std::make_unique<QtContextMenuUi>(context_.Window);
    }
    ui_ = context_.Ui != nullptr ? context_.Ui : own_ui_.get();
    // The folder dialog follows the same rule: either the injected one or an owned QtFolderDialog.
    if (context_.Folders == nullptr)
    {
        own_folder_dialog_ = std::make_unique<QtFolderDialog>();
    }
    folder_dialog_ = context_.Folders != nullptr ? context_.Folders : own_folder_dialog_.get();

    // The keys are the item actions of ContextMenuItems; at() in Click throws std::out_of_range
    // for an item that has no handler here.
    handlers_ = {
        { miOpen, &TFrame1::miOpenClick },
        { miDelete, &TFrame1::miDeleteClick },
        { miClearCache, &TFrame1::miClearCacheClick },
        { miOpenFrom, &TFrame1::miOpenFromClick },
        { miOpenContainingFolder, &TFrame1::miOpenContainingFolderClick },
        { miDownload, &TFrame1::miDownloadClick },
        { miDownloadTo, &TFrame1::miDownloadToClick },
        { miRemoveOriginal, &TFrame1::miRemoveOriginalClick },
        { miMoveTo, &TFrame1::miMoveToClick },
        { miPlayMusic, &TFrame1::miPlayMusicClick },
        { miUploadTo, &TFrame1::miUploadToClick },
        // One handler for every attribute: the item's data names the attribute.
        { miAttribute1, &TFrame1::miAttribute5Click },
        { miAttribute2, &TFrame1::miAttribute5Click },
        { miAttribute3, &TFrame1::miAttribute5Click },
        { miAttribute4, &TFrame1::miAttribute5Click },
        { miAttribute5, &TFrame1::miAttribute5Click },
        { miOfProperties, &TFrame1::miOfPropertiesClick },
    };
}

TFrame1::~TFrame1() = default;

void TFrame1::PrepareForSelection(bool show_open, std::vector<std::string> const& ids)
{
    Prepare([this] { return MakeFolders(); }, show_open, ids);
}

void TFrame1::Click(QAction* action, TContextMenuQx& sender)
{
    // A null item means the action belongs to no menu item, and nothing runs.
    QAction* item = ItemOf(action);
    if (item != nullptr)
    {
        (this->*handlers_.at(item))(sender);
    }
}

// ---- Handlers

ComPtr<IQxFolders> TFrame1::MakeFolders() const
{
    // An empty factory yields null, which Resolve and the handlers treat as nothing to do.
    return context_.CreateFolders ? context_.CreateFolders() : nullptr;
}

std::vector<ComPtr<IQxFile>> TFrame1::Resolve(TContextMenuQx const& sender) const
{
    std::vector<ComPtr<IQxFile>> files;
    ComPtr<IQxFolders> folders = MakeFolders();
    if (!folders)
    {
        return files;
    }
    // Each Id gets a slot even when it resolves to nothing, so files[i] stays aligned with
    // sender.Ids()[i]; miRemoveOriginalClick and miAttribute5Click index both lists with one i.
    for (auto const& id : sender.Ids())
    {
        ComPtr<IQxFile> file;
        Check(folders->FileById(id, file.Put()));
        files.push_back(std::move(file));
    }
    return files;
}

void TFrame1::Launch(std::string const& path) const
{
    // The injected launcher is used when it is set, otherwise the platform opener; the outcome's
    // Failure goes into the error text.
    platform::OpenOutcome const outcome = context_.Launch ? context_.Launch(path) : platform::OpenFileForUser(path);
    if (!outcome.Opened)
    {
        throw std::runtime_error(platform::NoProgramText(path, outcome.Failure));
    }
}

bool TFrame1::Trash(std::vector<std::string> const& paths) const
{
    // An empty list never asks; a refusal returns false, so callers skip the cache clear and the
    // notification.
    if (paths.empty() || !ui_->ConfirmTrash(paths))
    {
        return false;
    }
    std::vector<std::string> stayed;
    for (auto const& path : paths)
    {
        // Every path is tried even after a failure, so a single error lists all of the paths that
        // stayed.
        bool const moved = context_.MoveToTrash ? context_.MoveToTrash(path) : QFile::moveToTrash(QText(path));
        if (!moved)
        {
            stayed.push_back(path);
        }
    }
    // The user is told what stayed; the views are not told of a change.
    ThrowUnless(stayed, "Cannot move to the trash: ");
    return true;
}

void TFrame1::ClearCacheAndNotify(IQxFile& last, TContextMenuQx const& sender) const
{
    Check(last.ClearCache());
    ChangeNotifier::Process().NotifyFolderChanged(sender.FolderId());
}

void TFrame1::miOpenClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
    // Only the first selected item opens, and only when it is a file; a directory does nothing.
    if (!files.empty() && files.front() && !Get(*files.front(), &IQxFile::get_IsDirectory))
    {
        Check(files.front()->Open());
    }
}

void TFrame1::miDeleteClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
    // Only the first item's folder is removed, whatever else was selected, and only after the user
    // confirms.
    if (files.empty() || !files.front() || !ui_->ConfirmDeleteFolder())
    {
        return;
    }
    std::string const folder_id = Get(*files.front(), &IQxFile::get_FolderId);
    ComPtr<IQxFolders> folders = MakeFolders();
    if (!folders)
    {
        return;
    }
    Check(folders->RemoveFolder(folder_id));
    // The server re-reads the removed folder, through the injected hook when one is given.
    if (context_.ReloadServer)
    {
        context_.ReloadServer(folder_id);
    }
    else
    {
        ReloadServerFolder(folder_id);
    }
    // Windows drop the row of the first selected Id, the item whose folder was removed.
    ChangeNotifier::Process().NotifyItemDeleted(sender.Ids().front());
}

void TFrame1::miClearCacheClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
    std::vector<std::string> paths;
    for (auto const& file : files)
    {
        if (file)
        {
            // What goes to the trash is each file's temporary copy, but only the last item's
            // listing is cleared afterwards.
            paths.push_back(Get(*file, &IQxFile::get_TempFilename));
        }
    }
    if (files.empty() || !files.back())
    {
        return;
    }
    if (Trash(paths))
    {
        ClearCacheAndNotify(*files.back(), sender);
    }
}

void TFrame1::miOpenFromClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
    if (files.empty() || !files.front())
    {
        return;
    }
    IQxFile& x = *files.front();
    // The entry's data is expected as [machine id, directory]; with any other shape the first item
    // opens as it is.
    QStringList const target = sender.ClickedItem()->data().toStringList();
    ComPtr<IQxFile> choice(&x);
    if (target.size() == 2)
    {
        // Both the machine id and the directory part of the remote filename must match the entry's
        // data.
        auto const matches = [&](IQxFile& source)
        {
            return platform::SameText(Get(source, &IQxFile::get_MachineId), StdText(target[0])) &&
                DirectoryPart(Get(source, &IQxFile::get_RemoteFilename)) == StdText(target[1]);
        };
        if (!matches(x))
        {
            // When the first item is not at the chosen place, the first sibling that is wins; with
            // no match the first item opens anyway.
            AnySibling(
                x,
                [&](IQxFile& sibling)
                {
                    if (matches(sibling))
                    {
                        choice = ComPtr<IQxFile>(&sibling);
                        return true;
                    }
                    return false;
                });
        }
    }
    Check(choice->Open());
}

void TFrame1::miOpenContainingFolderClick(TContextMenuQx& sender)
{
    if (!sender.Ids().empty())
    {
        // The entry's data holds the path to open; if nothing can open it, an error naming the
        // path is raised.
        Launch(DataText(sender.ClickedItem()));
    }
}

void TFrame1::miDownloadClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
    bool last_succeeded = false;
    for (auto const& file : files)
    {
        if (file && !Get(*file, &IQxFile::get_Cached))
        {
            // Cached files are skipped and leave last_succeeded as it was, so the final value is
            // the outcome of the last file actually fetched; the cache is cleared only when that
            // one succeeded.
            last_succeeded = TakeTemporaryCopy(*file);
        }
    }
    if (!files.empty() && files.back() && last_succeeded)
    {
        ClearCacheAndNotify(*files.back(), sender);
    }
}

bool TFrame1::TakeTemporaryCopy(IQxFile& file)
{
    bool downloaded = false;
    Check(file.Download("", true, &downloaded));
    if (!downloaded)
    {
        // A file that was not downloaded returns false before anything on disk is touched.
        return false;
    }
    // The copy replaces an earlier one silently and is read-only: it shows someone else's file.
    std::string const cache = Get(file, &IQxFile::get_CacheFilename);
    std::string const temp = Get(file, &IQxFile::get_TempFilename);
    std::error_code error;
    // The error_code overload keeps a failure here from throwing.
    std::filesystem::create_directories(std::filesystem::path(temp).parent_path(), error);
    if (!ShellMoveFile(cache, temp))
    {
        return false;
    }
    // permissions replaces the whole mode by default, so every write and execute bit is cleared
    // and only read stays, for owner, group and others.
    std::filesystem::permissions(
        temp,
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        error);
    return true;
}

// One run is shared by the whole recursive walk of a click, so clashes are found across all
// selected items, not only within one folder.
struct TFrame1::DownloadRun
{
    bool Flat = false; // a chosen folder: every file side by side
    std::set<std::string> Targets; // the files the run writes
    std::vector<std::string> Clashes; // left out: an earlier file of the run writes there
};

void TFrame1::miDownloadToClick(TContextMenuQx& sender)
{
    if (sender.Ids().empty())
    {
        return;
    }
    std::string target = DataText(sender.ClickedItem());
    DownloadRun run;
    // Empty data means the user picks the folder. The dialog starts at the top of all folders,
    // which it shows as the home folder, and cancelling stops the whole download.
    run.Flat = target.empty();
    if (run.Flat && !BrowseForFolder(*folder_dialog_, DownloadToBrowseTitle, "c:\\", "", target, false))
    {
        return;
    }
    for (auto const& file : Resolve(sender))
    {
        if (file)
        {
            // Every top-level item starts from the same target with one trailing slash added.
            DownloadWalk(*file, platform::WithTrailingSlash(target, platform::EmptyPath::IsRoot), run);
        }
    }
    // Two files of one name side by side: the later one would replace the earlier one.
    ThrowUnless(run.Clashes, "Not downloaded, another file of the selection has the same name: ");
}

void TFrame1::DownloadWalk(IQxFile& item, std::string const& target, DownloadRun& run)
{
    if (!Get(item, &IQxFile::get_IsDirectory))
    {
        // Files of this machine are never downloaded.
        if (Get(item, &IQxFile::get_Local))
        {
            return;
        }
        std::string const name = Get(item, &IQxFile::get_name);
        auto const destination = JoinName(target, name);
        if (!destination)
        {
            return;
        }
        if (!run.Targets.insert(*destination).second)
        {
            run.Clashes.push_back(*destination);
        }
        else if (MayWrite(*destination))
        {
            bool queued = false;
            // Download receives the target directory, not the joined destination.
            Check(item.Download(target, false, &queued));
        }
        return;
    }
    // A chosen folder receives every file side by side; a folder of the share keeps the tree.
    std::string child_target = target;
    // In tree mode each folder adds its own name as a level: share folder Music under /dl/ sends
    // its files to /dl/Music/.
    if (!run.Flat)
    {
        auto const joined = JoinName(target, Get(item, &IQxFile::get_name));
        // A folder name that JoinName rejects skips the whole subtree.
        if (!joined)
        {
            return;
        }
        child_target = platform::WithTrailingSlash(*joined, platform::EmptyPath::IsRoot);
    }
    AnyChild(
        item,
        [&](IQxFile& child)
        {
            DownloadWalk(child, child_target, run);
            // Returning false keeps AnyChild going over every child.
            return false;
        });
}

bool TFrame1::MayWrite(std::string const& destination) const
{
    // The download replaces a file of that name; the user's own file is replaced only when the
    // user says so.
    std::error_code error;
    // If exists fails it reports false, so the path counts as absent and no question is asked.
    return !std::filesystem::exists(destination, error) || ui_->ConfirmReplace(destination);
}

void TFrame1::miRemoveOriginalClick(TContextMenuQx& sender)
{
    if (sender.Ids().empty())
    {
        return;
    }
    // Each selected item is removed from the chosen place under its own name, directories too.
    std::string const place = DataText(sender.ClickedItem());
    auto const files = Resolve(sender);
    std::vector<std::string> paths;
    for (auto const& file : files)
    {
        if (!file)
        {
            continue;
        }
        // Names that JoinName rejects are left out rather than trashed.
        if (auto const path = JoinName(place, Get(*file, &IQxFile::get_name)))
        {
            paths.push_back(*path);
        }
    }
    // files.back() must resolve, because its listing is the one cleared after the trash succeeds.
    if (!files.empty() && files.back() && Trash(paths))
    {
        ClearCacheAndNotify(*files.back(), sender);
        // The folder's listing names an only copy until its server has published the change:
        // the rows of what had no other source go now.
        for (std::size_t i = 0; i < files.size(); ++i)
        {
            // i indexes both files and sender.Ids(), which relies on Resolve keeping null slots.
            if (files[i] && Get(*files[i], &IQxFile::get_Local) && SiblingCount(*files[i]) == 0)
            {
                ChangeNotifier::Process().NotifyItemDeleted(sender.Ids()[i]);
            }
        }
    }
}

void TFrame1::miMoveToClick(TContextMenuQx& sender)
{
    if (sender.Ids().empty())
    {
        return;
    }
    std::string const target = DataText(sender.ClickedItem());
    auto const files = Resolve(sender);
    // This starts true only when there is something to move; a declined or failed file makes it
    // false, so the cache is cleared only when every resolved file moved.
    bool moved_all = !files.empty();
    std::vector<std::string> failed;
    for (auto const& file : files)
    {
        if (!file)
        {
            continue;
        }
        Moved const moved = MoveInto(*file, target);
        moved_all = moved_all && moved == Moved::Yes;
        // A declined file is no error; only failures are named in the message.
        if (moved == Moved::Failed)
        {
            failed.push_back(Get(*file, &IQxFile::get_name));
        }
    }
    ThrowUnless(failed, "Cannot move to " + platform::Quoted(target) + ": ");
    if (moved_all && files.back())
    {
        ClearCacheAndNotify(*files.back(), sender);
    }
}

TFrame1::Moved TFrame1::MoveInto(IQxFile& file, std::string const& target)
{
    // Only a file of this machine moves: another machine's RemoteFilename is its owner's own text
    // and names nothing here, whatever local file it happens to spell.
    if (!Get(file, &IQxFile::get_Local) || Get(file, &IQxFile::get_IsDirectory))
    {
        return Moved::Failed;
    }
    // The local path of the file comes from RemoteFilename, which holds this machine's own path
    // once Local was checked above.
    std::string const source = Get(file, &IQxFile::get_RemoteFilename);
    std::string const name = Get(file, &IQxFile::get_name);
    auto const destination = JoinName(target, name);
    std::error_code error;
    // A file never replaces a directory.
    if (!destination || std::filesystem::is_directory(*destination, error))
    {
        return Moved::Failed;
    }
    if (!MayWrite(*destination))
    {
        return Moved::Declined;
    }
    // Target is created only after all checks have passed, with any error ignored.
    std::filesystem::create_directories(target, error);
    return ShellMoveFile(source, *destination) ? Moved::Yes : Moved::Failed;
}

void TFrame1::miPlayMusicClick(TContextMenuQx& sender)
{
    std::vector<PlaylistTrack> tracks;
    for (auto const& file : Resolve(sender))
    {
        if (file)
        {
            // Tracks are gathered depth-first, in list order, across the whole selection.
            CollectTracks(*file, tracks);
        }
    }
    if (sender.Ids().empty())
    {
        return;
    }
    // The playlist text carries the MP3 server's port; nothing launches when WritePlaylist returns
    // an empty path.
    auto const path = WritePlaylist(GetTempDir(), PlaylistText(tracks, GetMP3ServerPort()));
    if (!path.empty())
    {
        Launch(path.string());
    }
}

void TFrame1::miUploadToClick(TContextMenuQx& sender)
{
    // The entry's data names the target machine.
    std::string const machine_id = sender.Ids().empty() ? std::string{} : DataText(sender.ClickedItem());
    for (auto const& file : Resolve(sender))
    {
        if (!file)
        {
            continue;
        }
        ComPtr<IQxFolder> folder = GetObject(*file, &IQxFile::get_VaskFolder);
        ComPtr<IQxMachines> machines = folder ? GetObject(*folder, &IQxFolder::get_Machines) : nullptr;
        // Items without a share folder or a machine list are skipped without an error.
        if (!machines)
        {
            continue;
        }
        // The machine is named by its MachineID: two machines may share a computer name.
        std::int32_t const count = Get(*machines, &IQxMachines::get_Count);
        for (std::int32_t i = 0; i < count; ++i)
        {
            std::string name;
            Check(machines->get_Names(i, &name));
            if (platform::SameText(name, machine_id))
            {
                // Only the first name that matches gets the upload.
                UploadWalk(*file, name);
                break;
            }
        }
    }
}

void TFrame1::UploadWalk(IQxFile& item, std::string const& machine_id)
{
    // Only a local file uploads; every other item has its children, if any, walked.
    if (Get(item, &IQxFile::get_Local) && !Get(item, &IQxFile::get_IsDirectory))
    {
        Check(item.UploadTo(machine_id));
        return;
    }
    AnyChild(
        item,
        [&](IQxFile& child)
        {
            UploadWalk(child, machine_id);
            return false;
        });
}

void TFrame1::miOfPropertiesClick(TContextMenuQx& sender)
{
    if (!sender.Ids().empty() && context_.Dialogs != nullptr)
    {
        // The menu entry opens the program's preferences dialog, owned by the window.
        context_.Dialogs->RunOptions(context_.Window);
    }
}

void TFrame1::miAttribute5Click(TContextMenuQx& sender)
{
    QAction* entry = sender.ClickedItem();
    QAction* item = ItemOf(entry);
    // When the clicked entry is the attribute item itself there is no value to set, since the name
    // comes from the item and the value from the entry.
    if (sender.Ids().empty() || item == nullptr || item == entry)
    {
        return;
    }
    std::string const name = DataText(item);
    std::string const value = DataText(entry);
    // One decision for every root selected, taken from the check mark at the click.
    bool const set = !entry->isChecked();
    bool any_root = false;
    auto const files = Resolve(sender);
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        auto const& file = files[i];
        if (!file)
        {
            continue;
        }
        // Share roots change their match attribute; every other item gets the attribute written
        // and its row read again.
        if (Get(*file, &IQxFile::get_IsVaskFolder))
        {
            ComPtr<IQxFolder> folder = GetObject(*file, &IQxFile::get_VaskFolder);
            if (folder)
            {
                Check(folder->SetMatchAttr(name, value, set));
                any_root = true;
            }
        }
        else
        {
            Check(file->put_Attribute(automation::VariantIndex(name), value));
            ChangeNotifier::Process().NotifyItemChanged(sender.Ids()[i]);
        }
    }
    // The check mark follows the decision only when at least one root took it.
    if (any_root)
    {
        entry->setChecked(set);
    }
}

} // namespace qx::explorer
