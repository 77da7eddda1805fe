// Building blocks of the dispatch tables of QxLib's interfaces: entries for property gets and
// puts and plain methods made from the interface's member functions, and the conversions between
// their C++ values and Variant. Interfaces handed out through IDispatch cross as their IDispatch.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch.h"

namespace qx::automation::dispatch
{

using platform::DispatchArgs;
using platform::DispatchParam;
using platform::DispatchTable;
using platform::DispId;
using platform::HResult;
using platform::MemberKind;
using platform::Variant;
using platform::VariantIndex;
using platform::VarType;

template<typename T>
constexpr VarType VarTypeOf()
{
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::string>)
    {
        return VarType::String;
    }
    else if constexpr (std::is_same_v<V, std::int32_t>)
    {
        return VarType::Int32;
    }
    else if constexpr (std::is_same_v<V, bool>)
    {
        return VarType::Bool;
    }
    else if constexpr (std::is_same_v<V, double>)
    {
        return VarType::Double;
    }
    else
    {
        static_assert(std::is_same_v<V, VariantIndex>);
        return VarType::Index;
    }
}

template<typename T>
std::remove_cvref_t<T> Arg(DispatchArgs const& args, std::size_t index)
{
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::string>)
    {
        return args.String(index);
    }
    else if constexpr (std::is_same_v<V, std::int32_t>)
    {
        return args.Int32(index);
    }
    else if constexpr (std::is_same_v<V, bool>)
    {
        return args.Bool(index);
    }
    else if constexpr (std::is_same_v<V, double>)
    {
        return args.Double(index);
    }
    else
    {
        return args.Index(index);
    }
}

inline Variant ToVariant(std::string value)
{
    return value;
}
inline Variant ToVariant(std::int32_t value)
{
    return value;
}
// A 64-bit value (a file size): a 32-bit integer when it fits, else a double, which holds every
// size a file can have exactly up to 2^53 bytes.
inline Variant ToVariant(std::int64_t value)
{
    if (value >= INT32_MIN && value <= INT32_MAX)
    {
        return static_cast<std::int32_t>(value);
    }
    return static_cast<double>(value);
}
inline Variant ToVariant(bool value)
{
    return value;
}
inline Variant ToVariant(double value)
{
    return value;
}
// Bytes (an item identifier) as a string value.
inline Variant ToVariant(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
// Takes over the reference of an interface out value.
template<typename I>
requires std::is_base_of_v<platform::IDispatch, I> Variant ToVariant(I* object)
{
    return platform::ComPtr<platform::IDispatch>::Attach(object);
}

template<typename I>
using Entry = typename DispatchTable<I>::Entry;

// A component object whose first interface I is dual: its IDispatch runs on Derived::Table(), the
// dispatch table of I.
template<typename Derived, typename I, typename... More>
class DualObject : public platform::ComObject<I, More...>
{
public:
    HResult GetIDsOfNames(std::string_view name, DispId* id) override
    {
        return Derived::Table().GetIDsOfNames(name, id);
    }

    HResult Invoke(DispId id, platform::InvokeFlags flags, std::span<Variant const> args, Variant* result) override
    {
        return Derived::Table().Invoke(static_cast<I&>(*this), id, flags, args, result);
    }
};

// A property get without parameters.
template<typename I, typename T>
Entry<I> Get(std::string_view name, DispId id, HResult (I::*get)(T*))
{
    return { { name, id, MemberKind::PropertyGet, {} },
             [get](I& object, DispatchArgs const&, Variant& result)
             {
                 T value{};
                 HResult const hr = (object.*get)(&value);
                 result = ToVariant(std::move(value));
                 return hr;
             } };
}

// A property get with one index parameter.
template<typename I, typename Index, typename T>
Entry<I> GetIndexed(std::string_view name, DispId id, HResult (I::*get)(Index, T*))
{
    return { { name, id, MemberKind::PropertyGet, { DispatchParam::Required(VarTypeOf<Index>()) } },
             [get](I& object, DispatchArgs const& args, Variant& result)
             {
                 T value{};
                 HResult const hr = (object.*get)(Arg<Index>(args, 0), &value);
                 result = ToVariant(std::move(value));
                 return hr;
             } };
}

// A property put of one value.
template<typename I, typename T>
Entry<I> Put(std::string_view name, DispId id, HResult (I::*put)(T))
{
    return { { name, id, MemberKind::PropertyPut, { DispatchParam::Required(VarTypeOf<T>()) } },
             [put](I& object, DispatchArgs const& args, Variant&)
             {
                 return (object.*put)(Arg<T>(args, 0));
             } };
}

// A method without parameters or result.
template<typename I>
Entry<I> Method(std::string_view name, DispId id, HResult (I::*method)())
{
    return { { name, id, MemberKind::Method, {} },
             [method](I& object, DispatchArgs const&, Variant&)
             {
                 return (object.*method)();
             } };
}

// A method of one parameter without result.
template<typename I, typename A>
Entry<I> Method(std::string_view name, DispId id, HResult (I::*method)(A))
{
    return { { name, id, MemberKind::Method, { DispatchParam::Required(VarTypeOf<A>()) } },
             [method](I& object, DispatchArgs const& args, Variant&)
             {
                 return (object.*method)(Arg<A>(args, 0));
             } };
}

// A method of one parameter with a result.
template<typename I, typename A, typename T>
Entry<I> MethodWithResult(std::string_view name, DispId id, HResult (I::*method)(A, T*))
{
    return { { name, id, MemberKind::Method, { DispatchParam::Required(VarTypeOf<A>()) } },
             [method](I& object, DispatchArgs const& args, Variant& result)
             {
                 T value{};
                 HResult const hr = (object.*method)(Arg<A>(args, 0), &value);
                 result = ToVariant(std::move(value));
                 return hr;
             } };
}

} // namespace qx::automation::dispatch
