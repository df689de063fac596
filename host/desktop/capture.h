// The displays a session offers and the captured rectangle (the viewport).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veloran::capture {

struct DisplayInfo {
    std::string id;    // enumeration position, "0", "1", ...
    std::string name;  // "Monitor 1", ...
    std::uint32_t w = 0, h = 0;
    std::int32_t x = 0, y = 0;
    bool primary = false;
    bool operator==(const DisplayInfo&) const = default;
};

struct Viewport {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    std::uint32_t out_w = 0, out_h = 0;
    std::uint32_t fps = 0;
    std::uint8_t quality = 0;
    bool operator==(const Viewport&) const = default;

    static Viewport from_display(const DisplayInfo& d, bool saver);
};

// The display a session assumes when no monitor can be read: "0", "Screen", 1920x1080, primary.
DisplayInfo fallback_display();

std::vector<DisplayInfo> list_displays();

}  // namespace veloran::capture
