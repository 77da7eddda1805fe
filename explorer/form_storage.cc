#include "explorer/form_storage.h"

#include "explorer/view_state.h"
#include "platform/registry.h"

namespace qx::explorer
{
namespace
{

struct IntegerField
{
    char const* Name;
    std::int32_t FormPlacement::*Value;
};

struct BoolField
{
    char const* Name;
    bool FormPlacement::*Value;
};

constexpr IntegerField IntegerFields[] = {
    { "SuiForm.Width", &FormPlacement::Width },
    { "SuiForm.Height", &FormPlacement::Height },
    { "Left", &FormPlacement::Left },
    { "Top", &FormPlacement::Top },
    { "WindowState", &FormPlacement::WindowState },
    { "SideChannel.Width", &FormPlacement::SideChannelWidth },
    { "DetailsPanel.Height", &FormPlacement::DetailsPanelHeight },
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
        placement.*field.Value = key->ReadInteger(field.Name).ValueOr(placement.*field.Value);
    }
    for (auto const& field : BoolFields)
    {
        placement.*field.Value = key->ReadBool(field.Name).ValueOr(placement.*field.Value);
    }
    placement.ActiveControl = key->ReadString("ActiveControl").ValueOr({});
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
        written = key->WriteInteger(field.Name, placement.*field.Value) && written;
    }
    for (auto const& field : BoolFields)
    {
        written = key->WriteBool(field.Name, placement.*field.Value) && written;
    }
    return key->WriteString("ActiveControl", placement.ActiveControl) && written;
}

} // namespace qx::explorer
