/*
 * Builds the two confirmation dialogs from one shared constructor: TConfirmationDialog lays out an
 * intro line, three plain-text labels for the requester, a group of radio choices and the Ok and
 * Leave pending buttons, and the subclasses only supply the texts and an object name. SetRequest
 * fills the labels after construction. Each radio button's id is its position in the choices list,
 * so SelectedIndex maps straight back to a caption, and PolicyAnswerOf turns the access dialog's
 * index into a PolicyAnswer. Ok ends the dialog with ModalResultOk, and every other way out ends
 * it with ModalResultPending.
 */
#include "server/prompt_dialogs.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace qx
{

namespace
{

// A label for text from another machine: never read as markup or a link.
QLabel* PeerTextLabel(QString const& object_name, QWidget* parent)
{
    // The dashes stay until SetRequest replaces them; with PlainText, a name that looks like
    // markup is shown literally.
    auto* label = new QLabel(QStringLiteral("----"), parent);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);
    // Only mouse selection is allowed, so the text can be copied but nothing in it can be followed
    // as a link.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setOpenExternalLinks(false);
    return label;
}

} // namespace

TConfirmationDialog::TConfirmationDialog(
    QWidget* parent,
    QString const& first_line,
    QString const& question,
    QStringList const& choices)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Confirmation"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(first_line, this);
    intro->setTextFormat(Qt::PlainText);
    layout->addWidget(intro);

    auto* grid = new QGridLayout;
    lblComputerName_ = PeerTextLabel(QStringLiteral("lblComputerName"), this);
    lblUserName_ = PeerTextLabel(QStringLiteral("lblUserName"), this);
    lblFolderName_ = PeerTextLabel(QStringLiteral("lblFolderName"), this);
    grid->addWidget(new QLabel(QStringLiteral("Computer name:"), this), 0, 0);
    grid->addWidget(lblComputerName_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("User name:"), this), 1, 0);
    grid->addWidget(lblUserName_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("For VaskFolder:"), this), 2, 0);
    grid->addWidget(lblFolderName_, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    auto* group = new QGroupBox(question, this);
    group->setObjectName(QStringLiteral("rgChoices"));
    auto* group_layout = new QVBoxLayout(group);
    choices_ = new QButtonGroup(this);
    for (int index = 0; index < choices.size(); ++index)
    {
        // "&&" in a caption shows one ampersand.
        auto* button = new QRadioButton(choices[index], group);
        // The id is the choice's position, which SelectedIndex returns through checkedId; the
        // group is exclusive by default, so checking one button unchecks the others.
        choices_->addButton(button, index);
        group_layout->addWidget(button);
    }
    // The choices list must not be empty, since button(0) is used directly; with the first choice
    // preselected, pressing Ok without a click gives index 0 ("No Access" or "No").
    choices_->button(0)->setChecked(true);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    bOk_ = new QPushButton(QStringLiteral("Ok"), this);
    bOk_->setObjectName(QStringLiteral("bOk"));
    bOk_->setDefault(true);
    bPending_ = new QPushButton(QStringLiteral("Leave pending"), this);
    bPending_->setObjectName(QStringLiteral("bPending"));
    buttons->addWidget(bOk_);
    buttons->addWidget(bPending_);
    layout->addLayout(buttons);

    // done() makes exec() return this code, so callers tell Ok from Leave pending by the result
    // alone.
    connect(bOk_, &QPushButton::clicked, this, [this] { done(ModalResultOk); });
    connect(bPending_, &QPushButton::clicked, this, [this] { done(ModalResultPending); });
}

void TConfirmationDialog::SetRequest(TQxPolicyRequest const& request)
{
    lblComputerName_->setText(QString::fromStdString(request.ComputerName));
    lblUserName_->setText(QString::fromStdString(request.UserID));
    lblFolderName_->setText(QString::fromStdString(request.FolderName));
}

int TConfirmationDialog::SelectedIndex() const
{
    // Gives -1 only when no button is checked, which the preselection in the constructor keeps
    // clicks from reaching.
    return choices_->checkedId();
}

void TConfirmationDialog::SetSelectedIndex(int index)
{
    // An index with no button, such as -1 or one past the last choice, is ignored and the current
    // choice stays.
    if (auto* button = choices_->button(index))
    {
        button->setChecked(true);
    }
}

void TConfirmationDialog::reject()
{
    // Escape and the window's close button both call reject, so they give Leave pending's result
    // instead of QDialog's Rejected (0).
    done(ModalResultPending);
}

// The order of the three captions fixes the indices 0, 1 and 2 that PolicyAnswerOf and
// SelectedAccess rely on.
TPolicyDialog::TPolicyDialog(QWidget* parent)
    : TConfirmationDialog(
          parent,
          QStringLiteral("An attempt to access a VaskFolder was received from:"),
          QStringLiteral("What type of access will you allow?"),
          { QStringLiteral("No Access"), QStringLiteral("Read"), QStringLiteral("Read && Collaboration") })
{
    setObjectName(QStringLiteral("TPolicyDialog"));
}

PolicyAnswer PolicyAnswerOf(int selected_access)
{
    // Any index other than 1 or 2, including -1 for no selection, maps to NoAccess.
    switch (selected_access)
    {
    case 1:
        return PolicyAnswer::Read;
    case 2:
        return PolicyAnswer::ReadAndCollaboration;
    default:
        return PolicyAnswer::NoAccess;
    }
}

// Index 1 is "Yes", which RemoteAllowed tests; the preselected index 0 is "No".
TRemoteDialog::TRemoteDialog(QWidget* parent)
    : TConfirmationDialog(
          parent,
          QStringLiteral("An attempt to register a VaskFolder on your PC was received from:"),
          QStringLiteral("Do you allow this action?"),
          { QStringLiteral("No"), QStringLiteral("Yes") })
{
    setObjectName(QStringLiteral("TRemoteDialog"));
}

} // namespace qx
