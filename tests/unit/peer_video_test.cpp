/*
 * Covers the host peer's video side in two layers. The pure functions come first: settings_for
 * picks the capture rectangle from the viewport or from the portal stream geometry, kbit_for
 * derives a bitrate, and same_target together with ChangeWatch decide when a change is large and
 * lasting enough to restart. Then video_loop runs as a coroutine over a FakeTrack, a FakeChannel
 * and ffmpeg lavfi sources installed by set_input_override. Those tests read captured log lines,
 * the SessionState flags and the samples written to the track.
 */
#include "host/peer/video_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/core/log.h"
#include "support/fake_channel.h"
#include "support/fake_platform.h"
#include "support/host_process.h"
#include "support/media.h"
#include "support/run_task.h"

using namespace veloran;
using namespace veloran::video;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// ---------- geometry and bitrate ----------

TEST(SettingsFor, DesktopUsesTheCapturedRectangleOnly) {
    // The negative x passes straight through, and the viewport's fps of 0 goes to from_rect; for
    // Desktop only the rectangle and fps matter, as the changes to output size and quality below
    // show.
    capture::Viewport v{-1921, 3, 2560, 1440, 640, 360, 0, 20};
    auto k = peer::settings_for(Desktop{}, {}, v);
    EXPECT_EQ(k, CaptureSettings::from_rect(-1921, 3, 2560, 1440, 0));
    v.out_w = 1280;
    v.out_h = 1024;
    v.quality = 90;
    EXPECT_EQ(peer::settings_for(Desktop{}, {}, v), k);
    // Unavailable is treated like Desktop.
    EXPECT_EQ(peer::settings_for(Unavailable{}, {}, v), k);
}

TEST(SettingsFor, PortalMapsIntoTheStreamSize) {
    std::vector<capture::DisplayInfo> two = {{"0", "Monitor 1", 1920, 1080, 0, 0, true},
                                             {"1", "Monitor 2", 1920, 1080, -1920, 0, false}};
    // The bounds are the union's edges, -1920 to 1920 across and 0 to 1080 down; an empty display
    // list falls back to a single 1920x1080 desktop.
    EXPECT_EQ(peer::desktop_bounds(two), (peer::Bounds{-1920, 0, 1920, 1080}));
    EXPECT_EQ(peer::desktop_bounds({}), (peer::Bounds{0, 0, 1920, 1080}));
    capture::Viewport v{0, 0, 1920, 1080, 1280, 720, 10, 65};
    // The union is 3840 wide and the stream 1920 wide, a scale of 0.5; x = (0 + 1920) × 0.5 = 960,
    // w = 1920 × 0.5 = 960, h = 1080 × 540 / 1080 = 540, and fps stays 10.
    EXPECT_EQ(peer::settings_for(Portal{1920, 540}, two, v), CaptureSettings::from_rect(960, 0, 960, 540, 10));
}

// The cases fit a value of tier × 2 × factor, limited by the cap when one is given and otherwise
// by the tier. The result is raised to at least 200 under a cap and 300 without one, and NaN or
// negative factors land on that floor. For example, hd with factor 0.35 gives 2000 × 0.7 = 1400.
TEST(Bitrate, FactorCapAndTier) {
    CaptureSettings hd = CaptureSettings::from_rect(0, 0, 1920, 1080, 10);  // tier 2000
    CaptureSettings small = CaptureSettings::from_rect(0, 0, 640, 480, 10);  // tier 600
    CaptureSettings mid = CaptureSettings::from_rect(0, 0, 1280, 720, 10);   // tier 1200
    CaptureSettings big{0, 0, 2560, 1440, 2560, 1440, 10, 3500};  // above 2073600 output pixels
    ASSERT_EQ(big.kbit, 3500u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        CaptureSettings k;
        float factor;
        std::optional<std::uint32_t> cap;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"cap below 200", hd, 1.0f, 100, 200},
        {"cap 5000, factor 1", hd, 1.0f, 5000, 4000},
        {"cap 5000, factor 2", hd, 2.0f, 5000, 5000},
        {"cap 199", small, 1.0f, 199, 200},
        {"cap 200", small, 1.0f, 200, 200},
        {"no cap, factor 1", hd, 1.0f, std::nullopt, 2000},
        {"no cap, factor 2", hd, 2.0f, std::nullopt, 2000},
        {"saver mode, hd", hd, 0.35f, std::nullopt, 1400},
        {"saver mode, small", small, 0.35f, std::nullopt, 420},
        {"saver mode, mid", mid, 0.35f, std::nullopt, 840},
        {"saver mode, big", big, 0.35f, std::nullopt, 2450},
        {"at least 300", small, 0.1f, std::nullopt, 300},
        {"negative factor", hd, -1.0f, std::nullopt, 300},
        {"NaN factor", hd, nan, std::nullopt, 300},
        {"huge factor, no cap", hd, 1e30f, std::nullopt, 2000},
        {"huge factor, cap", hd, 1e30f, 123456, 123456},
        {"cap above the factor", small, 0.35f, 1000, 420},
    };
    for (const auto& c : cases) EXPECT_EQ(peer::kbit_for(c.k, c.factor, c.cap), c.want) << c.name;
}

