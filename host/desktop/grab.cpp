// Single-frame grabs: the rectangle made at least 16 (a window's at least 2) on each side,
// grabbed by ffmpeg to one PNG on standard output.
#include "host/desktop/grab.h"

#include <algorithm>

#include "common/os/os.h"
#include "host/media/command.h"
#include "host/media/probes.h"

namespace veloran::grab {

using common::Error;
using common::Result;

// gdigrab takes the origin as offset flags and reads "desktop"; x11grab encodes it in the input
// name, for example display ":0" with x 100, y 50 gives ":0+100,50". Both end by writing one frame
// as PNG to standard output.
std::vector<std::string> grab_args(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                   video::Grabber grabber, const std::string& display) {
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
    if (grabber == video::Grabber::Gdigrab) {
        a.insert(a.end(), {"-f", "gdigrab", "-draw_mouse", "0", "-offset_x", std::to_string(x), "-offset_y",
                           std::to_string(y), "-video_size", size, "-i", "desktop"});
    } else {
        a.insert(a.end(), {"-f", "x11grab", "-draw_mouse", "0", "-video_size", size, "-i",
                           display + "+" + std::to_string(x) + "," + std::to_string(y)});
    }
    a.insert(a.end(), {"-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "pipe:1"});
    return a;
}

namespace {

// Negative origins are clamped to 0 before the arguments are built, so a rectangle left of or
// above the origin is grabbed from 0 instead. The failure text is used when ffmpeg exits non-zero
// or writes nothing; a failure to start it passes through as is.
Result<std::vector<std::uint8_t>> grab(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                       const char* failure) {
    auto args = grab_args(std::max(x, 0), std::max(y, 0), w, h, video::default_grabber(),
                          common::os::env("DISPLAY").value_or(""));
    auto r = video::run_program(video::CommandLine{video::ffmpeg_path(), std::move(args)});
    if (!r) return r.error();
    if (r->exit_code != 0 || r->out.empty()) return Error(failure);
    return std::vector<std::uint8_t>(r->out.begin(), r->out.end());
}

}  // namespace

Result<Picture> viewport_png(const capture::Viewport& v) {
    // Sides of 16 or less become 16 (0 gives 16, 17 stays 17); the Picture carries this adjusted
    // size, not the viewport's.
    std::uint32_t w = v.w < 17 ? 16 : v.w;
    std::uint32_t h = v.h < 17 ? 16 : v.h;
    auto png = grab(v.x, v.y, w, h, "gdigrab nije dao sliku");
    if (!png) return png.error();
    return Picture{std::move(*png), w, h};
}

Result<std::vector<std::uint8_t>> window_png(const windows::WindowInfo& win) {
    // Window sides of 2 or less become 2.
    std::uint32_t w = win.w < 3 ? 2 : win.w;
    std::uint32_t h = win.h < 3 ? 2 : win.h;
    return grab(win.x, win.y, w, h, "gdigrab nije dao sliku prozora");
}

}  // namespace veloran::grab
