#include "tests/server/gateway_harness.h"

#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "core/file_list_stream.h"
#include "core/record_stream.h"

namespace qx::test
{

GatewayHarness::~GatewayHarness()
{
    // The gateway holds pointers to Remotes, Policies and PoliciesLock, so it is ended here while
    // they still exist.
    Gateway.reset();
}

void GatewayHarness::Start(GatewayLogFunction on_log, std::uint64_t cache_disk_reserve, std::uint16_t port)
{
    // Any earlier gateway is ended before the new one is made, so two gateways never hold the same
    // stores at once.
    Gateway.reset();
    GatewaySettings settings;
    settings.MachineID = OwnMachine;
    settings.Timings.Endpoint = FastEndpointTimings();
    settings.OnLog = std::move(on_log);
    settings.ListenAddress = "127.0.0.1";
    settings.AddressCache = nullptr;
    // The stores go in by address, so a test reads and changes the very registry and policies the
    // gateway uses.
    settings.FolderStores = GatewayFolderStores{ &Remotes, &Policies, &PoliciesLock, cache_disk_reserve };
    settings.FolderStores.MaxRegistrationsPerMachine = MaxRegistrationsPerMachine;
    settings.FolderStores.MaxRemoteRegistrations = MaxRemoteRegistrations;
    settings.FolderStores.RequestBounds = RequestBounds;
    settings.FolderStores.CacheFileReserve = CacheFileReserve;
    settings.FolderStores.ListingCacheBytes = ListingCacheBytes;
    Gateway = std::make_unique<TQxGateway>(std::move(settings));
    Gateway->SetPort(port);
    // ASSERT_TRUE in a void function returns from Start on failure, which leaves Gateway made but
    // not listening.
    ASSERT_TRUE(Gateway->Open());
}

std::unique_ptr<SimulatedMachine> GatewayHarness::Machine(std::string machine_id, platform::Clock const& clock)
{
    auto machine = std::make_unique<SimulatedMachine>(
        Gateway->ListeningPort(),
        std::move(machine_id),
        FastEndpointTimings(),
        clock);
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return a value; a failed connect or
    // identification marks the test failed but still hands back the machine.
    EXPECT_TRUE(machine->Connect());
    EXPECT_TRUE(machine->IdentifyAndWait(ServerRoleName));
    return machine;
}

bool GatewayHarness::AddRemoteFolder(
    std::string const& folder_id,
    std::string const& name,
    std::string const& owner,
    std::function<void(TQxRemoteFolderItem&)> const& more)
{
    // The lock is held across Add, the caller's extra setup and SaveItem, so the item is saved
    // fully set.
    std::scoped_lock lock{ Remotes.Mutex() };
    auto& item = Remotes.Add();
    item.SetId(folder_id);
    item.SetName(name);
    item.SetOwner(owner);
    item.SetAllowed(true);
    if (more)
    {
        more(item);
    }
    return Remotes.SaveItem(item);
}

std::vector<std::uint8_t> GatewayHarness::ListOf(std::string const& machine_id, std::vector<std::uint8_t> const& rest)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    // The record opens with its version; the machine ID follows, and Rest is appended as raw
    // bytes.
    BeginRecord(writer, FileListVersion, QXPROP_VERSION);
    writer.WriteInteger(QXPROP_MACHINEID);
    writer.WriteString(machine_id);
    writer.Write(rest);
    return stream.TakeBytes();
}

} // namespace qx::test
