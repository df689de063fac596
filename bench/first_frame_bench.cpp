// Offer -> first decoded frame, offer after offer against one host process, seen by the test
// viewer: the first offer of a fresh host (what a user waits for after starting it) and the
// ones after it, each from a new viewer that replaces the last. Also the host's threads and RSS
// idle (registered, no viewer) and with one viewer.
//
// To set two builds side by side, run the same driver with TEST_PROGRAM_DIR naming the other
// build's bin/ folder (its veloran is started instead).
//
//   scripts/netns build/bin/first_frame_bench [offers, default 6]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench_stats.h"
#include "support/e2e_host.h"
#include "support/h264_receiver.h"
#include "support/proc_stats.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchstats::ms;

namespace {

struct Firsts {
    std::mutex mu;
    std::vector<Clock::time_point> decoded;
};

void print_proc(const char* what, const ProcStats& s) {
    std::printf("  %-28s %4d threads %7.1f MiB\n", what, s.threads, s.rss_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int offers = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    TestRuntime rt;
    E2eHost::Options ho;
    ho.screen = "1280x720x24";
    ho.env["VELORAN_LOG"] = std::getenv("FIRST_FRAME_LOG") ? std::getenv("FIRST_FRAME_LOG") : "veloran=info";
    E2eHost host(ho);
    if (!host.start()) {
        std::fprintf(stderr, "host did not register\n%s", host.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const auto idle = proc_stats(host.host->pid());

    std::vector<double> firsts, from_sent;  // from the offer's making, from its sending
    std::optional<ProcStats> one_viewer;
    for (int i = 0; i < offers; ++i) {
        auto seen = std::make_shared<Firsts>();
        TestViewer::Options vo;
        vo.on_frame = [seen](const VideoFrameInfo& f) {
            std::lock_guard lk(seen->mu);
            seen->decoded.push_back(f.decoded_at);
        };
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
        const auto sent = Clock::now();
        if (!v->wait([&] { std::lock_guard lk(seen->mu); return !seen->decoded.empty(); }, 30s)) {
            std::fprintf(stderr, "no video on offer %d\n%s", i + 1, host.output().c_str());
            return 1;
        }
        {
            std::lock_guard lk(seen->mu);
            firsts.push_back(ms(seen->decoded.front() - offered));
            from_sent.push_back(ms(seen->decoded.front() - sent));
        }
        std::this_thread::sleep_for(1500ms);
        if (!one_viewer) one_viewer = proc_stats(host.host->pid());
        v.reset();
        std::this_thread::sleep_for(500ms);
    }
    const std::vector<double> later(firsts.begin() + 1, firsts.end());
    std::printf("offer -> first decoded frame (test viewer, %d offers to one host)\n", offers);
    std::printf("  first offer of a fresh host  %7.1f ms\n", firsts.front());
    std::printf("  later offers, median         %7.1f ms (p90 %.1f ms)\n", benchstats::stats(later).median,
                benchstats::stats(later).p90);
    std::printf("  of which after the viewer sent its offer: first %.1f ms, later median %.1f ms\n", from_sent.front(),
                benchstats::stats(std::vector<double>(from_sent.begin() + 1, from_sent.end())).median);
    std::printf("host process\n");
    print_proc("idle, registered", idle);
    if (one_viewer) print_proc("one viewer", *one_viewer);
    if (std::getenv("FIRST_FRAME_LOG")) std::printf("%s", host.output().c_str());
    return 0;
}
