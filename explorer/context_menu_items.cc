/*
 * Builds the fixed set of context-menu items and, before each popup, decides which of them to show
 * for the selected shared items. Prepare hides everything and runs ApplyRules on each selected
 * item, which collects the items that suit it in a Shown set. Only the items that every selected
 * item collected are left visible. The Build methods fill submenus with entries whose data names
 * what they stand for. They run for each selected item in turn, so the submenus hold what the last
 * item built. Helpers in the anonymous namespace escape captions, add entries under a chosen
 * duplicate rule and list local targets.
 */
#include "explorer/context_menu_items.h"

#include <algorithm>
#include <set>

#include <QAction>
#include <QMenu>
#include <QVariant>

#include "core/shellutils.h"
#include "explorer/context_items.h"
#include "explorer/context_paths.h"
#include "explorer/qt_text.h"
#include "platform/text.h"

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
    // Example: "A&B" followed by a tab and "C" becomes "A&&B C", which the menu displays as "A&B
    // C".
    for (QChar& c : caption)
    {
        if (c.category() == QChar::Other_Control)
        {
            c = QLatin1Char(' ');
        }
    }
    return caption.replace('&', QStringLiteral("&&"));
}

// How AddEntry treats an entry that looks like one already in the submenu.
enum class Duplicates
{
    Allowed,
    SameCaption, // captions compared ignoring case
    SameData, // the targets compared exactly (local paths are named with case)
};

// Adds an entry to the item's submenu unless the duplicate rule matches an entry already there, in
// which case it adds nothing and returns null. Both sides of a caption comparison are escaped
// captions, so "Red" and "RED" clash under SameCaption while "Red" and "Reds" do not.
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
    // Clearing drops the entries of the previous build, so a submenu never mixes entries from two
    // popups.
    item->menu()->clear();
}

// The item's directory below each of the folder's local paths, in their order; a path the
// item's relative path cannot be joined to safely is left out.
std::vector<std::string> LocalTargets(IQxFile& x)
{
    std::string const relative = Get(x, &IQxFile::get_RelativePath);
    std::int32_t const count = Get(x, &IQxFile::get_LocalPathCount);
    std::vector<std::string> targets;
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::string path;
        Check(x.get_LocalPath(i, &path));
        // A local path that the relative path cannot be joined to yields no target, so the list
        // can be shorter than LocalPathCount.
        if (auto target = JoinWire(path, relative))
        {
            targets.push_back(std::move(*target));
        }
    }
    return targets;
}

} // namespace

// The items that suit one selected item. It is a set, so an item shown twice by the rules (N3 can
// be) counts only once for that item in Prepare.
struct ContextMenuItems::Shown
{
    std::set<QAction*> Items;

    void Show(std::initializer_list<QAction*> items)
    {
        Items.insert(items);
    }
};

// Items are added in menu order and recorded in items_ in that same order; all of them stay hidden
// until Prepare shows them.
ContextMenuItems::ContextMenuItems()
    : ContextMenu(std::make_unique<QMenu>())
{
    ContextMenu->setObjectName("ContextMenu");
    miOpen = AddItem("miOpen", "Open", false);
    N1 = AddSeparator("N1");
    miDelete = AddItem("miDelete", "Delete", false);
    miClearCache = AddItem("miClearCache", "Purge Temporary Content", false);
    miOpenFrom = AddItem("miOpenFrom", "Open from", true);
    miOpenContainingFolder = AddItem("miOpenContainingFolder", "Open Containing Folder", true);
    miDownload = AddItem("miDownload", "Get as Temporary Content", false);
    miDownloadTo = AddItem("miDownloadTo", "Download to", true);
    miRemoveOriginal = AddItem("miRemoveOriginal", "Remove File(s) from", true);
    miMoveTo = AddItem("miMoveTo", "Move to", true);
    miPlayMusic = AddItem("miPlayMusic", "Play Music", false);
    miUploadTo = AddItem("miUploadTo", "Upload to", true);
    N3 = AddSeparator("N3");
    // The fourth attribute entry stands above the third in the menu.
    miAttribute1 = AddItem("miAttribute1", "Attribute1", true);
    miAttribute2 = AddItem("miAttribute2", "Attribute2", true);
    miAttribute4 = AddItem("miAttribute4", "Attribute4", true);
    miAttribute3 = AddItem("miAttribute3", "Attribute3", true);
    miAttribute5 = AddItem("miAttribute5", "Attribute5", true);
    N2 = AddSeparator("N2");
    miOfProperties = AddItem("miOfProperties", "Properties", false);
    // Indexed by attribute line: line k of a folder's Attributes text goes to attribute_items_[k],
    // whatever the menu order above.
    attribute_items_ = { miAttribute1, miAttribute2, miAttribute3, miAttribute4, miAttribute5 };
    // Keys are lower case because VerbItem lowercases the verb before looking it up.
    verbs_["open"] = miOpen;
    for (QAction* item : items_)
    {
        item->setVisible(false);
    }
}

