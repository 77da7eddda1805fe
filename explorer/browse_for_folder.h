// The folder-selection dialog the wizard and "Download to" use: a directory chooser behind a small
// interface that tests answer, started in a given folder (a drive name such as "c:\", which
// callers pass as the top of all folders, starts it in the home folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::explorer
{

class FolderDialog
{
public:
    virtual ~FolderDialog() = default;
    // The chosen directory, or nullopt when the user cancelled. Root: empty for none; Status: the
    // initial folder shown as status text, or empty.
    virtual std::optional<std::string> ChooseFolder(
        std::string const& title,
        std::string const& initial,
        std::string const& root,
        std::string const& status) = 0;
};

// A modal QFileDialog for directories, centred on the screen, with the other windows disabled
// while it is open.
class QtFolderDialog : public FolderDialog
{
public:
    std::optional<std::string> ChooseFolder(
        std::string const& title,
        std::string const& initial,
        std::string const& root,
        std::string const& status) override;
};

// The folder a dialog starts in: one trailing "\" or "/" removed; a drive ("c:", "c:\") is the
// home folder.
std::string FolderDialogStart(std::string_view initial_folder);

// Path := the chosen folder (true), or empty (false when cancelled).
bool BrowseForFolder(
    FolderDialog& dialog,
    std::string const& title,
    std::string_view initial_folder,
    std::string const& root,
    std::string& path,
    bool with_status);

} // namespace qx::explorer
