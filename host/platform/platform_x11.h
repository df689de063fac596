// The X11 implementation of the platform layer (shared by its two source files).
#pragma once
#ifndef _WIN32

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "host/platform/platform.h"

namespace veloran::platform::x11 {

// The display connection of $DISPLAY, held for the length of one call (calls from several
// threads take turns). X errors are recorded for the call instead of ending the process.
class Conn {
public:
    Conn();
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    explicit operator bool() const { return dpy_ != nullptr; }
    Display* dpy() const { return dpy_; }
    Window root() const { return root_; }
    Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }
    // Waits until the server has handled every request; false when one of them failed.
    bool sync_ok();
    // Forgets the errors of requests whose replies have told of their failure already.
    void clear();

private:
    std::unique_lock<std::mutex> lock_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
};

class X11Platform final : public Platform {
public:
    std::vector<std::optional<MonitorRecord>> enum_monitors() override;
    std::vector<std::int64_t> enum_windows() override;
    bool is_window_visible(std::int64_t hwnd) override;
    std::u16string window_text(std::int64_t hwnd) override;
    std::optional<Rect> window_rect(std::int64_t hwnd) override;
    bool is_iconic(std::int64_t hwnd) override;
    bool set_foreground_window(std::int64_t hwnd) override;
    bool set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override;
    int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t style) override;
    std::uint32_t send_input(const InputRecord& record) override;
    bool where(const std::string& name) override;
    bool clip(std::string_view bytes) override;

private:
    bool send_mouse(Conn& c, const MouseInput& mi);
    bool send_key(Conn& c, const KeybdInput& ki);
    int wheel_clicks(std::int32_t amount);

    std::mutex mu_;
    // wheel units not yet turned into clicks, in the direction of the last scroll
    std::int64_t wheel_acc_ = 0;
    int wheel_dir_ = 0;
    std::chrono::steady_clock::time_point wheel_last_{};
    // high surrogate waiting for its low half, for presses [0] and releases [1]
    char16_t pending_high_[2] = {0, 0};
    // keysym -> spare keycode lent to it while the key is down
    std::map<unsigned long, unsigned char> lent_;
};

// Reads a 32-bit-format property (CARDINAL, WINDOW, ATOM lists); empty when absent.
std::vector<unsigned long> long_property(Display* dpy, Window w, Atom prop, Atom type, bool* present = nullptr);
// True when a window manager that follows EWMH runs and lists this hint as supported.
bool wm_supports(Conn& c, const char* hint);
bool window_alive(Conn& c, Window w);
// The RandR monitors (else the screen as one), the first primary when RandR names none.
std::vector<MonitorRecord> monitor_records(Conn& c);

}  // namespace veloran::platform::x11

#endif
