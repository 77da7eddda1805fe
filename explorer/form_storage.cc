/*
 * Reads and writes the window placement through two tables of field names and member pointers, so
 * each stored value has one entry shared by both directions. On read, a missing integer, or one
 * outside its field's range, keeps the FormPlacement default. On write, every field is attempted
 * even after an earlier one fails.
 */
#include "explorer/form_storage.h"

#include <cstdint>

#include "explorer/view_state.h"
#include "platform/registry.h"

namespace qx::explorer
{
namespace
{

// Sizes and positions beyond any screen: a damaged store, whose values would overflow the
// window's arithmetic or ask for a huge window. Such a value keeps its default.
constexpr std::int32_t MaxStoredPixels = 100000;

// Min and Max bound a stored integer; by default they are plus or minus MaxStoredPixels.
struct IntegerField
{
    char const* Name;
    std::int32_t FormPlacement::*Value;
    std::int32_t Min = -MaxStoredPixels;
    std::int32_t Max = MaxStoredPixels;
};

struct BoolField
{
    char const* Name;
    bool FormPlacement::*Value;
};

// Sizes take Min 0, so negative widths and heights are rejected; Left and Top accept negatives;
// WindowState accepts any stored integer.
constexpr IntegerField IntegerFields[] = {
    { "SuiForm.Width", &FormPlacement::Width, 0 },
    { "SuiForm.Height", &FormPlacement::Height, 0 },
    { "Left", &FormPlacement::Left },
    { "Top", &FormPlacement::Top },
    { "WindowState", &FormPlacement::WindowState, INT32_MIN, INT32_MAX },
    { "SideChannel.Width", &FormPlacement::SideChannelWidth, 0 },
    { "DetailsPanel.Height", &FormPlacement::DetailsPanelHeight, 0 },
};

constexpr BoolField BoolFields[] = {
    { "SideChannel.Visible", &FormPlacement::SideChannelVisible },
    { "DetailsPanel.Visible", &FormPlacement::DetailsPanelVisible },
    { "Toolbar.Visible", &FormPlacement::ToolbarVisible },
    { "StatusBar.Visible", &FormPlacement::StatusBarVisible },
};

} // namespace

FormPlacement ReadFormPlacement()
{
    FormPlacement placement;
    auto const key = platform::RegistryKey::OpenReadOnly(ExplorerKeyPath);
    if (!key)
    {
        return placement;
    }
    for (auto const& field : IntegerFields)
    {
        // Out-of-range values are dropped: a stored width of 200000 leaves Width at 800.
        std::int32_t const value = key->ReadInteger(field.Name).ValueOr(placement.*field.Value);
        if (value >= field.Min && value <= field.Max)
        {
            placement.*field.Value = value;
        }
    }
    for (auto const& field : BoolFields)
    {
        placement.*field.Value = key->ReadBool(field.Name).ValueOr(placement.*field.Value);
    }
    // A missing ActiveControl gives an empty string.
    placement.ActiveControl = key->ReadString("ActiveControl").ValueOr({});
    // This checks only that both values were read, not that they were in range, so Stored can be
    // true while the defaults were kept.
    placement.Stored = key->ReadInteger("SuiForm.Width").Ok() && key->ReadInteger("SuiForm.Height").Ok();
    return placement;
}

bool WriteFormPlacement(FormPlacement const& placement)
{
    auto key = platform::RegistryKey::Open(ExplorerKeyPath, true);
    if (!key)
    {
        return false;
    }
    bool written = true;
    for (auto const& field : IntegerFields)
    {
        // The write comes before && Written, so a failed write does not skip the ones after it;
        // the result is false if any write failed.
        written = key->WriteInteger(field.Name, placement.*field.Value) && written;
    }
    for (auto const& field : BoolFields)
    {
        written = key->WriteBool(field.Name, placement.*field.Value) && written;
    }
    return key->WriteString("ActiveControl", placement.ActiveControl) && written;
}

} // namespace qx::explorer
