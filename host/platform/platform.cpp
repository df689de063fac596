// The platform in use: the native one or a test's fake.
#include "host/platform/platform.h"

#include <mutex>

namespace veloran::platform {
namespace {
Platform* g_override = nullptr;
}

Platform& current() {
    if (g_override) return *g_override;
    static std::unique_ptr<Platform> native = make_native();
    return *native;
}

void set_current(Platform* p) { g_override = p; }

}  // namespace veloran::platform
