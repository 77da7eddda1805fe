/*
 * Opens a registry key for tests with creation allowed, and turns a failed open into an exception
 * instead of an empty result.
 */
#include "tests/support/registry_key.h"

#include <stdexcept>
#include <string>

namespace qx::test
{

platform::RegistryKey OpenKey(std::string_view path)
{
    auto key = platform::RegistryKey::Open(path, true);
    if (!key)
    {
        throw std::runtime_error("cannot open key " + std::string(path));
    }
    return *key;
}

} // namespace qx::test
