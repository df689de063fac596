// Geometry and bitrate of one encoder run, from the captured rectangle and the rate.
#pragma once

#include <cstdint>

namespace veloran::video {

struct CaptureSettings {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    std::uint32_t out_w = 0, out_h = 0;
    std::uint32_t fps = 0;
    std::uint32_t kbit = 0;
    bool operator==(const CaptureSettings&) const = default;

    static CaptureSettings from_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t fps);
};

// A side as the encoder takes it: even, and at least 16.
std::uint32_t even_at_least_16(std::uint32_t v);
// The bitrate tier of an output of this many pixels.
std::uint32_t tier_kbit(std::uint64_t pixels);

}  // namespace veloran::video
