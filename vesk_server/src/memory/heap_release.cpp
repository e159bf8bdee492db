#include "memory/heap_release.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk::detail {

void giveFreedMemoryBack() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
    // malloc_trim leaves the free top of a thread's own arena in place, and
    // the relay's loop runs on a thread of its own beside a window. Freeing
    // a block of at least 64 KiB next to that top has glibc trim it: one
    // taken from the top (it is under the mmap threshold) does just that.
    constexpr std::size_t trimmingBlockBytes = 96u << 10;
    if (void* block = std::malloc(trimmingBlockBytes)) {
        static_cast<volatile char*>(block)[0] = 0;  // kept: a pair the compiler may drop
        std::free(block);
    }
#endif
}

}  // namespace vesk::detail
