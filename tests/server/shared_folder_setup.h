// Shared folders of this machine for the tests of the folder servers and their publication: share
// keys written as the wizard writes them, and the names a gateway lists for a folder path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/simulated_machine.h"

namespace qx::test
{

struct ShareSettings
{
    std::string Name = "Shared";
    std::filesystem::path Home{};
    std::string Host = "127.0.0.1";
    std::int32_t Port = 3215;
    std::string AlternativeHosts{}; // "host:port;host:port"
    bool CanRegister = true;
};

// The share key of FolderID (its owner is this machine).
void WriteShare(std::string const& folder_id, ShareSettings const& settings);
void DeleteShare(std::string const& folder_id);

// This machine's MachineID (before anything asked for it) and the Monitor key's "Port".
void SetMachineID(std::string const& machine_id);
void SetMonitorPort(std::int32_t port);

// The names of every contributor's list of Relative for FolderID, as the gateway hands them to
// Machine (identified already); nothing when the gateway knows no contributor or does not answer
// any of its messages within Wait.
std::optional<std::vector<std::string>> GatewayNames(
    SimulatedMachine& machine,
    std::string const& folder_id,
    std::string const& relative,
    std::chrono::milliseconds wait = std::chrono::seconds{ 5 });

} // namespace qx::test
