// The host program under many viewers: viewers that leave end their video at once and give
// back what their connection took. Counted on the host process: threads, open descriptors,
// resident memory and ffmpeg children.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/e2e_host.h"
#include "support/proc_stats.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;

namespace {

struct HostUsage {
    int threads = 0;
    int fds = 0;
    long rss_kb = 0;
    int ffmpeg = 0;
    std::string text() const {
        return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds, " + std::to_string(rss_kb / 1024) +
               " MB, " + std::to_string(ffmpeg) + " ffmpeg";
    }
};

HostUsage host_usage(pid_t pid) {
    const ProcStats p = proc_stats(pid);
    return HostUsage{p.threads, p.fds, static_cast<long>(p.rss_kb), child_count(pid, "ffmpeg")};
}

struct HostSoak : ::testing::Test {
    TestRuntime rt;  // first in, last out: viewers need it while they go down
    std::unique_ptr<E2eHost> host;

    void SetUp() override {
        host = std::make_unique<E2eHost>();
        ASSERT_TRUE(host->start()) << host->output();
    }
    void TearDown() override { host.reset(); }

    pid_t pid() const { return host->host->pid(); }

    std::shared_ptr<TestViewer> viewer() {
        auto v = rt.run(TestViewer::connect(host->svc.url("/viewer"), {}));
        EXPECT_TRUE(v) << v.error().full();
        return v ? *v : nullptr;
    }

    // Answers the host has sent so far.
    int answers() const {
        int n = 0;
        for (const auto& m : host->host_conn->messages()) {
            if (!m.is_json || m.type() != "signal") continue;
            const Json* data = common::member(m.json, "data");
            if (data && common::get_text(*data, "kind") == "answer") ++n;
        }
        return n;
    }

    // A viewer whose offer is answered after it has gone.
    void never_connects() {
        const int before = answers();
        auto v = viewer();
        ASSERT_TRUE(v);
        ASSERT_TRUE(rt.run(v->start()).ok());
        v.reset();
        ASSERT_TRUE(eventually([&] { return answers() > before; }, 60s)) << host->output();
    }

    // A viewer that gets video, then closes its connection; returns how long the host's encoder
    // took to stop.
    std::chrono::milliseconds connects_then_leaves() {
        auto v = viewer();
        if (!v) return {};
        EXPECT_TRUE(rt.run(v->start()).ok());
        EXPECT_TRUE(v->wait([&] { return v->video().frames >= 3; })) << host->output();
        EXPECT_GE(child_count(pid(), "ffmpeg"), 1);
        const auto left = std::chrono::steady_clock::now();
        v.reset();
        EXPECT_TRUE(eventually([&] { return child_count(pid(), "ffmpeg") == 0; }, 20s)) << host->output();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
    }

    ::testing::AssertionResult settles_to(const HostUsage& level, HostUsage& now) {
        bool back = eventually([&] {
            now = host_usage(pid());
            // some runs open a few descriptors once in the second round and keep them; a
            // connection that stays takes about 13, and a leak would add them every round
            return now.ffmpeg == 0 && now.threads <= level.threads && now.fds <= level.fds + 8 &&
                   now.rss_kb <= level.rss_kb + 16 * 1024;
        }, 60s);
        if (back) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "at " << now.text() << ", level " << level.text();
    }
};

}  // namespace

TEST_F(HostSoak, AViewerThatLeavesStopsItsEncoderAndTheNextOneGetsVideo) {
    // The viewer's end reaches the host through its channels at once; ICE keepalives would
    // take about 47 s, beyond this test's waits.
    for (int i = 0; i < 3; ++i) {
        auto stopped = connects_then_leaves();
        std::printf("encoder stopped %lld ms after the viewer closed\n", static_cast<long long>(stopped.count()));
    }
    auto next = viewer();
    ASSERT_TRUE(next);
    ASSERT_TRUE(rt.run(next->start()).ok());
    EXPECT_TRUE(next->wait([&] { return next->video().frames >= 10; })) << host->output();
    EXPECT_TRUE(next->frames().empty());
    const std::string log = host->output();
    EXPECT_NE(log.find("veza s gledateljem je zavrsila, video staje"), std::string::npos) << log;
    // a departed viewer is no encoder failure: no retry, no JPEG for the session
    EXPECT_EQ(log.find("obnavljam portal sesiju"), std::string::npos) << log;
    EXPECT_EQ(log.find("prelazim na JPEG"), std::string::npos) << log;
}

TEST_F(HostSoak, OffersThatNeverConnectAndViewersThatLeaveGiveEverythingBack) {
    constexpr int kRounds = 5, kNever = 10, kLeaving = 6;  // 50 and 30 in all
    const HostUsage start = host_usage(pid());
    HostUsage level{}, now{};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNever; ++i) ASSERT_NO_FATAL_FAILURE(never_connects());
        for (int i = 0; i < kLeaving; ++i) ASSERT_NO_FATAL_FAILURE(connects_then_leaves());
        if (round == 0) {
            // the level where the counts rest after the first round
            ASSERT_TRUE(eventually([&] { return child_count(pid(), "ffmpeg") == 0; }, 60s));
            level = host_usage(pid());
            ASSERT_TRUE(eventually([&] {
                HostUsage u = host_usage(pid());
                bool rest = u.threads >= level.threads && u.fds >= level.fds;
                level = u;
                if (!rest) ::usleep(1000000);
                return rest;
            }, 60s));
            ::usleep(1000000);
            level = host_usage(pid());
            std::printf("host at start %s; after round 1 %s\n", start.text().c_str(), level.text().c_str());
            continue;
        }
        EXPECT_TRUE(settles_to(level, now)) << "round " << round + 1;
        std::printf("after round %d: %s\n", round + 1, now.text().c_str());
    }
    EXPECT_EQ(host->output().find("prelazim na JPEG"), std::string::npos);
}
