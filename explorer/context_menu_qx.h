// TContextMenuQx: the context menu of one selection of the namespace's items. It has the context
// frame prepare its menu for the selection, pops it up with the topmost entry as default, and runs
// the chosen entry's (or verb's) handler with itself as sender, so that the handler reads the
// selection from it. One object per request; main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QPoint>

#include "explorer/node_store.h"

class QAction;
class QMenu;

namespace qx::explorer
{

class TFrame1;

class TContextMenuQx
{
public:
    // FolderId: the Id of the folder the menu was opened in (empty: the junction root); Ids: the
    // selected items' Ids in request order; the nodes are the same as model nodes.
    TContextMenuQx(
        TFrame1& frame,
        std::string folder_id,
        std::vector<std::string> ids,
        NodeId folder = RootNode,
        std::vector<NodeId> items = {});

    std::vector<std::string> const& Ids() const
    {
        return ids_;
    }
    std::string const& FolderId() const
    {
        return folder_id_;
    }
    NodeId Folder() const
    {
        return folder_;
    }
    std::vector<NodeId> const& Items() const
    {
        return items_;
    }
    // The entry whose handler is running; null otherwise.
    QAction* ClickedItem() const
    {
        return clicked_;
    }

    // Prepares the frame's menu for the selection and makes its topmost visible entry the
    // default one. Library failures propagate.
    QMenu* QueryContextMenu();
    // The default entry after QueryContextMenu (null when the menu shows nothing).
    QAction* DefaultEntry() const;
    // Shows the menu at Position and runs the chosen entry; false when nothing was chosen.
    bool Popup(QPoint const& position);
    // Runs the handler of an entry of the frame's menu; an action that is not the frame's does
    // nothing.
    void InvokeCommand(QAction* entry);
    // Runs the item of a verb ("open", any letter case); false for a verb the frame does not know.
    bool InvokeVerb(std::string_view verb);

private:
    TFrame1& frame_;
    std::string folder_id_;
    std::vector<std::string> ids_;
    NodeId folder_;
    std::vector<NodeId> items_;
    QAction* clicked_ = nullptr;
};

} // namespace qx::explorer
