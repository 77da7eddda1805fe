/*
 * Builds the access list page and the form for adding or changing one machine, both on top of a
 * TAccessList that stores each change at once. The page fills a tree from TAccessList::Rows and
 * keeps each row's choice in the item's user data, which the radio group, the form and the icons
 * read back. Clicking a radio button writes that choice for the current row, Add and Modify run
 * the form modally and fill the list again after OK, and Delete removes the row only once its key
 * is gone. Nothing happens before SetFolder has given the page a list.
 */
#include "explorer/access_list_page.h"

#include <algorithm>

#include <QButtonGroup>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "explorer/qt_text.h"

namespace qx::explorer
{
namespace
{

// A machine id of wide letters: what the id's field and column make room for.
QString const MachineIdSample = QStringLiteral("DDDDDDDD-DDDD-DDDD-DDDD-DDDDDDDDDDDD");

// A group box with the three choices side by side or one below the other.
QButtonGroup* ChoiceGroup(QString const& caption, QWidget* parent, QLayout* into, bool side_by_side)
{
    auto* box = new QGroupBox(caption, parent);
    // The caller picks the direction: the page lays the choices out side by side, the form one
    // below the other.
    QBoxLayout* layout = side_by_side ? static_cast<QBoxLayout*>(new QHBoxLayout(box)) : new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    int index = 0;
    for (QString const& text : AccessChoiceTexts())
    {
        auto* button = new QRadioButton(text, box);
        layout->addWidget(button);
        // Button ids 0, 1 and 2 match TAccessChoice, so checkedId and button(choice) can be used
        // as the choice itself.
        group->addButton(button, index++);
    }
    // Something is always checked, so a form that is accepted without a click stores "Denied".
    group->button(0)->setChecked(true);
    into->addWidget(box);
    return group;
}

} // namespace

QStringList AccessChoiceTexts()
{
    return { "Denied", "Browse", "Browse && Collaboration" };
}

// ---- TQxMachineIdForm

TQxMachineIdForm::TQxMachineIdForm(TAccessList& list, QWidget* parent)
    : QDialog(parent)
    , list_(list)
{
    setObjectName("QxMachineIdForm");
    setWindowTitle(QText(MachineIdFormCaption));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edMachineId = new QLineEdit(this);
    edMachineId->setObjectName("edMachineId");
    // Each "n" takes a letter or a digit and the dashes are fixed, so typed ids have the
    // 8-4-4-4-12 shape that SaveEntry counts.
    edMachineId->setInputMask("nnnnnnnn-nnnn-nnnn-nnnn-nnnnnnnnnnnn;_");
    // Wide enough for a whole id (with room for the frame and the cursor): Modify disables the
    // field, which then cannot be scrolled.
    QFontMetrics const metrics = edMachineId->fontMetrics();
    // The sample's width plus two average characters, so the full id shows even while the field is
    // disabled.
    edMachineId->setMinimumWidth(metrics.horizontalAdvance(MachineIdSample) + 2 * metrics.averageCharWidth());
    edComputerName = new QLineEdit(this);
    edComputerName->setObjectName("edComputerName");
    form->addRow("Machine Id:", edMachineId);
    form->addRow("Computer Name:", edComputerName);
    layout->addLayout(form);
    rgAccess = ChoiceGroup("Access ", this, layout, false);
    auto* buttons = new QHBoxLayout;
    bOk = new QPushButton("Ok", this);
    bCancel = new QPushButton("Cancel", this);
    buttons->addStretch();
    buttons->addWidget(bOk);
    buttons->addWidget(bCancel);
    layout->addLayout(buttons);
    connect(bOk, &QPushButton::clicked, this, &TQxMachineIdForm::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    edMachineId->setFocus();
    // The default shows a modal critical box; the member can be replaced before OK is clicked.
    ShowInvalidInput = [](QWidget* owner)
    {
        QMessageBox box(
            QMessageBox::Critical,
            QText(MachineIdFormCaption),
            QText(MachineIdFormErrorText),
            QMessageBox::Ok,
            owner);
        box.exec();
    };
}

void TQxMachineIdForm::bOkClick()
{
    switch (
        list_.SaveEntry(edMachineId->text().toStdString(), edComputerName->text().toStdString(), rgAccess->checkedId()))
    {
    case TMachineEntryResult::Saved:
        accept();
        break;
    case TMachineEntryResult::InvalidInput:
        ShowInvalidInput(this);
        break;
    case TMachineEntryResult::KeyFailed:
        // The dialog stays open with no message, and the user can change the input or cancel.
        break;
    }
}

// ---- TAccessListPage

QIcon AccessIcon(std::int32_t choice)
{
    // Told apart at a glance, in shape and colour: a red bar across a circle for no access, an
    // eye for looking, a pen on orange for working in the folder too.
    QIcon icon;
    // The same drawing at two sizes; scale maps a 16-unit drawing onto each one, so for 32 pixels
    // every coordinate is doubled.
    for (int side : { 16, 32 })
    {
        QPixmap picture(side, side);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(side / 16.0, side / 16.0);
        if (choice == acDenied)
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xC6, 0x28, 0x28));
            painter.drawEllipse(QRectF(0.5, 0.5, 15, 15));
            painter.setBrush(Qt::white);
            painter.drawRoundedRect(QRectF(3, 6.5, 10, 3), 1, 1);
        }
        else if (choice == acBrowseAndCollaboration)
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xE0, 0x6C, 0x00));
            painter.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
            painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(4, 12), QPointF(12, 4));
            painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(3, 13), QPointF(5.5, 13));
        }
        else
        {
            QColor const blue(0x1F, 0x5F, 0xBF);
            painter.setPen(QPen(blue, 1.5));
            painter.setBrush(Qt::white);
            QPainterPath eye;
            eye.moveTo(1, 8);
            eye.quadTo(8, 1, 15, 8);
            eye.quadTo(8, 15, 1, 8);
            painter.drawPath(eye);
            painter.setPen(Qt::NoPen);
            painter.setBrush(blue);
            painter.drawEllipse(QPointF(8, 8), 2.6, 2.6);
        }
        // The painter is finished before the pixmap is copied into the icon, so the drawing is
        // complete.
        painter.end();
        icon.addPixmap(picture);
    }
    return icon;
}

