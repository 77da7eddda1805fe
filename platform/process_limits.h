// The process's limit on open files: every connection of the gateway holds one descriptor.
#pragma once

#include <cstdint>

namespace qx::platform
{

// The soft limit on open descriptors (1,024 when it cannot be read).
std::uint64_t OpenFileLimit();

// Raises the soft limit to the hard limit (a desktop's soft limit of 1,024 would cap a gateway
// near a thousand peers). Gives the soft limit afterwards.
std::uint64_t RaiseOpenFileLimit();

} // namespace qx::platform
