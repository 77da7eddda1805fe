// Late-bound calls on component objects: the small VARIANT, the IDispatch interface, and the table
// per interface (name, DISPID, kind, parameters with their defaults, and the call) that implements
// IDispatch for it. Names are matched ignoring ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/com_base.h"

namespace qx::platform
{

struct IDispatch;
struct VariantRef;

// The values that cross IDispatch: empty, string (UTF-8), 32-bit integer, Boolean, double, object
// and a reference to a caller's variable. The alternatives are in the order of VarType.
using Variant = std::variant<std::monostate, std::string, std::int32_t, bool, double, ComPtr<IDispatch>, VariantRef>;

// A caller's variable passed by reference: an out parameter's value is written into it, and for
// an in parameter its value is passed. The variable must outlive the call.
struct VariantRef
{
    Variant* Target = nullptr;

    bool operator==(VariantRef const&) const = default;
};

inline VariantRef ByRef(Variant& variable)
{
    return VariantRef{ &variable };
}

// A parameter that takes either a position or a name.
using VariantIndex = std::variant<std::string, std::int32_t>;

enum class VarType
{
    Empty,
    String,
    Int32,
    Bool,
    Double,
    Object,
    Reference,
    Index, // parameters only: String or Int32, read as a VariantIndex
};

VarType TypeOf(Variant const& value);

using DispId = std::int32_t;

inline constexpr DispId DispIdUnknown = -1;
// The default member: what a client reaches when it calls the object without a name.
inline constexpr DispId DispIdValue = 0;

// Invoke flags; a client may set Method and PropertyGet together.
using InvokeFlags = std::uint16_t;
inline constexpr InvokeFlags DispatchMethod = 1;
inline constexpr InvokeFlags DispatchPropertyGet = 2;
inline constexpr InvokeFlags DispatchPropertyPut = 4;

struct IDispatch : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{00020400-0000-0000-C000-000000000046}");
    using Base = IUnknown;

    // The DISPID of a member; DISP_E_UNKNOWNNAME and DispIdUnknown when there is none.
    virtual HResult GetIDsOfNames(std::string_view name, DispId* id) = 0;

    // Calls a member. Args are in parameter order, first parameter first; trailing optional
    // parameters may be left out and an Empty value stands for an optional one left out in the
    // middle. A property put takes the new value as its last argument. An out parameter takes a
    // VariantRef to the caller's variable, which receives its value (left out or Empty, the value
    // is dropped). Result (may be null) receives the return value. A failing member's own result
    // is returned, with its description in the thread's error information.
    virtual HResult Invoke(DispId id, InvokeFlags flags, std::span<Variant const> args, Variant* result) = 0;
};

enum class MemberKind
{
    Method,
    PropertyGet,
    PropertyPut,
};

struct DispatchParam
{
    VarType Type = VarType::Empty;
    std::optional<Variant> Default; // set for an optional parameter
    bool Out = false; // the member gives a value of Type back through the caller's reference

    static DispatchParam Required(VarType type)
    {
        return DispatchParam{ type, std::nullopt, false };
    }

    static DispatchParam Optional(VarType type, Variant default_value)
    {
        return DispatchParam{ type, std::move(default_value), false };
    }

    static DispatchParam Output(VarType type)
    {
        return DispatchParam{ type, std::nullopt, true };
    }
};

// One member as the table describes it, without its call.
struct DispatchMember
{
    std::string_view Name;
    DispId Id = DispIdUnknown;
    MemberKind Kind = MemberKind::Method;
    std::vector<DispatchParam> Params;
};

// The arguments of one call after checking: one per parameter, defaults filled in, each of its
// parameter's type (an integer passed for a double is widened, one passed for a Boolean is true
// when not 0, a reference passed for an in parameter gives its variable's value); an out
// parameter holds the caller's reference (a null one when the caller left it out).
class DispatchArgs
{
public:
    explicit DispatchArgs(std::vector<Variant> values);

    std::size_t Count() const
    {
        return values_.size();
    }

    std::string const& String(std::size_t index) const;
    std::int32_t Int32(std::size_t index) const;
    bool Bool(std::size_t index) const;
    double Double(std::size_t index) const;
    ComPtr<IDispatch> const& Object(std::size_t index) const;
    VariantIndex Index(std::size_t index) const;
    // Writes an out parameter's value into the caller's variable, when the caller passed one.
    void SetOut(std::size_t index, Variant value) const;

private:
    std::vector<Variant> values_;
};

// The DISPID of Name among the members (ignoring ASCII case); DISP_E_UNKNOWNNAME when none has it.
HResult FindDispId(std::span<DispatchMember const> members, std::string_view name, DispId* id);

// The position of the member that a call of Id with Flags reaches: the first one of that DISPID
// whose kind the flags allow. DISP_E_MEMBERNOTFOUND when there is none.
HResult SelectMember(std::span<DispatchMember const> members, DispId id, InvokeFlags flags, std::size_t* position);

// Checks the arguments of a call against the parameters and fills in the defaults:
// DISP_E_BADPARAMCOUNT for too many arguments or a left-out required one at the end,
// DISP_E_PARAMNOTOPTIONAL for an Empty in place of a required one, DISP_E_TYPEMISMATCH for a value
// of another type, or for anything but a reference (or nothing) in place of an out parameter.
HResult BindArguments(
    std::span<DispatchParam const> params,
    std::span<Variant const> args,
    std::vector<Variant>* bound);

// Runs Call and turns anything it throws into a failure result (E_UNEXPECTED, E_OUTOFMEMORY) with
// the thread's error information set, so that no exception crosses into the caller.
HResult CallGuarded(std::function<HResult()> const& call, Guid const& iid);

// IDispatch for interface I, driven by one table per interface. An object implements
// GetIDsOfNames and Invoke by forwarding to the table of its interface:
//
//   static DispatchTable<IThing> const table{ {
//       { { "Name", 201, MemberKind::PropertyGet, {} },
//         [](IThing& thing, DispatchArgs const&, Variant& result) { ... } },
//   } };
template<typename I>
class DispatchTable
{
public:
    using Call = std::function<HResult(I& object, DispatchArgs const& args, Variant& result)>;

    struct Entry
    {
        DispatchMember Member;
        Call Invoke;
    };

    explicit DispatchTable(std::vector<Entry> entries)
    {
        members_.reserve(entries.size());
        calls_.reserve(entries.size());
        for (auto& entry : entries)
        {
            members_.push_back(std::move(entry.Member));
            calls_.push_back(std::move(entry.Invoke));
        }
    }

    std::span<DispatchMember const> Members() const
    {
        return members_;
    }

    HResult GetIDsOfNames(std::string_view name, DispId* id) const
    {
        return FindDispId(members_, name, id);
    }

    HResult Invoke(I& object, DispId id, InvokeFlags flags, std::span<Variant const> args, Variant* result) const
    {
        if (result != nullptr)
        {
            *result = Variant{};
        }
        std::size_t position = 0;
        if (HResult const found = SelectMember(members_, id, flags, &position); Failed(found))
        {
            return found;
        }
        std::vector<Variant> bound;
        if (HResult const checked = BindArguments(members_[position].Params, args, &bound); Failed(checked))
        {
            return checked;
        }
        Variant value;
        HResult const called = CallGuarded(
            [&] { return calls_[position](object, DispatchArgs(std::move(bound)), value); },
            I::Iid);
        if (result != nullptr && Succeeded(called))
        {
            *result = std::move(value);
        }
        return called;
    }

private:
    std::vector<DispatchMember> members_;
    std::vector<Call> calls_;
};

} // namespace qx::platform
