#include "platform/debug_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

TEST(DebugOutput, GoesToTheSinkThatIsSet)
{
    std::vector<std::string> lines;
    auto const previous = SetDebugOutputSink([&lines](std::string_view line) { lines.emplace_back(line); });
    DebugOutput("first");
    DebugOutput("second line");
    auto const mine = SetDebugOutputSink(previous);
    EXPECT_TRUE(static_cast<bool>(mine));
    DebugOutput("to syslog, not to the test");
    EXPECT_EQ(lines, (std::vector<std::string>{ "first", "second line" }));
}

TEST(DebugOutput, ASinkMayTraceItself)
{
    std::vector<std::string> lines;
    auto const previous = SetDebugOutputSink(
        [&lines](std::string_view line)
        {
            lines.emplace_back(line);
            if (line == "outer")
            {
                DebugOutput("inner");
            }
        });
    DebugOutput("outer");
    SetDebugOutputSink(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{ "outer", "inner" }));
}

TEST(DebugOutput, WithoutASinkItNeverFails)
{
    auto const previous = SetDebugOutputSink({});
    DebugOutput("");
    DebugOutput(std::string(10000, 'x'));
    DebugOutput(std::string_view{ "with\0nul", 8 });
    SetDebugOutputSink(previous);
}

} // namespace
} // namespace qx::platform
