/*
 * Tests the access-list page and the machine-id form against a sandboxed registry. Each test
 * writes machine subkeys under the folder's permissions key and lets the page or form show them.
 * It then drives the radio group, the Modify and Delete buttons or the form's Ok, and checks the
 * stored levels, the rows, the row icons and how often the reload callback ran. SetFolder must
 * come before PermissionTabShow, which fills the list. RunForm and ShowInvalidInput take the place
 * of the modal run and the warning, so no user is needed.
 */
#include "explorer/access_list_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

constexpr char FolderId[] = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
constexpr char MachineA[] = "AAAAAAAA-1111-4222-8333-444444444444";

// Builds the subkey path as permissions path, then folder id, then the machine id in braces, e.g.
// "...{0F1E...}\{AAAAAAAA-...}". It dereferences the opened key directly; the tests write through
// it before any such subkey exists.
platform::RegistryKey MachineKey(std::string const& machine)
{
    return *platform::RegistryKey::Open(std::string(FolderPermissionsKeyPath) + FolderId + "\\{" + machine + "}", true);
}

QImage RowPicture(QTreeWidgetItem const& row)
{
    // Renders the first-column icon at 16 by 16 and converts it to ARGB32, so pixelColor compares
    // the same channel layout whatever format the icon came in.
    return row.icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

// How many of two 16-pixel pictures' pixels differ plainly.
int DifferingPixels(QImage const& a, QImage const& b)
{
    // A size mismatch is only recorded; the loop below still reads all 16 by 16 pixels.
    EXPECT_EQ(a.size(), QSize(16, 16));
    EXPECT_EQ(b.size(), QSize(16, 16));
    int differing = 0;
    for (int y = 0; y < 16; ++y)
    {
        for (int x = 0; x < 16; ++x)
        {
            QColor const p = a.pixelColor(x, y);
            QColor const q = b.pixelColor(x, y);
            // Sums the absolute differences of all four channels and counts the pixel only when
            // the sum exceeds 96. Opaque red against opaque blue gives 255 + 255 = 510 and counts;
            // a shift of 20 on each channel gives 80 and does not.
            differing += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) +
                    std::abs(p.alpha() - q.alpha()) >
                96;
        }
    }
    return differing;
}

TEST(AccessListPage, StoredLevelsShowAndClicksWriteModifyKeepsTheId)
{
    test::Sandbox sandbox;
    auto key = MachineKey(MachineA);
    key.WriteString(ComputerNameValue, "laptop");
    // Levels 3 and 3 are neither 0 nor 4. The page must show them as Denied, matching
    // ChoiceOfLevels(3, 3) in the list's own tests.
    key.WriteInteger(ReadAccessValue, 3);
    key.WriteInteger(CollaborationAccessValue, 3);

    int reloads = 0;
    TAccessListPage page;
    page.SetFolder(FolderId, [&] { ++reloads; });
    // Checking Browse first proves that the Denied seen after showing comes from the stored
    // levels. setChecked, unlike click, writes nothing, as the reload count staying at 0 shows.
    page.suiRadioGroup1->button(acBrowse)->setChecked(true);
    page.PermissionTabShow();
    ASSERT_EQ(page.suiListView1->topLevelItemCount(), 1);
    QTreeWidgetItem* row = page.suiListView1->topLevelItem(0);
    EXPECT_EQ(row->text(0), MachineA);
    EXPECT_EQ(row->text(1), "laptop");
    EXPECT_FALSE(row->icon(0).isNull()); // "Denied" has its picture too
    QImage const denied = RowPicture(*row);
    EXPECT_EQ(page.suiRadioGroup1->checkedId(), acDenied);
    EXPECT_EQ(page.suiRadioGroup1->checkedButton()->text(), "Denied");
    EXPECT_EQ(MachineKey(MachineA).ReadInteger(ReadAccessValue).Value, 3); // showing writes nothing
    EXPECT_EQ(reloads, 0);

    // click() emits clicked, which the page turns into a write of both levels (4 and 4) and one
    // reload.
    page.suiRadioGroup1->button(acBrowseAndCollaboration)->click();
    EXPECT_EQ(MachineKey(MachineA).ReadInteger(ReadAccessValue).Value, 4);
    EXPECT_EQ(MachineKey(MachineA).ReadInteger(CollaborationAccessValue).Value, 4);
    EXPECT_FALSE(row->icon(0).isNull());
    EXPECT_EQ(reloads, 1);
    // The three pictures differ plainly: most of their pixels.
    QImage const both = RowPicture(*row);
    page.suiRadioGroup1->button(acBrowse)->click();
    QImage const browse = RowPicture(*row);
    // Each pair of the three pictures must differ in more than half of the 256 pixels.
    EXPECT_GT(DifferingPixels(both, browse), 16 * 16 / 2);
    EXPECT_GT(DifferingPixels(denied, browse), 16 * 16 / 2);
    EXPECT_GT(DifferingPixels(denied, both), 16 * 16 / 2);
    // Choosing "Denied" keeps a picture on the row: its own.
    page.suiRadioGroup1->button(acDenied)->click();
    EXPECT_EQ(MachineKey(MachineA).ReadInteger(ReadAccessValue).Value, 0);
    EXPECT_FALSE(row->icon(0).isNull());
    EXPECT_EQ(DifferingPixels(RowPicture(*row), denied), 0);
    page.suiRadioGroup1->button(acBrowseAndCollaboration)->click();
    // Four clicks, at Browse and Collaboration, Browse, Denied and Browse and Collaboration, each
    // changed the choice and each reloaded once.
    EXPECT_EQ(reloads, 4);

    // Modify: the id stays and cannot be changed; Ok rewrites the name and levels.
    page.RunForm = [&](TQxMachineIdForm& form)
    {
        EXPECT_FALSE(form.edMachineId->isEnabled());
        EXPECT_EQ(form.edMachineId->text(), MachineA);
        EXPECT_EQ(form.edComputerName->text(), "laptop");
        EXPECT_EQ(form.rgAccess->checkedId(), acBrowseAndCollaboration);
        form.edComputerName->setText("desk");
        form.rgAccess->button(acBrowse)->setChecked(true);
        form.bOkClick();
        return form.result() == QDialog::Accepted;
    };
    page.bModifyMachineId->click();
    ASSERT_EQ(page.suiListView1->topLevelItemCount(), 1);
    EXPECT_EQ(page.suiListView1->topLevelItem(0)->text(1), "desk");
    EXPECT_EQ(page.suiRadioGroup1->checkedId(), acBrowse);
    // Browse stores collaboration level 0. The one save adds one reload, giving 5.
    EXPECT_EQ(MachineKey(MachineA).ReadInteger(CollaborationAccessValue).Value, 0);
    EXPECT_EQ(reloads, 5);

    // With only one row, Delete removes it and reloads once more.
    page.bDeleteMachineId->click();
    EXPECT_EQ(page.suiListView1->topLevelItemCount(), 0);
    EXPECT_EQ(reloads, 6);
}

