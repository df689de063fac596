// The probes: ffmpeg beside the program or on the search path, the session type, PipeWire.
#include "host/media/probes.h"

#include <filesystem>
#include <system_error>

#include "common/os/os.h"
#include "host/media/command.h"
#include "host/platform/platform.h"

namespace veloran::video {

namespace fs = std::filesystem;

std::string ffmpeg_path() {
    auto self = common::os::own_exe_path();
    if (!self || !self->has_parent_path()) return "ffmpeg";
#ifdef _WIN32
    fs::path beside = self->parent_path() / "ffmpeg.exe";
#else
    fs::path beside = self->parent_path() / "ffmpeg";
#endif
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside.string();
    return "ffmpeg";
}

bool has_ffmpeg() {
    if (ffmpeg_path() != "ffmpeg") return true;
    return program_exists("ffmpeg");
}

bool program_exists(const std::string& name) { return platform::current().where(name); }

bool x11_available() { return has_ffmpeg(); }

bool wayland_session() {
    if (auto t = common::os::env("XDG_SESSION_TYPE"); t && t->size() == 7) {
        std::string lower;
        for (char c : *t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "wayland") return true;
    }
    auto w = common::os::env("WAYLAND_DISPLAY");
    return w && !w->empty();
}

bool pipewire_available() {
    if (!has_ffmpeg()) return false;
    if (!program_exists("gst-launch-1.0")) return false;
    auto r = run_quiet(CommandLine{"gst-inspect-1.0", {"pipewiresrc"}});
    return r.ok() && *r == 0;
}

}  // namespace veloran::video