ContextMenuItems::~ContextMenuItems() = default;

QAction* ContextMenuItems::AddItem(char const* name, QString const& caption, bool submenu)
{
    QAction* item = nullptr;
    // A submenu item is the action that QMenu::addMenu returns, so item->menu() is non-null
    // exactly for these items; the Build methods and ItemOf rely on that.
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
    return item;
}

QAction* ContextMenuItems::AddSeparator(char const* name)
{
    QAction* separator = ContextMenu->addSeparator();
    separator->setObjectName(name);
    items_.push_back(separator);
    return separator;
}

QAction* ContextMenuItems::VerbItem(std::string_view verb) const
{
    std::string lower(verb);
    // Casting through unsigned char keeps std::tolower defined for bytes above 127; "OPEN" becomes
    // "open" and finds miOpen.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto const found = verbs_.find(lower);
    return found == verbs_.end() ? nullptr : found->second;
}

QAction* ContextMenuItems::ItemOf(QAction* action) const
{
    if (action == nullptr)
    {
        return nullptr;
    }
    // A separator is never returned: it is skipped here, and it has no submenu for the loop below
    // to search.
    if (!action->isSeparator() && std::find(items_.begin(), items_.end(), action) != items_.end())
    {
        return action;
    }
    for (QAction* item : items_)
    {
        // An entry of a submenu maps to that submenu's item; for example, a directory entry of
        // Download to gives miDownloadTo.
        if (item->menu() != nullptr && item->menu()->actions().contains(action))
        {
            return item;
        }
    }
    return nullptr;
}

void ContextMenuItems::Prepare(
    std::function<ComPtr<IQxFolders>()> const& make_folders,
    bool show_open,
    std::vector<std::string> const& ids)
{
    std::map<QAction*, std::size_t> counts;
    for (QAction* item : items_)
    {
        // Visibility and check marks from the previous popup are reset before anything is built.
        item->setVisible(false);
        item->setChecked(false);
    }
    // A null folders object ends the loop at once, which leaves every count at zero and every item
    // hidden.
    ComPtr<IQxFolders> const folders = make_folders();
    Shown shown;
    // Starts true so that "Open" stays hidden when the first item is not found.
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
        // An item is visible only when every selected item showed it. With three ids, an item
        // collected by two of them counts 2 and stays hidden. The emptiness test matters because
        // with no ids every count of 0 would equal a size of 0.
        item->setVisible(!ids.empty() && counts[item] == ids.size());
    }
    // "Open" and its separator N1 are offered only for a single item that is not a root.
    if (show_open && ids.size() == 1 && !first_is_root)
    {
        miOpen->setVisible(true);
        N1->setVisible(true);
    }
}

void ContextMenuItems::ApplyRules(IQxFile& x, Shown& shown)
{
    ComPtr<IQxFolder> folder = GetObject(x, &IQxFile::get_VaskFolder);
    bool const root = Get(x, &IQxFile::get_IsVaskFolder);
    // Attribute submenus appear for root and non-root items alike whenever the folder defines
    // attributes, with N3 separating them.
    if (folder && !Get(*folder, &IQxFolder::get_Attributes).empty())
    {
        shown.Show({ N3 });
        BuildAttributes(x, root, shown);
    }
    // Beyond its attributes, a root offers only delete and properties.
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
        // Moving needs a second local path to move to, and it applies to files only.
        if (Get(x, &IQxFile::get_LocalPathCount) >= 2 && !directory)
        {
            BuildMoveTo(x);
            shown.Show({ miMoveTo });
        }
    }
    if (HasLocalSource(x))
    {
        // A local item lists itself as a source; a non-local item lists only its local siblings.
        BuildLocalSources(miRemoveOriginal, x, local);
        shown.Show({ miRemoveOriginal });
    }
    bool const cached = Get(x, &IQxFile::get_Cached);
    if (cached)
    {
        shown.Show({ miClearCache });
    }
    // Open from needs at least one sibling; the item itself is listed first.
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
        // The caption is set again here. A cached file or a directory gets only "Download to".
        if (!directory && !cached)
        {
            miDownload->setText("Get as Temporary Content");
            shown.Show({ miDownload });
        }
    }
}

