// Input to picture through the host at 30 frames/s on a 1920x1080 Xvfb, seen by the test viewer
// (webrtcbin, no jitter buffer wait): a window repaints itself in its other colour at every key
// press it gets, and each round sends {"t":"key","k":"a","down":true} on "input" and waits for the
// decoded picture to show the new colour.
//
//   key -> received   the message leaves the viewer -> the access unit showing the change has
//                     left the viewer's depayloader (the host's share, plus the network)
//   key -> decoded    the same, decoded
//   glass to glass    the window's repaint (the X server has drawn it) -> decoded
//   frame time        1000 / the decoded frame rate measured in the same run
//
// Also: offer -> first decoded frame, and the quality change from the session's 10 frames/s
// to 30: the longest pause between decoded frames while the encoder is restarted.
//
//   scripts/netns build-<you>/bin/latency_bench [rounds, default 40]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "bench_stats.h"
#include "support/h264_receiver.h"
#include "support/e2e_host.h"
#include "support/input_window.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using benchstats::ms;

namespace {

// The window's place on the screen and the point whose brightness tells its colour.
constexpr int kWinX = 160, kWinY = 160, kWinW = 480, kWinH = 320;
constexpr int kProbeX = kWinX + kWinW / 2, kProbeY = kWinY + kWinH / 2;
constexpr std::uint32_t kDark = 0x101010, kBright = 0xF0F0F0;

struct Frame {
    Clock::time_point received, decoded;
    int luma = -1;  // at the probe point
};

class Frames {
public:
    void add(const testsupport::VideoFrameInfo& f) {
        std::lock_guard lk(mu_);
        frames_.push_back({f.received_at, f.decoded_at, f.luma_at(kProbeX, kProbeY)});
    }
    std::vector<Frame> since(Clock::time_point t) const {
        std::lock_guard lk(mu_);
        std::vector<Frame> out;
        for (const auto& f : frames_)
            if (f.decoded >= t) out.push_back(f);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Frame> frames_;
};

bool shows(const Frame& f, int colour) { return colour == 1 ? f.luma > 160 : (f.luma >= 0 && f.luma < 80); }

double longest_gap(const std::vector<Frame>& fs) {
    double gap = 0;
    for (std::size_t i = 1; i < fs.size(); ++i) gap = std::max(gap, ms(fs[i].decoded - fs[i - 1].decoded));
    return gap;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    TestRuntime rt;
    E2eHost::Options ho;
    ho.screen = "1920x1080x24";
    ho.env["VELORAN_LOG"] = "veloran=info";
    E2eHost host(ho);
    if (!host.start()) {
        std::fprintf(stderr, "host did not register\n%s", host.output().c_str());
        return 1;
    }
    InputWindow win(host.x.display(), kWinX, kWinY, kWinW, kWinH, kDark, kBright);
    if (!win.ok()) return 1;

    auto frames = std::make_shared<Frames>();
    TestViewer::Options vo;
    vo.on_frame = [frames](const testsupport::VideoFrameInfo& f) { frames->add(f); };
    auto made = rt.run(TestViewer::connect(host.svc.url("/viewer"), vo));
    if (!made) {
        std::fprintf(stderr, "viewer: %s\n", made.error().full().c_str());
        return 1;
    }
    auto v = *made;
    const auto offered = Clock::now();
    if (auto s = rt.run(v->start()); !s.ok()) {
        std::fprintf(stderr, "offer: %s\n", s.error().full().c_str());
        return 1;
    }
    if (!v->wait([&] { return !frames->since(offered).empty(); }, 30s)) {
        std::fprintf(stderr, "no video\n%s", host.output().c_str());
        return 1;
    }
    const double first_frame = ms(frames->since(offered).front().decoded - offered);

    // 10 -> 30 frames/s: the encoder restarts once the change has held for a second (not in
    // its first 8 s); the pause is the longest gap between decoded frames around it
    const auto asked = Clock::now();
    (void)v->send_input({{"t", "quality"}, {"fps", 30}});
    if (!host.wait_log("meta snimanja se promijenila, restart enkodera", 30s)) {
        std::fprintf(stderr, "no encoder restart\n%s", host.output().c_str());
        return 1;
    }
    const auto restarted = Clock::now();
    std::this_thread::sleep_for(3s);
    const double pause = longest_gap(frames->since(asked));
    const double restart_after = ms(restarted - asked);

    const auto rate_from = Clock::now();
    std::this_thread::sleep_for(3s);
    const auto rated = frames->since(rate_from);
    const double fps = rated.size() > 1 ? (rated.size() - 1) / std::chrono::duration<double>(
                                                                 rated.back().decoded - rated.front().decoded)
                                                                 .count()
                                        : 0;

    std::vector<double> to_received, to_decoded, glass, to_repaint;
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> pause_ms(150, 400);
    int missed = 0;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        const int want = win.colour() ^ 1;
        const std::size_t painted = win.repaints().size();
        const auto t0 = Clock::now();
        (void)v->send_input({{"t", "key"}, {"k", "a"}, {"down", true}});
        std::optional<Frame> hit;
        v->wait(
            [&] {
                for (const auto& f : frames->since(t0))
                    if (shows(f, want)) {
                        hit = f;
                        return true;
                    }
                return false;
            },
            3s);
        (void)v->send_input({{"t", "key"}, {"k", "a"}, {"down", false}});
        auto reps = win.repaints();
        if (!hit || reps.size() <= painted) {
            ++missed;
            // a lost round leaves the colours out of step: put them back
            if (reps.size() <= painted) win.toggle();
            continue;
        }
        const auto repaint = reps[painted].at;
        to_received.push_back(ms(hit->received - t0));
        to_decoded.push_back(ms(hit->decoded - t0));
        glass.push_back(ms(hit->decoded - repaint));
        to_repaint.push_back(ms(repaint - t0));
    }

    const double frame_ms = fps > 0 ? 1000.0 / fps : 0;
    auto line = [&](const char* what, const std::vector<double>& v) { benchstats::print_row(what, v, frame_ms); };
    std::printf("test viewer, 1920x1080, %d rounds (%d missed)\n", rounds, missed);
    std::printf("  offer -> first decoded frame       %7.1f ms\n", first_frame);
    std::printf("  quality 10 -> 30 fps: restart after %.0f ms, longest pause between frames %.1f ms\n",
                restart_after, pause);
    std::printf("  frame time (1000/fps, %.1f fps)    %7.1f ms\n", fps, frame_ms);
    std::printf("                                      median      p90    median/frame time\n");
    line("key -> window repainted", to_repaint);
    line("key -> frame received", to_received);
    line("key -> frame decoded", to_decoded);
    line("glass to glass (repaint -> decoded)", glass);
    return missed * 2 > rounds ? 1 : 0;
}
