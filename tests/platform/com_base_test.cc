/*
 * Exercises the COM-style base layer: Guid parsing, formatting and ordering, the HResult codes,
 * ComObject's QueryInterface and reference counting, ComPtr ownership, ModuleUsage counting and
 * ClassFactory. Each test interface gives an Iid and a Base, and Sample lists only IBeta and
 * IGamma, so IAlpha is reached only as IBeta's parent. Reference counts are checked by detaching
 * pointers and releasing them by hand, with Sample's flag showing when the last release frees it.
 * Counted objects hold a ModuleReference, which ties each live instance to a ModuleUsage.
 */
#include "platform/com_base.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/error_info.h"
namespace qx::platform
{
namespace
{

struct IAlpha : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{230CA949-286C-4995-A98D-2269EAC4C893}");
    using Base = IUnknown;
    virtual int AlphaValue() = 0;
};

struct IBeta : IAlpha
{
    static constexpr Guid Iid = MakeGuid("{5E0F7D4A-3B1C-4A2E-9F60-1D2C3B4A5E6F}");
    using Base = IAlpha;
    virtual int BetaValue() = 0;
};

struct IGamma : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{0B1C2D3E-4F50-4617-8A9B-ACBDCEDFE0F1}");
    using Base = IUnknown;
    virtual int GammaValue() = 0;
};

// An IID that none of the test interfaces declares, so QueryInterface has to refuse it.
constexpr Guid UnknownIid = MakeGuid("{11111111-2222-3333-4444-555555555555}");

// Records its end in a flag the test owns.
class Sample final : public ComObject<IBeta, IGamma>
{
public:
    // The default null pointer means the object's end is not recorded.
    explicit Sample(bool* destroyed = nullptr)
        : destroyed_(destroyed)
    {
    }

    ~Sample() override
    {
        if (destroyed_ != nullptr)
        {
            *destroyed_ = true;
        }
    }

    int AlphaValue() override
    {
        return 1;
    }

    int BetaValue() override
    {
        return 2;
    }

    int GammaValue() override
    {
        return 3;
    }

private:
    // Not owned: the test's bool has to outlive the object, because the destructor writes through
    // it.
    bool* destroyed_;
};

TEST(Guid, ParsesTheBracedFormInEitherCaseAndFormatsUpperCase)
{
    struct Case
    {
        char const* Text;
        char const* Formatted; // null: not a GUID
    };
    // Lowercase and mixed case parse to the same upper-case text; the refused forms lack a brace,
    // move a dash, hold a non-hex digit, an extra digit, a space or a sign, or are empty.
    Case const cases[] = {
        { "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}", "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}" },
        { "{e20b0df0-6e2f-4fe2-87f7-879d822ef4a0}", "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}" },
        { "{00000000-0000-0000-C000-000000000046}", "{00000000-0000-0000-C000-000000000046}" },
        { "{4Be9eE94-2820-40f2-ACB9-1b498C7A6A00}", "{4BE9EE94-2820-40F2-ACB9-1B498C7A6A00}" },
        { "E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0", nullptr },
        { "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0", nullptr },
        { "{E20B0DF06E2F-4FE2-87F7-879D822EF4A0-}", nullptr },
        { "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4AG}", nullptr },
        { "{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A00}", nullptr },
        { "{ E20B0DF0-6E2F-4FE2-87F7-879D822EF4A}", nullptr },
        { "{+20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}", nullptr },
        { "", nullptr },
    };
    for (auto const& [text, formatted] : cases)
    {
        auto const guid = Guid::Parse(text);
        if (formatted == nullptr)
        {
            EXPECT_FALSE(guid) << text;
            continue;
        }
        ASSERT_TRUE(guid) << text;
        EXPECT_EQ(guid->ToString(), formatted);
        // Parsing the formatted text gives back an equal Guid, so ToString and Parse round-trip.
        EXPECT_EQ(Guid::Parse(guid->ToString()), guid);
    }
}

TEST(Guid, BytesFollowTheTextOrder)
{
    constexpr Guid guid = MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
    for (std::size_t i = 0; i < guid.Bytes.size(); ++i)
    {
        // Byte i is i * 0x11, so byte 5 is 0x55 and byte 15 is 0xFF: the bytes follow the digits
        // in written order.
        EXPECT_EQ(guid.Bytes[i], i * 0x11) << i;
    }
    EXPECT_NE(guid, Guid{});
    // Guids are ordered as well as compared, and the default Guid orders below this one.
    EXPECT_LT(Guid{}, guid);
}

