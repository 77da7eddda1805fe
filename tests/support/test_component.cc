// A component library for the class-store tests, built as a shared module that exports only the
// four entry points.
#include "tests/support/test_component.h"

#include <array>

#include "platform/class_store.h"
#include "platform/error_info.h"
#include "platform/module.h"

namespace qx::test
{
namespace
{

using namespace qx::platform;

// A function-local static, so the module has one usage tracker, created on first use. Each
// Counter's module_ and the class factory are tied to it, and DllCanUnloadNow asks it.
ModuleUsage& Usage()
{
    static ModuleUsage usage;
    return usage;
}

class Counter final : public ComObject<ICounter>
{
public:
    // Each object keeps a running total: Add(3) then Add(4) yields 3 and then 7. A null total
    // returns E_POINTER and leaves the total unchanged.
    HResult Add(std::int32_t amount, std::int32_t* total) override
    {
        if (total == nullptr)
        {
            return E_POINTER;
        }
        total_ += amount;
        *total = total_;
        return S_OK;
    }

    // Records error info with the description, the ProgId and ICounter's interface id, then
    // returns E_UNEXPECTED.
    HResult Fail(std::string const& description) override
    {
        SetErrorInfo(ErrorInfo{ .Description = description, .Source = CounterProgId, .Interface = ICounter::Iid });
        return E_UNEXPECTED;
    }

    HResult GetIDsOfNames(std::string_view name, DispId* id) override
    {
        return Table().GetIDsOfNames(name, id);
    }

    HResult Invoke(DispId id, InvokeFlags flags, std::span<Variant const> args, Variant* result) override
    {
        return Table().Invoke(*this, id, flags, args, result);
    }

private:
    static DispatchTable<ICounter> const& Table()
    {
        // Built once on first use and shared by every Counter; Add's one parameter is optional,
        // while Fail's string parameter is required.
        static DispatchTable<ICounter> const table{ {
            { { "Add", CounterAddId, MemberKind::Method, { DispatchParam::Optional(VarType::Int32, 1) } },
              [](ICounter& counter, DispatchArgs const& args, Variant& result)
              {
                  std::int32_t total = 0;
                  HResult const hr = counter.Add(args.Int32(0), &total);
                  // The total is stored in the result even when Add fails.
                  result = total;
                  return hr;
              } },
            { { "Fail", CounterFailId, MemberKind::Method, { DispatchParam::Required(VarType::String) } },
              [](ICounter& counter, DispatchArgs const& args, Variant&)
              {
                  return counter.Fail(args.String(0));
              } },
        } };
        return table;
    }

    ModuleReference module_{ Usage() };
    std::int32_t total_ = 0;
};

// LibraryPath is resolved from the address of DllRegisterServer, which names the module that
// contains this code.
ClassRegistration Registration()
{
    return ClassRegistration{
        .Clsid = CounterClsid,
        .ClassName = CounterClassName,
        .LibraryPath = ModuleFilePath(reinterpret_cast<void const*>(&DllRegisterServer)),
        .ThreadingModel = "Apartment",
        .ProgId = CounterProgId,
    };
}

} // namespace
} // namespace qx::test

using namespace qx::platform;

HResult DllGetClassObject(Guid const& clsid, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // *out is already cleared, so it stays null on this class-not-available path.
    if (clsid != qx::test::CounterClsid)
    {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return ClassFactory::Of<qx::test::Counter>(qx::test::Usage())->QueryInterface(iid, out);
}

HResult DllCanUnloadNow()
{
    return qx::test::Usage().CanUnloadNow();
}

HResult DllRegisterServer()
{
    // The boolean results of RegisterClass and UnregisterClass map to S_OK or E_FAIL.
    return RegisterClass(qx::test::Registration()) ? S_OK : E_FAIL;
}

HResult DllUnregisterServer()
{
    return UnregisterClass(qx::test::CounterClsid) ? S_OK : E_FAIL;
}
