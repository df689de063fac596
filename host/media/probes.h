// What the machine offers the host's video: ffmpeg, the session type, PipeWire. Each call asks
// afresh.
#pragma once

#include <string>

namespace veloran::video {

// ffmpeg beside the running program when it is there, else the bare "ffmpeg".
std::string ffmpeg_path();
bool has_ffmpeg();
// `where NAME` succeeds.
bool program_exists(const std::string& name);
bool x11_available();
bool wayland_session();
// ffmpeg, gst-launch-1.0 and gst-inspect-1.0's pipewiresrc are all there.
bool pipewire_available();

}  // namespace veloran::video
