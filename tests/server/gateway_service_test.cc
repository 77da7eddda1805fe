/*
 * Checks the monitor's port search when the gateway it creates cannot listen, and what its log
 * window shows while doing so. The fixture writes the port base, the debug flag and the log
 * directory to the registry key before the monitor is built, so Create reads the base of a block
 * of eleven ports the test holds busy. The monitor is built with a factory that makes a gateway
 * service and passes it the monitor's log function. Its lines reach a LineList with the time
 * prefix cut off. Lines flushes the monitor's log and takes what has gathered so far.
 */
#include "server/gateway_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "platform/registry.h"
#include "server/monitor.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

// The monitor's lines as the window would show them, without the time.
class LineList : public LogLineView
{
public:
    std::size_t LineCount() const override
    {
        return lines.size();
    }

    void ClearLines() override
    {
        lines.clear();
    }

    void AddLine(std::string const& line) override
    {
        // Keeps only what follows the first " - " separator: a line "stamp - Gateway Monitor has
        // been started" is stored as "Gateway Monitor has been started", which the test compares
        // with whole expected texts.
        lines.push_back(line.substr(line.find(" - ") + 3));
    }

    std::vector<std::string> lines;
};

// Counts the lines that begin with the given text; the test uses it to count one start's failure
// lines, one per port tried.
std::size_t CountStartingWith(std::vector<std::string> const& lines, std::string const& start)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](std::string const& line) { return line.starts_with(start); }));
}

class GatewayServiceTest : public ::testing::Test
{
protected:
    GatewayServiceTest()
    {
        // The values are written before the monitor exists so that Create finds the held block's
        // base as port, debug logging on and the sandbox as log directory.
        auto key = platform::RegistryKey::Open(MonitorKeyPath, true);
        key->WriteInteger("Port", ports.Base());
        key->WriteInteger("Debug", 1);
        key->WriteString("LogDir", sandbox.Root().string());

        MonitorServiceFactories factories;
        factories.Gateway = [](ServiceLogFunction log)
        {
            return MakeGatewayService(std::move(log));
        };
        monitor = std::make_unique<TqxmMonitor>(std::move(factories), nullptr);
        monitor->SetLogView(&list);
        monitor->Create();
    }

    std::vector<std::string> Lines()
    {
        monitor->FlushLog();
        // std::exchange returns the gathered lines and leaves the list empty, so each call yields
        // only the lines logged since the previous call.
        return std::exchange(list.lines, {});
    }

    test::Sandbox sandbox;
    // Eleven consecutive ports from Base() are held busy, so every port one start tries is taken
    // until Release frees some.
    test::HeldPorts ports{ 11 };
    LineList list;
    std::unique_ptr<TqxmMonitor> monitor;
};

TEST_F(GatewayServiceTest, ElevenBusyPortsEndTheRunAndTheNextRunFindsAFreedOne)
{
    std::uint16_t const base = ports.Base();
    // With all eleven held, the start tries base through base + 10, logs one failure line per port
    // and a closing line, and leaves the monitor inactive.
    monitor->DoStart();
    EXPECT_FALSE(monitor->IsActive());
    auto lines = Lines();
    EXPECT_EQ(CountStartingWith(lines, "Gateway Monitor cannot be started at port "), 11u);
    EXPECT_EQ(
        lines.front(),
        "Gateway Monitor cannot be started at port " + std::to_string(base) +
            ".  Searching for an available port.The gateway cannot listen on port " + std::to_string(base) +
            ": Address already in use");
    EXPECT_EQ(lines.back(), "Gateway Monitor cannot be started. Check for an available port.");

    // The expectations below rely on the port at base + 6 being free after this while base to base
    // + 5 stay held: six failure lines, then a start at base + 6.
    ports.Release(6);
    monitor->DoStart();
    EXPECT_TRUE(monitor->IsActive());
    lines = Lines();
    EXPECT_EQ(CountStartingWith(lines, "Gateway Monitor cannot be started at port "), 6u);
    EXPECT_EQ(lines.back(), "Gateway Monitor has been started at port " + std::to_string(base + 6) + ".");
    EXPECT_TRUE(test::PortAcceptsConnections(static_cast<std::uint16_t>(base + 6)));

    // Stopped, the port is free again; started again, the gateway takes it again.
    monitor->DoStop();
    EXPECT_FALSE(monitor->IsActive());
    EXPECT_EQ(monitor->Gateway(), nullptr);
    EXPECT_TRUE(test::PortIsFree(static_cast<std::uint16_t>(base + 6)));
    // SetActive(true) brings the gateway back on the same port, which DoStop freed.
    monitor->SetActive(true);
    EXPECT_TRUE(monitor->IsActive());
    EXPECT_TRUE(test::PortAcceptsConnections(static_cast<std::uint16_t>(base + 6)));
}

} // namespace
} // namespace qx
