// Top-level windows: enumerated through the platform layer, filtered, sorted case-blind by
// Unicode lower-casing.
#include "host/desktop/windows.h"

#include <algorithm>
#include <charconv>

#include "host/desktop/displays.h"
#include "host/platform/platform.h"

namespace veloran::windows {
namespace {

// The lower-cased keys are stored beside the window, so lowercase runs once per window rather than
// on every comparison in the sort.
struct Keyed {
    std::string app, title;
    WindowInfo info;
};

}  // namespace

bool add_window(std::int64_t hwnd, std::vector<WindowInfo>& list) {
    auto& p = platform::current();
    // Skipped windows also return true, so the result never tells a skip from an add.
    if (!p.is_window_visible(hwnd)) return true;
    std::u16string text = p.window_text(hwnd);
    if (text.empty()) return true;
    auto rc = p.window_rect(hwnd);
    if (!rc) return true;
    // signed 32-bit differences, as the Win32 RECT arithmetic gives them
    auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc->right) - static_cast<std::uint32_t>(rc->left));
    auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc->bottom) - static_cast<std::uint32_t>(rc->top));
    // Read as: the width must be at least 120 and the height at least 80.
    if (w <= 119 || h <= 79) return true;
    WindowInfo info;
    info.id = std::to_string(hwnd);
    info.title = platform::utf16_to_utf8(text);
    info.x = rc->left;
    info.y = rc->top;
    info.w = static_cast<std::uint32_t>(w);
    info.h = static_cast<std::uint32_t>(h);
    info.minimized = p.is_iconic(hwnd);
    list.push_back(std::move(info));
    return true;
}

std::vector<WindowInfo> top_level_windows() {
    std::vector<WindowInfo> list;
    for (auto hwnd : platform::current().enum_windows()) add_window(hwnd, list);
    // Minimized windows are collected first and then removed.
    std::erase_if(list, [](const WindowInfo& w) { return w.minimized; });
    return list;
}

std::optional<std::int64_t> handle_from_id(const std::string& id) {
    std::string_view s = id;
    // The '+' is removed here because std::from_chars does not accept a leading plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string_view digits = s;
    // A '-' stays in `s` for from_chars and is only skipped for the digit check, and only when no
    // '+' was removed. So for "+-5" the digits keep the '-', and the id is rejected.
    if (!digits.empty() && digits.front() == '-' && s.data() == id.data()) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Values beyond the int64 range fail here, for example "9223372036854775808".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<WindowInfo> list_windows() {
    std::vector<Keyed> keyed;
    for (auto& w : top_level_windows()) {
        if (w.minimized || w.w < 64 || w.h < 64 || (w.title.empty() && w.app.empty())) continue;
        keyed.push_back(Keyed{lowercase(w.app), lowercase(w.title), std::move(w)});
    }
    // std::string compares as unsigned bytes, which is UTF-8 byte order
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.app != b.app) return a.app < b.app;
        return a.title < b.title;
    });
    std::vector<WindowInfo> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.info));
    return out;
}

std::optional<WindowInfo> refresh_window(const std::string& id) {
    // The whole list is enumerated again, and the id is matched as an exact string, so "+123" does
    // not find the window "123".
    for (auto& w : list_windows())
        if (w.id == id) return w;
    return std::nullopt;
}

bool activate_window(const std::string& id) {
    auto hwnd = handle_from_id(id);
    if (!hwnd) return false;
    return platform::current().set_foreground_window(*hwnd);
}

bool resize_window(const std::string& id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    auto hwnd = handle_from_id(id);
    if (!hwnd) return false;
    auto& p = platform::current();
    (void)p.set_foreground_window(*hwnd);
    return p.set_window_pos(*hwnd, x, y, w, h);
}

std::vector<capture::DisplayInfo> compositor_monitors() { return displays::monitors(); }

}  // namespace veloran::windows
