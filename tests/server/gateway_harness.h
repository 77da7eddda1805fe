// A gateway for tests of its folder services: listening on 127.0.0.1 (a free port), with its own
// remote registrations and policies (in the test's registry), and machines connected to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/policies.h"
#include "platform/clock.h"
#include "platform/identity.h"
#include "server/gateway.h"
#include "server/remotes.h"
#include "tests/server/simulated_machine.h"

namespace qx::test
{

class GatewayHarness
{
public:
    // Not listening yet; Start does that.
    GatewayHarness() = default;
    ~GatewayHarness();

    // A new gateway (any earlier one closed first) on Port (0: any free one), or a test failure
    // when it cannot listen.
    void Start(
        GatewayLogFunction on_log = {},
        std::uint64_t cache_disk_reserve = DefaultCacheDiskReserve,
        std::uint16_t port = 0);

    // A connected machine, identified as a folder server.
    std::unique_ptr<SimulatedMachine> Machine(
        std::string machine_id = platform::NewGuidText(),
        platform::Clock const& clock = platform::SystemClock());

    // Files Owner's folder in Remotes, as the owner's accepted registration does (the gateway
    // relays file requests only of folders it holds, and finds by name only accepted ones); More
    // sets what else a test needs. False when not saved.
    bool AddRemoteFolder(
        std::string const& folder_id,
        std::string const& name,
        std::string const& owner,
        std::function<void(TQxRemoteFolderItem&)> const& more = {});

    // A file list as MachineID's folder server begins it (its list record up to its MachineID),
    // followed by Rest, which the gateway stores and hands out unread.
    static std::vector<std::uint8_t> ListOf(std::string const& machine_id, std::vector<std::uint8_t> const& rest = {});

    // The gateway's own MachineID.
    static constexpr char const* OwnMachine = "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}";

    // The bounds on other machines' registrations that Start gives the gateway.
    std::size_t MaxRegistrationsPerMachine = DefaultMaxRegistrationsPerMachine;
    std::size_t MaxRemoteRegistrations = DefaultMaxRemoteRegistrations;
    // What other machines' requests may file in Policies.
    TQxRequestBounds RequestBounds{};
    // The free file slots the cache's file system keeps.
    std::uint64_t CacheFileReserve = DefaultCacheFileReserve;
    std::size_t ListingCacheBytes = DefaultListingCacheBytes;

    TQxRemoteFolderCollection Remotes;
    TQxPoliceList Policies;
    std::mutex PoliciesLock;
    std::unique_ptr<TQxGateway> Gateway;
};

} // namespace qx::test
