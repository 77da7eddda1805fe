// The rules every member of QxLib's objects follows: out values cleared before anything else, the
// body run under a guard that turns any failure into E_UNEXPECTED with the thread's error
// information, and the failure of a wrapper whose core object has gone.
#pragma once

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/com_base.h"

namespace qx::automation
{

using platform::ComPtr;
using platform::Guid;
using platform::HResult;

// The description of a call on a wrapper whose folder, file or list no longer exists.
inline constexpr std::string_view ObjectGoneText = "The object no longer exists: it was removed or listed anew";

// Thrown inside a member when the wrapper's core object has gone.
class EObjectGone : public std::runtime_error
{
public:
    EObjectGone();
};

// The object a wrapper refers to; throws EObjectGone once it has been freed.
template<typename T>
std::shared_ptr<T> Alive(std::weak_ptr<T> const& object)
{
    auto alive = object.lock();
    if (!alive)
    {
        throw EObjectGone();
    }
    return alive;
}

// The object's identity for its error information.
struct MemberOwner
{
    Guid Interface;
    std::string_view ProgId;
};

// Runs Body; whatever it throws ends the call with E_UNEXPECTED, the thread's error information
// holding the failure's message, the ProgID as source and the interface. What Body changed before it failed stays changed.
template<typename Body>
HResult RunMember(MemberOwner const& owner, Body&& body) noexcept;

// Sets the thread's error information for a failure of Owner's member.
void ReportFailure(MemberOwner const& owner, std::string_view description);

// Clears an out value: null for an interface, empty for a string, zero or false otherwise.
template<typename T>
HResult ClearOut(T* out)
{
    if (out == nullptr)
    {
        return platform::E_POINTER;
    }
    *out = T{};
    return platform::S_OK;
}

namespace detail
{
template<typename T>
struct IsComPtr : std::false_type
{
};
template<typename T>
struct IsComPtr<ComPtr<T>> : std::true_type
{
};
} // namespace detail

// A member that reads one value: the out value is cleared first, then set to what Body gives (an
// interface given as ComPtr is handed out with its reference).
template<typename T, typename Body>
HResult ReadMember(MemberOwner const& owner, T* out, Body&& body)
{
    if (HResult const cleared = ClearOut(out); platform::Failed(cleared))
    {
        return cleared;
    }
    return RunMember(
        owner,
        [&]
        {
            auto value = body();
            if constexpr (detail::IsComPtr<decltype(value)>::value)
            {
                *out = value.Detach();
            }
            else
            {
                *out = std::move(value);
            }
        });
}

// ReadMember on a value of the object a wrapper refers to, read under the object's lock.
template<typename T, typename Object, typename Body>
HResult ReadLocked(MemberOwner const& owner, T* out, std::weak_ptr<Object> const& object, Body&& body)
{
    return ReadMember(
        owner,
        out,
        [&]
        {
            auto const alive = Alive(object);
            auto const lock = alive->Guard();
            return body(*alive);
        });
}

// RunMember on the object a wrapper refers to, under the object's lock.
template<typename Object, typename Body>
HResult ChangeLocked(MemberOwner const& owner, std::weak_ptr<Object> const& object, Body&& body)
{
    return RunMember(
        owner,
        [&]
        {
            auto const alive = Alive(object);
            auto const lock = alive->Guard();
            body(*alive);
        });
}

void ReportException(MemberOwner const& owner) noexcept;

template<typename Body>
HResult RunMember(MemberOwner const& owner, Body&& body) noexcept
{
    try
    {
        body();
        return platform::S_OK;
    }
    catch (...)
    {
        ReportException(owner);
        return platform::E_UNEXPECTED;
    }
}

} // namespace qx::automation
