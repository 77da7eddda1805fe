// The end-to-end tests' machines: a home with its own session bus and qxserver, and machine A's
// folder published through QxLib by the publish_folder helper run in A's home.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/ports.h"

namespace qx::test
{

// The server's first connect pass, the registration and the quiet time before a list goes out
// take about ten seconds; the sanitizers slow everything down.
inline constexpr std::chrono::seconds PublishTimeout{ 60 };

// Base with More's values added (More wins).
std::map<std::string, std::string> Merged(
    std::map<std::string, std::string> base,
    std::map<std::string, std::string> const& more);

// Writes the Monitor settings of the machine whose registry this process uses.
void WriteMonitorSettings(std::uint16_t gateway_port, std::uint16_t mp3_port, std::filesystem::path const& log_dir);

// Starts qxserver (QxServerPath) in Environment's home; it runs once its gateway accepts
// connections (checked with EXPECT).
std::unique_ptr<ChildProcess> StartQxServer(
    std::string const& qxserver_path,
    std::map<std::string, std::string> const& environment,
    std::filesystem::path const& output,
    std::uint16_t gateway_port);

struct PublishedFolder
{
    std::string FolderId;
    std::string MachineId; // A's
    std::uint16_t GatewayPort = 0;
};

// Runs the publish helper in Environment's home (Root) with free ports for the gateway and music:
// Name shares Share with the browse password, a workflow folder when Attributes (its definitions,
// "|"-separated) are given. Empty FolderId when the helper failed (Problem says why).
PublishedFolder PublishFolder(
    std::string const& helper_path,
    std::map<std::string, std::string> const& environment,
    std::filesystem::path const& root,
    std::string const& name,
    std::filesystem::path const& share,
    std::string const& password,
    std::string* problem,
    std::string const& attributes = {});

// The same on the first two of Ports (gateway, then music), which it lets go.
PublishedFolder PublishFolder(
    std::string const& helper_path,
    std::map<std::string, std::string> const& environment,
    std::filesystem::path const& root,
    HeldPorts& ports,
    std::string const& name,
    std::filesystem::path const& share,
    std::string const& password,
    std::string* problem,
    std::string const& attributes = {});

} // namespace qx::test
