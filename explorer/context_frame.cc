#include "explorer/context_frame.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QVariant>

#include "core/playlist.h"
#include "core/shellutils.h"
#include "explorer/browse_for_folder.h"
#include "explorer/change_notifier.h"
#include "explorer/context_menu_qx.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/qt_text.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx::explorer
{

using automation::IQxMachines;

namespace
{

// Texts from peers and paths are shown as they are: "&" would otherwise mark a shortcut key. A
// tab would start the text of a shortcut and a line end would break the entry: control
// characters are shown as blanks.
QString Caption(std::string_view text)
{
    QString caption = QText(text);
    for (QChar& c : caption)
    {
        if (c.category() == QChar::Other_Control)
        {
            c = QLatin1Char(' ');
        }
    }
    return caption.replace('&', QStringLiteral("&&"));
}

std::string DataText(QAction const* action)
{
    return StdText(action->data().toString());
}

// An owner's path is its own text: the directory part ends at the last "/" or "\".
std::string DirectoryPart(std::string_view path)
{
    std::size_t const end = path.find_last_of("/\\");
    return end == std::string_view::npos ? std::string{} : std::string(path.substr(0, end + 1));
}

// Local directories are named with case; one trailing "/" more or less is the same place.
bool SameDirectory(std::string const& a, std::string const& b)
{
    return platform::WithTrailingSlash(a, platform::EmptyPath::IsRoot) ==
        platform::WithTrailingSlash(b, platform::EmptyPath::IsRoot);
}

// A local directory and a relative wire path, or a directory and a single name; nullopt when the
// second part would leave the first or holds an unsafe segment.
std::optional<std::string> JoinWire(std::string const& directory, std::string_view wire)
{
    if (directory.empty())
    {
        return std::nullopt;
    }
    auto const joined = platform::WireToLocal(directory, wire);
    return joined ?
        std::optional<std::string>(platform::WithTrailingSlash(joined->string(), platform::EmptyPath::IsRoot)) :
        std::nullopt;
}

std::optional<std::string> JoinName(std::string const& directory, std::string_view name)
{
    auto const safe = platform::SafeName(name);
    if (directory.empty() || !safe)
    {
        return std::nullopt;
    }
    return (std::filesystem::path(directory) / *safe).string();
}

// An operation that left some of its paths (or files) behind ends with an error naming them,
// which the explorer shows.
void ThrowUnless(std::vector<std::string> const& left, std::string const& what)
{
    if (left.empty())
    {
        return;
    }
    std::string text = what;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        text += (i == 0 ? "" : ", ") + platform::Quoted(left[i]);
    }
    throw std::runtime_error(text);
}

bool HasMp3Extension(std::string_view path)
{
    std::size_t const dot = path.rfind('.');
    std::size_t const name = path.find_last_of("/\\");
    return dot != std::string_view::npos && (name == std::string_view::npos || dot > name) &&
        platform::SameText(path.substr(dot), ".mp3");
}

// Calls Visit for each entry of a list (read again for each index) until it answers true.
template<typename Visit>
bool AnyOf(ComPtr<IQxFiles> const& list, Visit&& visit)
{
    if (!list)
    {
        return false;
    }
    std::int32_t const count = Get(*list, &IQxFiles::get_Count);
    for (std::int32_t i = 0; i < count; ++i)
    {
        ComPtr<IQxFile> item;
        Check(list->get_Items(i, item.Put()));
        if (item && visit(*item))
        {
            return true;
        }
    }
    return false;
}

template<typename Visit>
bool AnyChild(IQxFile& x, Visit&& visit)
{
    return AnyOf(GetObject(x, &IQxFile::get_Files), std::forward<Visit>(visit));
}

template<typename Visit>
bool AnySibling(IQxFile& x, Visit&& visit)
{
    return AnyOf(GetObject(x, &IQxFile::get_Siblings), std::forward<Visit>(visit));
}

bool HasMp3(IQxFile& x)
{
    return HasMp3Extension(Get(x, &IQxFile::get_RemoteFilename)) ||
        (Get(x, &IQxFile::get_IsDirectory) && AnyChild(x, HasMp3));
}

bool HasRemoteItem(IQxFile& x)
{
    return !Get(x, &IQxFile::get_Local) || AnyChild(x, HasRemoteItem);
}

bool HasLocalItem(IQxFile& x)
{
    return Get(x, &IQxFile::get_Local) || AnyChild(x, HasLocalItem);
}

bool HasLocalSource(IQxFile& x)
{
    return Get(x, &IQxFile::get_Local) || AnySibling(x, [](IQxFile& s) { return Get(s, &IQxFile::get_Local); });
}

std::int32_t SiblingCount(IQxFile& x)
{
    auto const siblings = GetObject(x, &IQxFile::get_Siblings);
    return siblings ? Get(*siblings, &IQxFiles::get_Count) : 0;
}

// A folder's MatchAttr holds whole rules "name=value" separated by ";"; names and values are
// compared ignoring case, as SetMatchAttr does.
bool HasMatchRule(std::string const& match_attr, std::string const& name, std::string const& value)
{
    std::string const rule = name + "=" + value;
    std::size_t start = 0;
    while (start <= match_attr.size())
    {
        std::size_t const end = std::min(match_attr.find(';', start), match_attr.size());
        if (platform::SameText(std::string_view(match_attr).substr(start, end - start), rule))
        {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void CollectTracks(IQxFile& x, std::vector<PlaylistTrack>& tracks)
{
    std::string const remote = Get(x, &IQxFile::get_RemoteFilename);
    // The extension decides first: a directory named "*.mp3" is listed as a track.
    if (HasMp3Extension(remote))
    {
        tracks.push_back({ Get(x, &IQxFile::get_name),
                           Get(x, &IQxFile::get_Local),
                           remote,
                           Get(x, &IQxFile::get_MachineId),
                           Get(x, &IQxFile::get_FolderId) });
    }
    else if (Get(x, &IQxFile::get_IsDirectory))
    {
        AnyChild(
            x,
            [&](IQxFile& child)
            {
                CollectTracks(child, tracks);
                return false;
            });
    }
}

enum class Duplicates
{
    Allowed,
    SameCaption, // captions compared ignoring case
    SameData, // the targets compared exactly (local paths are named with case)
};

QAction* AddEntry(QAction* item, QString const& caption, QVariant const& data, Duplicates duplicates)
{
    QMenu* menu = item->menu();
    for (QAction* present : menu->actions())
    {
        if ((duplicates == Duplicates::SameCaption && present->text().compare(caption, Qt::CaseInsensitive) == 0) ||
            (duplicates == Duplicates::SameData && present->data() == data))
        {
            return nullptr;
        }
    }
    QAction* entry = menu->addAction(caption);
    entry->setData(data);
    return entry;
}

// Building a submenu shows its item, sets its caption and starts it empty.
void StartSubmenu(QAction* item, QString const& caption)
{
    item->setText(caption);
    item->menu()->setTitle(caption);
    item->menu()->clear();
}

} // namespace

// ---- Questions

QtContextMenuUi::QtContextMenuUi(QWidget* owner)
    : owner_(owner)
{
}

namespace
{

bool AskYesNo(QWidget* owner, QString const& title, QString const& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

bool QtContextMenuUi::ConfirmDeleteFolder()
{
    return AskYesNo(owner_, DeleteFolderCaption, DeleteFolderQuestion);
}

bool QtContextMenuUi::ConfirmTrash(std::vector<std::string> const& paths)
{
    if (paths.size() == 1)
    {
        return AskYesNo(
            owner_,
            "Confirm File Delete",
            QString("Are you sure you want to move \"%1\" to the trash?").arg(QText(paths.front())));
    }
    QString text = QString("Are you sure you want to move these %1 items to the trash?\n").arg(paths.size());
    for (auto const& path : paths)
    {
        text += "\n" + QText(path);
    }
    return AskYesNo(owner_, "Confirm Multiple File Delete", text);
}

bool QtContextMenuUi::ConfirmReplace(std::string const& path)
{
    return AskYesNo(
        owner_,
        "Confirm File Replace",
        QString("This folder already contains a file named \"%1\".\n\nWould you like to replace the existing file?")
            .arg(QText(path)));
}

// ---- The frame

struct TFrame1::Shown
{
    std::set<QAction*> Items;

    void Show(std::initializer_list<QAction*> items)
    {
        Items.insert(items);
    }
};

TFrame1::TFrame1(ContextFrameContext context, QObject* parent)
    : QObject(parent)
    , ContextMenu(std::make_unique<QMenu>())
    , context_(std::move(context))
{
    setObjectName("Frame1");
    ContextMenu->setObjectName("ContextMenu");
    if (context_.Ui == nullptr)
    {
        own_ui_ = std::make_unique<QtContextMenuUi>(context_.Window);
    }
    ui_ = context_.Ui != nullptr ? context_.Ui : own_ui_.get();
    if (context_.Folders == nullptr)
    {
        own_folder_dialog_ = std::make_unique<QtFolderDialog>();
    }
    folder_dialog_ = context_.Folders != nullptr ? context_.Folders : own_folder_dialog_.get();

    miOpen = AddItem("miOpen", "Open", &TFrame1::miOpenClick, false);
    N1 = AddSeparator("N1");
    miDelete = AddItem("miDelete", "Delete", &TFrame1::miDeleteClick, false);
    miClearCache = AddItem("miClearCache", "Purge Temporary Content", &TFrame1::miClearCacheClick, false);
    miOpenFrom = AddItem("miOpenFrom", "Open from", &TFrame1::miOpenFromClick, true);
    miOpenContainingFolder = AddItem(
        "miOpenContainingFolder",
        "Open Containing Folder",
        &TFrame1::miOpenContainingFolderClick,
        true);
    miDownload = AddItem("miDownload", "Get as Temporary Content", &TFrame1::miDownloadClick, false);
    miDownloadTo = AddItem("miDownloadTo", "Download to", &TFrame1::miDownloadToClick, true);
    miRemoveOriginal = AddItem("miRemoveOriginal", "Remove File(s) from", &TFrame1::miRemoveOriginalClick, true);
    miMoveTo = AddItem("miMoveTo", "Move to", &TFrame1::miMoveToClick, true);
    miPlayMusic = AddItem("miPlayMusic", "Play Music", &TFrame1::miPlayMusicClick, false);
    miUploadTo = AddItem("miUploadTo", "Upload to", &TFrame1::miUploadToClick, true);
    N3 = AddSeparator("N3");
    // The fourth attribute entry stands above the third in the menu.
    miAttribute1 = AddItem("miAttribute1", "Attribute1", &TFrame1::miAttribute5Click, true);
    miAttribute2 = AddItem("miAttribute2", "Attribute2", &TFrame1::miAttribute5Click, true);
    miAttribute4 = AddItem("miAttribute4", "Attribute4", &TFrame1::miAttribute5Click, true);
    miAttribute3 = AddItem("miAttribute3", "Attribute3", &TFrame1::miAttribute5Click, true);
    miAttribute5 = AddItem("miAttribute5", "Attribute5", &TFrame1::miAttribute5Click, true);
    N2 = AddSeparator("N2");
    miOfProperties = AddItem("miOfProperties", "Properties", &TFrame1::miOfPropertiesClick, false);
    attribute_items_ = { miAttribute1, miAttribute2, miAttribute3, miAttribute4, miAttribute5 };
    verbs_["open"] = miOpen;
    for (QAction* item : items_)
    {
        item->setVisible(false);
    }
}

TFrame1::~TFrame1() = default;

QAction* TFrame1::AddItem(char const* name, QString const& caption, Handler handler, bool submenu)
{
    QAction* item = nullptr;
    if (submenu)
    {
        // The submenu belongs to the menu; its action to the submenu.
        auto* menu = new QMenu(caption, ContextMenu.get());
        menu->setObjectName(QString(name) + "Menu");
        item = ContextMenu->addMenu(menu);
    }
    else
    {
        item = ContextMenu->addAction(caption);
    }
    item->setObjectName(name);
    items_.push_back(item);
    handlers_[item] = handler;
    return item;
}

QAction* TFrame1::AddSeparator(char const* name)
{
    QAction* separator = ContextMenu->addSeparator();
    separator->setObjectName(name);
    items_.push_back(separator);
    return separator;
}

QAction* TFrame1::VerbItem(std::string_view verb) const
{
    std::string lower(verb);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto const found = verbs_.find(lower);
    return found == verbs_.end() ? nullptr : found->second;
}

QAction* TFrame1::ItemOf(QAction* action) const
{
    if (action == nullptr)
    {
        return nullptr;
    }
    if (handlers_.contains(action))
    {
        return action;
    }
    for (QAction* item : items_)
    {
        if (item->menu() != nullptr && item->menu()->actions().contains(action))
        {
            return item;
        }
    }
    return nullptr;
}

void TFrame1::Click(QAction* action, TContextMenuQx& sender)
{
    QAction* item = ItemOf(action);
    if (item != nullptr)
    {
        (this->*handlers_.at(item))(sender);
    }
}

// ---- Preparing the menu

void TFrame1::PrepareForSelection(bool show_open, std::vector<std::string> const& ids)
{
    std::map<QAction*, std::size_t> counts;
    for (QAction* item : items_)
    {
        item->setVisible(false);
        item->setChecked(false);
    }
    ComPtr<IQxFolders> folders = MakeFolders();
    Shown shown;
    bool first_is_root = true;
    for (std::size_t i = 0; folders && i < ids.size(); ++i)
    {
        ComPtr<IQxFile> x;
        Check(folders->FileById(ids[i], x.Put()));
        if (x)
        {
            shown = {};
            ApplyRules(*x, shown);
            if (i == 0)
            {
                first_is_root = Get(*x, &IQxFile::get_IsVaskFolder);
            }
        }
        for (QAction* item : shown.Items)
        {
            ++counts[item];
        }
    }
    for (QAction* item : items_)
    {
        item->setVisible(!ids.empty() && counts[item] == ids.size());
    }
    if (show_open && ids.size() == 1 && !first_is_root)
    {
        miOpen->setVisible(true);
        N1->setVisible(true);
    }
}

void TFrame1::ApplyRules(IQxFile& x, Shown& shown)
{
    ComPtr<IQxFolder> folder = GetObject(x, &IQxFile::get_VaskFolder);
    bool const root = Get(x, &IQxFile::get_IsVaskFolder);
    if (folder && !Get(*folder, &IQxFolder::get_Attributes).empty())
    {
        shown.Show({ N3 });
        BuildAttributes(x, root, shown);
    }
    if (root)
    {
        shown.Show({ miDelete, N2, miOfProperties });
        return;
    }
    bool const local = Get(x, &IQxFile::get_Local);
    bool const directory = Get(x, &IQxFile::get_IsDirectory);
    if (local)
    {
        shown.Show({ N3 });
        BuildLocalSources(miOpenContainingFolder, x, true);
        shown.Show({ miOpenContainingFolder });
        if (Get(x, &IQxFile::get_LocalPathCount) >= 2 && !directory)
        {
            BuildMoveTo(x);
            shown.Show({ miMoveTo });
        }
    }
    if (HasLocalSource(x))
    {
        BuildLocalSources(miRemoveOriginal, x, local);
        shown.Show({ miRemoveOriginal });
    }
    bool const cached = Get(x, &IQxFile::get_Cached);
    if (cached)
    {
        shown.Show({ miClearCache });
    }
    if (SiblingCount(x) >= 1 && !directory)
    {
        BuildOpenFrom(x);
        shown.Show({ miOpenFrom });
    }
    if (folder && HasLocalItem(x))
    {
        ComPtr<IQxMachines> machines = GetObject(*folder, &IQxFolder::get_Machines);
        if (machines && Get(*machines, &IQxMachines::get_Count) >= 1)
        {
            BuildUploadTo(*folder);
            shown.Show({ miUploadTo });
        }
    }
    if (HasMp3(x))
    {
        shown.Show({ miPlayMusic });
    }
    if (HasRemoteItem(x))
    {
        BuildDownloadTo(x);
        shown.Show({ miDownloadTo });
        if (!directory && !cached)
        {
            miDownload->setText("Get as Temporary Content");
            shown.Show({ miDownload });
        }
    }
}

void TFrame1::BuildAttributes(IQxFile& x, bool root, Shown& shown)
{
    ComPtr<IQxFolder> folder = GetObject(x, &IQxFile::get_VaskFolder);
    std::vector<std::string> const lines = platform::SplitText(
        Get(*folder, &IQxFolder::get_Attributes),
        "|",
        platform::EmptyPieces::Kept);
    std::string const match_attr = root ? Get(*folder, &IQxFolder::get_MatchAttr) : std::string{};
    for (std::size_t k = 0; k < lines.size() && k < attribute_items_.size(); ++k)
    {
        std::vector<std::string> const parts = platform::SplitText(lines[k], ";", platform::EmptyPieces::Kept);
        std::string const& name = parts.front();
        if (name.empty())
        {
            continue; // the end of a text whose lines each end in "|", or a line without a name
        }
        QAction* item = attribute_items_[k];
        StartSubmenu(item, Caption(root ? FilterCaptionPrefix + name : name));
        item->setData(QText(name));
        std::string current;
        if (!root)
        {
            Check(x.get_Attribute(automation::VariantIndex(name), &current));
        }
        for (std::size_t v = 1; v < parts.size(); ++v)
        {
            std::string const& value = parts[v];
            if (value.empty())
            {
                continue; // a line ended by ";"
            }
            QAction* entry = AddEntry(item, Caption(value), QText(value), Duplicates::SameCaption);
            if (entry != nullptr)
            {
                entry->setCheckable(true);
                entry->setChecked(root ? HasMatchRule(match_attr, name, value) : current == value);
            }
        }
        shown.Show({ item });
    }
}

void TFrame1::BuildOpenFrom(IQxFile& x)
{
    StartSubmenu(miOpenFrom, "Open from");
    std::string const local_computer = GetLocalComputerName();
    auto add = [&](IQxFile& source)
    {
        std::string const directory = DirectoryPart(Get(source, &IQxFile::get_RemoteFilename));
        std::string const computer = Get(source, &IQxFile::get_ComputerName);
        std::string caption = directory;
        if (!platform::SameText(computer, local_computer))
        {
            caption += " - " + computer;
        }
        // The source is found again by its owner and directory, never by the caption.
        AddEntry(
            miOpenFrom,
            Caption(caption),
            QStringList{ QText(Get(source, &IQxFile::get_MachineId)), QText(directory) },
            Duplicates::SameData);
        return false;
    };
    add(x);
    AnySibling(x, add);
}

void TFrame1::BuildLocalSources(QAction* item, IQxFile& x, bool include_self)
{
    bool const directory = Get(x, &IQxFile::get_IsDirectory);
    if (item == miOpenContainingFolder)
    {
        StartSubmenu(item, directory ? "Open Source Folder" : "Open Containing Folder");
    }
    else
    {
        StartSubmenu(item, directory ? "Remove Folder(s)" : "Remove File(s) from");
    }
    auto add = [&](IQxFile& source)
    {
        std::string const place = DirectoryPart(Get(source, &IQxFile::get_RemoteFilename));
        std::string caption = place;
        std::string target = place;
        if (directory)
        {
            auto const joined = JoinName(place, Get(source, &IQxFile::get_name));
            if (!joined)
            {
                return false;
            }
            caption = platform::WithTrailingSlash(*joined, platform::EmptyPath::IsRoot);
            target = caption;
        }
        // Open: the directory to show. Remove: the place the selected items are removed from.
        AddEntry(item, Caption(caption), QText(item == miOpenContainingFolder ? target : place), Duplicates::SameData);
        return false;
    };
    if (include_self)
    {
        add(x);
    }
    AnySibling(
        x,
        [&](IQxFile& sibling)
        {
            if (Get(sibling, &IQxFile::get_Local))
            {
                add(sibling);
            }
            return false;
        });
}

void TFrame1::BuildMoveTo(IQxFile& x)
{
    StartSubmenu(miMoveTo, "Move to");
    std::string const here = DirectoryPart(Get(x, &IQxFile::get_RemoteFilename));
    std::string const relative = Get(x, &IQxFile::get_RelativePath);
    std::int32_t const count = Get(x, &IQxFile::get_LocalPathCount);
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::string path;
        Check(x.get_LocalPath(i, &path));
        auto const target = JoinWire(path, relative);
        if (target && !SameDirectory(*target, here))
        {
            AddEntry(miMoveTo, Caption(*target), QText(*target), Duplicates::SameData);
        }
    }
}

void TFrame1::BuildDownloadTo(IQxFile& x)
{
    StartSubmenu(miDownloadTo, "Download to");
    std::string const relative = Get(x, &IQxFile::get_RelativePath);
    std::int32_t const count = Get(x, &IQxFile::get_LocalPathCount);
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::string path;
        Check(x.get_LocalPath(i, &path));
        if (auto const target = JoinWire(path, relative))
        {
            AddEntry(miDownloadTo, Caption(*target), QText(*target), Duplicates::Allowed);
        }
    }
    AddEntry(miDownloadTo, BrowseEntryCaption, QVariant(), Duplicates::Allowed);
}

void TFrame1::BuildUploadTo(IQxFolder& folder)
{
    StartSubmenu(miUploadTo, "Upload to");
    ComPtr<IQxMachines> machines = GetObject(folder, &IQxFolder::get_Machines);
    std::int32_t const count = Get(*machines, &IQxMachines::get_Count);
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::string name;
        std::string machine_id;
        Check(machines->get_Values(i, &name));
        Check(machines->get_Names(i, &machine_id));
        AddEntry(miUploadTo, Caption(name), QText(machine_id), Duplicates::Allowed);
    }
}

// ---- Handlers

ComPtr<IQxFolders> TFrame1::MakeFolders() const
{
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
    platform::OpenOutcome const outcome = context_.Launch ? context_.Launch(path) : platform::OpenFileForUser(path);
    if (!outcome.Opened)
    {
        throw std::runtime_error(platform::NoProgramText(path, outcome.Failure));
    }
}

bool TFrame1::Trash(std::vector<std::string> const& paths) const
{
    if (paths.empty() || !ui_->ConfirmTrash(paths))
    {
        return false;
    }
    std::vector<std::string> stayed;
    for (auto const& path : paths)
    {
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
    if (!files.empty() && files.front() && !Get(*files.front(), &IQxFile::get_IsDirectory))
    {
        Check(files.front()->Open());
    }
}

void TFrame1::miDeleteClick(TContextMenuQx& sender)
{
    auto const files = Resolve(sender);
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
    if (context_.ReloadServer)
    {
        context_.ReloadServer(folder_id);
    }
    else
    {
        ReloadServerFolder(folder_id);
    }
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
    QStringList const target = sender.ClickedItem()->data().toStringList();
    ComPtr<IQxFile> choice(&x);
    if (target.size() == 2)
    {
        auto const matches = [&](IQxFile& source)
        {
            return platform::SameText(Get(source, &IQxFile::get_MachineId), StdText(target[0])) &&
                DirectoryPart(Get(source, &IQxFile::get_RemoteFilename)) == StdText(target[1]);
        };
        if (!matches(x))
        {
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
        return false;
    }
    // The copy replaces an earlier one silently and is read-only: it shows someone else's file.
    std::string const cache = Get(file, &IQxFile::get_CacheFilename);
    std::string const temp = Get(file, &IQxFile::get_TempFilename);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(temp).parent_path(), error);
    if (!ShellMoveFile(cache, temp))
    {
        return false;
    }
    std::filesystem::permissions(
        temp,
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        error);
    return true;
}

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
    run.Flat = target.empty();
    if (run.Flat && !BrowseForFolder(*folder_dialog_, DownloadToBrowseTitle, "c:\\", "", target, false))
    {
        return;
    }
    for (auto const& file : Resolve(sender))
    {
        if (file)
        {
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
            Check(item.Download(target, false, &queued));
        }
        return;
    }
    // A chosen folder receives every file side by side; a folder of the share keeps the tree.
    std::string child_target = target;
    if (!run.Flat)
    {
        auto const joined = JoinName(target, Get(item, &IQxFile::get_name));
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
            return false;
        });
}

bool TFrame1::MayWrite(std::string const& destination) const
{
    // The download replaces a file of that name; the user's own file is replaced only when the
    // user says so.
    std::error_code error;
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
        if (auto const path = JoinName(place, Get(*file, &IQxFile::get_name)))
        {
            paths.push_back(*path);
        }
    }
    if (!files.empty() && files.back() && Trash(paths))
    {
        ClearCacheAndNotify(*files.back(), sender);
        // The folder's listing names an only copy until its server has published the change:
        // the rows of what had no other source go now.
        for (std::size_t i = 0; i < files.size(); ++i)
        {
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
            CollectTracks(*file, tracks);
        }
    }
    if (sender.Ids().empty())
    {
        return;
    }
    auto const path = WritePlaylist(GetTempDir(), PlaylistText(tracks, GetMP3ServerPort()));
    if (!path.empty())
    {
        Launch(path.string());
    }
}

void TFrame1::miUploadToClick(TContextMenuQx& sender)
{
    std::string const machine_id = sender.Ids().empty() ? std::string{} : DataText(sender.ClickedItem());
    for (auto const& file : Resolve(sender))
    {
        if (!file)
        {
            continue;
        }
        ComPtr<IQxFolder> folder = GetObject(*file, &IQxFile::get_VaskFolder);
        ComPtr<IQxMachines> machines = folder ? GetObject(*folder, &IQxFolder::get_Machines) : nullptr;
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
                UploadWalk(*file, name);
                break;
            }
        }
    }
}

void TFrame1::UploadWalk(IQxFile& item, std::string const& machine_id)
{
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
        context_.Dialogs->RunOptions(context_.Window);
    }
}

void TFrame1::miAttribute5Click(TContextMenuQx& sender)
{
    QAction* entry = sender.ClickedItem();
    QAction* item = ItemOf(entry);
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
    if (any_root)
    {
        entry->setChecked(set);
    }
}

} // namespace qx::explorer
