// Single-frame grabs of the desktop as PNG, one ffmpeg run each: a viewport's rectangle or a
// window's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "host/desktop/capture.h"
#include "host/desktop/windows.h"
#include "host/media/encoder_command.h"

namespace veloran::grab {

// The ffmpeg arguments of one PNG grab of the rectangle (already adjusted), desktop input
// by `grabber`; x11grab reads from `display`.
std::vector<std::string> grab_args(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                   video::Grabber grabber, const std::string& display);

// One PNG of the viewport's rectangle and the size grabbed.
struct Picture {
    std::vector<std::uint8_t> png;
    std::uint32_t w = 0, h = 0;
};
common::Result<Picture> viewport_png(const capture::Viewport& v);

// One PNG of the window's rectangle.
common::Result<std::vector<std::uint8_t>> window_png(const windows::WindowInfo& win);

}  // namespace veloran::grab
