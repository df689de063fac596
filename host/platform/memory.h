// The process's own memory allocator.
#pragma once

namespace veloran::platform {

// Caps the allocator's arenas (glibc's M_ARENA_MAX); nothing elsewhere.
void limit_allocator_arenas(int arenas);

}  // namespace veloran::platform
