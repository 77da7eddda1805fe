/*
 * Builds a checkable menu from a header's sections and shows it on a right click; each entry
 * toggles its column's hidden state directly on the header.
 */
#include "explorer/column_menu.h"

#include <algorithm>

#include <QHeaderView>
#include <QMenu>

#include "explorer/shell_details.h"

namespace qx::explorer
{

void FillColumnMenu(QMenu& menu, QHeaderView& header)
{
    // Clearing first lets the same menu be filled again without duplicate entries.
    menu.clear();
    // Columns from ColumnMenuEntries on get no entry, so this menu can neither show nor hide them.
    int const entries = std::min(header.count(), ColumnMenuEntries);
    for (int column = 0; column < entries; ++column)
    {
        // Without a model the entry has an empty title but still toggles its column.
        QString const title = header.model() ?
            header.model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString() :
            QString();
        QAction* action = menu.addAction(title);
        action->setCheckable(true);
        action->setChecked(!header.isSectionHidden(column));
        // The header is the connection's context object, so the connection goes away when the
        // header is destroyed.
        QObject::connect(
            action,
            &QAction::toggled,
            &header,
            [&header, column](bool on) { header.setSectionHidden(column, !on); });
    }
}

void InstallColumnMenu(QHeaderView& header)
{
    header.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(
        &header,
        &QHeaderView::customContextMenuRequested,
        &header,
        [&header](QPoint const& position)
        {
            // The menu lives on the stack: exec blocks until it closes, and then the menu and its
            // actions are destroyed with it.
            QMenu menu(&header);
            FillColumnMenu(menu, header);
            menu.exec(header.mapToGlobal(position));
        });
}

} // namespace qx::explorer
