// The encoders of the ffmpeg in use (listed once per program file) and the encoder command lines.
#include "host/media/encoder_command.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/os/os.h"
#include "host/media/probes.h"

namespace veloran::video {

namespace fs = std::filesystem;

// ---- encoders ----

std::vector<std::string> encoders_in(std::string_view listing) {
    std::vector<std::string> out;
    for (const char* name : {"h264_qsv", "h264_nvenc", "libx264"})
        if (listing.find(name) != std::string_view::npos) out.emplace_back(name);
    return out;
}

namespace {

// Which program file a name starts: its path, size and modification time.
struct ProgramFile {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type modified{};
    bool operator==(const ProgramFile&) const = default;
};

std::optional<ProgramFile> program_file(const std::string& program) {
    std::error_code ec;
    fs::path p = fs::canonical(resolve_program(program), ec);
    if (ec || p.empty()) return std::nullopt;
    ProgramFile f{p, fs::file_size(p, ec), {}};
    if (ec) return std::nullopt;
    f.modified = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return f;
}

std::mutex g_encoders_mu;
std::optional<std::pair<ProgramFile, std::vector<std::string>>> g_encoders;

}  // namespace

// A build's encoders do not change while its file stays the same: they are listed once per
// program file (another ffmpeg on the search path, or a replaced one, is listed afresh).
std::vector<std::string> list_encoders() {
    const CommandLine n{ffmpeg_path(), {"-hide_banner", "-encoders"}};
    auto file = program_file(n.program);
    if (file) {
        std::lock_guard lk(g_encoders_mu);
        if (g_encoders && g_encoders->first == *file) return g_encoders->second;
    }
    auto r = run_program(n);
    if (!r) return {};
    auto list = encoders_in(r->out);
    if (file && r->exit_code == 0) {
        std::lock_guard lk(g_encoders_mu);
        g_encoders.emplace(*file, list);
    }
    return list;
}

// ---- commands ----

namespace {

std::mutex g_override_mu;
std::optional<std::vector<std::string>> g_input_override;

std::string size_text(const CaptureSettings& k) {
    return std::to_string(even_at_least_16(k.w)) + "x" + std::to_string(even_at_least_16(k.h));
}

std::string non_negative(std::int32_t v) { return std::to_string(std::max(v, 0)); }

int vaapi_qp(std::uint32_t kbit, std::uint64_t pixels) {
    double ratio = static_cast<double>(kbit) / tier_kbit(pixels);
    if (ratio >= 1.6) return 22;
    if (ratio >= 1.0) return 26;
    if (ratio >= 0.6) return 30;
    return 34;
}

}  // namespace

Grabber default_grabber() {
#ifdef _WIN32
    return Grabber::Gdigrab;
#else
    return Grabber::X11grab;
#endif
}

std::vector<std::string> gdigrab_input(const CaptureSettings& k) {
    return {"-f",        "gdigrab",         "-draw_mouse", "0",           "-framerate",
            std::to_string(k.fps), "-offset_x", non_negative(k.x), "-offset_y", non_negative(k.y),
            "-video_size", size_text(k),    "-i",          "desktop"};
}

std::vector<std::string> x11grab_input(const CaptureSettings& k, std::string_view display) {
    std::string input = std::string(display) + "+" + non_negative(k.x) + "," + non_negative(k.y);
    return {"-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(k.fps),
            "-video_size", size_text(k), "-i", input};
}

void set_input_override(std::optional<std::vector<std::string>> input) {
    std::lock_guard lk(g_override_mu);
    g_input_override = std::move(input);
}

CommandLine encoder_command(std::string_view encoder, const CaptureSource& source, const CaptureSettings& k) {
    return encoder_command(encoder, source, k, default_grabber());
}

CommandLine encoder_command(std::string_view encoder, const CaptureSource& source, const CaptureSettings& k, Grabber grabber) {
    CommandLine n{ffmpeg_path(), {"-hide_banner", "-loglevel", "error", "-nostdin"}};
    auto& a = n.args;
    auto add = [&a](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
    auto add_all = [&a](const std::vector<std::string>& more) { a.insert(a.end(), more.begin(), more.end()); };

    std::optional<std::vector<std::string>> override_input;
    {
        std::lock_guard lk(g_override_mu);
        override_input = g_input_override;
    }
    if (std::holds_alternative<Portal>(source)) {
        add({"-f", "yuv4mpegpipe", "-i", "pipe:0"});
    } else if (override_input) {
        add_all(*override_input);
    } else if (grabber == Grabber::Gdigrab) {
        add_all(gdigrab_input(k));
    } else {
        add_all(x11grab_input(k, common::os::env("DISPLAY").value_or("")));
    }

    std::uint32_t ow = k.out_w < 3 ? 2 : k.out_w;
    std::uint32_t oh = k.out_h < 3 ? 2 : k.out_h;
    std::string dims = std::to_string(ow) + ":" + std::to_string(oh);
    std::string rate = std::to_string(k.kbit) + "k";
    std::string half = std::to_string(k.kbit / 2) + "k";
    bool vaapi = encoder == "h264_vaapi";
    if (vaapi) {
        int qp = vaapi_qp(k.kbit, static_cast<std::uint64_t>(ow) * oh);
        add({"-vf", "scale=" + dims + ",format=nv12,hwupload", "-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp",
             std::to_string(qp)});
    } else if (encoder == "h264_nvenc") {
        add({"-vf", "scale=" + dims + ",format=yuv420p", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull",
             "-b:v", rate});
    } else {
        add({"-vf", "scale=" + dims + ",format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
             "zerolatency", "-b:v", rate, "-maxrate", rate, "-bufsize", half});
    }

    std::uint32_t g = k.fps < 5 ? k.fps * 8 : k.fps * 2;
    if (g < 17) g = 16;
    add({"-profile:v", vaapi ? "constrained_baseline" : "baseline", "-level", "3.1", "-g", std::to_string(g), "-bf",
         "0", "-slices", "1"});
    if (!vaapi) add({"-pix_fmt", "yuv420p"});
    // Each access unit goes out whole as soon as it is encoded, not when ffmpeg's buffer fills:
    // the pump sends a unit when its last byte has arrived.
    add({"-r", std::to_string(k.fps), "-bsf:v", "h264_metadata=aud=insert", "-flush_packets", "1", "-f", "h264",
         "-"});
    return n;
}

}  // namespace veloran::video