void ContextMenuItems::BuildAttributes(IQxFile& x, bool root, Shown& shown)
{
    ComPtr<IQxFolder> folder = GetObject(x, &IQxFile::get_VaskFolder);
    std::vector<std::string> const lines = platform::SplitText(
        Get(*folder, &IQxFolder::get_Attributes),
        "|",
        platform::EmptyPieces::Kept);
    // MatchAttr is read only for a root; for other items the check marks come from the item's own
    // attribute value.
    std::string const match_attr = root ? Get(*folder, &IQxFolder::get_MatchAttr) : std::string{};
    // Example: "Color;Red;Blue|Size;S;M" fills miAttribute1 with Color (Red, Blue) and
    // miAttribute2 with Size (S, M). Lines past the fifth are ignored.
    for (std::size_t k = 0; k < lines.size() && k < attribute_items_.size(); ++k)
    {
        std::vector<std::string> const parts = platform::SplitText(lines[k], ";", platform::EmptyPieces::Kept);
        std::string const& name = parts.front();
        if (name.empty())
        {
            continue; // the end of a text whose lines each end in "|", or a line without a name
        }
        // A skipped line leaves its slot's item unused rather than moving the later lines up.
        QAction* item = attribute_items_[k];
        StartSubmenu(item, Caption(root ? FilterCaptionPrefix + name : name));
        // The data keeps the raw name, not the escaped caption.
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
            // A value repeated in another letter case gets no second entry: "Red;red" gives one
            // entry.
            QAction* entry = AddEntry(item, Caption(value), QText(value), Duplicates::SameCaption);
            if (entry != nullptr)
            {
                entry->setCheckable(true);
                // For a root, "Color=red" in MatchAttr checks the value Red, since HasMatchRule
                // ignores case. For other items, only an exact match with the current value is
                // checked.
                entry->setChecked(root ? HasMatchRule(match_attr, name, value) : current == value);
            }
        }
        shown.Show({ item });
    }
}

void ContextMenuItems::BuildOpenFrom(IQxFile& x)
{
    StartSubmenu(miOpenFrom, "Open from");
    // Computer names are compared to the local one ignoring case. A source on this computer shows
    // only its directory; one elsewhere adds " - " and the computer name.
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
    // The selected item is added before its siblings, so its entry stands first.
    add(x);
    AnySibling(x, add);
}

void ContextMenuItems::BuildLocalSources(QAction* item, IQxFile& x, bool include_self)
{
    bool const directory = Get(x, &IQxFile::get_IsDirectory);
    // The caption depends on both the item being built and whether x is a directory.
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
            // For a directory, the entry names the directory itself below the owner's place; a
            // name that JoinName refuses adds no entry.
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
            // Only local siblings are listed, whichever of the two items is being built.
            if (Get(sibling, &IQxFile::get_Local))
            {
                add(sibling);
            }
            return false;
        });
}

void ContextMenuItems::BuildMoveTo(IQxFile& x)
{
    StartSubmenu(miMoveTo, "Move to");
    std::string const here = DirectoryPart(Get(x, &IQxFile::get_RemoteFilename));
    for (std::string const& target : LocalTargets(x))
    {
        // The file's own directory is not offered. With targets "/a/x/" and "/b/x/" and the file
        // in "/a/x", only "/b/x/" is listed, because SameDirectory ignores one trailing slash.
        if (!SameDirectory(target, here))
        {
            AddEntry(miMoveTo, Caption(target), QText(target), Duplicates::SameData);
        }
    }
}

void ContextMenuItems::BuildDownloadTo(IQxFile& x)
{
    StartSubmenu(miDownloadTo, "Download to");
    for (std::string const& target : LocalTargets(x))
    {
        // Allowed: two local paths that yield the same target each keep an entry.
        AddEntry(miDownloadTo, Caption(target), QText(target), Duplicates::Allowed);
    }
    // The browse entry always comes last and carries an empty QVariant, which tells it apart from
    // the target entries.
    AddEntry(miDownloadTo, BrowseEntryCaption, QVariant(), Duplicates::Allowed);
}

void ContextMenuItems::BuildUploadTo(IQxFolder& folder)
{
    StartSubmenu(miUploadTo, "Upload to");
    ComPtr<IQxMachines> machines = GetObject(folder, &IQxFolder::get_Machines);
    std::int32_t const count = Get(*machines, &IQxMachines::get_Count);
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::string name;
        std::string machine_id;
        // The caption is read from Values and the data from Names at the same index.
        Check(machines->get_Values(i, &name));
        Check(machines->get_Names(i, &machine_id));
        AddEntry(miUploadTo, Caption(name), QText(machine_id), Duplicates::Allowed);
    }
}

} // namespace qx::explorer
