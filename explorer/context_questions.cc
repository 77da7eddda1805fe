/*
 * Asks the context menu's confirmation questions as Yes/No message boxes owned by a given window,
 * each returning true only for Yes.
 */
#include "explorer/context_questions.h"

#include <QMessageBox>

#include "explorer/qt_text.h"

namespace qx::explorer
{

namespace
{

bool AskYesNo(QWidget* owner, QString const& title, QString const& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
    // Plain text keeps paths and names from being read as markup.
    box.setTextFormat(Qt::PlainText);
    // No is the default button, so pressing Enter declines.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

QtContextMenuUi::QtContextMenuUi(QWidget* owner)
    : owner_(owner)
{
}

bool QtContextMenuUi::ConfirmDeleteFolder()
{
    return AskYesNo(owner_, DeleteFolderCaption, DeleteFolderQuestion);
}

bool QtContextMenuUi::ConfirmTrash(std::vector<std::string> const& paths)
{
    // A single path is named in the question itself.
    if (paths.size() == 1)
    {
        return AskYesNo(
            owner_,
            "Confirm File Delete",
            QString("Are you sure you want to move \"%1\" to the trash?").arg(QText(paths.front())));
    }
    // For several paths, the question gives the count, then a blank line, then each path on its
    // own line.
    QString text = QString("Are you sure you want to move these %1 items to the trash?\n").arg(paths.size());
    for (auto const& path : paths)
    {
        text += "\n" + QText(path);
    }
    return AskYesNo(owner_, "Confirm Multiple File Delete", text);
}

bool QtContextMenuUi::ConfirmReplace(std::string const& path)
{
    return AskYesNo(
        owner_,
        "Confirm File Replace",
        QString("This folder already contains a file named \"%1\".\n\nWould you like to replace the existing file?")
            .arg(QText(path)));
}

} // namespace qx::explorer
