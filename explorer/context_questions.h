// The questions the context menu's operations ask the user, and their message boxes.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace qx::explorer
{

inline constexpr char const* DeleteFolderQuestion = "Are you sure you want to delete the VaskFolder?";
inline constexpr char const* DeleteFolderCaption = "Confirm operation";

class ContextMenuUi
{
public:
    virtual ~ContextMenuUi() = default;
    // "Are you sure you want to delete the VaskFolder?" ("Confirm operation", Yes and No).
    virtual bool ConfirmDeleteFolder() = 0;
    // Before paths go to the trash; the question names them.
    virtual bool ConfirmTrash(std::vector<std::string> const& paths) = 0;
    // Before a move replaces the file at Path.
    virtual bool ConfirmReplace(std::string const& path) = 0;
};

// Message boxes owned by a window (plain text).
class QtContextMenuUi : public ContextMenuUi
{
public:
    explicit QtContextMenuUi(QWidget* owner);
    bool ConfirmDeleteFolder() override;
    bool ConfirmTrash(std::vector<std::string> const& paths) override;
    bool ConfirmReplace(std::string const& path) override;

private:
    QWidget* owner_;
};

} // namespace qx::explorer
