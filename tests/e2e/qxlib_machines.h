// The QxLib end-to-end tests' two machines: A in a home of its own with a session bus (its
// qxserver started by the test), and B, this process, working through libqxlib.so; B may start a
// qxserver of its own on a second bus to contribute. The servers are stopped when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "platform/com_base.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"

namespace qx::test
{

// A folder B joined: its top entry and its folder object, logged on.
struct JoinedFolder
{
    platform::ComPtr<automation::IQxFile> Root;
    platform::ComPtr<automation::IQxFolder> Folder;
};

class QxLibMachines : public ::testing::Test
{
protected:
    // Skips the test when there is no dbus-send or no session bus to be had.
    void SetUp() override;
    // Ends both servers.
    void TearDown() override;

    // Services.reload of the folder on Environment's bus, until the server answers it (30 s).
    bool Reload(std::map<std::string, std::string> const& environment, std::string const& folder_id) const;

    // The FolderID the gateway gives for Name, once the folder's registration reached it; empty
    // (with a test failure) when it does not within PublishTimeout.
    static std::string FindAtGateway(
        automation::IQxFolders& folders,
        std::uint16_t gateway_port,
        std::string const& name);

    // B joins the folder at the gateway as the wizard does (contributing HomePath when given),
    // lists the shared folders and logs the joined one on. Null members (with a test failure)
    // when a step fails.
    static JoinedFolder Join(
        automation::IQxFolders& folders,
        std::string const& folder_id,
        std::uint16_t gateway_port,
        std::string const& name,
        std::string const& password,
        std::filesystem::path const& home_path = {});

    // B's qxserver on a bus of its own, on free ports, logging at level 8 into B's "logs" folder,
    // told to reload the folder; its environment (empty, with a test failure, when it did not
    // start).
    std::map<std::string, std::string> StartServerB(std::string const& folder_id);

    // A machine's environment with Bus as its session bus, for Qt's offscreen platform.
    static std::map<std::string, std::string> OnBus(Sandbox const& machine, PrivateSessionBus const& bus);

    std::filesystem::path BLogs() const
    {
        return machine_b_.Root() / "logs";
    }

    // Machine A's home first: B's, made after it, is this process's own.
    Sandbox machine_a_;
    Sandbox machine_b_;
    std::unique_ptr<PrivateSessionBus> bus_a_;
    std::unique_ptr<PrivateSessionBus> bus_b_;
    std::string dbus_send_;
    std::map<std::string, std::string> a_environment_;
    std::unique_ptr<ChildProcess> server_a_;
    std::unique_ptr<ChildProcess> server_b_;
};

} // namespace qx::test
