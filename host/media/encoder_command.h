// The encoders ffmpeg has and the command line of one encoder run: the desktop input, the
// encoder's settings and the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/media/capture_settings.h"
#include "host/media/command.h"

namespace veloran::video {

// Of "h264_qsv", "h264_nvenc" and "libx264", those that occur in the listing, in that order.
std::vector<std::string> encoders_in(std::string_view listing);
// `ffmpeg -hide_banner -encoders`, parsed.
std::vector<std::string> list_encoders();

struct Desktop {
    bool operator==(const Desktop&) const = default;
};
// A desktop-portal screen cast fed on standard input; never made on this platform.
struct Portal {
    std::uint32_t w = 0, h = 0;
    bool operator==(const Portal&) const = default;
};
struct Unavailable {
    bool operator==(const Unavailable&) const = default;
};
using CaptureSource = std::variant<Desktop, Portal, Unavailable>;

// How ffmpeg grabs the desktop: gdigrab on Windows, x11grab on an X display.
enum class Grabber { Gdigrab, X11grab };
Grabber default_grabber();

// The desktop input arguments for the rectangle and rate of the run.
std::vector<std::string> gdigrab_input(const CaptureSettings& k);
std::vector<std::string> x11grab_input(const CaptureSettings& k, std::string_view display);

// The encoder command, not started. The desktop input follows `grabber`; x11grab reads the
// display name from DISPLAY.
CommandLine encoder_command(std::string_view encoder, const CaptureSource& source, const CaptureSettings& k);
CommandLine encoder_command(std::string_view encoder, const CaptureSource& source, const CaptureSettings& k, Grabber grabber);

// Tests: replaces the desktop input arguments of every later encoder command (nullopt restores).
void set_input_override(std::optional<std::vector<std::string>> input);

}  // namespace veloran::video
