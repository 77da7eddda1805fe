// The program qxexplorer as a process on a private session bus: it registers QxLib from the
// build, opens its window offscreen and serves /Explorer under its bus name.
#include <chrono>
#include <filesystem>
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

// QxLib's registration names a library that is no longer there (moved, or built elsewhere): the
// start registers the one shipped with the program instead, and the explorer runs on.
TEST_F(QxExplorerProcessTest, ARegistrationWhoseLibraryIsGoneIsMadeAgainAtStart)
{
    std::filesystem::path const gone = sandbox_.Root() / "moved-away" / "libqxlib.so";
    ASSERT_TRUE(platform::RegisterClass({ automation::CLSID_QxFolders, "QxFolders", gone, "Apartment", "" }));
    test::ChildProcess explorer(QXEXPLORER_PATH, {}, environment_, (sandbox_.Root() / "qxexplorer.out").string());

    ASSERT_TRUE(test::WaitFor([&] { return Send("refresh").Status == 0; }, 30s));
    auto const registered = platform::FindRegisteredClass(automation::CLSID_QxFolders);
    ASSERT_TRUE(registered);
    EXPECT_NE(registered->LibraryPath, gone);
    EXPECT_TRUE(std::filesystem::is_regular_file(registered->LibraryPath)) << registered->LibraryPath;
    EXPECT_TRUE(explorer.Running());

    explorer.Signal(SIGTERM);
    EXPECT_TRUE(explorer.Wait(20s));
}

} // namespace
} // namespace qx
