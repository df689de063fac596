// The video task: the encoder run's settings from the session, the change watcher, and the
// loop that starts encoders, feeds the track and falls back to JPEG.
#include "host/peer/video_task.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/log.h"
#include "host/media/probes.h"
#include "host/peer/frame_task.h"

namespace veloran::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "veloran::peer";
}

Bounds desktop_bounds(const std::vector<capture::DisplayInfo>& displays) {
    if (displays.empty()) return Bounds{0, 0, 1920, 1080};
    Bounds o{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    for (const auto& d : displays) {
        o.x0 = std::min<std::int64_t>(o.x0, d.x);
        o.y0 = std::min<std::int64_t>(o.y0, d.y);
        o.x1 = std::max<std::int64_t>(o.x1, std::int64_t{d.x} + d.w);
        o.y1 = std::max<std::int64_t>(o.y1, std::int64_t{d.y} + d.h);
    }
    return o;
}

video::CaptureSettings settings_for(const video::CaptureSource& source, const std::vector<capture::DisplayInfo>& displays,
                      const capture::Viewport& v) {
    if (const auto* portal = std::get_if<video::Portal>(&source)) {
        // The stream shows the whole desktop at its own size: map the rectangle into it.
        Bounds o = desktop_bounds(displays);
        double sx = o.x1 > o.x0 ? static_cast<double>(portal->w) / static_cast<double>(o.x1 - o.x0) : 1.0;
        double sy = o.y1 > o.y0 ? static_cast<double>(portal->h) / static_cast<double>(o.y1 - o.y0) : 1.0;
        auto x = static_cast<std::int32_t>(std::clamp((v.x - o.x0) * sx, 0.0, 2147483647.0));
        auto y = static_cast<std::int32_t>(std::clamp((v.y - o.y0) * sy, 0.0, 2147483647.0));
        auto w = static_cast<std::uint32_t>(std::clamp(v.w * sx, 0.0, 4294967295.0));
        auto h = static_cast<std::uint32_t>(std::clamp(v.h * sy, 0.0, 4294967295.0));
        return video::CaptureSettings::from_rect(x, y, w, h, v.fps);
    }
    return video::CaptureSettings::from_rect(v.x, v.y, v.w, v.h, v.fps);
}

std::uint32_t kbit_for(const video::CaptureSettings& k, float mode_factor, std::optional<std::uint32_t> viewer_kbit) {
    std::uint64_t pixels = static_cast<std::uint64_t>(k.out_w) * k.out_h;
    std::uint32_t base = pixels <= 409600 ? 1200 : pixels <= 921600 ? 2400 : pixels <= 2073600 ? 4000 : 7000;
    float b = mode_factor * static_cast<float>(base);
    std::uint32_t bi = !(b >= 0.0f) ? 0u : b > 4294967040.0f ? 4294967295u : static_cast<std::uint32_t>(b);
    std::uint32_t l = std::max<std::uint32_t>(bi, 300);
    if (viewer_kbit) return *viewer_kbit < 200 ? 200 : std::min(*viewer_kbit, l);
    return std::min(l, k.kbit);
}

video::CaptureSettings session_settings(const SessionState& state, const video::CaptureSource& source) {
    auto k = settings_for(source, state.displays, state.viewport.get());
    k.kbit = kbit_for(k, state.mode_factor.get(), state.viewer_kbit.get());
    return k;
}

bool same_target(const video::CaptureSettings& a, const video::CaptureSettings& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.fps == b.fps && a.kbit / 250 == b.kbit / 250;
}

bool ChangeWatch::step(bool differs, std::chrono::steady_clock::time_point now) {
    if (!differs) {
        since.reset();
        return false;
    }
    if (!since) {
        since = now;
        return false;
    }
    return now - *since >= 1s;
}

common::Task<void> wait_for_change(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                  video::CaptureSettings running) {
    return wait_for_change_since(std::move(state), std::move(source), running, Clock::now());
}

common::Task<void> wait_for_change_since(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                     video::CaptureSettings running, Clock::time_point start) {
    ChangeWatch change;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(400ms);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the pump won the race
        auto now = Clock::now();
        if (now - start < 8s) continue;
        if (change.step(!same_target(session_settings(*state, source), running), now)) co_return;
    }
}

