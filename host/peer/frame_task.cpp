// The JPEG frame task: grabs on the blocking pool, a frame the channel refuses sent again at a
// lower quality, the selected window followed as it moves.
#include "host/peer/frame_task.h"

#include <algorithm>
#include <variant>

#include "common/core/log.h"
#include "host/desktop/grab.h"
#include "host/desktop/windows.h"
#include "host/media/jpeg_frame.h"

namespace veloran::peer {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "veloran::peer";

struct CaptureFailed {
    common::Error e;
};
struct JpegFailed {
    common::Error e;
};
// The grabbed picture stays with its JPEG: a frame too large to send is encoded again from it.
struct Converted {
    std::vector<std::uint8_t> png;
    frame::Jpeg jpeg;
};
using FrameOutcome = std::variant<Converted, CaptureFailed, JpegFailed>;

FrameOutcome grab_and_convert(const std::optional<windows::WindowInfo>& window, const capture::Viewport& vp) {
    std::vector<std::uint8_t> png;
    if (window) {
        auto r = grab::window_png(*window);
        if (!r) return CaptureFailed{r.error()};
        png = std::move(*r);
    } else {
        auto r = grab::viewport_png(vp);
        if (!r) return CaptureFailed{r.error()};
        png = std::move(r->png);
    }
    auto jpeg = frame::png_to_jpeg(png, vp.out_w, vp.out_h, vp.quality);
    if (!jpeg) return JpegFailed{jpeg.error()};
    return Converted{std::move(png), std::move(*jpeg)};
}

// Follows the selected window: its fresh entry from the window list, also written back into
// the selection and the viewport while the viewer still has that window selected.
std::optional<windows::WindowInfo> refresh_selection(SessionState& state) {
    auto selected = state.window.get();
    if (!selected) return selected;
    auto list = windows::list_windows();
    auto it = std::find_if(list.begin(), list.end(), [&](const windows::WindowInfo& w) { return w.id == selected->id; });
    if (it == list.end()) return selected;
    const windows::WindowInfo fresh = *it;
    state.window.write([&](std::optional<windows::WindowInfo>& current) {
        if (!current || current->id != fresh.id) return;
        current = fresh;
        state.viewport.write([&](capture::Viewport& v) {
            v.x = fresh.x;
            v.y = fresh.y;
            v.w = fresh.w < 17 ? 16 : fresh.w;
            v.h = fresh.h < 17 ? 16 : fresh.h;
        });
    });
    return fresh;
}

}  // namespace

common::Task<void> frame_loop(std::shared_ptr<common::rtc::DataChannel> channel, std::shared_ptr<SessionState> state,
                              bool has_video) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::uint16_t seq = 0;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!channel->is_open()) co_return;
        if (has_video && !state->jpeg_active.get()) co_return;

        auto since_input = Clock::now() - state->last_input.get();
        auto idle_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_input).count()));
        auto window = refresh_selection(*state);
        auto vp = state->viewport.get();
        next = Clock::now() + frame::frame_interval(frame::idle_fps(vp.fps, idle_ms));

        // ffmpeg and the conversion block; keep them off the async workers. By reference: this
        // frame outlives the call, and a by-value capture of non-trivial objects is destroyed
        // twice in GCC 12's coroutine code.
        auto outcome = co_await common::run_blocking([&window, &vp] { return grab_and_convert(window, vp); });
        if (auto* f = std::get_if<CaptureFailed>(&outcome)) {
            common::log::warn(kTarget, "capture", {{"e", f->e}});
            continue;
        }
        if (auto* f = std::get_if<JpegFailed>(&outcome)) {
            common::log::warn(kTarget, "jpeg", {{"e", f->e}});
            continue;
        }
        auto& converted = std::get<Converted>(outcome);
        const auto next_seq = static_cast<std::uint16_t>(seq + 1);
        // A frame the channel refuses (most often: larger than one message may be) goes again at a
        // lower quality, and is skipped when even the lowest does not go; the next frame follows.
        std::uint8_t quality = vp.quality;
        for (;;) {
            auto message = frame::pack_jpeg_frame(converted.jpeg.data, converted.jpeg.w, converted.jpeg.h, next_seq);
            auto st = channel->send_binary(message);
            if (st) {
                seq = next_seq;
                break;
            }
            if (!channel->is_open()) co_return;
            auto lower = frame::lower_quality(quality);
            if (!lower) {
                common::log::warn(kTarget, "send frame", {{"e", st.error()}});
                break;
            }
            quality = *lower;
            auto again = co_await common::run_blocking([&converted, &vp, quality] {
                return frame::png_to_jpeg(converted.png, vp.out_w, vp.out_h, quality);
            });
            if (!again) {
                common::log::warn(kTarget, "jpeg", {{"e", again.error()}});
                break;
            }
            converted.jpeg = std::move(*again);
        }
    }
}

void spawn_frame_loop(std::shared_ptr<common::rtc::DataChannel> channel, std::shared_ptr<SessionState> state,
                      bool has_video) {
    common::spawn_detached(frame_loop(std::move(channel), std::move(state), has_video));
}

}  // namespace veloran::peer
