// The interface and identifiers of the small component library the class-store tests load
// (libtest_component.so, built from test_component.cc): one creatable class, a counter.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com_base.h"
#include "platform/dispatch.h"

namespace qx::test
{

using platform::DispId;
using platform::Guid;
using platform::HResult;
using platform::MakeGuid;

struct ICounter : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{053C2A48-E9C4-4E9D-A1CC-E070AD885B91}");
    using Base = platform::IDispatch;

    virtual HResult Add(std::int32_t amount, std::int32_t* total) = 0;
    // Fails with E_UNEXPECTED and Description as the thread's error information.
    virtual HResult Fail(std::string const& description) = 0;
};

inline constexpr Guid CounterClsid = MakeGuid("{FA8985D6-BC96-49F3-BFDB-5C0D333FB86D}");
// A class id the library does not serve.
inline constexpr Guid UnservedClsid = MakeGuid("{B9BB5E42-B841-4958-8623-D912BCFA728B}");

inline constexpr char CounterClassName[] = "Counter";
inline constexpr char CounterProgId[] = "TestComponent.Counter";

// The counter's DISPIDs.
inline constexpr DispId CounterAddId = 201;
inline constexpr DispId CounterFailId = 202;

} // namespace qx::test
