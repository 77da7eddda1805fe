/*
 * Tests FillColumnMenu on a header of 23 columns. The menu gets one checkable action per column,
 * for the first eight columns only, checked when the section is visible. Triggering an action
 * toggles that section's hidden state.
 */
#include "explorer/column_menu.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMenu>
#include <QStandardItemModel>

namespace qx::explorer
{
namespace
{

TEST(ColumnMenuTest, OneCheckEntryPerColumnForTheFirstEightColumns)
{
    QStandardItemModel model(1, 23);
    for (int column = 0; column < 23; ++column)
    {
        model.setHorizontalHeaderItem(column, new QStandardItem(QString("C%1").arg(column)));
    }
    QHeaderView header(Qt::Horizontal);
    header.setModel(&model);
    // Hides column 2 so one entry starts unchecked ("C2-").
    header.setSectionHidden(2, true);
    QMenu menu;
    FillColumnMenu(menu, header);
    QStringList titles;
    for (QAction* action : menu.actions())
    {
        titles.push_back(action->text() + (action->isChecked() ? "+" : "-"));
    }
    EXPECT_EQ(titles, (QStringList{ "C0+", "C1+", "C2-", "C3+", "C4+", "C5+", "C6+", "C7+" }));

    // Triggering toggles the section: visible column 1 becomes hidden, and hidden column 2 is
    // shown.
    menu.actions()[1]->trigger();
    EXPECT_TRUE(header.isSectionHidden(1));
    menu.actions()[2]->trigger();
    EXPECT_FALSE(header.isSectionHidden(2));
}

} // namespace
} // namespace qx::explorer