TEST(HResult, CodesHaveTheirStandardValues)
{
    struct Code
    {
        HResult Value;
        std::uint32_t Expected;
    };
    Code const codes[] = {
        { S_OK, 0 },
        { S_FALSE, 1 },
        { E_UNEXPECTED, 0x8000FFFF },
        { E_FAIL, 0x80004005 },
        { E_NOINTERFACE, 0x80004002 },
        { E_POINTER, 0x80004003 },
        { CLASS_E_NOAGGREGATION, 0x80040110 },
        { CLASS_E_CLASSNOTAVAILABLE, 0x80040111 },
        { REGDB_E_CLASSNOTREG, 0x80040154 },
        { CONNECT_E_NOCONNECTION, 0x80040200 },
        { CONNECT_E_ADVISELIMIT, 0x80040201 },
        { DISP_E_MEMBERNOTFOUND, 0x80020003 },
        { DISP_E_TYPEMISMATCH, 0x80020005 },
        { DISP_E_UNKNOWNNAME, 0x80020006 },
        { DISP_E_BADPARAMCOUNT, 0x8002000E },
        { DISP_E_PARAMNOTOPTIONAL, 0x8002000F },
    };
    for (auto const& [value, expected] : codes)
    {
        EXPECT_EQ(static_cast<std::uint32_t>(value), expected);
        // Failed is the top bit: E_FAIL, 0x80004005, has it, and S_FALSE, 1, does not.
        EXPECT_EQ(Failed(value), (expected & 0x80000000u) != 0) << std::hex << expected;
        EXPECT_EQ(Succeeded(value), !Failed(value));
    }
}

TEST(ComObject, AnswersForEachInterfaceAndItsBasesWithOneIdentity)
{
    auto const sample = MakeComObject<Sample>();
    auto const alpha = sample.As<IAlpha>();
    auto const beta = sample.As<IBeta>();
    auto const gamma = sample.As<IGamma>();
    ASSERT_TRUE(alpha && beta && gamma);
    EXPECT_EQ(alpha->AlphaValue(), 1);
    EXPECT_EQ(beta->BetaValue(), 2);
    EXPECT_EQ(gamma->GammaValue(), 3);

    // Whichever interface it is asked through, the object's IUnknown is the same pointer.
    auto const unknown = sample.As<IUnknown>();
    // Asked through IGamma and through IBeta, two different interface pointers on Sample, the
    // object gives back one IUnknown pointer.
    EXPECT_EQ(gamma.As<IUnknown>(), unknown);
    EXPECT_EQ(beta.As<IUnknown>(), unknown);
    EXPECT_EQ(unknown.Get(), sample->Unknown());
}

TEST(ComObject, RefusesOtherInterfacesAndNullOutParameters)
{
    auto const sample = MakeComObject<Sample>();
    // A non-null preset shows that a refused query clears the out parameter.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(sample->Unknown()->QueryInterface(UnknownIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sample->Unknown()->QueryInterface(IAlpha::Iid, nullptr), E_POINTER);
    EXPECT_FALSE(sample.As<IClassFactory>());
}

