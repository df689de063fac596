// The X11 implementation of SendInput: XTest events, keysyms for virtual keys and characters,
// wheel units gathered into clicks.
#ifndef _WIN32
#include <algorithm>
#include <cmath>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "host/platform/platform_x11.h"

namespace veloran::platform::x11 {
namespace {

KeySym vk_keysym(std::uint16_t vk) {
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0D: return XK_Return;
        case 0x10: return XK_Shift_L;
        case 0x11: return XK_Control_L;
        case 0x12: return XK_Alt_L;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x2E: return XK_Delete;
        case 0x5B: return XK_Super_L;
        default: return NoSymbol;
    }
}

// The keysym that types a character: Latin-1 keysyms are the code points themselves, the
// rest of Unicode has its own keysym range.
KeySym char_keysym(std::uint32_t cp) {
    switch (cp) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0A: case 0x0D: return XK_Return;
        case 0x1B: return XK_Escape;
        case 0x7F: return XK_Delete;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0) || cp > 0x10FFFF) return NoSymbol;
    if (cp <= 0xFF) return cp;
    return 0x01000000 | cp;
}

// The rectangle that absolute coordinates span: all monitors, or the primary one.
Rect desktop_box(const std::vector<MonitorRecord>& monitors, bool virtual_desk) {
    if (!virtual_desk) {
        for (const auto& m : monitors)
            if (m.primary) return m.rc;
        return monitors.front().rc;
    }
    Rect box = monitors.front().rc;
    for (const auto& m : monitors) {
        box.left = std::min(box.left, m.rc.left);
        box.top = std::min(box.top, m.rc.top);
        box.right = std::max(box.right, m.rc.right);
        box.bottom = std::max(box.bottom, m.rc.bottom);
    }
    return box;
}

struct Keymap {
    int min = 0, max = 0, per = 0;
    KeySym* syms = nullptr;
    explicit Keymap(Display* dpy) {
        XDisplayKeycodes(dpy, &min, &max);
        syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    }
    ~Keymap() {
        if (syms) XFree(syms);
    }
    KeySym at(int kc, int level) const { return syms[(kc - min) * per + level]; }
    // a keycode that gives the keysym without any modifier
    KeyCode plain(KeySym ks) const {
        for (int kc = min; syms && kc <= max; ++kc)
            if (at(kc, 0) == ks) return static_cast<KeyCode>(kc);
        return 0;
    }
    bool empty(int kc) const {
        for (int l = 0; l < per; ++l)
            if (at(kc, l) != NoSymbol) return false;
        return true;
    }
};

// Changes the keysyms of one keycode through a short connection of its own: changed on the
// long-lived connection that then sends the XTest events, the new mapping was at times not in
// force for them yet under load.
bool remap(Display* dpy, int keycode, KeySym* syms, int count) {
    Display* own = XOpenDisplay(DisplayString(dpy));
    if (!own) return false;
    XChangeKeyboardMapping(own, keycode, count, syms, 1);
    XCloseDisplay(own);  // flushes and waits for the change to be made
    XSync(dpy, False);
    return true;
}

}  // namespace

std::uint32_t X11Platform::send_input(const InputRecord& record) {
    Conn c;
    if (!c) return 0;
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c.dpy(), &ev, &er, &major, &minor)) return 0;
    bool ok = record.type == INPUT_MOUSE ? send_mouse(c, record.mi)
              : record.type == INPUT_KEYBOARD ? send_key(c, record.ki)
                                              : false;
    return ok && c.sync_ok() ? 1 : 0;
}

