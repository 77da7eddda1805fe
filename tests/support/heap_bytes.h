// The bytes the process's heap holds for its callers right now, for tests that measure what
// something keeps: deterministic where RSS is not (sanitizers quarantine freed blocks, allocators
// keep freed pages).
#pragma once

#include <cstddef>

namespace qx::test
{

// Allocated and not yet freed, by the sanitizer's allocator when one is built in, else by the C
// library's.
std::size_t LiveHeapBytes();

} // namespace qx::test
