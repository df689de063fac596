// The host program's start: the command line, the settings and login, the check report, then
// the signalling sessions one after another.
#include "host/app/main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/core/log.h"
#include "common/os/os.h"
#include "common/core/program.h"
#include "common/rtc/rtc.h"
#include "host/app/status.h"
#include "host/desktop/capture.h"
#include "host/desktop/environment.h"
#include "host/desktop/portal.h"
#include "host/media/probes.h"
#include "host/platform/memory.h"
#include "host/session/consent.h"
#include "host/session/session_loop.h"

namespace veloran {
namespace asio = common::asio;
using common::Error;
using common::Status;
using common::Task;
namespace log = common::log;

namespace {

// The log tag passed as the first argument to every log call in this file.
constexpr const char* T = "veloran";

// Pops trailing whitespace first, then skips the leading run and returns the rest; an all-space
// string is already empty after the first loop. Example: "  bob \n" loses two characters to "
// bob", then i stops at 2 and "bob" is returned.
std::string trim(std::string s) {
    // Casting to unsigned char keeps bytes above 127, such as UTF-8 continuation bytes, from
    // reaching std::isspace as negative values.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// A variable that is set but empty still returns its empty value; only an unset variable gives the
// fallback.
std::string env_or(const char* name, const char* fallback) {
    auto v = common::os::env(name);
    return v ? *v : fallback;
}

// A case-insensitive match against "wayland" with no allocation: "Wayland" and "WAYLAND" match,
// while any other length fails at the first check.
bool ieq_wayland(const std::string& s) {
    if (s.size() != 7) return false;
    for (std::size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != "wayland"[i]) return false;
    return true;
}

// Ctrl+C: log and end the process at once, leaving both files as they are.
void exit_on_ctrl_c(asio::io_context& io) {
    // The handler captures the shared pointer, so the signal_set stays alive until the wait
    // completes even though this function returns at once.
    auto signals = std::make_shared<asio::signal_set>(io);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) return;  // Ctrl+C keeps its default effect
    signals->async_wait([signals](const boost::system::error_code& e, int) {
        // A wait that ends with an error code, such as a cancelled one, does not end the process.
        if (e) return;
        log::info(T, "gasim se");
        // std::_Exit runs no atexit handlers and does not flush stdio, so buffered standard output
        // is flushed by hand first.
        std::fflush(stdout);
        std::_Exit(0);
    });
}

void warn_wayland() {
    auto type = common::os::env("XDG_SESSION_TYPE");
    auto wd = common::os::env("WAYLAND_DISPLAY");
    // A non-empty XDG_SESSION_TYPE decides on its own; only when it is unset or empty does a
    // non-empty WAYLAND_DISPLAY count. So type "x11" with WAYLAND_DISPLAY set is not treated as
    // Wayland.
    bool wayland = (type && ieq_wayland(*type)) || ((!type || type->empty()) && wd && !wd->empty());
    if (!wayland) return;
    // With PipeWire present this only logs; without it, it warns in the log and also raises a
    // desktop notification.
    if (video::pipewire_available()) {
        log::info(T, "Wayland sesija: slika i kontrola idu preko xdg-desktop-portala");
        return;
    }
    log::warn(T,
              "Wayland sesija bez portala: nema ni slike ni kontrole. Instaliraj gstreamer1.0-pipewire i "
              "xdg-desktop-portal backend za svoj desktop.");
    consent::notify("Veloran: Wayland",
                    "Nedostaje gstreamer1.0-pipewire ili xdg-desktop-portal backend, pa dijeljenje ekrana ne radi.");
}

Task<void> prepare_sharing(HostConfig settings) {
    // Does nothing unless portal-at-startup is on, the session is Wayland and PipeWire is
    // available.
    if (!settings.portalAtStartup || !video::wayland_session() || !video::pipewire_available()) co_return;
    consent::notify("Veloran", "Potvrdi dijeljenje ekrana da spajanje na daljinu radi bez pitanja.");
    // the portal fails at once here; a time-out would only matter for a real one
    auto s = portal::open_session(settings.portalToken);
    if (!s) log::warn(T, "dijeljenje nije pripremljeno, pitat ce se pri prvoj vezi", {{"e", s.error()}});
}

// GStreamer's registry and the DTLS key pair take up to a second or two; make them now, off the
// workers, so the first viewer's answer does not wait for them.
Task<void> warm_up_webrtc() {
    // run_blocking moves the initialisation to the blocking pool, and since the task is spawned
    // detached, start-up never waits for it.
    co_await common::run_blocking([] { common::rtc::init(); });
}

// The list is taken once at start; session_loop passes this same list to every run_session call.
std::vector<capture::DisplayInfo> take_displays() {
    auto list = capture::list_displays();
    if (video::wayland_session())
        log::info(T, "monitori iz kompozitora (logicke koordinate)",
                  {{"monitora", static_cast<std::uint64_t>(list.size())}});
    return list;
}

Task<void> session_loop(HostConfig copy, Cli cli, std::vector<capture::DisplayInfo> displays) {
    // Never leaves the loop: a clean end reconnects at once and an error waits three seconds
    // first, so the co_return after the call in async_main is not reached.
    for (;;) {
        set_phase("connecting", false, std::nullopt, copy.user, copy.deviceId, copy.name);
        // Settings are re-read each round so values saved to the file between sessions take
        // effect; a failed load keeps the previous copy. The flags are applied again because the
        // file's unattended value would otherwise replace the command line's.
        if (auto fresh = HostConfig::load()) {
            copy = std::move(fresh).value();
            apply_session_flags(copy, cli);
        }
        Status r = co_await run_session(copy, displays);
        if (r) {
            set_phase("offline", false, std::string("signal session ended"), copy.user, copy.deviceId, copy.name);
            log::warn(T, "signal session ended; reconnecting\u2026");
            continue;
        }
        set_phase("error", false, r.error().message(), copy.user, copy.deviceId, copy.name);
        log::error(T, "session error; retry in 3s", {{"e", r.error()}});
        co_await common::sleep_for(std::chrono::seconds(3));
    }
}

Task<Status> async_main(Cli cli) {
    exit_on_ctrl_c(common::Runtime::current().io());
    // The check report returns before the settings file is read or written.
    if (cli.check) co_return check_report();

    auto loaded = HostConfig::load();
    if (!loaded) co_return loaded.error();
    HostConfig settings = std::move(loaded).value();
    // Command-line flags override the file. saver is then recomputed on every start from --saver
    // or VELORAN_SAVER equal to exactly "1"; any other value, "true" included, leaves it off
    // whatever the file held.
    apply_session_flags(settings, cli);
    auto saver_env = common::os::env("VELORAN_SAVER");
    settings.saver = cli.saver || (saver_env && *saver_env == "1");
    // Saving before login keeps the flag changes even when login fails; the second save stores
    // whatever login filled in.
    if (auto s = settings.save(); !s) co_return s.error();
    // Published before login so a window reading status.json sees the start phase while the
    // prompts wait.
    set_phase("starting", false, std::nullopt, settings.user, settings.deviceId, settings.name);

    if (auto s = complete_login(settings, cli); !s) {
        set_phase("error", false, s.error().message(), settings.user, settings.deviceId, settings.name);
        co_return s.error();
    }
    if (auto s = settings.save(); !s) co_return s.error();

    auto displays = take_displays();
    auto m = environment::capabilities();
    log::info(T, "mogucnosti ove okoline",
              {{"okolina", m.platform_name}, {"prozori", m.windows}, {"resize", m.resize}, {"kontrola", m.control}});
    log::info(T, "starting host",
              {{"name", settings.name},
               {"displays", static_cast<std::uint64_t>(displays.size())},
               {"unattended", settings.unattended}});
    log::info(T, "Datoteke: Tamsic (https://tamsic.example/), ne ovaj agent.");
    warn_wayland();
    // Both helpers run detached, so the session loop starts without waiting for the portal
    // question or the WebRTC warm-up.
    common::spawn_detached(prepare_sharing(settings));
    common::spawn_detached(warm_up_webrtc());

    co_await session_loop(std::move(settings), cli, std::move(displays));
    co_return common::ok();
}

}  // namespace

// --attended is applied last, so giving both flags ends with unattended off; giving neither keeps
// the file's value.
void apply_session_flags(HostConfig& cfg, const Cli& cli) {
    if (cli.unattended) cfg.unattended = true;
    if (cli.attended) cfg.unattended = false;
}

Status complete_login(HostConfig& cfg, const Cli& cli) {
    // Each missing field is taken from its environment variable first, then, with --yes, turned
    // into an error, otherwise asked on the console. A variable set to an empty string still
    // counts as given.
    if (!cfg.user) {
        if (auto v = common::os::env("VELORAN_USER")) {
            cfg.user = *v;
        } else if (cli.yes) {
            return Error("VELORAN_USER required (or run without --yes for prompt)");
        } else {
            auto a = prompt("User: ");
            if (!a) return a.error();
            cfg.user = *a;
        }
    }
    // The password is asked only when neither a password nor a token is stored, so a saved token
    // skips the prompt.
    if (!cfg.pass && !cfg.token) {
        if (auto v = common::os::env("VELORAN_PASS")) {
            cfg.pass = *v;
        } else if (cli.yes) {
            return Error("VELORAN_PASS required (or save login via tray / run without --yes)");
        } else {
            auto a = prompt("Pass: ", true);
            if (!a) return a.error();
            cfg.pass = *a;
        }
    }
    return common::ok();
}

common::Result<std::string> prompt(const std::string& text, bool hidden) {
    std::cout << text;
    std::cout.flush();
    // The stream is checked after the flush so a closed standard output fails the prompt instead
    // of reading an answer to an unseen question.
    if (!std::cout) return Error("flush stdout failed");
    if (hidden) {
        auto line = common::os::read_line_no_echo();
        if (!line) return line.error();
        return trim(*line);
    }
    std::string line;
    // End of input without badbit yields an empty answer, not an error, so the caller stores an
    // empty string; only a badbit read fails.
    if (!std::getline(std::cin, line)) {
        if (std::cin.bad()) return Error("read stdin failed");
        line.clear();
    }
    return trim(line);
}

// Only prints and always returns ok; capture::list_displays never returns an empty list, so the
// monitor count is at least 1.
Status check_report() {
    std::printf("Sesija:      %s\n", env_or("XDG_SESSION_TYPE", "?").c_str());
    std::printf("DISPLAY:     %s\n", env_or("DISPLAY", "-").c_str());
    std::printf("WAYLAND:     %s\n", env_or("WAYLAND_DISPLAY", "-").c_str());
    std::printf("X11 put:     %s\n", video::has_ffmpeg() ? " da" : " ne");
    std::printf("PipeWire put:%s\n", video::pipewire_available() ? " da" : " ne");
    std::printf("Monitori:    %zu\n", capture::list_displays().size());
    // The report's own words: control here goes through XTest, not the xdotool they name.
    if (video::has_ffmpeg())
        std::printf("\nX11 sesija: slika ide x11grabom, kontrola xdotoolom.\n");
    else
        std::printf("\nNi X11 ni PipeWire. Instaliraj ffmpeg i gstreamer1.0-pipewire.\n");
    std::fflush(stdout);
    return common::ok();
}

int main_entry(int argc, char** argv) {
    // Frames of several MB are converted on whichever pool thread is free; with an arena per
    // thread each arena keeps its own frame-sized top, and a long session climbs by tens of MB.
    // Two arenas reuse the same few buffers, and contention stays low: conversions are serial.
    platform::limit_allocator_arenas(2);

    Cli cli;
    CLI::App app{"Veloran host (headless)", "veloran"};
    app.add_flag("--unattended", cli.unattended, "Enable unattended accept + trust");
    app.add_flag("--attended", cli.attended, "Disable unattended");
    app.add_flag("--saver", cli.saver, "Lower FPS/quality preset");
    app.add_flag("--yes", cli.yes, "Non-interactive: read user/pass from env VELORAN_USER / VELORAN_PASS on first run");
    app.add_flag("--provjera", cli.check, "Provjeri sto ovaj stroj moze: sesija, enkoderi, portal, probni stream");
    try {
        // Help requests return app.exit's own code; every other parse error prints through
        // app.exit and returns 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // the session loop races timers against the socket: keep it on one strand
    common::ProgramStart how{.log_env = "VELORAN_LOG", .log_default = "veloran=info", .on_strand = true};
    // The lambda captures cli by value, so async_main receives its own copy.
    return common::run_program(how, [cli] { return async_main(cli); });
}

}  // namespace veloran
