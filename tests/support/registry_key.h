// Keys of the current user's registry for tests (the sandbox's, since it sets HOME).
#pragma once

#include <string_view>

#include "platform/registry.h"

namespace qx::test
{

// The key at Path, created when missing; throws std::runtime_error when it cannot be had.
platform::RegistryKey OpenKey(std::string_view path);

} // namespace qx::test
