// The "input" channel's control messages: input injection, capture and window changes,
// the clipboard and the window list, one handler run per message.
#include "host/peer/control.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/core/log.h"
#include "host/desktop/clipboard.h"
#include "host/desktop/input.h"
#include "host/desktop/input_json.h"

namespace veloran::peer {
namespace {

using common::Json;
using common::rtc::DataChannel;

constexpr const char* kTarget = "veloran::peer";
// the smallest side of a captured window rectangle
constexpr std::uint32_t kMinSide = 16;

std::int32_t sat_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// An unsigned integer key; a value beyond the field's width is stored as the field's maximum,
// and the later stages clamp it to what they can use.
template <class T>
std::optional<T> unsigned_key(const Json& msg, std::string_view key) {
    const Json* v = common::member(msg, key);
    if (!v) return std::nullopt;
    auto u = common::as_u64(*v);
    if (!u) return std::nullopt;
    return static_cast<T>(std::min<std::uint64_t>(*u, std::numeric_limits<T>::max()));
}

std::optional<std::int64_t> signed_key(const Json& msg, std::string_view key) {
    const Json* v = common::member(msg, key);
    return v ? common::as_i64(*v) : std::nullopt;
}

// The JPEG output settings that "viewport" carries.
struct OutputKeys {
    std::optional<std::uint32_t> out_w, out_h, fps;
    std::optional<std::uint8_t> q;

    explicit OutputKeys(const Json& msg)
        : out_w(unsigned_key<std::uint32_t>(msg, "outW")),
          out_h(unsigned_key<std::uint32_t>(msg, "outH")),
          fps(unsigned_key<std::uint32_t>(msg, "fps")),
          q(unsigned_key<std::uint8_t>(msg, "q")) {}

