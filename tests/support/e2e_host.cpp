#include "support/e2e_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/pattern_window.h"

namespace testsupport {

namespace {

SignalService::Options service_options(const E2eHost::Options& o) {
    SignalService::Options s;
    s.web_dir = o.web_dir;
    return s;
}

}  // namespace

E2eHost::E2eHost(Options options)
    : opt(std::move(options)),
      x(opt.with_wm, opt.screen),
      svc(service_options(opt)) {
    svc.use_auto_host();
    if (x.ok() && opt.paint_root && !paint_root(x.display())) ADD_FAILURE() << "cannot paint " << x.display();
}

E2eHost::~E2eHost() {
    if (host && host->running()) {
        host->interrupt();
        if (!host->wait(std::chrono::seconds(5))) host->kill();
    }
    host.reset();
}

bool E2eHost::start() {
    if (!x.ok()) return false;
    HostProcess::Options o;
    o.args = {"--yes", opt.unattended ? "--unattended" : "--attended"};
    o.env = {{"VELORAN_SIGNAL", svc.url("/ws")},
             {"VELORAN_USER", "demo"},
             {"VELORAN_PASS", "demo"},
             {"VELORAN_NAME", "e2e-host"},
             {"VELORAN_STUN", "127.0.0.1"},
             {"VELORAN_LOG", "veloran=debug"},
             {"VELORAN_SAVER", std::nullopt},
             {"VELORAN_CONFIG", std::nullopt},
             {"DISPLAY", x.display()},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"XDG_SESSION_TYPE", "x11"}};
    for (const auto& [k, v] : opt.env) o.env[k] = v;
    host = std::make_unique<HostProcess>(home.path(), std::move(o));
    host_conn = svc.wait_peer("host", std::chrono::seconds(60));
    return host_conn != nullptr;
}

std::string E2eHost::output() const {
    if (!host) return "(host not started)";
    return "--- host stdout ---\n" + host->out() + "--- host stderr ---\n" + host->err();
}

bool E2eHost::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
    if (!host) return false;
    return eventually([&] { return host->out().find(text) != std::string::npos || host->err().find(text) != std::string::npos; },
                      timeout);
}

namespace {

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = rest.find(':', start);
        std::filesystem::path p = std::filesystem::path(rest.substr(start, end - start)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
        if (end == std::string::npos) return name;
        start = end + 1;
    }
}

}  // namespace

std::string run_command(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

bool E2eHost::answer_consent(bool yes, std::chrono::milliseconds timeout) {
    const std::string env = "DISPLAY=" + x.display() + " ";
    auto open_box = [&] {
        std::istringstream in(run_command(env + "xdotool search --onlyvisible --name '^Veloran$' 2>/dev/null"));
        std::string id;
        in >> id;
        return id;
    };
    std::string box;
    if (!eventually([&] { return !(box = open_box()).empty(); }, timeout)) return false;
    // a key that arrives before the box has the focus is lost: send it until the box is gone,
    // each as an xdotool command of its own (GTK ignores synthetic key events)
    return eventually(
        [&] {
            run_command(env + "xdotool windowactivate --sync " + box + " >/dev/null 2>&1");
            run_command(env + "xdotool key --clearmodifiers " + (yes ? "Return" : "Escape") + " >/dev/null 2>&1");
            ::usleep(300000);
            return open_box() != box;
        },
        timeout);
}

FailingFfmpeg::FailingFfmpeg() : real_(find_on_path("ffmpeg")) {
    const auto p = dir_.path() / "ffmpeg";
    // single-frame grabs (image2pipe) go to the real ffmpeg, so JPEG frames still work
    write_text(p,
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  case \"$a\" in\n"
               "    -encoders) echo ' V....D libx264  libx264 H.264 / AVC / MPEG-4 AVC (codec h264)'; exit 0;;\n"
               "    image2pipe) exec '" + real_ + "' \"$@\";;\n"
               "  esac\n"
               "done\n"
               "echo 'stand-in ffmpeg: this encoder does not start' >&2\n"
               "exit 1\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

std::string FailingFfmpeg::path_env() const {
    const char* old = std::getenv("PATH");
    return dir() + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace testsupport
