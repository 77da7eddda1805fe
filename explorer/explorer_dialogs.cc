/*
 * Runs the wizard and the preferences window modally, each on a fresh folders object from the
 * injected factory. MakeFolders is called before either dialog is built, so an empty factory or a
 * null result becomes an ELibraryError and no window appears. wizard_ is shared by every window
 * that uses this object, which limits the wizard to one instance.
 */
#include "explorer/explorer_dialogs.h"

#include <QScopedValueRollback>
#include <QTreeView>

#include "explorer/explorer_form.h"
#include "explorer/preferences_form.h"
#include "explorer/wizard_form.h"

namespace qx::explorer
{

QtExplorerDialogs::QtExplorerDialogs(std::function<ComPtr<IQxFolders>()> create_folders)
    : create_folders_(std::move(create_folders))
{
}

ComPtr<IQxFolders> QtExplorerDialogs::MakeFolders() const
{
    // An empty factory is treated the same as one that returns null.
    ComPtr<IQxFolders> folders = create_folders_ ? create_folders_() : nullptr;
    if (!folders)
    {
        throw ELibraryError(platform::E_UNEXPECTED, "No QxFolders object could be made");
    }
    return folders;
}

bool QtExplorerDialogs::RunNewVaskfolder(QWidget* parent)
{
    // One wizard at a time: another window asking for one (its root is empty too, or its "New
    // Vaskfolder" was chosen) brings the open one to the front.
    if (wizard_ != nullptr)
    {
        wizard_->raise();
        wizard_->activateWindow();
        return false;
    }
    WizardContext context;
    context.Folders = MakeFolders();
    TWizForm wizard(std::move(context), parent);
    // The rollback resets wizard_ when exec returns or throws, so the next request opens a new
    // wizard instead of raising a destroyed one.
    QScopedValueRollback<QPointer<QWidget>> const open(wizard_, &wizard);
    return wizard.exec() == QDialog::Accepted;
}

bool QtExplorerDialogs::RunOptions(QWidget* parent)
{
    PreferencesContext context;
    context.Folders = MakeFolders();
    if (auto* window = qobject_cast<TExplorerForm*>(parent); window != nullptr)
    {
        // The display text of the tree's current row is passed, not a node id; with no current row
        // the text is empty.
        context.ExplorerSelection = window->Tree().currentIndex().data(Qt::DisplayRole).toString().toStdString();
    }
    TPreferenceForm form(std::move(context), parent);
    form.FormShow();
    form.exec();
    // The dialog's result code is ignored; only whether folder settings changed is returned.
    return form.FoldersChanged;
}

} // namespace qx::explorer
