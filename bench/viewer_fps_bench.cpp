// Frames per second that the host delivers to a test viewer on a 1920x1080 screen: H.264 at the
// session's first rate, then after the viewer asks for 30 frames/s ({"t":"quality","fps":30}),
// and JPEG frames (an offer without a video line) at 30 frames/s. A window changes colour 30
// times a second, so the encoder always has new pictures.
//
//   scripts/netns build/bin/viewer_fps_bench [seconds per measurement, default 10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/e2e_host.h"
#include "support/pattern_window.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Repaints a window at about 30 Hz while it lives.
class Animation {
public:
    explicit Animation(const std::string& display)
        : win_(display, 560, 240, 800, 600, "bench animation", 0x204080), thread_([this] { run(); }) {}
    ~Animation() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        for (std::uint32_t i = 0; !stop_; ++i) {
            win_.set_colour(((i * 37) & 0xFF) << 16 | ((i * 11) & 0xFF) << 8 | ((i * 5) & 0xFF));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }
    PatternWindow win_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts what `count` returns over `window`; frames per second.
template <class Count>
double rate(Count count, std::chrono::seconds window) {
    const auto t0 = Clock::now();
    const long n0 = count();
    std::this_thread::sleep_for(window);
    const long n1 = count();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return double(n1 - n0) / s;
}

std::shared_ptr<TestViewer> connect(TestRuntime& rt, E2eHost& host, bool video) {
    TestViewer::Options o;
    o.video = video;
    auto v = rt.run(TestViewer::connect(host.svc.url("/viewer"), o));
    if (!v) {
        std::fprintf(stderr, "viewer: %s\n", v.error().full().c_str());
        return nullptr;
    }
    auto s = rt.run((*v)->start());
    if (!s.ok()) {
        std::fprintf(stderr, "offer: %s\n", s.error().full().c_str());
        return nullptr;
    }
    return *v;
}

std::unique_ptr<E2eHost> start_host() {
    E2eHost::Options o;
    o.screen = "1920x1080x24";
    o.env["VELORAN_LOG"] = "veloran=info";
    auto host = std::make_unique<E2eHost>(o);
    if (!host->start()) {
        std::fprintf(stderr, "host did not register\n%s", host->output().c_str());
        return nullptr;
    }
    return host;
}

bool measure_h264(TestRuntime& rt, std::chrono::seconds window) {
    auto host = start_host();
    if (!host) return false;
    Animation anim(host->x.display());
    auto v = connect(rt, *host, true);
    if (!v || !v->wait([&] { return v->video().frames > 0; })) {
        std::fprintf(stderr, "no video\n%s", host->output().c_str());
        return false;
    }
    auto decoded = [&] { return long(v->video().frames); };
    const double first = rate(decoded, window);
    std::printf("H.264, session default rate: %.1f frames/s (%dx%d)\n", first, v->video().width, v->video().height);
    std::fflush(stdout);

    // the encoder is restarted once the new rate has held for a second (not in its first 8 s)
    (void)v->send_input({{"t", "quality"}, {"fps", 30}});
    if (!host->wait_log("meta snimanja se promijenila, restart enkodera", std::chrono::seconds(30))) {
        std::fprintf(stderr, "no encoder restart for 30 frames/s\n%s", host->output().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the new encoder's start-up
    const double fast = rate(decoded, window);
    std::printf("H.264 after {\"t\":\"quality\",\"fps\":30}: %.1f frames/s (%dx%d)\n", fast, v->video().width,
                v->video().height);
    std::fflush(stdout);
    return true;
}

bool measure_jpeg(TestRuntime& rt, std::chrono::seconds window) {
    auto host = start_host();
    if (!host) return false;
    Animation anim(host->x.display());
    auto v = connect(rt, *host, false);
    if (!v || !v->wait([&] { return !v->frames().empty(); })) {
        std::fprintf(stderr, "no JPEG frames\n%s", host->output().c_str());
        return false;
    }
    // asked again and again, so the viewer never counts as idle (which lowers the rate)
    std::atomic<bool> stop{false};
    std::thread keep([&] {
        while (!stop) {
            (void)v->send_input({{"t", "quality"}, {"fps", 30}});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto frames = [&] { return long(v->frames().size()); };
    const double jpeg = rate(frames, window);
    stop = true;
    keep.join();
    const ViewerFrame last = v->frames().back();
    std::printf("JPEG frames, {\"t\":\"quality\",\"fps\":30}: %.1f frames/s (%ux%u)\n", jpeg, unsigned(last.width),
                unsigned(last.height));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 10);
    TestRuntime rt;
    const bool h264 = measure_h264(rt, window);
    const bool jpeg = measure_jpeg(rt, window);
    return h264 && jpeg ? 0 : 1;
}
