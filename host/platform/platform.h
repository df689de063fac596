// The thin layer over the Windows-only interfaces the host uses. The portable code above it
// (filtering, sorting, coordinate mapping, INPUT records) calls only this; the Windows
// implementation makes the real user32 calls, the X11 one does the same on an X display,
// and tests install a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/text.h"

namespace veloran::platform {

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What GetMonitorInfoW gives for one monitor.
struct MonitorRecord {
    Rect rc;
    bool primary = false;
};

// Mirror of the Win32 INPUT record (mouse or keyboard).
constexpr std::uint32_t INPUT_MOUSE = 0;
constexpr std::uint32_t INPUT_KEYBOARD = 1;

constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;

struct MouseInput {
    std::int32_t dx = 0, dy = 0;
    std::uint32_t mouseData = 0;  // wheel amount, a signed value in two's complement
    std::uint32_t dwFlags = 0;
};

struct KeybdInput {
    std::uint16_t wVk = 0, wScan = 0;
    std::uint32_t dwFlags = 0;
};

struct InputRecord {
    std::uint32_t type = INPUT_MOUSE;
    MouseInput mi;
    KeybdInput ki;
};

// MessageBoxW style bits and answers.
constexpr std::uint32_t MB_YESNO = 0x0004;
constexpr std::uint32_t MB_ICONQUESTION = 0x0020;
constexpr std::uint32_t MB_SYSTEMMODAL = 0x1000;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class Platform {
public:
    virtual ~Platform() = default;

    // EnumDisplayMonitors over the virtual screen, GetMonitorInfoW for each monitor visited:
    // one entry per monitor, nullopt where the information could not be read.
    virtual std::vector<std::optional<MonitorRecord>> enum_monitors() = 0;

    // EnumWindows: the top-level window handles in enumeration order.
    virtual std::vector<std::int64_t> enum_windows() = 0;
    virtual bool is_window_visible(std::int64_t hwnd) = 0;
    // GetWindowTextW into a 256-unit buffer: at most 255 UTF-16 units, empty when none.
    virtual std::u16string window_text(std::int64_t hwnd) = 0;
    virtual std::optional<Rect> window_rect(std::int64_t hwnd) = 0;
    virtual bool is_iconic(std::int64_t hwnd) = 0;

    virtual bool set_foreground_window(std::int64_t hwnd) = 0;
    // SetWindowPos(hwnd, no insert-after, x, y, w, h, SWP_NOZORDER)
    virtual bool set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w,
                                std::int32_t h) = 0;

    // MessageBoxW(no owner, text, caption, style): the button pressed, 0 on failure.
    // Blocks until answered.
    virtual int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t style) = 0;

    // SendInput with exactly one record: the number of events inserted.
    virtual std::uint32_t send_input(const InputRecord& record) = 0;

    // `where NAME`, output discarded: true when it ends with exit code 0.
    virtual bool where(const std::string& name) = 0;

    // The clipboard tool (`clip`) fed these bytes on standard input: true on exit code 0.
    virtual bool clip(std::string_view bytes) = 0;
};

// The platform in use: the native one unless a test installed another.
Platform& current();
// Tests: install a fake (nullptr restores the native one). Not thread-safe against use.
void set_current(Platform* p);
// The native implementation of this build (Windows or X11).
std::unique_ptr<Platform> make_native();

// the layer speaks UTF-16, as Win32 does
using common::text::append_utf16;
using common::text::utf16_to_utf8;
using common::text::utf8_to_utf16;

}  // namespace veloran::platform
