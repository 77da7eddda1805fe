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

// An empty sink puts syslog back: lines of any kind go there without failing, and none of them
// reaches the sink it replaced.
TEST(DebugOutput, AnEmptySinkSendsLinesToSyslogAgain)
{
    std::vector<std::string> lines;
    auto const previous = SetDebugOutputSink([&lines](std::string_view line) { lines.emplace_back(line); });
    auto const recording = SetDebugOutputSink({});
    ASSERT_TRUE(static_cast<bool>(recording));
    EXPECT_NO_THROW(DebugOutput(""));
    EXPECT_NO_THROW(DebugOutput(std::string(10000, 'x')));
    EXPECT_NO_THROW(DebugOutput(std::string_view{ "with\0nul", 8 }));
    EXPECT_FALSE(static_cast<bool>(SetDebugOutputSink(previous)));
    EXPECT_TRUE(lines.empty());
    recording("by hand"); // the sink handed back is the one that was set
    EXPECT_EQ(lines, (std::vector<std::string>{ "by hand" }));
}

} // namespace
} // namespace qx::platform
