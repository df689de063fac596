#include "host/media/encoder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <boost/process/args.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "common/os.h"
#include "host/platform/platform.h"

namespace veloran::video {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Error;
using common::Result;

// ---- probes ----

std::string ffmpeg_put() {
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

bool ima_ffmpeg() {
    if (ffmpeg_put() != "ffmpeg") return true;
    return bin_postoji("ffmpeg");
}

bool bin_postoji(const std::string& name) { return win::platform().where(name); }

bool x11_dostupan() { return ima_ffmpeg(); }

bool wayland_sesija() {
    if (auto t = common::os::env("XDG_SESSION_TYPE"); t && t->size() == 7) {
        std::string lower;
        for (char c : *t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "wayland") return true;
    }
    auto w = common::os::env("WAYLAND_DISPLAY");
    return w && !w->empty();
}

bool pipewire_dostupan() {
    if (!ima_ffmpeg()) return false;
    if (!bin_postoji("gst-launch-1.0")) return false;
    auto r = izvrsi_tiho(Naredba{"gst-inspect-1.0", {"pipewiresrc"}});
    return r.ok() && *r == 0;
}

// ---- running programs ----

namespace {

// A bare name is looked up on the search path, as the shell would.
fs::path resolve(const std::string& program) {
    if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) return program;
    return bp::search_path(program);
}

// Other programs started meanwhile must not hold our pipe ends open.
void close_on_exec(bp::async_pipe& p) {
#ifndef _WIN32
    for (int fd : {p.native_source(), p.native_sink()})
        if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#else
    (void)p;
#endif
}

Error start_error(const std::error_code& ec) { return Error(ec.message()); }

}  // namespace

bp::child pokreni(const Naredba& n, bp::async_pipe& out, bp::async_pipe& err, std::error_code& ec) {
    fs::path exe = resolve(n.program);
    if (exe.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return bp::child();
    }
    close_on_exec(out);
    close_on_exec(err);
    return bp::child(exe, bp::args(n.args), bp::std_in < bp::null, bp::std_out > out, bp::std_err > err, ec);
}

Result<Izlaz> izvrsi(const Naredba& n) {
    asio::io_context io;
    bp::async_pipe out(io), err(io);
    std::error_code ec;
    bp::child c = pokreni(n, out, err, ec);
    if (ec) return start_error(ec);
    Izlaz r;
    asio::async_read(out, asio::dynamic_buffer(r.out), [](boost::system::error_code, std::size_t) {});
    asio::async_read(err, asio::dynamic_buffer(r.err), [](boost::system::error_code, std::size_t) {});
    io.run();
    c.wait(ec);
    r.exit_code = ec ? -1 : c.exit_code();
    return r;
}

Result<int> izvrsi_tiho(const Naredba& n) {
    fs::path exe = resolve(n.program);
    if (exe.empty()) return start_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    bp::child c(exe, bp::args(n.args), bp::std_in < bp::null, bp::std_out > bp::null, bp::std_err > bp::null, ec);
    if (ec) return start_error(ec);
    c.wait(ec);
    if (ec) return start_error(ec);
    return c.exit_code();
}

// ---- encoders ----

std::vector<std::string> enkoderi_iz(std::string_view listing) {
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
    fs::path p = fs::canonical(resolve(program), ec);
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
std::vector<std::string> enkoderi() {
    const Naredba n{ffmpeg_put(), {"-hide_banner", "-encoders"}};
    auto file = program_file(n.program);
    if (file) {
        std::lock_guard lk(g_encoders_mu);
        if (g_encoders && g_encoders->first == *file) return g_encoders->second;
    }
    auto r = izvrsi(n);
    if (!r) return {};
    auto list = enkoderi_iz(r->out);
    if (file && r->exit_code == 0) {
        std::lock_guard lk(g_encoders_mu);
        g_encoders.emplace(*file, list);
    }
    return list;
}

// ---- geometry ----

namespace {

std::uint32_t even_at_least_16(std::uint32_t v) { return (v < 17 ? 16u : v) & ~1u; }

std::uint32_t tier_kbit(std::uint64_t pixels) {
    if (pixels <= 409600) return 600;
    if (pixels <= 921600) return 1200;
    if (pixels <= 2073600) return 2000;
    return 3500;
}

std::uint32_t scaled(std::uint32_t v, double s) {
    double d = std::clamp(static_cast<double>(v) * s, 0.0, 4294967295.0);
    return static_cast<std::uint32_t>(d) & ~1u;
}

}  // namespace

Kadar Kadar::skaliran(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    Kadar k;
    k.w = even_at_least_16(w);
    k.h = even_at_least_16(h);
    double s = std::min({1920.0 / k.w, 1080.0 / k.h, 1.0});
    k.out_w = scaled(k.w, s);
    k.out_h = scaled(k.h, s);
    k.kbit = tier_kbit(static_cast<std::uint64_t>(k.out_w) * k.out_h);
    k.fps = fps == 0 ? 1 : std::min<std::uint32_t>(fps, 30);
    k.x = x - x % 2;
    k.y = y - y % 2;
    return k;
}

// ---- commands ----

namespace {

std::mutex g_override_mu;
std::optional<std::vector<std::string>> g_input_override;

std::string size_text(const Kadar& k) {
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

Grabber zadani_grabber() {
#ifdef _WIN32
    return Grabber::Gdigrab;
#else
    return Grabber::X11grab;
#endif
}

std::vector<std::string> ulaz_gdigrab(const Kadar& k) {
    return {"-f",        "gdigrab",         "-draw_mouse", "0",           "-framerate",
            std::to_string(k.fps), "-offset_x", non_negative(k.x), "-offset_y", non_negative(k.y),
            "-video_size", size_text(k),    "-i",          "desktop"};
}

std::vector<std::string> ulaz_x11grab(const Kadar& k, std::string_view display) {
    std::string input = std::string(display) + "+" + non_negative(k.x) + "," + non_negative(k.y);
    return {"-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(k.fps),
            "-video_size", size_text(k), "-i", input};
}

void set_input_override(std::optional<std::vector<std::string>> input) {
    std::lock_guard lk(g_override_mu);
    g_input_override = std::move(input);
}

Naredba naredba(std::string_view enkoder, const CaptureSource& source, const Kadar& k) {
    return naredba(enkoder, source, k, zadani_grabber());
}

Naredba naredba(std::string_view enkoder, const CaptureSource& source, const Kadar& k, Grabber grabber) {
    Naredba n{ffmpeg_put(), {"-hide_banner", "-loglevel", "error", "-nostdin"}};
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
        add_all(ulaz_gdigrab(k));
    } else {
        add_all(ulaz_x11grab(k, common::os::env("DISPLAY").value_or("")));
    }

    std::uint32_t ow = k.out_w < 3 ? 2 : k.out_w;
    std::uint32_t oh = k.out_h < 3 ? 2 : k.out_h;
    std::string dims = std::to_string(ow) + ":" + std::to_string(oh);
    std::string rate = std::to_string(k.kbit) + "k";
    std::string half = std::to_string(k.kbit / 2) + "k";
    bool vaapi = enkoder == "h264_vaapi";
    if (vaapi) {
        int qp = vaapi_qp(k.kbit, static_cast<std::uint64_t>(ow) * oh);
        add({"-vf", "scale=" + dims + ",format=nv12,hwupload", "-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp",
             std::to_string(qp)});
    } else if (enkoder == "h264_nvenc") {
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