// A rise from 1200 to 1240 kbit still counts as the same target while 1250 or 999 does not; output
// size never matters, and any change to the rectangle or fps does.
TEST(Watcher, ComparesRectangleRateAndBitrateSteps) {
    CaptureSettings a = CaptureSettings::from_rect(0, 0, 1280, 720, 10);
    a.kbit = 1200;
    auto with = [&](auto change) {
        CaptureSettings b = a;
        change(b);
        return peer::same_target(a, b);
    };
    EXPECT_TRUE(with([](CaptureSettings& b) { b.kbit = 1240; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.kbit = 1250; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.kbit = 999; }));
    EXPECT_TRUE(with([](CaptureSettings& b) { b.out_w = 640; b.out_h = 360; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.x = 2; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.y = -2; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.w = 1282; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.h = 722; }));
    EXPECT_FALSE(with([](CaptureSettings& b) { b.fps = 11; }));
}

// step returns true only once a change has held for at least 1 s since it was first seen: 800 ms
// is too soon, 1200 ms fires. A false resets the streak, so the new one starting at 1200 ms fires
// at 2200 ms.
TEST(Watcher, AChangeMustLastOneSecond) {
    auto t0 = std::chrono::steady_clock::now();
    peer::ChangeWatch p;
    EXPECT_FALSE(p.step(true, t0));
    EXPECT_FALSE(p.step(true, t0 + 400ms));
    EXPECT_FALSE(p.step(true, t0 + 800ms));
    EXPECT_TRUE(p.step(true, t0 + 1200ms));

    peer::ChangeWatch undone;
    EXPECT_FALSE(undone.step(true, t0));
    EXPECT_FALSE(undone.step(true, t0 + 400ms));
    EXPECT_FALSE(undone.step(false, t0 + 800ms));  // undone before 1 s
    EXPECT_FALSE(undone.step(true, t0 + 1200ms));
    EXPECT_FALSE(undone.step(true, t0 + 2000ms));
    EXPECT_TRUE(undone.step(true, t0 + 2200ms));
}

TEST(Watcher, ViewportOutputSettingsNeverRestart) {
    // The running settings are taken first; output size and quality in the viewport must not
    // change the target, while a mode factor changes the bitrate tier.
    auto st = SessionState::make(HostConfig::defaults(), {capture::DisplayInfo{"0", "Monitor 1", 1920, 1080, 0, 0, true}});
    auto running = peer::session_settings(*st, Desktop{});
    st->viewport.write([](capture::Viewport& v) {
        v.out_w = 320;
        v.out_h = 200;
        v.quality = 20;
    });
    EXPECT_TRUE(peer::same_target(peer::session_settings(*st, Desktop{}), running));
    st->mode_factor.set(0.35f);  // 2000 -> 1400
    EXPECT_FALSE(peer::same_target(peer::session_settings(*st, Desktop{}), running));
}

// ---------- the video task ----------

// A frames channel that is never open: the frame task started on it looks once and ends.
std::shared_ptr<testsupport::FakeChannel> closed_frames_channel() {
    auto ch = std::make_shared<testsupport::FakeChannel>("frames");
    ch->open_when([](int, std::size_t) { return false; });
    return ch;
}

class VideoLoop : public ::testing::Test {
protected:
    // The info filter makes the INFO lines the tests count appear in the captured stdout;
    // remembered_encoder is reset to -1 before each test.
    void SetUp() override {
        common::log::set_filter(*common::log::Filter::parse("veloran=info"));
        remembered_encoder = -1;
    }
    // The input override is process-wide, so it is cleared for the tests that follow.
    void TearDown() override { set_input_override(std::nullopt); }
    // -re makes ffmpeg read the source at its native rate, for tests that depend on live timing;
    // the rest let it run as fast as it can.
    static void lavfi(const std::string& source, bool realtime) {
        std::vector<std::string> in;
        if (realtime) in.push_back("-re");
        for (const char* a : {"-f", "lavfi", "-i"}) in.push_back(a);
        in.push_back(source);
        set_input_override(in);
    }
    // Each search restarts one character past the last match, so overlapping matches are counted
    // too.
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Runs the video task; afterwards waits until the frame task it may have started looked
    // at the channel, when `expect_frames` says it should have.
    std::string run_loop(bool expect_frames) {
        testing::internal::CaptureStdout();
        testsupport::run_task([this, expect_frames]() -> common::Task<void> {
            co_await peer::video_loop(track, st);
            for (int i = 0; expect_frames && channel->open_checks() == 0 && i < 1500; ++i) co_await common::sleep_for(20ms);
        }());
        return testing::internal::GetCapturedStdout();
    }
    // Runs the video task until `done` holds, then drops it.
    template <class Pred>
    std::string run_until(Pred done) {
        testing::internal::CaptureStdout();
        auto until = [](Pred p) -> common::Task<void> {
            for (int i = 0; !p() && i < 3000; ++i) co_await common::sleep_for(20ms);
        };
        testsupport::run_task([&]() -> common::Task<void> {
            co_await (peer::video_loop(track, st) || until(done));
        }());
        return testing::internal::GetCapturedStdout();
    }

