/*
 * Tests a table-driven dispatch layer where a name resolves to a DispId and an invoke with flags
 * and variant arguments reaches a typed handler. Thing exposes its members only through one static
 * DispatchTable whose entries pair a name, id, member kind and parameter list with a lambda. Its
 * GetIDsOfNames and Invoke forward to the table, which checks kind, argument count and types,
 * fills defaults and out parameters, and converts failures before any handler runs. The fixture's
 * Call seeds the result with "stale", so tests can see whether a failed call left the result
 * Empty.
 */
#include "platform/dispatch.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error_info.h"

namespace qx::platform
{
namespace
{

// Adds no members to IDispatch; its Iid is what error info reports as the failing interface.
struct IThing : IDispatch
{
    static constexpr Guid Iid = MakeGuid("{6D3C1B2A-0F9E-4D8C-B7A6-958473625140}");
    using Base = IDispatch;
};

// Distinct ids for the named members; Item uses DispIdValue as the default member instead.
constexpr DispId NameId = 201;
constexpr DispId ScaleId = 202;
constexpr DispId HalfId = 203;
constexpr DispId AttributeId = 204;
constexpr DispId ThrowId = 205;
constexpr DispId RefuseId = 206;
constexpr DispId MeasureId = 207;

// An object whose whole surface is its dispatch table.
class Thing final : public ComObject<IThing>
{
public:
    HResult GetIDsOfNames(std::string_view name, DispId* id) override
    {
        return Table().GetIDsOfNames(name, id);
    }

    HResult Invoke(DispId id, InvokeFlags flags, std::span<Variant const> args, Variant* result) override
    {
        return Table().Invoke(*this, id, flags, args, result);
    }

private:
    // Handlers receive an IThing&; the downcast relies on the table only being invoked with *this
    // from Thing::Invoke.
    static Thing& Self(IThing& thing)
    {
        return static_cast<Thing&>(thing);
    }

    static DispatchTable<IThing> const& Table()
    {
        using P = DispatchParam;
        // A function-local static, built on the first call and shared by every Thing.
        static DispatchTable<IThing> const table{ {
            { { "Name", NameId, MemberKind::PropertyGet, {} },
              [](IThing& thing, DispatchArgs const&, Variant& result)
              {
                  result = Self(thing).name_;
                  return S_OK;
              } },
            { { "Name", NameId, MemberKind::PropertyPut, { P::Required(VarType::String) } },
              [](IThing& thing, DispatchArgs const& args, Variant&)
              {
                  // The table has already checked the argument against the String parameter before
                  // this runs.
                  Self(thing).name_ = args.String(0);
                  return S_OK;
              } },
            { { "Scale",
                ScaleId,
                MemberKind::Method,
                { P::Required(VarType::Int32), P::Optional(VarType::Int32, 2), P::Optional(VarType::Bool, false) } },
              [](IThing&, DispatchArgs const& args, Variant& result)
              {
                  // Left-out optionals take their defaults: Scale(5) is 5 * 2 = 10, and Scale(5,
                  // 3, true) is -15.
                  std::int32_t const value = args.Int32(0) * args.Int32(1);
                  result = args.Bool(2) ? -value : value;
                  return S_OK;
              } },
            { { "Half", HalfId, MemberKind::Method, { P::Required(VarType::Double) } },
              [](IThing&, DispatchArgs const& args, Variant& result)
              {
                  result = args.Double(0) / 2;
                  return S_OK;
              } },
            { { "Attribute", AttributeId, MemberKind::PropertyGet, { P::Required(VarType::Index) } },
              [](IThing& thing, DispatchArgs const& args, Variant& result)
              {
                  // std::map's operator[] inserts an empty string for a missing key, so reading an
                  // unset attribute yields "" and adds the entry.
                  result = Self(thing).attributes_[args.Index(0)];
                  return S_OK;
              } },
            { { "Attribute",
                AttributeId,
                MemberKind::PropertyPut,
                { P::Required(VarType::Index), P::Required(VarType::String) } },
              [](IThing& thing, DispatchArgs const& args, Variant&)
              {
                  Self(thing).attributes_[args.Index(0)] = args.String(1);
                  return S_OK;
              } },
            { { "Item", DispIdValue, MemberKind::PropertyGet, { P::Required(VarType::Int32) } },
              [](IThing& thing, DispatchArgs const& args, Variant& result)
              {
                  Self(thing).last_item_ = args.Int32(0);
                  // Hands out this same object as IDispatch, so the caller can invoke it in turn.
                  result = ComPtr<IDispatch>(&thing);
                  return S_OK;
              } },
            { { "Throw", ThrowId, MemberKind::Method, {} },
              [](IThing&, DispatchArgs const&, Variant&) -> HResult
              {
                  // The table turns the exception into E_UNEXPECTED and keeps its message as error
                  // info.
                  throw std::runtime_error("List index out of bounds");
              } },
            // Two out parameters: the text's length and the text twice.
            { { "Measure",
                MeasureId,
                MemberKind::Method,
                { P::Required(VarType::String), P::Output(VarType::Int32), P::Output(VarType::String) } },
              [](IThing&, DispatchArgs const& args, Variant& result)
              {
                  // For "abc" this writes 3 to the first out parameter and "abcabc" to the second.
                  args.SetOut(1, static_cast<std::int32_t>(args.String(0).size()));
                  args.SetOut(2, args.String(0) + args.String(0));
                  result = true;
                  return S_OK;
              } },
            { { "Refuse", RefuseId, MemberKind::Method, {} },
              [](IThing&, DispatchArgs const&, Variant& result)
              {
                  // The value set here is dropped by the table because the handler fails.
                  result = std::string("not for the caller");
                  return E_FAIL;
              } },
        } };
        return table;
    }

public:
    // Public so the tests can read what handlers stored.
    std::string name_;
    std::map<VariantIndex, std::string> attributes_;
    std::int32_t last_item_ = -1;
};

class DispatchTest : public ::testing::Test
{
protected:
    HResult Call(DispId id, InvokeFlags flags, std::vector<Variant> const& args)
    {
        // A sentinel: after a failed call the test expects it replaced by Empty.
        result_ = std::string("stale");
        return thing_->Invoke(id, flags, args, &result_);
    }

