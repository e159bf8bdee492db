#include "core/allocator_tuning.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace marlinth {

void keepLargeBuffersForReuse() noexcept {
#if defined(__GLIBC__)
    constexpr int keptBytes = 32 << 20;  // the most glibc lets the heap serve
    mallopt(M_MMAP_THRESHOLD, keptBytes);
    mallopt(M_TRIM_THRESHOLD, keptBytes);
#endif
}

}  // namespace marlinth
