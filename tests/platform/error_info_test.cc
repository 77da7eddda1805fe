/*
 * Checks the thread's error record: SetErrorInfo replaces any record already there, GetErrorInfo
 * hands the record over and leaves the thread with none, and ClearErrorInfo discards it. The
 * second test expects each thread to see and keep only the record it set itself.
 */
#include "platform/error_info.h"

#include <thread>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

constexpr Guid SomeIid = MakeGuid("{CAD5C640-E74E-45AD-B3DE-1E609FB93156}");

TEST(ErrorInfo, GetTakesTheThreadsInformation)
{
    // Clearing first keeps the test independent of any record an earlier test left on this thread.
    ClearErrorInfo();
    EXPECT_FALSE(GetErrorInfo());
    SetErrorInfo({ .Description = "first", .Source = "Lib.Class", .Interface = SomeIid });
    SetErrorInfo({ .Description = "second", .Source = "Lib.Class", .Interface = SomeIid });
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Description, "second");
    EXPECT_EQ(info->Source, "Lib.Class");
    EXPECT_EQ(info->Interface, SomeIid);
    EXPECT_FALSE(GetErrorInfo()); // taken

    SetErrorInfo({ .Description = "dropped", .Source = {}, .Interface = {} });
    ClearErrorInfo();
    EXPECT_FALSE(GetErrorInfo());
}

TEST(ErrorInfo, EachThreadHasItsOwn)
{
    ClearErrorInfo();
    SetErrorInfo({ .Description = "main thread", .Source = {}, .Interface = SomeIid });
    bool other_saw_any = true;
    std::string other_read_back;
    std::thread other(
        [&]
        {
            other_saw_any = GetErrorInfo().has_value();
            SetErrorInfo({ .Description = "other thread", .Source = {}, .Interface = {} });
            // value_or turns a missing record into an empty description instead of an exception on
            // this thread.
            other_read_back = GetErrorInfo().value_or(ErrorInfo{}).Description;
            SetErrorInfo({ .Description = "left behind", .Source = {}, .Interface = {} });
        });
    other.join();
    EXPECT_FALSE(other_saw_any);
    EXPECT_EQ(other_read_back, "other thread");
    auto const mine = GetErrorInfo();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->Description, "main thread");
}

} // namespace
} // namespace qx::platform
