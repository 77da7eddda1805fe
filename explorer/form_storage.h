// Where the main window was and how it looked: size, position, state, the panels shown and their
// sizes, and the control that had the focus, kept under "SOFTWARE\Harlund\VaskFolders\Explorer"
// in the registry store. Saved on close, restored at start.
#pragma once

#include <cstdint>
#include <string>

namespace qx::explorer
{

inline constexpr std::int32_t SideChannelDefaultWidth = 211;

// WindowState values.
inline constexpr std::int32_t WindowNormal = 0;
inline constexpr std::int32_t WindowMinimized = 1;
inline constexpr std::int32_t WindowMaximized = 2;

struct FormPlacement
{
    bool Stored = false; // the size and position were read from the store
    std::int32_t Width = 800;
    std::int32_t Height = 600;
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t WindowState = WindowNormal;
    bool SideChannelVisible = true;
    std::int32_t SideChannelWidth = SideChannelDefaultWidth;
    bool DetailsPanelVisible = true;
    std::int32_t DetailsPanelHeight = 120;
    bool ToolbarVisible = true;
    bool StatusBarVisible = true;
    std::string ActiveControl;

    friend bool operator==(FormPlacement const&, FormPlacement const&) = default;
};

// The stored values; each one missing or of another type keeps its default.
FormPlacement ReadFormPlacement();

// False when the key cannot be written.
bool WriteFormPlacement(FormPlacement const& placement);

} // namespace qx::explorer
