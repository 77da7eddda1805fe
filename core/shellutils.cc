#include "core/shellutils.h"

#include <mutex>

#include "platform/identity.h"
#include "platform/registry.h"

namespace qx
{

namespace
{

// The text a failed computer-name query gives (the width of the longest Windows name plus one).
constexpr std::string_view UnknownComputerName = "                ";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        auto const lower = [](char c)
        {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i]))
        {
            return false;
        }
    }
    return true;
}

} // namespace

EAbort::EAbort()
    : std::runtime_error("Operation aborted")
{
}

std::string GetGlobalId()
{
    // The MachineID is process-wide; it is remembered with the registry file it came from.
    struct Cache
    {
        std::mutex Mutex;
        std::string RegistryPath;
        std::string MachineId;
    };
    static Cache cache;

    std::string const registry_path = platform::CurrentUserRegistryPath().string();
    std::scoped_lock lock{ cache.Mutex };
    if (!cache.MachineId.empty() && cache.RegistryPath == registry_path)
    {
        return cache.MachineId;
    }

    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    if (!key)
    {
        throw EAbort();
    }
    std::optional<std::string> machine_id;
    auto const stored = key->ReadString("GlobalId");
    if (stored.Ok())
    {
        machine_id = stored.Value;
    }
    else if (stored.Status == platform::RegistryStatus::Absent)
    {
        std::string const fresh = platform::NewGuidText();
        if (!fresh.empty())
        {
            // Another process may store its own between our read and this write; whichever
            // was first stands and both use it.
            machine_id = key->CreateStringIfAbsent("GlobalId", fresh);
        }
    }
    if (!machine_id || machine_id->empty())
    {
        throw EAbort();
    }
    cache.RegistryPath = registry_path;
    cache.MachineId = *machine_id;
    return cache.MachineId;
}

bool IsValidMachineID(std::string_view machine_id)
{
    return !EqualsIgnoringAsciiCase(machine_id, "UNKNOWN");
}

std::string GetLocalUserName()
{
    return platform::UserName();
}

std::string GetLocalComputerName()
{
    std::string name = platform::ComputerName();
    if (name.empty())
    {
        return std::string(UnknownComputerName);
    }
    return name;
}

} // namespace qx
