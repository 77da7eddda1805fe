/*
 * Gives the end-to-end tests the steps both machines share. These merge environments, write
 * Monitor settings to the registry and start qxserver until its gateway accepts connections. They
 * also run the publish_folder helper and read its two output lines. PublishFolder holds a pair of
 * free ports and passes them to the helper. It releases them after the helper exits, so the
 * qxserver started afterwards can bind the gateway port.
 */
#include "tests/e2e/two_machines.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace qx::test
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::map<std::string, std::string> Merged(
    std::map<std::string, std::string> base,
    std::map<std::string, std::string> const& more)
{
    // Base {A=1, B=2} merged with {B=3} gives {A=1, B=3}.
    for (auto const& [name, value] : more)
    {
        base[name] = value;
    }
    return base;
}

void WriteMonitorSettings(std::uint16_t gateway_port, std::uint16_t mp3_port, fs::path const& log_dir)
{
    auto monitor = platform::RegistryKey::Open(MonitorKeyPath, true);
    // A failed ASSERT here returns from this function only; the calling test continues with the
    // failure recorded.
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->WriteInteger("Port", gateway_port));
    ASSERT_TRUE(monitor->WriteInteger("MP3Server Port", mp3_port));
    ASSERT_TRUE(monitor->WriteInteger("Debug", 8));
    ASSERT_TRUE(monitor->WriteString("LogDir", log_dir.string()));
}

std::unique_ptr<ChildProcess> StartQxServer(
    std::string const& qxserver_path,
    std::map<std::string, std::string> const& environment,
    fs::path const& output,
    std::uint16_t gateway_port)
{
    auto server = std::make_unique<ChildProcess>(
        qxserver_path,
        std::vector<std::string>{},
        environment,
        output.string());
    // The wait also ends when the process exits, so a server that dies early does not cost the
    // full 30 s, and the next check prints its output.
    EXPECT_TRUE(WaitFor([&] { return PortAcceptsConnections(gateway_port) || !server->Running(); }, 30s));
    EXPECT_TRUE(server->Running()) << ReadFile(output);
    return server;
}

PublishedFolder PublishFolder(
    std::string const& helper_path,
    std::map<std::string, std::string> const& environment,
    fs::path const& root,
    std::string const& name,
    fs::path const& share,
    std::string const& password,
    std::string* problem,
    std::string const& attributes)
{
    HeldPorts ports{ 2 };
    return PublishFolder(helper_path, environment, root, ports, name, share, password, problem, attributes);
}

PublishedFolder PublishFolder(
    std::string const& helper_path,
    std::map<std::string, std::string> const& environment,
    fs::path const& root,
    HeldPorts& ports,
    std::string const& name,
    fs::path const& share,
    std::string const& password,
    std::string* problem,
    std::string const& attributes)
{
    fs::path const log_dir = root / "logs";
    fs::create_directories(log_dir);
    PublishedFolder published;
    published.GatewayPort = ports.Base();
    // With Base 40000 the helper gets "40000" and "40001"; the share path gets a trailing "/".
    std::vector<std::string> arguments{ std::to_string(ports.Base()),
                                        std::to_string(ports.Base() + 1),
                                        log_dir.string(),
                                        name,
                                        share.string() + "/",
                                        password };
    if (!attributes.empty())
    {
        arguments.push_back(attributes);
    }
    auto const run = RunProgram(helper_path, arguments, 30s, environment);
    // Released whatever the outcome, so the test's qxserver can bind the gateway port afterwards.
    ports.ReleaseAll();
    if (run.Status != 0)
    {
        *problem = run.Output;
        return published;
    }
    // The helper prints the FolderID, then A's MachineID, one per line.
    std::istringstream lines(run.Output);
    std::getline(lines, published.FolderId);
    std::getline(lines, published.MachineId);
    return published;
}

} // namespace qx::test
