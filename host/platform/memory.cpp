// The allocator's arena cap: mallopt where the C library is glibc.
#include "host/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veloran::platform {

void limit_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
}

}  // namespace veloran::platform