TAccessListPage::TAccessListPage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("AccessListPage");
    for (std::int32_t const choice : { acDenied, acBrowse, acBrowseAndCollaboration })
    {
        // icons_ has three slots, one for each choice 0 to 2; SetRowIcon checks the range before
        // it indexes.
        icons_[choice] = AccessIcon(choice);
    }
    auto* layout = new QVBoxLayout(this);
    suiListView1 = new QTreeWidget(this);
    suiListView1->setObjectName("suiListView1");
    suiListView1->setRootIsDecorated(false);
    suiListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    suiListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    suiListView1->setHeaderLabels({ "Id", "Computer" });
    suiListView1->setColumnWidth(0, 250);
    suiListView1->setColumnWidth(1, 150);
    // Called after the fixed widths so that column 0 grows to fit a full id when 250 pixels is too
    // narrow.
    FitIdColumn();
    layout->addWidget(suiListView1);
    suiRadioGroup1 = ChoiceGroup("Access for selected machine", this, layout, true);
    auto* buttons = new QHBoxLayout;
    bAddMachineId = new QPushButton("Add", this);
    bModifyMachineId = new QPushButton("Modify", this);
    bDeleteMachineId = new QPushButton("Delete", this);
    buttons->addWidget(bAddMachineId);
    buttons->addWidget(bModifyMachineId);
    buttons->addWidget(bDeleteMachineId);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(suiListView1, &QTreeWidget::itemSelectionChanged, this, &TAccessListPage::suiListView1SelectItem);
    // Clicks only: showing a row's choice writes nothing.
    connect(suiRadioGroup1, &QButtonGroup::idClicked, this, &TAccessListPage::suiRadioGroup1Click);
    connect(bAddMachineId, &QPushButton::clicked, this, &TAccessListPage::bAddMachineIdClick);
    connect(bModifyMachineId, &QPushButton::clicked, this, &TAccessListPage::bModifyMachineIdClick);
    connect(bDeleteMachineId, &QPushButton::clicked, this, &TAccessListPage::bDeleteMachineIdClick);
    // The default runs the form modally; the member can be replaced before Add or Modify is used.
    RunForm = [](TQxMachineIdForm& form)
    {
        return form.exec() == QDialog::Accepted;
    };
}

void TAccessListPage::SetFolder(std::string folder_id, std::function<void()> reload_policies)
{
    // Replaces any earlier list but does not refill the view; the next showing or call to
    // PermissionTabShow does that.
    list_ = std::make_unique<TAccessList>(std::move(folder_id), std::move(reload_policies));
}

