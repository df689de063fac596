// Geometry and bitrate of one encoder run: sides made even, the output scaled into 1920x1080.
#include "host/media/capture_settings.h"

#include <algorithm>

namespace veloran::video {

namespace {

std::uint32_t scaled(std::uint32_t v, double s) {
    double d = std::clamp(static_cast<double>(v) * s, 0.0, 4294967295.0);
    // Truncation followed by clearing the low bit rounds down to an even number. For example, 1001
    // * 1.0 gives 1000.
    return static_cast<std::uint32_t>(d) & ~1u;
}

}  // namespace

// Examples: 0 and 15 give 16, 17 gives 16, and 1921 gives 1920.
std::uint32_t even_at_least_16(std::uint32_t v) { return (v < 17 ? 16u : v) & ~1u; }

std::uint32_t tier_kbit(std::uint64_t pixels) {
    if (pixels <= 409600) return 600;
    if (pixels <= 921600) return 1200;
    if (pixels <= 2073600) return 2000;
    return 3500;
}

CaptureSettings CaptureSettings::from_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    CaptureSettings k;
    k.w = even_at_least_16(w);
    k.h = even_at_least_16(h);
    // s never exceeds 1, so the output is never scaled up. For example, 2560x1440 gives s = 0.75
    // and an output of 1920x1080, which is 2073600 pixels and so the 2000 kbit tier.
    double s = std::min({1920.0 / k.w, 1080.0 / k.h, 1.0});
    k.out_w = scaled(k.w, s);
    k.out_h = scaled(k.h, s);
    k.kbit = tier_kbit(static_cast<std::uint64_t>(k.out_w) * k.out_h);
    // A rate of 0 becomes 1, and any rate above 30 becomes 30.
    k.fps = fps == 0 ? 1 : std::min<std::uint32_t>(fps, 30);
    // C++'s % truncates toward zero, so this rounds toward zero to an even value: 5 gives 4, and
    // -3 gives -2.
    k.x = x - x % 2;
    k.y = y - y % 2;
    return k;
}

}  // namespace veloran::video
