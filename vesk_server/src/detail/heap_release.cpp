#include "detail/heap_release.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk::detail {

void giveFreedMemoryBack() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vesk::detail
