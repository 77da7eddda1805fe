/*
 * Chooses a folder with a directory dialog. BrowseForFolder works out a start folder and shows the
 * status text when asked for it. It leaves the result in path only if a folder was picked, and
 * otherwise leaves path empty. QtFolderDialog shows a Qt file dialog in folder-only mode, centred
 * on the primary screen.
 */
#include "explorer/browse_for_folder.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QScreen>

namespace qx::explorer
{

std::string FolderDialogStart(std::string_view initial_folder)
{
    std::string folder(initial_folder);
    // Only one trailing separator is removed, and a lone "/" is kept: "D:\Data\" becomes
    // "D:\Data".
    if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/'))
    {
        folder.pop_back();
    }
    bool const drive = folder.size() == 2 && folder[1] == ':' &&
        ((folder[0] >= 'a' && folder[0] <= 'z') || (folder[0] >= 'A' && folder[0] <= 'Z'));
    // A bare drive such as "C:\" or "c:" starts in the user's home folder instead.
    if (drive)
    {
        return QDir::homePath().toStdString();
    }
    return folder;
}

bool BrowseForFolder(
    FolderDialog& dialog,
    std::string const& title,
    std::string_view initial_folder,
    std::string const& root,
    std::string& path,
    bool with_status)
{
    // Cleared first, so a cancelled dialog leaves path empty.
    path.clear();
    std::string const start = FolderDialogStart(initial_folder);
    auto const chosen = dialog.ChooseFolder(title, start, root, with_status ? start : std::string{});
    if (!chosen)
    {
        return false;
    }
    path = *chosen;
    return true;
}

std::optional<std::string> QtFolderDialog::ChooseFolder(
    std::string const& title,
    std::string const& initial,
    std::string const& root,
    std::string const& status)
{
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(title), QString::fromStdString(initial));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!root.empty())
    {
        // Only a non-empty root makes this call, and the initial folder still wins over the root
        // when both are set.
        dialog.setDirectory(QString::fromStdString(initial.empty() ? root : initial));
    }
    if (!status.empty())
    {
        dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(status));
    }
    if (QScreen* screen = QApplication::primaryScreen())
    {
        QRect const area = screen->geometry();
        dialog.adjustSize();
        // Uses the screen's width and height to put the dialog in their middle.
        dialog.move((area.width() - dialog.width()) / 2, (area.height() - dialog.height()) / 2);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    {
        return std::nullopt;
    }
    // The first selected path is the result; a dialog with no selection counts as cancelled.
    return dialog.selectedFiles().front().toStdString();
}

} // namespace qx::explorer