    // One 320x240 display, so the capture rectangle matches the 320x240 test sources.
    std::shared_ptr<SessionState> st = SessionState::make(
        HostConfig::defaults(), {capture::DisplayInfo{"0", "Monitor 1", 320, 240, 0, 0, true}});
    std::shared_ptr<testsupport::FakeTrack> track = std::make_shared<testsupport::FakeTrack>();
    std::shared_ptr<testsupport::FakeChannel> channel = closed_frames_channel();
};

// The unknown lavfi source makes every start fail. The first failure sets encoder_retry_used and
// renews the portal session; the second falls back to JPEG, which starts the frame task on the
// stored channel. Two starts give two capture lines and two "no picture" lines.
TEST_F(VideoLoop, TwoFailuresRetryOnceThenFallBackToJpeg) {
    lavfi("no_such_source_for_veloran", false);
    st->frames_channel.set(channel);
    auto log = run_loop(true);
    EXPECT_EQ(count(log, "snimanje ne krece, obnavljam portal sesiju"), 1u) << log;
    EXPECT_EQ(count(log, "video se ne moze pokrenuti, prelazim na JPEG"), 1u) << log;
    EXPECT_EQ(count(log, "nijedan enkoder nije dao sliku"), 2u) << log;
    EXPECT_EQ(count(log, "INFO veloran::peer: snimam izrez=\"320x240+0+0\" izlaz=\"320x240\" fps=10"), 2u) << log;
    EXPECT_TRUE(st->encoder_retry_used.get());
    EXPECT_TRUE(st->jpeg_active.get());
    EXPECT_EQ(st->capture_settings.get(), peer::session_settings(*st, Desktop{}));
    EXPECT_GE(channel->open_checks(), 1);  // the frame task was started on the stored channel
    EXPECT_TRUE(track->samples().empty());
}

// With the retry already used in this session, the first failure goes straight to JPEG; no frames
// channel is set, so no frame task looks at one.
TEST_F(VideoLoop, RetryUsedBySessionFallsBackAtTheFirstFailure) {
    lavfi("no_such_source_for_veloran", false);
    st->encoder_retry_used.set(true);
    auto log = run_loop(false);  // no frames channel yet: only JPEG mode goes on
    EXPECT_EQ(count(log, "snimanje ne krece"), 0u) << log;
    EXPECT_EQ(count(log, "video se ne moze pokrenuti, prelazim na JPEG"), 1u) << log;
    EXPECT_TRUE(st->jpeg_active.get());
    EXPECT_EQ(channel->open_checks(), 0);
}

// A FakePlatform that finds no ffmpeg means no capture is attempted, so capture_settings stays
// empty and JPEG takes over at once.
TEST_F(VideoLoop, WithoutFfmpegFallsBackAtOnce) {
    testsupport::FakePlatform fake;  // `where` finds nothing
    testsupport::UsePlatform use(fake);
    st->frames_channel.set(channel);
    auto log = run_loop(true);
    EXPECT_EQ(count(log, "WARN veloran::peer: nema izvora slike, prelazim na JPEG"), 1u) << log;
    EXPECT_EQ(count(log, "snimam"), 0u) << log;
    EXPECT_FALSE(st->capture_settings.get());
    EXPECT_TRUE(st->jpeg_active.get());
    EXPECT_GE(channel->open_checks(), 1);
}

// The one-second source at 10 fps gives about ten samples before it ends; more than 12 means the
// loop restarted after the end of the stream, clearing jpeg_active and not touching
// encoder_retry_used.
TEST_F(VideoLoop, EndOfStreamSwitchesJpegOffAndRestarts) {
    lavfi("testsrc2=size=320x240:rate=10:duration=1", false);
    st->jpeg_active.set(true);
    auto log = run_until([this] { return track->samples().size() > 12; });  // a second run has started
    EXPECT_GE(count(log, "video stream zavrsio"), 1u) << log;
    EXPECT_FALSE(st->jpeg_active.get());
    EXPECT_FALSE(st->encoder_retry_used.get());
    EXPECT_TRUE(testsupport::eventually([] { return testsupport::ffmpeg_children() == 0; }));
}

