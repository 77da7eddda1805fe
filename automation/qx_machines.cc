/*
 * Exposes a folder's Machines list of string pairs through the IQxMachines dispatch table: Count
 * gives its size, Names gives the first string of a line and Values the second. Each read takes
 * the folder's Guard lock again, so a Count and a later indexed read can see different lists. An
 * index outside the list makes Line throw std::out_of_range inside the ReadMember lambda.
 */
#include "automation/qx_machines.h"

#include <stdexcept>
#include <string>

#include "automation/dispatch_entries.h"

namespace qx::automation
{

using namespace dispatch;
DispatchTable<IQxMachines> const& TQxMachines::Table()
{
    static DispatchTable<IQxMachines> const table{ {
        Get("Count", dispid::MachinesCount, &IQxMachines::get_Count),
        GetIndexed("Values", dispid::MachinesValues, &IQxMachines::get_Values),
        GetIndexed("Names", dispid::MachinesNames, &IQxMachines::get_Names),
    } };
    return table;
}

TQxMachines::TQxMachines(std::weak_ptr<TVaskFolder> folder)
    : folder_(std::move(folder))
{
}

// A null folder gives an empty pointer instead of an object, so a caller passing on a missing
// folder hands out no interface.
ComPtr<IQxMachines> TQxMachines::Wrap(std::shared_ptr<TVaskFolder> const& folder)
{
    if (!folder)
    {
        return {};
    }
    return platform::MakeComObject<TQxMachines>(folder);
}

std::pair<std::string, std::string> TQxMachines::Line(std::int32_t index) const
{
    auto const folder = Alive(folder_);
    // The lock is held for both the bounds test and the copy of the pair, so the list cannot
    // change between them.
    auto const lock = folder->Guard();
    if (index < 0 || static_cast<std::size_t>(index) >= folder->Machines.size())
    {
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    }
    return folder->Machines[static_cast<std::size_t>(index)];
}

HResult TQxMachines::get_Count(std::int32_t* value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            auto const folder = Alive(folder_);
            auto const lock = folder->Guard();
            return static_cast<std::int32_t>(folder->Machines.size());
        });
}

HResult TQxMachines::get_Values(std::int32_t index, std::string* value)
{
    return ReadMember(Owner, value, [&] { return Line(index).second; });
}

HResult TQxMachines::get_Names(std::int32_t index, std::string* value)
{
    return ReadMember(Owner, value, [&] { return Line(index).first; });
}

} // namespace qx::automation
