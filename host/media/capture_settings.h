// Geometry and bitrate of one encoder run.
#pragma once

#include <cstdint>

namespace veloran::video {

struct Kadar {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    std::uint32_t out_w = 0, out_h = 0;
    std::uint32_t fps = 0;
    std::uint32_t kbit = 0;
    bool operator==(const Kadar&) const = default;

    static Kadar skaliran(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t fps);
};

}  // namespace veloran::video
