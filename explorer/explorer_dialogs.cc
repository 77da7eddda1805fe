#include "explorer/explorer_dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace qx::explorer
{
namespace
{

void RunPlaceholder(QWidget* parent, QString const& caption)
{
    QDialog dialog(parent);
    dialog.setObjectName("PlaceholderDialog");
    dialog.setWindowTitle(caption);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel("This window is not available in this version.", &dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

} // namespace

bool PlaceholderDialogs::RunNewVaskfolder(QWidget* parent)
{
    RunPlaceholder(parent, "New Vaskfolder");
    return false;
}

bool PlaceholderDialogs::RunOptions(QWidget* parent)
{
    RunPlaceholder(parent, "Options");
    return false;
}

} // namespace qx::explorer