namespace {

void fall_back(const std::shared_ptr<SessionState>& state) {
    state->jpeg_active.set(true);
    state->frames_channel.with([&](std::shared_ptr<common::rtc::DataChannel>& ch) {
        if (ch) spawn_frame_loop(ch, state, true);
    });
}

std::string rect_text(const video::CaptureSettings& k) {
    return std::to_string(k.w) + "x" + std::to_string(k.h) + "+" + std::to_string(k.x) + "+" + std::to_string(k.y);
}

}  // namespace

namespace {

// A running encoder keeps feeding the track while the next one starts; when its stream ends
// first, this waits to be cancelled.
common::Task<void> keep_feeding(video::Encoder* running, common::rtc::VideoTrack& track) {
    if (running) (void)co_await running->pump(track);
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

common::Task<void> video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state) {
    // The viewer's connection ending is no failure of the encoder: the task just ends, without
    // the retry or the fall-back, which belong to the session and so to the next viewer.
    auto viewer_gone = [&] {
        common::log::info(kTarget, "veza s gledateljem je zavrsila, video staje");
    };
    auto dropped = []() -> common::Task<bool> {
        co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    };
    // After a change of the capture settings the old encoder goes on until the new one has its
    // first picture, so the viewer sees no gap.
    std::unique_ptr<video::Encoder> running;
    for (;;) {
        if (track->ended()) {
            viewer_gone();
            co_return;
        }
        video::CaptureSource source = video::Desktop{};
        if (!video::has_ffmpeg()) {
            running.reset();
            common::log::warn(kTarget, "nema izvora slike, prelazim na JPEG");
            fall_back(state);
            co_return;
        }
        auto k = session_settings(*state, source);
        state->capture_settings.set(k);
        common::log::info(kTarget, "snimam",
                          {{"izrez", rect_text(k)},
                           {"izlaz", std::to_string(k.out_w) + "x" + std::to_string(k.out_h)},
                           {"fps", k.fps}});

        common::Result<std::string> result = std::string();
        bool changed = false;
        const auto run_start = Clock::now();
        auto started = co_await (video::start_encoder(source, k) || keep_feeding(running.get(), *track) ||
                                 wait_for_change_since(state, source, k, run_start) || track->wait_ended());
        if (co_await dropped()) co_return;
        if (started.index() == 3 || track->ended()) {
            viewer_gone();
            co_return;
        }
        if (started.index() == 2) {
            changed = true;
        } else {
            auto& enc = std::get<0>(started);
            running.reset();
            if (!enc) {
                result = enc.error();
            } else {
                running = std::move(enc).value();
                auto outcome = co_await (running->pump(*track) || wait_for_change_since(state, source, k, run_start) ||
                                         track->wait_ended());
                if (co_await dropped()) co_return;
                // a pump that lost its track failed because the viewer left
                if (outcome.index() == 2 || track->ended()) {
                    viewer_gone();
                    co_return;
                }
                if (outcome.index() == 1) {
                    changed = true;
                } else {
                    auto& st = std::get<0>(outcome);
                    if (st) result = running->name();
                    else result = st.error();
                    running.reset();
                }
            }
        }
        if (changed) {
            common::log::info(kTarget, "meta snimanja se promijenila, restart enkodera");
            continue;
        }
        if (result) {
            common::log::info(kTarget, "video stream zavrsio", {{"enkoder", *result}});
            state->jpeg_active.set(false);
            co_await common::sleep_for(500ms);
            continue;
        }
        if (!state->encoder_retry_used.get()) {
            common::log::warn(kTarget, "snimanje ne krece, obnavljam portal sesiju", {{"e", result.error()}});
            state->encoder_retry_used.set(true);
            co_await common::sleep_for(600ms);
            continue;
        }
        common::log::warn(kTarget, "video se ne moze pokrenuti, prelazim na JPEG", {{"e", result.error()}});
        fall_back(state);
        co_return;
    }
}

void spawn_video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state) {
    // One strand per task: the race's cancellation signals and the operations they cancel
    // must not run on two workers at once, or a cancellation can be lost. Posted: spawned from
    // an io thread the task would start right here, and its first encoder start (the encoder
    // list is read synchronously) would hold up the answer being built.
    auto& io = common::Runtime::current().io();
    asio::post(io, [&io, track = std::move(track), state = std::move(state)]() mutable {
        common::spawn_detached(asio::make_strand(io), video_loop(std::move(track), std::move(state)));
    });
}

}  // namespace veloran::peer