TEST(ComObject, LastReleaseFreesTheObject)
{
    bool destroyed = false;
    auto sample = MakeComObject<Sample>(&destroyed);
    // Count trace: MakeComObject leaves 1, held by sample; As<IGamma> adds one, and Detach hands
    // it to raw without a release, so the count is 2 and AddRef returns 3.
    IGamma* raw = sample.As<IGamma>().Detach();
    EXPECT_EQ(raw->AddRef(), 3u);
    EXPECT_EQ(raw->Release(), 2u);
    // Dropping sample's reference takes the count from 2 to 1, so the object waits for raw's last
    // Release.
    sample.Reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(ComPtr, CopiesTakeReferencesAndMovesCarryThem)
{
    bool destroyed = false;
    auto first = MakeComObject<Sample>(&destroyed);
    // The copy makes the count 2; the move carries that reference into ComPtr<IAlpha> and empties
    // copy, so first.Reset only brings the count to 1.
    ComPtr<IBeta> copy = first; // a reference of its own, through a base interface
    ComPtr<IAlpha> moved = std::move(copy);
    EXPECT_FALSE(copy);
    first.Reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(moved->AlphaValue(), 1);

    IAlpha* raw = moved.Detach();
    EXPECT_FALSE(destroyed);
    // raw's reference, given up by Detach, goes to attached; clearing assigned afterwards still
    // leaves attached holding the object, so it is not destroyed.
    auto const attached = ComPtr<IAlpha>::Attach(raw);
    ComPtr<IAlpha> assigned;
    assigned = attached;
    EXPECT_EQ(assigned, attached);
    assigned = nullptr;
    EXPECT_FALSE(destroyed);
}

TEST(ModuleUsage, CountsObjectsAndLocksAndIgnoresAnUnbalancedUnlock)
{
    ModuleUsage usage;
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);
    {
        ModuleReference const object{ usage };
        // A copied ModuleReference counts once more, giving Objects() of 2.
        ModuleReference const copy{ object };
        EXPECT_EQ(usage.Objects(), 2);
        EXPECT_EQ(usage.CanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);

    // Unlock at zero locks is ignored: the Lock that follows has to make the count 1 and give
    // S_FALSE, which a count taken to -1 would not.
    usage.Unlock(); // a client's surplus unlock
    usage.Lock();
    EXPECT_EQ(usage.CanUnloadNow(), S_FALSE);
    usage.Unlock();
    EXPECT_EQ(usage.Locks(), 0);
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);
}

class Counted final : public ComObject<IAlpha>
{
public:
    explicit Counted(ModuleUsage& usage)
        : module_(usage)
    {
    }

    int AlphaValue() override
    {
        return 7;
    }

private:
    // Lives as long as the object, so each live Counted adds one to usage.Objects().
    ModuleReference module_;
};

TEST(ClassFactory, MakesDistinctObjectsThatKeepTheModuleInUse)
{
    ModuleUsage usage;
    auto const factory = MakeComObject<ClassFactory>(
        usage,
        [&usage] { return ComPtr<IUnknown>(MakeComObject<Counted>(usage)); });
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IAlpha::Iid, &first), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IAlpha::Iid, &second), S_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(static_cast<IAlpha*>(first)->AlphaValue(), 7);
    EXPECT_EQ(usage.Objects(), 2);
    static_cast<IAlpha*>(first)->Release();
    static_cast<IAlpha*>(second)->Release();
    // With both instances released, Objects() is 0; the factory, still alive, does not keep the
    // module from unloading.
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);

    EXPECT_EQ(factory->LockServer(true), S_OK);
    EXPECT_EQ(usage.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(false), S_OK);
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);
}

TEST(ClassFactory, RefusesAggregationAndMissingInterfacesWithoutKeepingAnObject)
{
    ModuleUsage usage;
    auto const factory = MakeComObject<ClassFactory>(
        usage,
        [&usage] { return ComPtr<IUnknown>(MakeComObject<Counted>(usage)); });
    auto const outer = MakeComObject<Sample>();
    void* out = reinterpret_cast<void*>(0x1);
    // A non-null outer IUnknown asks for aggregation; the factory refuses it and sets out to null.
    EXPECT_EQ(factory->CreateInstance(outer->Unknown(), IAlpha::Iid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // Counted implements only IAlpha, so IGamma is refused, and the object made for the request is
    // not kept: Objects() is 0 at the end.
    EXPECT_EQ(factory->CreateInstance(nullptr, IGamma::Iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IAlpha::Iid, nullptr), E_POINTER);
    EXPECT_EQ(usage.Objects(), 0);
}

TEST(ClassFactory, AFailingConstructionIsAFailureResultWithItsDescription)
{
    ModuleUsage usage;
    auto const factory = MakeComObject<ClassFactory>(
        usage,
        []() -> ComPtr<IUnknown> { throw std::runtime_error("cannot make it"); });
    // Cleared first, so the error info read below can only come from this CreateInstance.
    ClearErrorInfo();
    void* out = nullptr;
    // The maker's exception becomes E_UNEXPECTED, and its what() text becomes the error
    // description.
    EXPECT_EQ(factory->CreateInstance(nullptr, IAlpha::Iid, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Description, "cannot make it");
}

} // namespace
} // namespace qx::platform
