/*
 * Tests SingleSinkConnectionPoint, a connection point for IEvents that holds at most one sink, and
 * the ConnectionPoints container. The fixture's point_ reports each change of sink to a callback.
 * The callback stores the new sink in sinks_seen_, or an empty pointer when the sink goes. Advise
 * hands out a non-zero cookie that Unadvise has to give back, and Fire reaches the sink only
 * through IDispatch::Invoke.
 */
#include "platform/connection_point.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

// A dispatch-only event interface: no members of its own, called through Invoke.
struct IEvents : IDispatch
{
    static constexpr Guid Iid = MakeGuid("{2F4E6D8C-1A3B-4C5D-8E9F-A0B1C2D3E4F5}");
    using Base = IDispatch;
};

constexpr Guid OtherEventsIid = MakeGuid("{3A4B5C6D-7E8F-4091-A2B3-C4D5E6F70819}");
constexpr DispId UpdateId = 201;

// A sink that records the calls it gets.
class RecordingSink final : public ComObject<IEvents>
{
public:
    // Sets id even on failure, to DispIdUnknown.
    HResult GetIDsOfNames(std::string_view, DispId* id) override
    {
        *id = DispIdUnknown;
        return DISP_E_UNKNOWNNAME;
    }

    HResult Invoke(DispId id, InvokeFlags flags, std::span<Variant const> args, Variant*) override
    {
        // Keeps only the id, the flags and the number of arguments, which is enough to tell what
        // Fire sent.
        calls.push_back({ id, flags, args.size() });
        return S_OK;
    }

    struct Call
    {
        DispId Id;
        InvokeFlags Flags;
        std::size_t ArgCount;
        bool operator==(Call const&) const = default;
    };

    std::vector<Call> calls;
};

// An object that is no sink of the event interface.
class Stranger final : public ComObject<IDispatch>
{
public:
    HResult GetIDsOfNames(std::string_view, DispId*) override
    {
        return DISP_E_UNKNOWNNAME;
    }

    HResult Invoke(DispId, InvokeFlags, std::span<Variant const>, Variant*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
};

class ConnectionPointTest : public ::testing::Test
{
protected:
    // Refused Advise and Unadvise calls leave sinks_seen_ untouched: the tests expect only
    // successful changes there.
    ComPtr<SingleSinkConnectionPoint> point_ = MakeComObject<SingleSinkConnectionPoint>(
        IEvents::Iid,
        [this](ComPtr<IDispatch> const& sink) { sinks_seen_.push_back(sink); });
    std::vector<ComPtr<IDispatch>> sinks_seen_;
};

TEST_F(ConnectionPointTest, TakesOneSinkAtATime)
{
    auto const first = MakeComObject<RecordingSink>();
    auto const second = MakeComObject<RecordingSink>();
    std::uint32_t first_cookie = 0;
    ASSERT_EQ(point_->Advise(first->Unknown(), &first_cookie), S_OK);
    EXPECT_NE(first_cookie, 0u);

    // 77 here, and 5 further down, are presets that a refused Advise has to reset to 0.
    std::uint32_t second_cookie = 77;
    EXPECT_EQ(point_->Advise(second->Unknown(), &second_cookie), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(second_cookie, 0u);

    // Neither a wrong cookie nor 0 matches the connected sink.
    EXPECT_EQ(point_->Unadvise(first_cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point_->Unadvise(0), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(point_->Unadvise(first_cookie), S_OK);
    EXPECT_EQ(point_->Unadvise(first_cookie), CONNECT_E_NOCONNECTION);

    // Once the first has gone, another sink may connect, with a cookie of its own.
    ASSERT_EQ(point_->Advise(second->Unknown(), &second_cookie), S_OK);
    EXPECT_NE(second_cookie, first_cookie);
    EXPECT_EQ(point_->Unadvise(first_cookie), CONNECT_E_NOCONNECTION);

    // Three changes: the first sink, an empty pointer when it was unadvised, and the second sink;
    // the refused Advise added nothing.
    ASSERT_EQ(sinks_seen_.size(), 3u);
    EXPECT_EQ(sinks_seen_[0].As<IUnknown>().Get(), first->Unknown());
    EXPECT_FALSE(sinks_seen_[1]);
    EXPECT_EQ(sinks_seen_[2].As<IUnknown>().Get(), second->Unknown());
}

TEST_F(ConnectionPointTest, FiresThroughInvokeOnlyWithASink)
{
    // S_FALSE means nothing was called, because no sink is connected.
    EXPECT_EQ(point_->Fire(UpdateId), S_FALSE);
    auto const sink = MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point_->Advise(sink->Unknown(), &cookie), S_OK);
    EXPECT_EQ(point_->Fire(UpdateId), S_OK);
    using Call = RecordingSink::Call;
    // Fire with only an id sends no arguments and calls the member as a method.
    EXPECT_EQ(sink->calls, (std::vector<Call>{ { UpdateId, DispatchMethod, 0 } }));

    ASSERT_EQ(point_->Unadvise(cookie), S_OK);
    EXPECT_EQ(point_->Fire(UpdateId), S_FALSE);
    EXPECT_EQ(sink->calls.size(), 1u);
}

TEST_F(ConnectionPointTest, RefusesASinkWithoutTheEventInterface)
{
    auto const stranger = MakeComObject<Stranger>();
    std::uint32_t cookie = 5;
    EXPECT_EQ(point_->Advise(stranger->Unknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point_->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_TRUE(sinks_seen_.empty());
    EXPECT_FALSE(point_->Sink());
}

TEST_F(ConnectionPointTest, TheContainerFindsPointsByInterface)
{
    ConnectionPoints points;
    points.Add(point_);
    ComPtr<IConnectionPoint> found;
    ASSERT_EQ(points.Find(IEvents::Iid, found.Put()), S_OK);
    // Find gives the very point that was added, seen through its IConnectionPoint interface.
    EXPECT_EQ(found.Get(), static_cast<IConnectionPoint*>(point_.Get()));
    Guid iid;
    ASSERT_EQ(found->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IEvents::Iid);
    EXPECT_EQ(points.Find(OtherEventsIid, found.Put()), CONNECT_E_NOCONNECTION);
    // found held the point before; the failed Find leaves it empty.
    EXPECT_FALSE(found);

    // An object that ends lets go of the sinks connected to it.
    auto const sink = MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point_->Advise(sink->Unknown(), &cookie), S_OK);
    points.DisconnectAll();
    EXPECT_FALSE(point_->Sink());
    EXPECT_EQ(point_->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

} // namespace
} // namespace qx::platform
