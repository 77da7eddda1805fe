/*
 * Sets up the two QxLib machines around each test and gives the tests shared steps on them. SetUp
 * needs dbus-send and a private bus for A, and builds A's environment from them. StartServerB
 * writes Monitor settings into this process's registry, which is B's. It then starts B's bus and
 * qxserver and sends the folder a reload. TearDown stops whichever servers were started.
 */
#include "tests/e2e/qxlib_machines.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <signal.h>

#include "tests/e2e/two_machines.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace qx::test
{

using namespace std::chrono_literals;
using platform::S_OK;

void QxLibMachines::SetUp()
{
    dbus_send_ = FindProgram("dbus-send");
    if (dbus_send_.empty())
    {
        // Skipping here leaves bus_a_ null and a_environment_ empty, so the test body never runs.
        GTEST_SKIP() << "dbus-send is not installed";
    }
    bus_a_ = std::make_unique<PrivateSessionBus>();
    if (!bus_a_->Available())
    {
        GTEST_SKIP() << bus_a_->Problem();
    }
    a_environment_ = OnBus(machine_a_, *bus_a_);
}

std::map<std::string, std::string> QxLibMachines::OnBus(Sandbox const& machine, PrivateSessionBus const& bus)
{
    // Merged lets the second map win, so the bus address and offscreen platform replace any values
    // the sandbox already set.
    return Merged(
        machine.Environment(),
        { { "DBUS_SESSION_BUS_ADDRESS", bus.Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
}

void QxLibMachines::TearDown()
{
    // B's server is stopped before A's, each with up to 20 s to exit; servers never started are
    // null and skipped.
    for (auto* server : { &server_b_, &server_a_ })
    {
        if (*server)
        {
            (*server)->Signal(SIGTERM);
            (*server)->Wait(20s);
        }
    }
}

bool QxLibMachines::Reload(std::map<std::string, std::string> const& environment, std::string const& folder_id) const
{
    // A failed call is retried until dbus-send exits with status 0 or 30 s pass.
    return WaitFor(
        [&] { return CallServices(dbus_send_, environment, "reload", { "string:" + folder_id }).Status == 0; },
        30s);
}

std::string QxLibMachines::FindAtGateway(
    automation::IQxFolders& folders,
    std::uint16_t gateway_port,
    std::string const& name)
{
    std::string found_id;
    std::int32_t code = -1;
    // Success needs both S_OK and a result code of 0; the last code seen is printed when the wait
    // runs out.
    bool const found = WaitFor(
        [&]
        { return folders.FindFolderByName("127.0.0.1", gateway_port, name, &found_id, &code) == S_OK && code == 0; },
        PublishTimeout);
    EXPECT_TRUE(found) << code;
    return found ? found_id : std::string{};
}

JoinedFolder QxLibMachines::Join(
    automation::IQxFolders& folders,
    std::string const& folder_id,
    std::uint16_t gateway_port,
    std::string const& name,
    std::string const& password,
    std::filesystem::path const& home_path)
{
    JoinedFolder joined;
    platform::ComPtr<automation::IQxFolder> made;
    // Short-circuiting stops at the first failed step; an empty home_path skips HomePath, and a
    // given one gets a trailing "/" as PublishFolder gives A's share.
    bool const saved = folders.NewVaskFolder(folder_id, made.Put()) == S_OK && made && made->put_name(name) == S_OK &&
        made->put_Host("127.0.0.1") == S_OK && made->put_Port(gateway_port) == S_OK &&
        made->put_PassivePassword(password) == S_OK &&
        (home_path.empty() || made->put_HomePath(home_path.string() + "/") == S_OK) && made->SaveToRegistry() == S_OK;
    EXPECT_TRUE(saved);
    platform::ComPtr<automation::IQxFiles> shared;
    platform::ComPtr<automation::IQxFile> root;
    platform::ComPtr<automation::IQxFolder> folder;
    platform::HResult logon = -1;
    // The shared folders are listed with an empty id before FileById looks the folder up; the
    // logon must give S_OK and a result of 0, or Root and Folder stay null.
    if (saved && folders.Populate("", shared.Put()) == S_OK && folders.FileById(folder_id, root.Put()) == S_OK &&
        root && root->get_VaskFolder(folder.Put()) == S_OK && folder && folder->Logon("", &logon) == S_OK && logon == 0)
    {
        joined.Root = std::move(root);
        joined.Folder = std::move(folder);
    }
    EXPECT_TRUE(joined.Root) << "logon " << logon;
    return joined;
}

std::map<std::string, std::string> QxLibMachines::StartServerB(std::string const& folder_id)
{
    std::filesystem::create_directories(BLogs());
    // Gateway on Base, music on Base + 1; the ports stay held while the bus starts and are let go
    // only just before qxserver needs to bind them.
    HeldPorts ports{ 2 };
    WriteMonitorSettings(ports.Base(), static_cast<std::uint16_t>(ports.Base() + 1), BLogs());
    bus_b_ = std::make_unique<PrivateSessionBus>();
    if (!bus_b_->Available())
    {
        ADD_FAILURE() << bus_b_->Problem();
        return {};
    }
    auto environment = OnBus(machine_b_, *bus_b_);
    ports.ReleaseAll();
    server_b_ = StartQxServer(QXSERVER_PATH, environment, machine_b_.Root() / "qxserver.out", ports.Base());
    if (!server_b_->Running() || !Reload(environment, folder_id))
    {
        ADD_FAILURE() << "B's qxserver did not start or take the folder";
        return {};
    }
    return environment;
}

} // namespace qx::test
