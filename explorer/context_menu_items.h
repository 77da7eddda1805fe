// The menu of shared items (a VaskFolder root, its directories and files): each item a QAction
// with a fixed object name (miOpen, miDownloadTo, ...), and the rules that decide before every
// popup which items suit the whole selection, with their captions, check marks and submenus of
// sources, directories, computers and attribute values. Submenu entries carry what they stand for
// as data (MachineID and directory, local directory, MachineID, attribute value); their captions
// are only shown. What a click does is the frame's (context_frame). Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/library_calls.h"

class QAction;
class QMenu;
class QString;

namespace qx::explorer
{

inline constexpr char const* BrowseEntryCaption = "...";
inline constexpr char const* FilterCaptionPrefix = "Filter: ";

class ContextMenuItems
{
public:
    ContextMenuItems();
    ~ContextMenuItems();
    ContextMenuItems(ContextMenuItems const&) = delete;
    ContextMenuItems& operator=(ContextMenuItems const&) = delete;

    // Prepares ContextMenu for the selection, each item looked up through a folders object that
    // MakeFolders makes once every item is hidden (null: none is found): the items that suit every selected item are visible, with captions, check marks and
    // the submenus built for the last one. ShowOpen is false when a menu of the file's own is part
    // of the popup (never, here).
    void Prepare(
        std::function<ComPtr<IQxFolders>()> const& make_folders,
        bool show_open,
        std::vector<std::string> const& ids);

    // The item a verb names ("open", any letter case), or null.
    QAction* VerbItem(std::string_view verb) const;

    // The item an action of the menu belongs to: itself for an item, its parent for a submenu
    // entry; null for anything else.
    QAction* ItemOf(QAction* action) const;

    // The menu's items (separators too) in menu order.
    std::vector<QAction*> const& Items() const
    {
        return items_;
    }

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
    struct Shown;

    QAction* AddItem(char const* name, QString const& caption, bool submenu);
    QAction* AddSeparator(char const* name);
    void ApplyRules(IQxFile& x, Shown& shown);
    void BuildAttributes(IQxFile& x, bool root, Shown& shown);
    void BuildOpenFrom(IQxFile& x);
    void BuildLocalSources(QAction* item, IQxFile& x, bool include_self);
    void BuildMoveTo(IQxFile& x);
    void BuildDownloadTo(IQxFile& x);
    void BuildUploadTo(IQxFolder& folder);

    std::vector<QAction*> items_;
    std::vector<QAction*> attribute_items_; // numbered: miAttribute1 .. miAttribute5
    std::map<std::string, QAction*> verbs_; // lower-case verb -> item
};

} // namespace qx::explorer
