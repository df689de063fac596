// Keyboard, pointer and wheel messages as INPUT records: named keys, F1..F12, characters as
// Unicode events, positions mapped onto 0..65535 of the virtual desktop.
#include "host/desktop/input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "host/desktop/displays.h"
#include "host/platform/platform.h"

namespace veloran::input {
namespace {

using platform::InputRecord;

// Names are matched by exact, case-sensitive comparison against the message's key text.
struct NamedKey {
    std::string_view name;
    std::uint16_t vk;
};
constexpr NamedKey kNamedKeys[] = {
    {"Enter", 0x0D},     {"Tab", 0x09},        {"Backspace", 0x08},  {"Escape", 0x1B},   {"Delete", 0x2E},
    {"Home", 0x24},      {"End", 0x23},        {"PageUp", 0x21},     {"PageDown", 0x22}, {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},   {"ArrowRight", 0x27}, {"ArrowDown", 0x28},  {"Shift", 0x10},    {"Control", 0x11},
    {"Alt", 0x12},       {"Meta", 0x5B},
};
// F2 to F12 follow F1 consecutively, so Fn maps to VK_F1 + n - 1.
constexpr std::uint16_t VK_F1 = 0x70;

// The send result is discarded, so a rejected event is not reported to the caller.
void send(const InputRecord& r) { (void)platform::current().send_input(r); }

void send_key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = platform::INPUT_KEYBOARD;
    r.ki.wVk = vk;
    r.ki.wScan = scan;
    r.ki.dwFlags = flags;
    send(r);
}

void send_mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    InputRecord r;
    r.type = platform::INPUT_MOUSE;
    r.mi.dx = dx;
    r.mi.dy = dy;
    r.mi.mouseData = data;
    r.mi.dwFlags = flags;
    send(r);
}

// "F" and a number read as an unsigned 16-bit decimal: an optional "+", then digits, leading
// zeros allowed.
std::optional<unsigned> function_key(std::string_view k) {
    // The size check makes the digit part non-empty, so reading its front is safe. Examples:
    // "F012" gives 12, "F+3" gives 3, "F13" and "F" are rejected.
    if (k.size() < 2 || k[0] != 'F') return std::nullopt;
    std::string_view digits = k.substr(1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + unsigned(c - '0');
        // Checking while accumulating keeps a long digit run from overflowing n before the 1..12
        // range test.
        if (n > 0xFFFF) return std::nullopt;
    }
    if (n < 1 || n > 12) return std::nullopt;
    return n;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// NaN gives 0 and out-of-range values saturate, so the cast never sees a value an int32 cannot
// hold.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// The absolute move to the message's position within the viewport.
void send_move(const capture::Viewport& vp, const InputMsg& msg) {
    // A missing coordinate reads as 0, and both are clamped to 0..1 as fractions of the viewport.
    double fx = clamp01(msg.x.value_or(0.0));
    double fy = clamp01(msg.y.value_or(0.0));
    // Example: a viewport at x 1920 with width 1280 and fx 0.5 gives px 2560 in desktop pixels.
    std::int32_t px = saturate_i32(std::round(fx * double(vp.w) + double(vp.x)));
    std::int32_t py = saturate_i32(std::round(fy * double(vp.h) + double(vp.y)));
    // The pixel is re-expressed as a fraction of the whole virtual desktop and scaled to 0..65535;
    // with two 1920-wide monitors side by side, 2560 / 3840 gives 0.667, then 43690.
    auto [nx, ny] = desktop_fraction(px, py);
    auto ax = static_cast<std::int32_t>(std::trunc(clamp01(nx) * 65535.0));
    auto ay = static_cast<std::int32_t>(std::trunc(clamp01(ny) * 65535.0));
    send_mouse(ax, ay, 0, platform::MOUSEEVENTF_MOVE | platform::MOUSEEVENTF_ABSOLUTE | platform::MOUSEEVENTF_VIRTUALDESK);
}

}  // namespace

