// TQxMachines: IQxMachines, the machines whose lists a folder took (MachineID and computer name).
// It holds the folder weakly.
#pragma once

#include <memory>

#include "automation/dispatch_entries.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "automation/wrapper_rules.h"
#include "core/vask_folder.h"

namespace qx::automation
{

class TQxMachines final : public dispatch::DualObject<TQxMachines, IQxMachines>
{
public:
    // The dispatch table of IQxMachines.
    static platform::DispatchTable<IQxMachines> const& Table();

    static constexpr MemberOwner Owner{ IQxMachines::Iid, QxMachinesProgId };

    TQxMachines() = default;
    explicit TQxMachines(std::weak_ptr<TVaskFolder> folder);

    static ComPtr<IQxMachines> Wrap(std::shared_ptr<TVaskFolder> const& folder);

    HResult get_Count(std::int32_t* value) override;
    // The computer name of line Index.
    HResult get_Values(std::int32_t index, std::string* value) override;
    // The MachineID of line Index.
    HResult get_Names(std::int32_t index, std::string* value) override;

private:
    // Line Index of the folder's machines under its tree lock; out of range throws.
    std::pair<std::string, std::string> Line(std::int32_t index) const;

    platform::ModuleReference module_{ LibraryUsage() };
    std::weak_ptr<TVaskFolder> const folder_;
};

} // namespace qx::automation
