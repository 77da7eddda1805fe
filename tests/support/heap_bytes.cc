#include "tests/support/heap_bytes.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_SANITIZER_HEAP 1
#endif
#endif

#if defined(QX_SANITIZER_HEAP)
// The sanitizers' allocator interface (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qx::test
{

std::size_t LiveHeapBytes()
{
#if defined(QX_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks in the arenas and blocks mapped on their own.
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace qx::test