common::Status handle_key(const InputMsg& msg) {
    // A missing key reads as empty, matches nothing and is ignored with ok.
    std::string_view k = msg.k ? std::string_view(*msg.k) : std::string_view();
    // A missing down flag counts as a press.
    std::uint32_t flags = msg.down.value_or(true) ? 0 : platform::KEYEVENTF_KEYUP;
    for (const auto& named : kNamedKeys) {
        if (named.name == k) {
            send_key(named.vk, 0, flags);
            return common::ok();
        }
    }
    if (auto n = function_key(k)) {
        send_key(static_cast<std::uint16_t>(VK_F1 + *n - 1), 0, flags);
        return common::ok();
    }
    std::u16string units = platform::utf8_to_utf16(k);
    // Exactly one code point passes: one UTF-16 unit, or a high surrogate followed by a low one.
    // Longer text and empty input are dropped, still returning ok.
    bool one_char = units.size() == 1 || (units.size() == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF &&
                                          units[1] >= 0xDC00 && units[1] <= 0xDFFF);
    if (!one_char) return common::ok();
    // A character beyond the BMP goes as its surrogate pair, one event per unit, the way
    // Windows composes it from KEYEVENTF_UNICODE input.
    for (char16_t u : units) send_key(0, u, flags | platform::KEYEVENTF_UNICODE);
    return common::ok();
}

// Spans the bounding box of all monitors; monitors() is never empty, so the 1920x1080 defaults
// only guard the empty case. Spans below 2 become 1 to avoid dividing by zero. The monitors are
// enumerated again on every call.
std::pair<double, double> desktop_fraction(std::int32_t px, std::int32_t py) {
    auto list = displays::monitors();
    std::int64_t min_x = 0, min_y = 0, max_x = 1920, max_y = 1080;
    if (!list.empty()) {
        min_x = min_y = std::numeric_limits<std::int64_t>::max();
        max_x = max_y = std::numeric_limits<std::int64_t>::min();
        for (const auto& d : list) {
            min_x = std::min<std::int64_t>(min_x, d.x);
            min_y = std::min<std::int64_t>(min_y, d.y);
            max_x = std::max<std::int64_t>(max_x, std::int64_t(d.x) + d.w);
            max_y = std::max<std::int64_t>(max_y, std::int64_t(d.y) + d.h);
        }
    }
    double span_x = max_x - min_x < 2 ? 1.0 : double(max_x - min_x);
    double span_y = max_y - min_y < 2 ? 1.0 : double(max_y - min_y);
    return {clamp01((double(px) - double(min_x)) / span_x), clamp01((double(py) - double(min_y)) / span_y)};
}

void handle_pointer(const capture::Viewport& viewport, const InputMsg& msg) {
    // A missing buttons value, 0 or 1 means the left button; 2 selects middle, 3 right, and any
    // value above 3 keeps the left flags.
    std::int32_t button = msg.buttons && *msg.buttons > 1 ? *msg.buttons : 1;
    std::uint32_t down_flag = platform::MOUSEEVENTF_LEFTDOWN, up_flag = platform::MOUSEEVENTF_LEFTUP;
    if (button == 2) {
        down_flag = platform::MOUSEEVENTF_MIDDLEDOWN;
        up_flag = platform::MOUSEEVENTF_MIDDLEUP;
    } else if (button == 3) {
        down_flag = platform::MOUSEEVENTF_RIGHTDOWN;
        up_flag = platform::MOUSEEVENTF_RIGHTUP;
    }
    // A missing type counts as a move. "up" releases at the current cursor position without
    // moving; "down" moves first and then presses; any other type only moves.
    std::string_view ty = msg.ty ? std::string_view(*msg.ty) : std::string_view("move");
    if (ty == "up") {
        send_mouse(0, 0, 0, up_flag);
        return;
    }
    send_move(viewport, msg);
    if (ty == "down") send_mouse(0, 0, 0, down_flag);
}

void handle_wheel(const capture::Viewport& viewport, const InputMsg& msg) {
    send_move(viewport, msg);
    // dy is scaled by -3 and truncated: 1.5 gives -4.5, then -4. Converting the negative amount to
    // uint32 keeps its two's-complement bit pattern.
    std::int32_t amount = saturate_i32(std::trunc(msg.dy.value_or(0.0) * -3.0));
    send_mouse(0, 0, static_cast<std::uint32_t>(amount), platform::MOUSEEVENTF_WHEEL);
}

}  // namespace veloran::input
