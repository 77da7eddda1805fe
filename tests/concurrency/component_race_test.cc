// Reference counts, module counts and the one-sink connection point used from several threads.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com_base.h"
#include "platform/connection_point.h"
#include "platform/dispatch.h"

namespace qx::platform
{
namespace
{

// ThreadCount also sizes each start latch, so every thread begins its loop at the same moment and
// the reference changes overlap as much as possible.
constexpr int ThreadCount = 8;
constexpr int Rounds = 2000;

// The interface the connection point is built for: its Iid is what SingleSinkConnectionPoint is
// given below, and Base makes it reachable as IDispatch through As.
struct IEvents : IDispatch
{
    static constexpr Guid Iid = MakeGuid("{7C1D2E3F-4A5B-4C6D-9E7F-8091A2B3C4D5}");
    using Base = IDispatch;
};

// Each sink adds one to the shared destroyed counter when it is deleted and holds a module
// reference while it lives, so a double free shows in destroyed and a leak shows in CanUnloadNow.
class CountingSink final : public ComObject<IEvents>
{
public:
    CountingSink(ModuleUsage& usage, std::atomic<int>& destroyed)
        : module_(usage)
        , destroyed_(destroyed)
    {
    }

    ~CountingSink() override
    {
        destroyed_.fetch_add(1);
    }

    // No name resolves; only Invoke matters to these tests.
    HResult GetIDsOfNames(std::string_view, DispId* id) override
    {
        *id = DispIdUnknown;
        return DISP_E_UNKNOWNNAME;
    }

    HResult Invoke(DispId, InvokeFlags, std::span<Variant const>, Variant*) override
    {
        // Counts every event that reaches this sink.
        calls.fetch_add(1);
        return S_OK;
    }

    std::atomic<int> calls{ 0 };

private:
    // Taken in the constructor from the ModuleUsage passed in, so usage stays in use until the
    // sink is destroyed.
    ModuleReference module_;
    std::atomic<int>& destroyed_;
};

TEST(ComponentRace, ReferencesTakenAndDroppedOnManyThreadsFreeTheObjectOnce)
{
    ModuleUsage usage;
    std::atomic<int> destroyed{ 0 };
    {
        auto object = MakeComObject<CountingSink>(usage, destroyed);
        std::latch start{ ThreadCount };
        std::vector<std::jthread> threads;
        for (int t = 0; t < ThreadCount; ++t)
        {
            // The init-capture gives each thread its own ComPtr, so every thread holds a reference
            // and the object outlives object.Reset until the last thread's lambda is destroyed.
            threads.emplace_back(
                [&, copy = object]
                {
                    start.arrive_and_wait();
                    for (int i = 0; i < Rounds; ++i)
                    {
                        // Each round adds and releases two references, one through As and one by
                        // copying, and takes and drops a module reference, so all three counts
                        // race.
                        ComPtr<IDispatch> const as_dispatch = copy.As<IDispatch>();
                        ComPtr<IEvents> const again = copy;
                        ModuleReference const extra{ usage };
                    }
                });
        }
        // Releasing the test's own reference while the threads run leaves the final release to
        // whichever thread's lambda goes last.
        object.Reset();
    }
    // The threads ended with the block; the last of them freed the object.
    EXPECT_EQ(destroyed.load(), 1);
    // S_OK only once every ModuleReference, the sink's own included, has been released.
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);
}

TEST(ComponentRace, OneSinkAtATimeWhileOthersFire)
{
    ModuleUsage usage;
    std::atomic<int> destroyed{ 0 };
    std::atomic<int> connected{ 0 };
    std::atomic<bool> overlap{ false };
    // The callback is told of each change, with a null sink on disconnect, so connected counts the
    // sinks attached at that moment.
    auto const point = MakeComObject<SingleSinkConnectionPoint>(
        IEvents::Iid,
        [&](ComPtr<IDispatch> const& sink)
        {
            // Told once per change; never two sinks at once.
            int const now = sink ? connected.fetch_add(1) + 1 : connected.fetch_sub(1) - 1;
            // Above 1 means two sinks were attached at once; below 0 means a disconnect was
            // reported with none attached.
            if (now > 1 || now < 0)
            {
                overlap = true;
            }
        });
    std::atomic<int> advised{ 0 };
    std::latch start{ ThreadCount };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < ThreadCount; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    start.arrive_and_wait();
                    for (int i = 0; i < Rounds / 4; ++i)
                    {
                        // Even threads 0, 2, 4 and 6 each fire 201 five hundred times (Rounds /
                        // 4), while odd threads keep connecting and disconnecting sinks.
                        if (t % 2 == 0)
                        {
                            point->Fire(201);
                            continue;
                        }
                        auto const sink = MakeComObject<CountingSink>(usage, destroyed);
                        std::uint32_t cookie = 0;
                        // While another thread's sink is attached, Advise must refuse with
                        // CONNECT_E_ADVISELIMIT and not replace that sink.
                        HResult const result = point->Advise(sink->Unknown(), &cookie);
                        if (result == S_OK)
                        {
                            advised.fetch_add(1);
                            // Every successful Advise is undone at once, so each sink is attached
                            // only briefly.
                            EXPECT_EQ(point->Unadvise(cookie), S_OK);
                        }
                        else
                        {
                            EXPECT_EQ(result, CONNECT_E_ADVISELIMIT);
                        }
                    }
                });
        }
    }
    // At least one Advise must have succeeded, or the overlap check would prove nothing.
    EXPECT_GT(advised.load(), 0);
    EXPECT_FALSE(overlap.load());
    // Every cookie was unadvised, so no sink may remain.
    EXPECT_FALSE(point->Sink());
    EXPECT_EQ(usage.CanUnloadNow(), S_OK);
}

} // namespace
} // namespace qx::platform