bool X11Platform::send_mouse(Conn& c, const MouseInput& mi) {
    Display* dpy = c.dpy();
    if (mi.dwFlags & MOUSEEVENTF_MOVE) {
        if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
            // As on Windows, 0..65535 spans the bounding box of all monitors with the
            // virtual-desktop flag, else the primary monitor. That box is the one the pointer
            // fractions are taken of, and it need not be the root window: monitors may leave
            // part of the root uncovered. Rounding makes the pixel -> 65535 scale -> pixel trip
            // exact for spans of fewer than 32768 pixels.
            Rect box = desktop_box(monitor_records(c), (mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) != 0);
            auto map = [](std::int32_t a, std::int32_t lo, std::int32_t hi) {
                std::int64_t size = std::max<std::int64_t>(std::int64_t(hi) - lo, 1);
                double v = std::round(double(std::clamp(a, 0, 65535)) * double(size) / 65535.0);
                return static_cast<int>(lo + std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, size - 1));
            };
            XTestFakeMotionEvent(dpy, DefaultScreen(dpy), map(mi.dx, box.left, box.right),
                                 map(mi.dy, box.top, box.bottom), CurrentTime);
        } else {
            XTestFakeRelativeMotionEvent(dpy, mi.dx, mi.dy, CurrentTime);
        }
    }
    struct Flag {
        std::uint32_t bit;
        unsigned button;
        bool press;
    };
    static constexpr Flag kButtons[] = {
        {MOUSEEVENTF_LEFTDOWN, 1, true},   {MOUSEEVENTF_LEFTUP, 1, false},   {MOUSEEVENTF_RIGHTDOWN, 3, true},
        {MOUSEEVENTF_RIGHTUP, 3, false},   {MOUSEEVENTF_MIDDLEDOWN, 2, true}, {MOUSEEVENTF_MIDDLEUP, 2, false},
    };
    for (const auto& f : kButtons)
        if (mi.dwFlags & f.bit) XTestFakeButtonEvent(dpy, f.button, f.press ? True : False, CurrentTime);
    if (mi.dwFlags & MOUSEEVENTF_WHEEL) {
        int clicks = wheel_clicks(static_cast<std::int32_t>(mi.mouseData));
        unsigned button = clicks > 0 ? 4 : 5;  // positive amounts roll away from the user: up
        for (int i = 0; i < std::abs(clicks); ++i) {
            XTestFakeButtonEvent(dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
    }
    return true;
}

// Windows counts 120 units per wheel notch; X knows only whole clicks (buttons 4 and 5).
// Units are gathered until they make whole clicks. A scroll that would make no click on its
// own still gives one, so a small flick is never lost; that click is charged to the
// accumulator, so a stream of small amounts (a touchpad) scrolls one click per 120 units and
// not one click per event. A change of direction or a pause of half a second drops what was
// gathered.
int X11Platform::wheel_clicks(std::int32_t amount) {
    if (amount == 0) return 0;
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    int dir = amount > 0 ? 1 : -1;
    if (dir != wheel_dir_ || now - wheel_last_ > std::chrono::milliseconds(500)) {
        wheel_dir_ = dir;
        wheel_acc_ = 0;
    }
    wheel_last_ = now;
    bool in_debt = wheel_acc_ < 0;
    wheel_acc_ += std::abs(static_cast<std::int64_t>(amount));
    std::int64_t n = wheel_acc_ > 0 ? wheel_acc_ / 120 : 0;
    if (n == 0 && !in_debt) n = 1;
    wheel_acc_ -= n * 120;
    return static_cast<int>(std::min<std::int64_t>(n, 1000)) * dir;
}

bool X11Platform::send_key(Conn& c, const KeybdInput& ki) {
    Display* dpy = c.dpy();
    bool up = (ki.dwFlags & KEYEVENTF_KEYUP) != 0;
    if (!(ki.dwFlags & KEYEVENTF_UNICODE)) {
        KeySym ks = vk_keysym(ki.wVk);
        KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(dpy, ks);
        if (!kc) return false;
        XTestFakeKeyEvent(dpy, kc, up ? False : True, CurrentTime);
        return true;
    }

    std::lock_guard lk(mu_);
    char16_t unit = ki.wScan;
    char16_t& pending = pending_high_[up ? 1 : 0];
    std::uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending = unit;  // typed together with the low half that follows
        return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!pending) return false;
        cp = 0x10000 + ((std::uint32_t(pending) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pending = 0;
    KeySym ks = char_keysym(cp);
    if (ks == NoSymbol) return false;

    auto lent = lent_.find(ks);
    if (lent != lent_.end()) {
        XTestFakeKeyEvent(dpy, lent->second, up ? False : True, CurrentTime);
        if (up) {
            // give the keycode back once the release is out
            KeySym none = NoSymbol;
            XSync(dpy, False);
            remap(dpy, lent->second, &none, 1);
            lent_.erase(lent);
        }
        return true;
    }
    Keymap map(dpy);
    if (KeyCode kc = map.plain(ks)) {
        XTestFakeKeyEvent(dpy, kc, up ? False : True, CurrentTime);
        return true;
    }
    if (up) return false;  // never pressed
    // No key gives this character unshifted: lend it a spare keycode while it is down, the
    // way xdotool types characters that the keyboard map lacks.
    for (int kc = map.max; kc >= map.min; --kc) {
        bool taken = std::any_of(lent_.begin(), lent_.end(), [&](const auto& e) { return e.second == kc; });
        if (taken || !map.empty(kc)) continue;
        KeySym both[2] = {ks, ks};
        if (!remap(dpy, kc, both, 2)) return false;
        lent_[ks] = static_cast<unsigned char>(kc);
        XTestFakeKeyEvent(dpy, static_cast<KeyCode>(kc), True, CurrentTime);
        return true;
    }
    return false;
}

}  // namespace veloran::platform::x11
#endif