// The frame rate the video task had chosen when each sample was written.
class RunTrack : public testsupport::FakeTrack {
public:
    explicit RunTrack(std::shared_ptr<SessionState> st) : st_(std::move(st)) {}
    // Records the fps in capture_settings at the moment of each write, or 0 if there are none yet;
    // the mutex is needed because writes and chosen() may run on different threads.
    common::Status write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds d) override {
        auto k = st_->capture_settings.get();
        {
            std::lock_guard lk(mu_);
            chosen_.push_back(k ? k->fps : 0);
        }
        return FakeTrack::write_sample(au, d);
    }
    std::vector<std::uint32_t> chosen() const {
        std::lock_guard lk(mu_);
        return chosen_;
    }

private:
    std::shared_ptr<SessionState> st_;
    mutable std::mutex mu_;
    std::vector<std::uint32_t> chosen_;
};

// After a change the old encoder goes on feeding the track while the new one starts, and stops
// once the new one has its first picture: the two streams never interleave.
TEST_F(VideoLoop, TheOldEncoderFeedsTheTrackUntilTheNewOneHasAPicture) {
    // Realtime 30 fps; the duration of each sample shows which encoder wrote it, 30 fps for the
    // old one and 15 fps for the new one.
    lavfi("testsrc2=size=320x240:rate=30", true);
    st->viewport.write([](capture::Viewport& v) { v.fps = 30; });
    auto runs = std::make_shared<RunTrack>(st);
    track = runs;
    const auto old_d = std::chrono::nanoseconds(sample_duration(30)), new_d = std::chrono::nanoseconds(sample_duration(15));
    auto log = run_until([&] {
        auto k = st->capture_settings.get();
        // The switch to 15 fps is made only after the 30 fps encoder has written a sample, and the
        // wait ends with the first 15 fps sample.
        if (k && k->fps == 30 && !track->samples().empty()) st->viewport.write([](capture::Viewport& v) { v.fps = 15; });
        auto d = track->durations();
        return std::find(d.begin(), d.end(), new_d) != d.end();
    });
    auto d = track->durations();
    auto chosen = runs->chosen();
    ASSERT_EQ(d.size(), chosen.size());
    auto first_new = std::find(d.begin(), d.end(), new_d);
    ASSERT_NE(first_new, d.end()) << log;
    EXPECT_TRUE(std::all_of(d.begin(), first_new, [&](auto x) { return x == old_d; })) << log;
    EXPECT_TRUE(std::all_of(first_new, d.end(), [&](auto x) { return x == new_d; })) << log;
    std::size_t old_while_starting = 0;
    // Counts old-rate samples written after capture_settings already said 15, which shows the old
    // encoder kept feeding the track while the new one was starting.
    for (std::size_t i = 0; i < d.size(); ++i) old_while_starting += d[i] == old_d && chosen[i] == 15;
    EXPECT_GT(old_while_starting, 0u) << log;
    EXPECT_EQ(count(log, "meta snimanja se promijenila, restart enkodera"), 1u) << log;
    EXPECT_TRUE(testsupport::eventually([] { return testsupport::ffmpeg_children() == 0; }));
}

TEST_F(VideoLoop, LastingCaptureChangeRestartsTheEncoder) {
    lavfi("testsrc2=size=320x240:rate=10", true);
    (void)list_encoders();  // listed now, not while the start holds the strand the clock below runs on
    std::optional<std::chrono::steady_clock::time_point> started, restarted;
    // Records when fps 10 was first seen and when fps 5 first appears; the change is requested as
    // soon as the first sample exists.
    auto log = run_until([&] {
        auto k = st->capture_settings.get();
        auto now = std::chrono::steady_clock::now();
        if (k && k->fps == 10 && !started) started = now;
        if (k && k->fps == 10 && !track->samples().empty()) st->viewport.write([](capture::Viewport& v) { v.fps = 5; });
        if (k && k->fps == 5 && !restarted) restarted = now;
        return k && k->fps == 5;
    });
    // changed at once, yet the watcher compares only from 8 s into the run, and then the
    // change has to last 1 s
    ASSERT_TRUE(started && restarted) << log;
    // At least 8 s before comparisons begin plus 1 s for the change to last, less polling slack,
    // gives the 8.5 s bound.
    EXPECT_GE(*restarted - *started, 8500ms) << log;
    EXPECT_EQ(count(log, "meta snimanja se promijenila, restart enkodera"), 1u) << log;
    // The restart must come from the watcher, not from the stream ending.
    EXPECT_EQ(count(log, "video stream zavrsio"), 0u) << log;
    auto k = st->capture_settings.get();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->fps, 5u);
    EXPECT_TRUE(testsupport::eventually([] { return testsupport::ffmpeg_children() == 0; }));
}

}  // namespace
