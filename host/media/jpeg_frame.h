// JPEG frames for viewers without H.264: PNG to JPEG, the frame message and the idle rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/core/error.h"

namespace veloran::frame {

struct Jpeg {
    std::vector<std::uint8_t> data;
    std::uint16_t w = 0, h = 0;
};

// The largest picture a frame carries: what a display can show.
inline constexpr std::uint32_t kMaxOutW = 7680, kMaxOutH = 4320;

// The largest picture a PNG may hold: more than any capture gives. A larger header is refused
// before anything is allocated for it.
inline constexpr std::uint32_t kMaxPngSide = 16384;

struct Size {
    std::uint32_t w = 0, h = 0;
    bool operator==(const Size&) const = default;
};
// The size a wanted output gets from a picture of src_w x src_h: never larger than the picture
// (the captured rectangle) nor than kMaxOutW x kMaxOutH, each side on its own.
Size output_size(std::uint32_t want_w, std::uint32_t want_h, std::uint32_t src_w, std::uint32_t src_h);

// Decodes the PNG (refused when a side is above kMaxPngSide), resizes it to the output size for width x height (triangle filter) when that
// differs from the picture, and encodes it as a baseline 8-bit RGB JPEG.
common::Result<Jpeg> png_to_jpeg(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t quality);
// The quality the encoder is given: 20 ... 95.
int jpeg_quality(std::uint8_t quality);
// The next lower quality to try for a frame too large to send (two thirds, down to 20); nullopt
// once the encoder is at 20 already.
std::optional<std::uint8_t> lower_quality(std::uint8_t quality);

// 12-byte big-endian header (length, width, height, sequence, zero) and the JPEG bytes.
std::vector<std::uint8_t> pack_jpeg_frame(std::span<const std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height, std::uint16_t seq);

// A lower rate while the viewer sends no control messages.
std::uint32_t idle_fps(std::uint32_t fps, std::uint64_t idle_ms);
// Time from one frame to the next at rate r (0 counts as 1, at most 30).
std::chrono::milliseconds frame_interval(std::uint32_t r);

}  // namespace veloran::frame
