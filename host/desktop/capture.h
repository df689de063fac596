// Monitors and the captured rectangle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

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

std::vector<DisplayInfo> list_displays();

// One PNG of the viewport's rectangle and the size grabbed (defined with the JPEG frames).
struct Grab {
    std::vector<std::uint8_t> png;
    std::uint32_t w = 0, h = 0;
};
common::Result<Grab> capture_png(const Viewport& v);

}  // namespace veloran::capture