TEST(AccessListPage, AChoiceThatIsNotStoredIsNotShown)
{
    // Sets up a subkey whose name is not a machine id, holding only a read level of 4.
    test::Sandbox sandbox;
    // A subkey another program wrote, whose name is no machine id: nothing is written for it.
    auto key = MachineKey("not an id");
    key.WriteInteger(ReadAccessValue, 4);
    int reloads = 0;
    TAccessListPage page;
    page.SetFolder(FolderId, [&] { ++reloads; });
    page.PermissionTabShow();
    // The row still shows, because listing does not check the name.
    ASSERT_EQ(page.suiListView1->topLevelItemCount(), 1);
    // Read 4 with no collaboration value maps to Browse.
    ASSERT_EQ(page.suiRadioGroup1->checkedId(), acBrowse);
    page.suiRadioGroup1->button(acBrowseAndCollaboration)->click();
    // Choosing for this row is refused: the radio group goes back to Browse, the row's UserRole
    // data keeps Browse, and nothing is written or reloaded.
    EXPECT_EQ(page.suiRadioGroup1->checkedId(), acBrowse);
    EXPECT_EQ(page.suiListView1->topLevelItem(0)->data(0, Qt::UserRole).toInt(), acBrowse);
    EXPECT_EQ(MachineKey("not an id").ReadInteger(CollaborationAccessValue).Status, platform::RegistryStatus::Absent);
    EXPECT_EQ(reloads, 0);
}

TEST(AccessListPage, TheFormRefusesAShortIdWithInvalidInput)
{
    test::Sandbox sandbox;
    int reloads = 0;
    TAccessList list(FolderId, [&] { ++reloads; });
    TQxMachineIdForm form(list);
    int invalid = 0;
    form.ShowInvalidInput = [&](QWidget*)
    {
        ++invalid;
    };
    form.show();
    // Thirteen characters, far short of a full id, so Ok calls ShowInvalidInput once and the form
    // stays open.
    form.edMachineId->setText("AAAAAAAA-1111");
    form.bOkClick();
    EXPECT_EQ(invalid, 1);
    EXPECT_TRUE(form.isVisible());
    form.edMachineId->setText(MachineA);
    // The edit holds all 36 characters unchanged, so nothing in it cuts the id short.
    EXPECT_EQ(form.edMachineId->text(), MachineA);
    form.edComputerName->setText("pc");
    form.bOkClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(list.Rows().size(), 1u);
    // The accepted form saved through the list: one row and one reload.
    EXPECT_EQ(reloads, 1);
}

TEST(AccessListPage, TheIdColumnShowsWholeIdsAndTheComputerColumnTheRest)
{
    test::Sandbox sandbox;
    MachineKey("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD").WriteString(ComputerNameValue, "laptop");
    MachineKey(MachineA).WriteString(ComputerNameValue, "desk");
    TAccessListPage page;
    page.SetFolder(FolderId, [] {});
    page.resize(560, 400);
    page.show();
    page.PermissionTabShow();
    ASSERT_EQ(page.suiListView1->topLevelItemCount(), 2);
    int const id_width = page.suiListView1->columnWidth(0);
    // The id and computer columns together span at least the viewport width, leaving no empty band
    // at the right.
    EXPECT_GE(id_width + page.suiListView1->columnWidth(1), page.suiListView1->viewport()->width());
    // As wide as the view makes a column that shows its contents whole.
    page.suiListView1->resizeColumnToContents(0);
    // id_width was measured before resizing to contents, so the id column as laid out already
    // shows the longest id whole.
    EXPECT_GE(id_width, page.suiListView1->columnWidth(0));
}

TEST(AccessListPage, TheFormShowsAWholeIdAlsoWhenModifyDisablesIt)
{
    test::Sandbox sandbox;
    TAccessList list(FolderId, [] {});
    TQxMachineIdForm form(list);
    form.edMachineId->setText("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD");
    form.edMachineId->setEnabled(false);
    form.show();
    // Even disabled, the edit's content area must be strictly wider than the id's text advance, so
    // no character is clipped.
    EXPECT_GT(
        form.edMachineId->contentsRect().width(),
        form.edMachineId->fontMetrics().horizontalAdvance(form.edMachineId->text()));
}

} // namespace
} // namespace qx::explorer
