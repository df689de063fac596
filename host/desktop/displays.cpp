#include "host/desktop/displays.h"

#include <charconv>

namespace veloran::win {

bool skupi_monitor(const std::optional<MonitorRecord>& info, std::vector<capture::DisplayInfo>& list) {
    if (!info) return true;
    const auto n = list.size();
    const auto& rc = info->rc;
    auto extent = [](std::int32_t lo, std::int32_t hi) {
        std::int64_t d = std::int64_t(hi) - lo;
        return d < 0 ? 0u : static_cast<std::uint32_t>(d);
    };
    capture::DisplayInfo d;
    d.id = std::to_string(n);
    d.name = "Monitor " + std::to_string(n + 1);
    d.w = extent(rc.left, rc.right);
    d.h = extent(rc.top, rc.bottom);
    d.x = rc.left;
    d.y = rc.top;
    d.primary = info->primary;
    list.push_back(std::move(d));
    return true;
}

std::vector<capture::DisplayInfo> monitori() {
    std::vector<capture::DisplayInfo> list;
    for (const auto& info : platform().enum_monitors()) skupi_monitor(info, list);
    if (list.empty()) list.push_back(capture::DisplayInfo{"0", "Screen", 1920, 1080, 0, 0, true});
    return list;
}

bool skupi_prozor(std::int64_t hwnd, std::vector<windows::WindowInfo>& list) {
    auto& p = platform();
    if (!p.is_window_visible(hwnd)) return true;
    std::u16string text = p.window_text(hwnd);
    if (text.empty()) return true;
    auto rc = p.window_rect(hwnd);
    if (!rc) return true;
    // signed 32-bit differences, as the Win32 RECT arithmetic gives them
    auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc->right) - static_cast<std::uint32_t>(rc->left));
    auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc->bottom) - static_cast<std::uint32_t>(rc->top));
    if (w <= 119 || h <= 79) return true;
    windows::WindowInfo info;
    info.id = std::to_string(hwnd);
    info.title = utf16_to_utf8(text);
    info.x = rc->left;
    info.y = rc->top;
    info.w = static_cast<std::uint32_t>(w);
    info.h = static_cast<std::uint32_t>(h);
    info.minimized = p.is_iconic(hwnd);
    list.push_back(std::move(info));
    return true;
}

std::vector<windows::WindowInfo> prozori() {
    std::vector<windows::WindowInfo> list;
    for (auto hwnd : platform().enum_windows()) skupi_prozor(hwnd, list);
    std::erase_if(list, [](const windows::WindowInfo& w) { return w.minimized; });
    return list;
}

std::optional<std::int64_t> hwnd_iz(const std::string& id) {
    std::string_view s = id;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-' && s.data() == id.data()) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool potvrdi(const std::string& text) {
    return platform().message_box(utf8_to_utf16(text), u"Veloran", MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) ==
           IDYES;
}

bool u_medjuspremnik(const std::string& text) { return platform().clip(text); }

}  // namespace veloran::win
