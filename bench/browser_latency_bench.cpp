// Key to picture in headless Chromium (the browser viewer page, tests/web) against the host at
// 30 frames/s on a 1920x1080 Xvfb. A window on the host's screen repaints itself in its other
// colour at every key press it gets; each round types "a" into the page (DevTools input), whose
// key handler sends {"t":"key",...} on "input", and the page's requestVideoFrameCallback watches
// one pixel of that window until the new colour is shown. All times are the page's own clock.
//
//   key -> received   the key message sent -> the last packet of the frame showing the change
//                     arrived (the frame's receiveTime)
//   key -> visible    the key message sent -> the frame's expectedDisplayTime
//   frame time        1000 / the shown frame rate measured in the same run
//
// Also: offer -> first frame shown, and the quality change from the session's 10 frames/s to
// 30: the longest pause between shown frames while the encoder is restarted.
//
//   scripts/netns build-<you>/bin/browser_latency_bench [rounds, default 40]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench_stats.h"
#include "support/chromium.h"
#include "support/e2e_host.h"
#include "support/input_window.h"

using namespace testsupport;
using common::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


namespace {

constexpr int kWinX = 160, kWinY = 160, kWinW = 480, kWinH = 320;
constexpr int kProbeX = kWinX + kWinW / 2, kProbeY = kWinY + kWinH / 2;

bool shows(const Json& frame, int colour) {
    const int luma = frame.value("luma", -1);
    return colour == 1 ? luma > 160 : (luma >= 0 && luma < 80);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    E2eHost::Options ho;
    ho.screen = "1920x1080x24";
    ho.web_dir = std::string(TEST_SOURCE_DIR) + "/web";
    ho.env["VELORAN_LOG"] = "veloran=info";
    E2eHost host(ho);
    if (!host.start()) {
        std::fprintf(stderr, "host did not register\n%s", host.output().c_str());
        return 1;
    }
    InputWindow win(host.x.display(), kWinX, kWinY, kWinW, kWinH, 0x101010, 0xF0F0F0);
    if (!win.ok()) return 1;

    const std::string url = "http://127.0.0.1:" + std::to_string(host.svc.port()) + "/?call=0";
    Chromium browser(url);
    Cdp cdp;
    if (!browser.ok() || !cdp.connect(browser.devtools_url())) return 1;
    const std::string page = cdp.attach_page(url);
    if (page.empty()) {
        std::fprintf(stderr, "no page\n%s", browser.log().c_str());
        return 1;
    }
    auto eval = [&](const std::string& expr) { return cdp.evaluate_json(page, "JSON.stringify(" + expr + ")"); };

    std::optional<Json> st;
    eventually(
        [&] {
            st = eval("window.stats");
            return st && st->value("firstFrameAt", Json()).is_number();
        },
        60s);
    if (!st || !(*st)["firstFrameAt"].is_number()) {
        std::fprintf(stderr, "no video\n%s", host.output().c_str());
        return 1;
    }
    const double first_frame = (*st)["firstFrameAt"].get<double>() - (*st)["offerAt"].get<double>();
    (void)cdp.evaluate(page, "veloran.watch(" + std::to_string(kProbeX) + "," + std::to_string(kProbeY) + ")");

    // 10 -> 30 frames/s
    std::this_thread::sleep_for(500ms);
    auto now_ms = [&] { return cdp.evaluate(page, "performance.now()").value_or(Json(0)).get<double>(); };
    const double asked = now_ms();
    (void)cdp.evaluate(page, "veloran.send({t: 'quality', fps: 30})");
    if (!host.wait_log("meta snimanja se promijenila, restart enkodera", 30s)) {
        std::fprintf(stderr, "no encoder restart\n%s", host.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(3s);
    double pause = 0;
    if (auto shown = eval("window.shown")) {
        double prev = -1;
        for (const auto& f : *shown) {
            const double t = f.value("now", 0.0);
            if (t < asked) continue;
            if (prev >= 0) pause = std::max(pause, t - prev);
            prev = t;
        }
    }
    const double rate_from = now_ms();
    std::this_thread::sleep_for(3s);
    double fps = 0;
    if (auto n = cdp.evaluate(page, "window.shown.filter(f => f.now >= " + std::to_string(rate_from) +
                                        ").map(f => f.now)")) {
        if (n->is_array() && n->size() > 1)
            fps = double(n->size() - 1) * 1000.0 / (n->back().get<double>() - n->front().get<double>());
    }

    (void)cdp.evaluate(page, "document.getElementById('surface').focus()");
    std::vector<double> to_received, to_visible, to_callback;
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> pause_ms(150, 400);
    int missed = 0;
    const Json key_a = {{"key", "a"}, {"code", "KeyA"}, {"text", "a"}, {"windowsVirtualKeyCode", 65}};
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        const int want = win.colour() ^ 1;
        const std::size_t painted = win.repaints().size();
        const auto sent_before = cdp.evaluate(page, "window.sentAt.length").value_or(Json(0)).get<std::size_t>();
        Json down = key_a;
        down["type"] = "keyDown";
        (void)cdp.call("Input.dispatchKeyEvent", down, page);
        std::optional<Json> hit;
        double sent_at = -1;
        eventually(
            [&] {
                auto sent = eval("window.sentAt");
                if (!sent || sent->size() <= sent_before) return false;
                sent_at = (*sent)[sent_before].value("at", -1.0);
                auto shown = eval("window.shown.filter(f => f.now > " + std::to_string(sent_at) + ")");
                if (!shown) return false;
                for (const auto& f : *shown)
                    if (shows(f, want)) {
                        hit = f;
                        return true;
                    }
                return false;
            },
            3s);
        Json up = key_a;
        up["type"] = "keyUp";
        (void)cdp.call("Input.dispatchKeyEvent", up, page);
        if (!hit || win.repaints().size() <= painted) {
            ++missed;
            if (win.repaints().size() <= painted) win.toggle();
            continue;
        }
        to_visible.push_back(hit->value("expected", 0.0) - sent_at);
        to_callback.push_back(hit->value("now", 0.0) - sent_at);
        if ((*hit)["received"].is_number()) to_received.push_back((*hit)["received"].get<double>() - sent_at);
    }

    const double frame_ms = fps > 0 ? 1000.0 / fps : 0;
    auto line = [&](const char* what, const std::vector<double>& v) { benchstats::print_row(what, v, frame_ms); };
    std::printf("headless Chromium, 1920x1080, %d rounds (%d missed)\n", rounds, missed);
    std::printf("  offer -> first frame shown         %7.1f ms\n", first_frame);
    std::printf("  quality 10 -> 30 fps: longest pause between shown frames %.1f ms\n", pause);
    std::printf("  frame time (1000/fps, %.1f fps)    %7.1f ms\n", fps, frame_ms);
    std::printf("                                      median      p90    median/frame time\n");
    line("key -> frame received", to_received);
    line("key -> frame callback", to_callback);
    line("key -> visible (expected display)", to_visible);
    return missed * 2 > rounds ? 1 : 0;
}