void TAccessListPage::SetRowIcon(int row, std::int32_t choice)
{
    QTreeWidgetItem* item = suiListView1->topLevelItem(row);
    item->setIcon(0, choice >= acDenied && choice <= acBrowseAndCollaboration ? icons_[choice] : QIcon());
    // The choice kept here is what suiListView1SelectItem and OpenForm read back to check a radio
    // button.
    item->setData(0, Qt::UserRole, choice);
}

void TAccessListPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only shows the program starts, such as a switch of tab, reload the list; shows sent by the
    // window system do not.
    if (list_ && !event->spontaneous())
    {
        PermissionTabShow();
    }
}

void TAccessListPage::PermissionTabShow()
{
    // Cleared before the check, so the view is empty when no folder has been set.
    suiListView1->clear();
    if (!list_)
    {
        return;
    }
    for (auto const& row : list_->Rows())
    {
        suiListView1->addTopLevelItem(new QTreeWidgetItem({ QText(row.Id), QText(row.ComputerName) }));
        SetRowIcon(suiListView1->topLevelItemCount() - 1, row.Choice);
    }
    if (suiListView1->topLevelItemCount() > 0)
    {
        // Selecting fires itemSelectionChanged, which sets the radio group to this row's choice
        // without writing anything.
        suiListView1->setCurrentItem(suiListView1->topLevelItem(0));
    }
    FitIdColumn();
}

void TAccessListPage::FitIdColumn()
{
    // An id of wide digits with its picture, or the widest row shown, whichever is wider.
    QStyle const* style = suiListView1->style();
    int const sample = suiListView1->fontMetrics().horizontalAdvance(MachineIdSample) +
        style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, suiListView1) +
        4 * style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, suiListView1) + 8;
    int const before = suiListView1->columnWidth(0);
    // resizeColumnToContents measures the rows; the max below keeps the widest of that, the sample
    // and the width the column had before.
    suiListView1->resizeColumnToContents(0);
    suiListView1->setColumnWidth(0, std::max({ before, sample, suiListView1->columnWidth(0) }));
}

void TAccessListPage::suiListView1SelectItem()
{
    QTreeWidgetItem* item = suiListView1->currentItem();
    if (item != nullptr)
    {
        // Shows the stored choice and writes nothing, because only idClicked is connected to
        // suiRadioGroup1Click.
        suiRadioGroup1->button(item->data(0, Qt::UserRole).toInt())->setChecked(true);
    }
}

void TAccessListPage::suiRadioGroup1Click(int choice)
{
    QTreeWidgetItem* item = suiListView1->currentItem();
    if (item == nullptr || !list_)
    {
        return;
    }
    // Column 0 holds the id without braces, just as Choose expects.
    if (list_->Choose(item->text(0).toStdString(), choice))
    {
        SetRowIcon(suiListView1->indexOfTopLevelItem(item), choice);
        return;
    }
    // Not stored: the group shows the row's access as it stands again.
    suiListView1SelectItem();
}

void TAccessListPage::OpenForm(bool modify)
{
    if (!list_)
    {
        return;
    }
    TQxMachineIdForm form(*list_, this);
    QTreeWidgetItem* item = suiListView1->currentItem();
    // Modify with no current row opens an empty form, just as Add does.
    if (modify && item != nullptr)
    {
        form.edMachineId->setText(item->text(0));
        // The id names the key, so Modify lets the user change only the name and the access.
        form.edMachineId->setEnabled(false);
        form.edComputerName->setText(item->text(1));
        form.rgAccess->button(item->data(0, Qt::UserRole).toInt())->setChecked(true);
    }
    if (RunForm(form))
    {
        // The list is read again from the registry after OK, which also selects the first row.
        PermissionTabShow();
    }
}

void TAccessListPage::bAddMachineIdClick()
{
    OpenForm(false);
}

void TAccessListPage::bModifyMachineIdClick()
{
    OpenForm(true);
}

void TAccessListPage::bDeleteMachineIdClick()
{
    QTreeWidgetItem* item = suiListView1->currentItem();
    if (item != nullptr && list_ && list_->Delete(item->text(0).toStdString()))
    {
        // takeTopLevelItem hands the item over to the caller; the unique_ptr deletes it at the end
        // of the block.
        std::unique_ptr<QTreeWidgetItem> removed(
            suiListView1->takeTopLevelItem(suiListView1->indexOfTopLevelItem(item)));
    }
}

} // namespace qx::explorer
