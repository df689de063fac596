// The displays of a session (the monitors, else one fallback) and a viewport's first settings.
#include "host/desktop/capture.h"

#include <algorithm>

#include "host/desktop/displays.h"

namespace veloran::capture {

Viewport Viewport::from_display(const DisplayInfo& d, bool saver) {
    Viewport v;
    v.x = d.x;
    v.y = d.y;
    v.w = d.w;
    v.h = d.h;
    v.out_w = std::min<std::uint32_t>(d.w, saver ? 1024 : 1280);
    v.out_h = std::min<std::uint32_t>(d.h, saver ? 576 : 720);
    v.fps = saver ? 6 : 10;
    v.quality = saver ? 45 : 65;
    return v;
}

DisplayInfo fallback_display() { return DisplayInfo{"0", "Screen", 1920, 1080, 0, 0, true}; }

std::vector<DisplayInfo> list_displays() {
    auto list = displays::monitors();
    if (list.empty()) list.push_back(fallback_display());
    return list;
}

}  // namespace veloran::capture
