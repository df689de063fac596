// Many connections through the WebRTC wrapper, in rounds: every round must give back what it
// took. Counted on this process: threads (/proc/self/task), open descriptors (/proc/self/fd)
// and resident memory.
#include "common/rtc/rtc.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/async/async.h"
#include "common/core/log.h"
#include "support/h264_receiver.h"
#include "support/proc_stats.h"
#include "support/host_process.h"
#include "support/runtime.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

struct Usage {
    int threads = 0;
    int fds = 0;
    long rss_kb = 0;
};

Usage usage() {
    malloc_trim(0);
    const testsupport::ProcStats p = testsupport::proc_stats(0);
    return Usage{p.threads, p.fds, static_cast<long>(p.rss_kb)};
}

std::string text(const Usage& u) {
    return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " fds, " +
           std::to_string(u.rss_kb / 1024) + " MB";
}

// A viewer's offer: the two channels and a receive-only video line, gathered.
Task<Result<Description>> viewer_offer(std::shared_ptr<PeerConnection> v) {
    if (auto s = testsupport::add_h264_receiver(*v, [](testsupport::VideoFrameInfo) {}); !s) co_return s.error();
    for (const char* label : {"input", "frames"})
        if (auto c = v->create_data_channel(label); !c) co_return c.error();
    auto offer = co_await v->create_offer();
    if (!offer) co_return offer.error();
    if (auto s = co_await v->set_local_description(*offer); !s) co_return s.error();
    co_await v->wait_gathering_complete();
    auto full = v->local_description();
    if (!full) co_return Error("no offer");
    co_return *full;
}

// The host's side: a track and an answer.
Task<Result<Description>> host_answer(std::shared_ptr<PeerConnection> h, Description offer) {
    if (auto s = co_await h->set_remote_description(offer); !s) co_return s.error();
    auto answer = co_await h->create_answer();
    if (!answer) co_return answer.error();
    if (auto s = co_await h->set_local_description(*answer); !s) co_return s.error();
    co_await h->wait_gathering_complete();
    auto full = h->local_description();
    if (!full) co_return Error("no answer");
    co_return *full;
}

class RtcSoak : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::install("RTC_TEST_LOG", "warn");
        init();
    }

    // A stand-in for the host's video task: holds the track until its connection ends.
    void hold_until_ended(std::shared_ptr<VideoTrack> track) {
        ++held_;
        asio::co_spawn(rt_.rt().io(), [this, track]() -> Task<void> {
            co_await track->wait_ended();
            --held_;
        }, asio::detached);
    }

    // A viewer that sends its offer and leaves before the answer; the host answers and drops
    // the connection, as a newer offer replaces it.
    void never_connects() {
        auto viewer = testsupport::webrtcbin::create({{{"stun:198.18.0.1:3478"}, "", ""}});
        ASSERT_TRUE(viewer.ok());
        auto offer = rt_.run(viewer_offer(*viewer));
        ASSERT_TRUE(offer.ok()) << offer.error().full();
        (*viewer)->close();
        auto host = PeerConnection::create({{{"stun:198.18.0.1:3478"}, "", ""}});
        ASSERT_TRUE(host.ok());
        auto track = (*host)->add_h264_track("screen", "veloran");
        ASSERT_TRUE(track.ok());
        hold_until_ended(*track);
        auto answer = rt_.run(host_answer(*host, *offer));
        ASSERT_TRUE(answer.ok()) << answer.error().full();
    }

    // A viewer that connects, then closes its connection; the host holds its channels (as the
    // session keeps the last "frames" channel) and drops its handle.
    void connects_then_leaves() {
        auto made_viewer = testsupport::webrtcbin::create({});
        auto made_host = PeerConnection::create({});
        ASSERT_TRUE(made_viewer.ok() && made_host.ok());
        std::shared_ptr<PeerConnection> viewer = *made_viewer, host = *made_host;
        auto track = host->add_h264_track("screen", "veloran");
        ASSERT_TRUE(track.ok());
        hold_until_ended(*track);
        auto kept = std::make_shared<std::vector<std::shared_ptr<DataChannel>>>();
        auto mu = std::make_shared<std::mutex>();
        host->on_data_channel([kept, mu](std::shared_ptr<DataChannel> ch) {
            std::lock_guard lk(*mu);
            kept->push_back(ch);
        });
        auto offer = rt_.run(viewer_offer(viewer));
        ASSERT_TRUE(offer.ok()) << offer.error().full();
        auto answer = rt_.run(host_answer(host, *offer));
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        ASSERT_TRUE(rt_.run(viewer->set_remote_description(*answer)).ok());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(*mu);
            return kept->size() == 2 && kept->front()->is_open();
        }, 30s));
        host.reset();
        viewer->close();
        frames_ = kept;  // released by the next viewer only
    }

    // Waits until what the connections took is back to `level` (they end asynchronously).
    ::testing::AssertionResult settles_to(const Usage& level, Usage& now) {
        bool back = eventually([&] {
            now = usage();
            return held_ == 0 && now.threads <= level.threads && now.fds <= level.fds &&
                   now.rss_kb <= level.rss_kb + kRssSlackKb;
        }, 60s);
        if (back) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "at " << text(now) << " (tracks still held: " << held_.load()
                                             << "), level " << text(level);
    }

    static constexpr long kRssSlackKb = 12 * 1024;  // allocator noise; a leak is ~0.8 MB a connection
    std::atomic<int> held_{0};  // before the runtime: its tasks count down until it stops
    testsupport::TestRuntime rt_;
    std::shared_ptr<std::vector<std::shared_ptr<DataChannel>>> frames_;
};

}  // namespace

TEST_F(RtcSoak, ConnectionsThatNeverConnectOrWhosePeerLeavesGiveEverythingBack) {
    constexpr int kRounds = 5, kNever = 10, kLeaving = 6;  // 50 and 30 in all
    const Usage start = usage();
    Usage level{}, now{};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNever; ++i) ASSERT_NO_FATAL_FAILURE(never_connects());
        for (int i = 0; i < kLeaving; ++i) ASSERT_NO_FATAL_FAILURE(connects_then_leaves());
        if (round == 0) {
            // the level after the first round: GStreamer's and the wrapper's threads that stay
            ASSERT_TRUE(eventually([&] { return held_ == 0; }, 60s)) << held_.load() << " tracks still held";
            // pipelines go down on a thread of their own: the level is where the counts rest
            level = usage();
            ASSERT_TRUE(eventually([&] {
                Usage u = usage();
                bool rest = u.threads >= level.threads && u.fds >= level.fds;
                level = u;
                return rest;
            }, 60s));
            std::this_thread::sleep_for(1s);
            level = usage();
            std::printf("start %s; after round 1 %s\n", text(start).c_str(), text(level).c_str());
            continue;
        }
        EXPECT_TRUE(settles_to(level, now)) << "round " << round + 1;
        std::printf("after round %d: %s\n", round + 1, text(now).c_str());
    }
}
