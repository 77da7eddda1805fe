#include "explorer/context_menu_qx.h"

#include <utility>

#include <QAction>
#include <QFont>
#include <QMenu>

#include "explorer/context_frame.h"

namespace qx::explorer
{

TContextMenuQx::TContextMenuQx(
    TFrame1& frame,
    std::string folder_id,
    std::vector<std::string> ids,
    NodeId folder,
    std::vector<NodeId> items)
    : frame_(frame)
    , folder_id_(std::move(folder_id))
    , ids_(std::move(ids))
    , folder_(folder)
    , items_(std::move(items))
{
}

QMenu* TContextMenuQx::QueryContextMenu()
{
    // No file menu of the desktop joins this popup, so "Open" serves local files too.
    frame_.PrepareForSelection(true, ids_);
    QAction* const default_entry = DefaultEntry();
    frame_.ContextMenu->setDefaultAction(default_entry);
    // Drawn bold whatever the style does with a menu's default entry.
    for (QAction* item : frame_.Items())
    {
        QFont font = item->font();
        font.setBold(item == default_entry);
        item->setFont(font);
    }
    return frame_.ContextMenu.get();
}

QAction* TContextMenuQx::DefaultEntry() const
{
    for (QAction* item : frame_.Items())
    {
        if (item->isVisible() && !item->isSeparator())
        {
            return item;
        }
    }
    return nullptr;
}

bool TContextMenuQx::Popup(QPoint const& position)
{
    QMenu* menu = QueryContextMenu();
    if (DefaultEntry() == nullptr)
    {
        return false;
    }
    QAction* chosen = menu->exec(position);
    if (chosen == nullptr)
    {
        return false;
    }
    // The menu has already turned the check mark of the entry it ran: its handler decides by
    // the mark the user saw.
    if (chosen->isCheckable())
    {
        chosen->setChecked(!chosen->isChecked());
    }
    InvokeCommand(chosen);
    return true;
}

void TContextMenuQx::InvokeCommand(QAction* entry)
{
    if (entry == nullptr || frame_.ItemOf(entry) == nullptr)
    {
        return;
    }
    // Cleared again however the handler ends.
    struct Clicked
    {
        QAction*& Slot;
        ~Clicked()
        {
            Slot = nullptr;
        }
    } const clear{ clicked_ };
    clicked_ = entry;
    frame_.Click(entry, *this);
}

bool TContextMenuQx::InvokeVerb(std::string_view verb)
{
    QAction* item = frame_.VerbItem(verb);
    if (item == nullptr)
    {
        return false;
    }
    InvokeCommand(item);
    return true;
}

} // namespace qx::explorer
