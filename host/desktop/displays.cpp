// The monitors: one row per readable monitor, named by its position.
#include "host/desktop/displays.h"

namespace veloran::displays {

// A nullopt record is skipped, so ids stay consecutive over readable monitors only: "0", "1", ...
// with names counted from 1.
bool add_monitor(const std::optional<platform::MonitorRecord>& info, std::vector<capture::DisplayInfo>& list) {
    if (!info) return true;
    const auto n = list.size();
    const auto& rc = info->rc;
    // The difference is taken in 64 bits so hi - lo cannot overflow; an inverted edge pair gives
    // 0. Example: left -1920, right 0 gives width 1920.
    auto extent = [](std::int32_t lo, std::int32_t hi) {
        std::int64_t d = std::int64_t(hi) - lo;
        return d < 0 ? 0u : static_cast<std::uint32_t>(d);
    };
    capture::DisplayInfo d;
    d.id = std::to_string(n);
    d.name = "Monitor " + std::to_string(n + 1);
    d.w = extent(rc.left, rc.right);
    d.h = extent(rc.top, rc.bottom);
    d.x = rc.left;
    d.y = rc.top;
    d.primary = info->primary;
    list.push_back(std::move(d));
    return true;
}

std::vector<capture::DisplayInfo> monitors() {
    std::vector<capture::DisplayInfo> list;
    for (const auto& info : platform::current().enum_monitors()) add_monitor(info, list);
    // The fallback row keeps monitors from ever returning an empty list.
    if (list.empty()) list.push_back(capture::fallback_display());
    return list;
}

}  // namespace veloran::displays