    void apply(capture::Viewport& vp) const {
        if (out_w) vp.out_w = *out_w;
        if (out_h) vp.out_h = *out_h;
        if (fps) vp.fps = *fps;
        if (q) vp.quality = *q;
    }
};

void send_reply(const std::shared_ptr<DataChannel>& channel, const Json& value) {
    if (!channel) return;
    // a reply that cannot go out is dropped; the channel stays
    (void)channel->send_text(common::to_message(value));
}

// A Windows call on the blocking pool, awaited; its result and any failure are of no use here.
// `call` captures by reference only: GCC 12 destroys closure temporaries of a co_await
// expression twice, which is harmless only for trivially destructible closures.
template <class F>
common::Task<void> run_blocking_ignored(const F& call) {
    static_assert(std::is_trivially_destructible_v<F>);
    auto body = [&call] { (void)call(); };
    try {
        co_await common::run_blocking(body);
    } catch (...) {
    }
}

std::optional<windows::WindowInfo> find_window(const std::vector<windows::WindowInfo>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const windows::WindowInfo& w) { return w.id == id; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

// Selects a window and points the capture at it (window lock, then viewport lock).
void select_window(SessionState& st, const windows::WindowInfo& win, bool cap_output) {
    st.window.write([&](std::optional<windows::WindowInfo>& sel) {
        sel = win;
        st.viewport.write([&](capture::Viewport& vp) {
            vp.x = win.x;
            vp.y = win.y;
            vp.w = std::max(win.w, kMinSide);
            vp.h = std::max(win.h, kMinSide);
            if (cap_output) {
                vp.out_w = std::min(vp.w, vp.out_w);
                vp.out_h = std::min(vp.h, vp.out_h);
            }
        });
    });
}

common::Task<void> on_pointer(std::shared_ptr<SessionState> st, const Json& value) {
    auto msg = input::read_input_msg(value);
    if (!msg) co_return;
    if (msg->ty && *msg->ty == "down") {
        if (auto win = st->window.get()) {
            auto now = Clock::now();
            bool due = st->last_activation.with([&](Clock::time_point& last) {
                if (now - last < std::chrono::seconds(1)) return false;
                last = now;
                return true;
            });
            if (due) {
                auto activate = [&win] { return windows::activate_window(win->id); };
                co_await run_blocking_ignored(activate);
            }
        }
    }
    input::handle_pointer(st->viewport.get(), *msg);
}

void on_mode(SessionState& st, const Json& value) {
    std::string mode = common::get_string(value, "m").value_or("ravnoteza");
    std::uint32_t fps = 12;
    float factor = 1.0f;
    if (mode == "stednja") {
        fps = 3;
        factor = 0.35f;
    } else if (mode == "kvaliteta") {
        fps = 24;
        factor = 2.0f;
    }
    st.viewport.write([&](capture::Viewport& vp) { vp.fps = fps; });
    st.mode_factor.set(factor);
    common::log::info(kTarget, "nacin rada promijenjen", {{"nacin", mode}, {"fps", fps}});
}

void on_network(SessionState& st, const Json& value) {
    auto kbit = unsigned_key<std::uint32_t>(value, "kbit");
    if (!kbit) return;
    bool large = st.viewer_kbit.with([&](std::optional<std::uint32_t>& cap) {
        std::uint64_t old = cap.value_or(0);
        std::uint64_t diff = *kbit > old ? *kbit - old : old - *kbit;
        cap = *kbit;
        return 5 * diff > std::max<std::uint64_t>(old, 1);
    });
    if (large) common::log::info(kTarget, "viewer trazi drugi bitrate", {{"kbit", *kbit}});
}

void on_quality(SessionState& st, const Json& value) {
    auto fps = unsigned_key<std::uint32_t>(value, "fps");
    auto q = unsigned_key<std::uint8_t>(value, "q");
    st.viewport.write([&](capture::Viewport& vp) {
        if (fps) vp.fps = *fps;
        if (q) vp.quality = *q;
    });
}

void on_viewport(SessionState& st, const Json& value) {
    OutputKeys out(value);
    bool selected = st.window.read([](const std::optional<windows::WindowInfo>& w) { return w.has_value(); });
    if (selected) {
        st.viewport.write([&](capture::Viewport& vp) { out.apply(vp); });
        return;
    }
    capture::DisplayInfo d = st.display.get();
    std::int64_t dx = sat_i32(signed_key(value, "x").value_or(0));
    std::int64_t dy = sat_i32(signed_key(value, "y").value_or(0));
    std::uint32_t w = unsigned_key<std::uint32_t>(value, "w").value_or(d.w);
    std::uint32_t h = unsigned_key<std::uint32_t>(value, "h").value_or(d.h);
    st.viewport.write([&](capture::Viewport& vp) {
        vp.x = sat_i32(d.x + dx);
        vp.y = sat_i32(d.y + dy);
        vp.w = w;
        vp.h = h;
        out.apply(vp);
    });
}

void on_display(SessionState& st, const Json& value) {
    std::string id = common::get_string(value, "id").value_or("0");
    st.window.set(std::nullopt);
    auto it = std::find_if(st.displays.begin(), st.displays.end(),
                           [&](const capture::DisplayInfo& d) { return d.id == id; });
    if (it == st.displays.end()) return;
    const capture::DisplayInfo& match = *it;
    st.display.write([&](capture::DisplayInfo& d) {
        d = match;
        st.viewport.write([&](capture::Viewport& vp) {
            vp.x = match.x;
            vp.y = match.y;
            vp.w = match.w;
            vp.h = match.h;
        });
    });
}

common::Task<void> on_window(std::shared_ptr<SessionState> st, const Json& value) {
    std::string id = common::get_text(value, "id");
    if (id.empty() || id == "full") {
        // back to the whole display; the capture keeps its rectangle until told otherwise
        st->window.set(std::nullopt);
        co_return;
    }
    auto win = windows::refresh_window(id);
    if (!win) win = find_window(windows::list_windows(), id);
    if (!win) co_return;
    auto activate = [&id] { return windows::activate_window(id); };
    co_await run_blocking_ignored(activate);
    // the click that usually follows must not activate it again
    st->last_activation.set(Clock::now());
    select_window(*st, *win, true);
}

common::Task<void> on_optimize(std::shared_ptr<SessionState> st, std::shared_ptr<DataChannel> reply,
                               const Json& value) {
    std::uint64_t want_w = unsigned_key<std::uint64_t>(value, "w").value_or(0);
    std::uint64_t want_h = unsigned_key<std::uint64_t>(value, "h").value_or(0);
    if (want_w < 240 || want_h < 180) co_return;

    std::optional<windows::WindowInfo> target;
    auto id = common::get_string(value, "id");
    if (id && *id != "full")
        target = windows::refresh_window(*id);
    else
        target = st->window.get();
    if (!target) co_return;

    capture::DisplayInfo d = st->display.get();
    auto width = static_cast<std::uint32_t>(std::min<std::uint64_t>(want_w, d.w));
    auto height = static_cast<std::uint32_t>(std::min<std::uint64_t>(want_h, d.h));
    std::int32_t x = sat_i32(d.x + static_cast<std::int64_t>((d.w - width) / 2));
    std::int32_t y = sat_i32(d.y + static_cast<std::int64_t>((d.h - height) / 2));

    auto resize = [&target, x, y, w = sat_i32(width), h = sat_i32(height)] {
        return windows::resize_window(target->id, x, y, w, h);
    };
    co_await run_blocking_ignored(resize);

    if (auto fresh = find_window(windows::list_windows(), target->id)) {
        select_window(*st, *fresh, false);
        common::log::info(kTarget, "prozor prilagoden gledatelju", {{"sirina", width}, {"visina", height}});
    }
    send_reply(reply, Json{{"t", "optimized"}, {"w", width}, {"h", height}});
}

common::Task<void> on_clipboard(const Json& value) {
    auto text = common::get_string(value, "text");
    if (!text) co_return;
    auto write = [&text] { return clipboard::put_text(*text); };
    co_await run_blocking_ignored(write);
}

void on_list_windows(const std::shared_ptr<DataChannel>& reply) {
    Json list = Json::array();
    for (const auto& w : windows::list_windows()) list.push_back(windows_json(w));
    send_reply(reply, Json{{"t", "windows"}, {"list", std::move(list)}});
}

}  // namespace

Json windows_json(const windows::WindowInfo& w) {
    return Json{{"id", w.id}, {"title", w.title}, {"app", w.app}, {"x", w.x},
                {"y", w.y},   {"w", w.w},         {"h", w.h},     {"minimized", w.minimized}};
}

common::Task<void> handle_control(std::shared_ptr<SessionState> state, std::shared_ptr<DataChannel> reply,
                                  std::string bytes) {
    // every message counts as activity, also one that is then ignored
    state->last_input.set(Clock::now());

    auto parsed = common::parse_json(utf8_lossy(bytes));
    if (!parsed) co_return;
    const Json& value = *parsed;
    auto t = common::get_string(value, "t");
    if (!t) co_return;

    if (*t == "key") {
        if (auto msg = input::read_input_msg(value)) (void)input::handle_key(*msg);
    } else if (*t == "pointer") {
        co_await on_pointer(state, value);
    } else if (*t == "wheel") {
        if (auto msg = input::read_input_msg(value)) input::handle_wheel(state->viewport.get(), *msg);
    } else if (*t == "nacin") {
        on_mode(*state, value);
    } else if (*t == "mreza") {
        on_network(*state, value);
    } else if (*t == "quality") {
        on_quality(*state, value);
    } else if (*t == "viewport") {
        on_viewport(*state, value);
    } else if (*t == "display") {
        on_display(*state, value);
    } else if (*t == "window") {
        co_await on_window(state, value);
    } else if (*t == "optimize") {
        co_await on_optimize(state, reply, value);
    } else if (*t == "clipboard") {
        co_await on_clipboard(value);
    } else if (*t == "list-windows") {
        on_list_windows(reply);
    }
}

void wire_input(std::shared_ptr<SessionState> state, std::shared_ptr<DataChannel> channel) {
    // a weak handle: the channel owns this callback
    std::weak_ptr<DataChannel> weak = channel;
    channel->on_message([state = std::move(state), weak](std::string data, bool) {
        return handle_control(state, weak.lock(), std::move(data));
    });
}

}  // namespace veloran::peer
