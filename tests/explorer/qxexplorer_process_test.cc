// The program qxexplorer as a process on a private session bus: it registers QxLib from the
// build, opens its window offscreen and serves /Explorer under its bus name.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;

class QxExplorerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dbus_send_ = test::FindProgram("dbus-send");
        if (dbus_send_.empty())
        {
            GTEST_SKIP() << "dbus-send is not installed";
        }
        bus_ = std::make_unique<test::PrivateSessionBus>();
        if (!bus_->Available())
        {
            GTEST_SKIP() << bus_->Problem();
        }
        environment_ = {
            { "DBUS_SESSION_BUS_ADDRESS", bus_->Address() },
            { "QT_QPA_PLATFORM", "offscreen" },
        };
    }

    test::RunResult Send(std::string const& method)
    {
        return test::RunProgram(
            dbus_send_,
            { "--session",
              "--print-reply",
              "--reply-timeout=10000",
              "--dest=com.harlund.VaskFolders.QxExplorer",
              "/Explorer",
              "com.harlund.VaskFolders.Explorer." + method },
            20s,
            environment_);
    }

    test::Sandbox sandbox_;
    std::unique_ptr<test::PrivateSessionBus> bus_;
    std::string dbus_send_;
    std::map<std::string, std::string> environment_;
};

TEST_F(QxExplorerProcessTest, StartsRegistersQxLibAndServesItsBusObject)
{
    EXPECT_FALSE(platform::FindRegisteredClass(automation::CLSID_QxFolders));
    test::ChildProcess explorer(QXEXPLORER_PATH, {}, environment_, (sandbox_.Root() / "qxexplorer.out").string());

    ASSERT_TRUE(test::WaitFor([&] { return Send("refresh").Status == 0; }, 30s));
    EXPECT_EQ(Send("newWindow").Status, 0);
    EXPECT_TRUE(platform::FindRegisteredClass(automation::CLSID_QxFolders));
    EXPECT_TRUE(explorer.Running());

    explorer.Signal(SIGTERM);
    EXPECT_TRUE(explorer.Wait(20s));
}

} // namespace
} // namespace qx
