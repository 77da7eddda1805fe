/*
 * Implements the helpers behind DispatchTable::Invoke, which uses them in order. FindDispId maps a
 * name to a DISPID. SelectMember picks the member that the DISPID and flags reach. BindArguments
 * turns the caller's arguments into one checked value per parameter. CallGuarded runs the member
 * so nothing it throws escapes. DispatchArgs then reads the bound values by position with
 * std::get.
 */
#include "platform/dispatch.h"

#include <exception>
#include <new>

#include "platform/error_info.h"
#include "platform/text.h"

namespace qx::platform
{

namespace
{

// A member is reachable when its kind's bit is set in the flags, so flags 3 (Method and
// PropertyGet) reach both method and property-get entries.
bool KindAllowed(MemberKind kind, InvokeFlags flags)
{
    switch (kind)
    {
    case MemberKind::Method:
        return (flags & DispatchMethod) != 0;
    case MemberKind::PropertyGet:
        return (flags & DispatchPropertyGet) != 0;
    case MemberKind::PropertyPut:
        return (flags & DispatchPropertyPut) != 0;
    }
    // Reached only for a kind outside the enumerators, which is then never selected.
    return false;
}

// The argument as a value of the parameter's type, or nullopt when it has another type.
std::optional<Variant> Coerce(Variant const& value, VarType type)
{
    VarType const given = TypeOf(value);
    // Reference is excluded so a VariantRef never passes as an in value; a reference with a target
    // was already read through by BindArguments, so only a null one arrives here and is rejected.
    if (given == type && given != VarType::Reference)
    {
        return value;
    }
    if (type == VarType::Double && given == VarType::Int32)
    {
        return Variant{ static_cast<double>(std::get<std::int32_t>(value)) };
    }
    // Automation clients that have no Boolean type pass -1 (or 1) for true and 0 for false.
    if (type == VarType::Bool && given == VarType::Int32)
    {
        return Variant{ std::get<std::int32_t>(value) != 0 };
    }
    // Kept as given; DispatchArgs::Index later tells a position from a name.
    if (type == VarType::Index && (given == VarType::String || given == VarType::Int32))
    {
        return value;
    }
    return std::nullopt;
}

} // namespace

VarType TypeOf(Variant const& value)
{
    // Relies on Variant's alternatives following VarType's order: index 2, int32_t, is
    // VarType::Int32. Index is never returned, since Variant has only seven alternatives.
    return static_cast<VarType>(value.index());
}

DispatchArgs::DispatchArgs(std::vector<Variant> values)
    : values_(std::move(values))
{
}

std::string const& DispatchArgs::String(std::size_t index) const
{
    // at throws on a bad position and std::get on another type; inside CallGuarded either becomes
    // E_UNEXPECTED.
    return std::get<std::string>(values_.at(index));
}

std::int32_t DispatchArgs::Int32(std::size_t index) const
{
    return std::get<std::int32_t>(values_.at(index));
}

bool DispatchArgs::Bool(std::size_t index) const
{
    return std::get<bool>(values_.at(index));
}

double DispatchArgs::Double(std::size_t index) const
{
    return std::get<double>(values_.at(index));
}

ComPtr<IDispatch> const& DispatchArgs::Object(std::size_t index) const
{
    return std::get<ComPtr<IDispatch>>(values_.at(index));
}

void DispatchArgs::SetOut(std::size_t index, Variant value) const
{
    // A null target, an out parameter the caller left out, drops the value.
    if (auto const* reference = std::get_if<VariantRef>(&values_.at(index)); reference && reference->Target)
    {
        *reference->Target = std::move(value);
    }
}

VariantIndex DispatchArgs::Index(std::size_t index) const
{
    Variant const& value = values_.at(index);
    if (auto const* number = std::get_if<std::int32_t>(&value))
    {
        return *number;
    }
    return std::get<std::string>(value);
}

HResult FindDispId(std::span<DispatchMember const> members, std::string_view name, DispId* id)
{
    if (id == nullptr)
    {
        return E_POINTER;
    }
    // The first match wins, so of two entries with one name the earlier one's DISPID is returned.
    for (auto const& member : members)
    {
        if (SameText(member.Name, name))
        {
            *id = member.Id;
            return S_OK;
        }
    }
    *id = DispIdUnknown;
    return DISP_E_UNKNOWNNAME;
}

HResult SelectMember(std::span<DispatchMember const> members, DispId id, InvokeFlags flags, std::size_t* position)
{
    // Entries may share a DISPID, such as a property get and put; position is written only on
    // success.
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        if (members[i].Id == id && KindAllowed(members[i].Kind, flags))
        {
            *position = i;
            return S_OK;
        }
    }
    return DISP_E_MEMBERNOTFOUND;
}

HResult BindArguments(std::span<DispatchParam const> params, std::span<Variant const> args, std::vector<Variant>* bound)
{
    // Cleared here and on every failure, so the caller never sees a partial list.
    bound->clear();
    if (args.size() > params.size())
    {
        // Three arguments for two parameters fail before any is looked at.
        return DISP_E_BADPARAMCOUNT;
    }
    bound->reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i)
    {
        DispatchParam const& param = params[i];
        // For an in parameter an empty variable passed by reference is a value left out too.
        auto const* reference = i < args.size() ? std::get_if<VariantRef>(&args[i]) : nullptr;
        Variant const* const passed = reference != nullptr && !param.Out && reference->Target != nullptr ?
            reference->Target :
            i < args.size() ? &args[i] :
                              nullptr;
        // An Empty value, an empty referenced variable and a missing trailing argument all count
        // as left out.
        bool const given = passed != nullptr && TypeOf(*passed) != VarType::Empty;
        if (param.Out)
        {
            // A plain value such as Int32 5 in an out slot fails; an Empty one binds a null
            // reference and the result is dropped.
            if (given && (reference == nullptr || reference->Target == nullptr))
            {
                bound->clear();
                return DISP_E_TYPEMISMATCH; // a value cannot receive anything
            }
            // Made in place: moving a whole Variant in here leaves GCC unsure of its string.
            bound->emplace_back(std::in_place_type<VariantRef>, reference != nullptr ? *reference : VariantRef{});
            continue;
        }
        if (!given)
        {
            if (param.Default)
            {
                // The default is pushed as stored, without Coerce.
                bound->push_back(*param.Default);
                continue;
            }
            bound->clear();
            // With two required parameters, args {5} give BADPARAMCOUNT and {5, Empty} give
            // PARAMNOTOPTIONAL.
            return i < args.size() ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
        }
        auto coerced = Coerce(*passed, param.Type);
        if (!coerced)
        {
            bound->clear();
            return DISP_E_TYPEMISMATCH;
        }
        bound->push_back(std::move(*coerced));
    }
    return S_OK;
}

HResult CallGuarded(std::function<HResult()> const& call, Guid const& iid)
{
    try
    {
        return call();
    }
    catch (std::bad_alloc const&)
    {
        // Caught before std::exception, of which bad_alloc is one, so it maps to E_OUTOFMEMORY and
        // sets no error information.
        return E_OUTOFMEMORY;
    }
    catch (std::exception const& error)
    {
        SetErrorInfo(ErrorInfo{ .Description = error.what(), .Source = {}, .Interface = iid });
        return E_UNEXPECTED;
    }
    catch (...)
    {
        SetErrorInfo(ErrorInfo{ .Description = "Unexpected failure", .Source = {}, .Interface = iid });
        return E_UNEXPECTED;
    }
}

} // namespace qx::platform