    ComPtr<Thing> thing_ = MakeComObject<Thing>();
    Variant result_;
};

TEST_F(DispatchTest, NamesAreFoundIgnoringAsciiCase)
{
    struct Case
    {
        char const* Name;
        DispId Expected;
    };
    // Prefixes, longer names and the empty name must all fail, so matching is by the whole name.
    Case const cases[] = {
        { "Name", NameId },         { "NAME", NameId },       { "name", NameId },
        { "sCaLe", ScaleId },       { "item", DispIdValue },  { "attribute", AttributeId },
        { "Names", DispIdUnknown }, { "Nam", DispIdUnknown }, { "", DispIdUnknown },
    };
    for (auto const& [name, expected] : cases)
    {
        // The sentinel must be overwritten, with DispIdUnknown on failure.
        DispId id = 12345;
        HResult const result = thing_->GetIDsOfNames(name, &id);
        EXPECT_EQ(result, expected == DispIdUnknown ? DISP_E_UNKNOWNNAME : S_OK) << name;
        EXPECT_EQ(id, expected) << name;
    }
    // A null id pointer is refused with E_POINTER.
    EXPECT_EQ(thing_->GetIDsOfNames("Name", nullptr), E_POINTER);
}

TEST_F(DispatchTest, OptionalParametersTakeTheirDefaults)
{
    struct Case
    {
        std::vector<Variant> Args;
        HResult Expected;
        std::int32_t Value;
    };
    Case const cases[] = {
        { { 5 }, S_OK, 10 },
        { { 5, 3 }, S_OK, 15 },
        { { 5, 3, true }, S_OK, -15 },
        { { 5, Variant{}, true }, S_OK, -10 }, // an optional one left out in the middle
        { { 5, 3, Variant{} }, S_OK, 15 },
        { {}, DISP_E_BADPARAMCOUNT, 0 },
        { { Variant{} }, DISP_E_PARAMNOTOPTIONAL, 0 },
        { { 5, 3, true, 1 }, DISP_E_BADPARAMCOUNT, 0 },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        auto const& [args, expected, value] = cases[i];
        EXPECT_EQ(Call(ScaleId, DispatchMethod, args), expected) << i;
        if (expected == S_OK)
        {
            EXPECT_EQ(result_, Variant{ value }) << i;
        }
        else
        {
            // On failure the stale string has been cleared to Empty.
            EXPECT_EQ(TypeOf(result_), VarType::Empty) << i;
        }
    }
}

TEST_F(DispatchTest, GetAndPutShareOneDispId)
{
    ASSERT_EQ(Call(NameId, DispatchPropertyPut, { std::string("Ålesund") }), S_OK);
    EXPECT_EQ(TypeOf(result_), VarType::Empty);
    ASSERT_EQ(Call(NameId, DispatchPropertyGet, {}), S_OK);
    EXPECT_EQ(result_, Variant{ std::string("Ålesund") });
    // Clients that do not know whether a name is a method or a property ask for either.
    ASSERT_EQ(Call(NameId, DispatchMethod | DispatchPropertyGet, {}), S_OK);
    EXPECT_EQ(result_, Variant{ std::string("Ålesund") });

    // Name has no Method entry, so a pure method call does not find it.
    EXPECT_EQ(Call(NameId, DispatchMethod, {}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Call(HalfId, DispatchPropertyPut, { 1.0 }), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Call(999, DispatchMethod | DispatchPropertyGet, {}), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, IndexedPropertiesTakeANumberOrAName)
{
    ASSERT_EQ(Call(AttributeId, DispatchPropertyPut, { 3, std::string("by number") }), S_OK);
    ASSERT_EQ(Call(AttributeId, DispatchPropertyPut, { std::string("Key"), std::string("by name") }), S_OK);
    ASSERT_EQ(Call(AttributeId, DispatchPropertyGet, { 3 }), S_OK);
    EXPECT_EQ(result_, Variant{ std::string("by number") });
    ASSERT_EQ(Call(AttributeId, DispatchPropertyGet, { std::string("Key") }), S_OK);
    EXPECT_EQ(result_, Variant{ std::string("by name") });
    // A double is neither a number index nor a name key.
    EXPECT_EQ(Call(AttributeId, DispatchPropertyGet, { 1.5 }), DISP_E_TYPEMISMATCH);
}

TEST_F(DispatchTest, ArgumentsOfAnotherTypeAreRefused)
{
    struct Case
    {
        DispId Id;
        InvokeFlags Flags;
        std::vector<Variant> Args;
    };
    Case const cases[] = {
        { ScaleId, DispatchMethod, { std::string("5") } },
        { ScaleId, DispatchMethod, { 5.0 } },
        { ScaleId, DispatchMethod, { 5, 3, 1.0 } },
        { NameId, DispatchPropertyPut, { 7 } },
        { NameId, DispatchPropertyPut, { ComPtr<IDispatch>() } },
        { HalfId, DispatchMethod, { true } },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        auto const& [id, flags, args] = cases[i];
        EXPECT_EQ(Call(id, flags, args), DISP_E_TYPEMISMATCH) << i;
        EXPECT_EQ(TypeOf(result_), VarType::Empty) << i;
    }
    // Every put above was refused, so name_ was never written.
    EXPECT_EQ(thing_->name_, "");

    // An integer is widened for a double parameter.
    ASSERT_EQ(Call(HalfId, DispatchMethod, { 3 }), S_OK);
    EXPECT_EQ(result_, Variant{ 1.5 });
}

TEST_F(DispatchTest, AnIntegerPassedForABooleanIsTrueWhenNotZero)
{
    struct Case
    {
        std::int32_t Flag;
        std::int32_t Value;
    };
    // Any non-zero integer counts as true, negating 5 * 3 = 15.
    for (auto const& [flag, value] : { Case{ -1, -15 }, Case{ 1, -15 }, Case{ 0, 15 }, Case{ 2, -15 } })
    {
        EXPECT_EQ(Call(ScaleId, DispatchMethod, { 5, 3, flag }), S_OK) << flag;
        EXPECT_EQ(result_, Variant{ value }) << flag;
    }
}

TEST_F(DispatchTest, OutParametersComeBackThroughTheCallersVariables)
{
    Variant length = std::string("stale");
    Variant doubled;
    // ByRef passes the caller's variable, so the handler's SetOut writes land in length and
    // doubled.
    ASSERT_EQ(Call(MeasureId, DispatchMethod, { std::string("abc"), ByRef(length), ByRef(doubled) }), S_OK);
    EXPECT_EQ(result_, Variant{ true });
    EXPECT_EQ(length, Variant{ 3 });
    EXPECT_EQ(doubled, Variant{ std::string("abcabc") });

    // Left out, or Empty in the middle: the value is dropped.
    EXPECT_EQ(Call(MeasureId, DispatchMethod, { std::string("de") }), S_OK);
    EXPECT_EQ(Call(MeasureId, DispatchMethod, { std::string("de"), Variant{}, ByRef(doubled) }), S_OK);
    EXPECT_EQ(doubled, Variant{ std::string("dede") });
    // length keeps 3 because Empty was passed in its place.
    EXPECT_EQ(length, Variant{ 3 });

    // A variable passed by reference for an in parameter passes its value and keeps it.
    Variant text = std::string("xyz!");
    ASSERT_EQ(Call(MeasureId, DispatchMethod, { ByRef(text), ByRef(length) }), S_OK);
    EXPECT_EQ(length, Variant{ 4 });
    EXPECT_EQ(text, Variant{ std::string("xyz!") });
    Variant empty;
    // A reference to an Empty variable for the required text is treated as not given.
    EXPECT_EQ(Call(MeasureId, DispatchMethod, { ByRef(empty) }), DISP_E_PARAMNOTOPTIONAL);

    // Nothing can be written through a plain value or a reference to no variable.
    struct Case
    {
        char const* Name;
        std::vector<Variant> Args;
    };
    Case const refused[] = {
        { "a value for an out parameter", { std::string("abc"), 5 } },
        { "a reference to nothing for an out parameter", { std::string("abc"), VariantRef{} } },
        { "a reference to nothing for an in parameter", { VariantRef{}, ByRef(length) } },
    };
    for (auto const& c : refused)
    {
        length = 99;
        // The type check refuses before the handler runs, so length keeps 99.
        EXPECT_EQ(Call(MeasureId, DispatchMethod, c.Args), DISP_E_TYPEMISMATCH) << c.Name;
        EXPECT_EQ(length, Variant{ 99 }) << c.Name;
    }
}

TEST_F(DispatchTest, TheDefaultMemberAnswersACallWithoutAName)
{
    // The default member answers through DispIdValue when method and property get are asked for
    // together.
    ASSERT_EQ(Call(DispIdValue, DispatchMethod | DispatchPropertyGet, { 4 }), S_OK);
    ASSERT_EQ(TypeOf(result_), VarType::Object);
    EXPECT_EQ(thing_->last_item_, 4);

    // The object handed out is called through IDispatch in turn.
    auto const object = std::get<ComPtr<IDispatch>>(result_);
    DispId id = DispIdUnknown;
    // Lookup on the returned object ignores case just as on thing_.
    ASSERT_EQ(object->GetIDsOfNames("half", &id), S_OK);
    Variant half;
    std::vector<Variant> const args{ 5.0 };
    ASSERT_EQ(object->Invoke(id, DispatchMethod, args, &half), S_OK);
    EXPECT_EQ(half, Variant{ 2.5 });
}

TEST_F(DispatchTest, FailuresComeBackAsResultsWithTheirDescription)
{
    // Cleared first, so stale info from an earlier call cannot pass the checks below.
    ClearErrorInfo();
    EXPECT_EQ(Call(ThrowId, DispatchMethod, {}), E_UNEXPECTED);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Description, "List index out of bounds");
    EXPECT_EQ(info->Interface, IThing::Iid);

    // A member's own failure is passed on as it is, and what it left in the result is dropped.
    EXPECT_EQ(Call(RefuseId, DispatchMethod, {}), E_FAIL);
    EXPECT_EQ(TypeOf(result_), VarType::Empty);

    // The object stays usable, and a caller may ignore the result.
    EXPECT_EQ(thing_->Invoke(NameId, DispatchPropertyPut, std::vector<Variant>{ std::string("x") }, nullptr), S_OK);
    EXPECT_EQ(thing_->name_, "x");
}

} // namespace
} // namespace qx::platform
