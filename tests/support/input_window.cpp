/*
 * Runs an X window that flips between two colours on every key or button press, handled on a
 * thread of its own over one display connection, while toggle() flips it from the caller's thread
 * over a second connection. Both paths go through paint_next, which flips colour_ under mu_,
 * repaints, waits with XSync for the server and records the time and colour, so repaints() lists
 * every flip in order. The constructor waits for the window to be mapped and focused before
 * starting the thread.
 */
#include "support/input_window.h"

// gtest before Xlib, whose macros (None, Bool, ...) break it
#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/pattern_window.h"

namespace testsupport {

InputWindow::InputWindow(const std::string& display, int x, int y, unsigned w, unsigned h, std::uint32_t rgb0,
                         std::uint32_t rgb1) {
    dpy_ = XOpenDisplay(display.c_str());
    // A second connection lets toggle() send requests while the event thread reads dpy_.
    ctl_ = dpy_ ? XOpenDisplay(display.c_str()) : nullptr;
    if (!dpy_ || !ctl_) {
        ADD_FAILURE() << "cannot open display " << display;
        if (dpy_) XCloseDisplay(dpy_);
        dpy_ = nullptr;
        return;
    }
    pixels_[0] = pixel_of(dpy_, rgb0);
    pixels_[1] = pixel_of(dpy_, rgb1);
    win_ = create_window(dpy_, x, y, w, h, pixels_[0], KeyPressMask | ButtonPressMask | StructureNotifyMask,
                         "input window");
    XMapRaised(dpy_, win_);
    // XSetInputFocus fails on a window that is not viewable, so this waits for the MapNotify that
    // StructureNotifyMask selects.
    for (;;) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MapNotify && ev.xmap.window == win_) break;
    }
    // no window manager hands out the focus: keys from XTest go to the focus window
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
}

InputWindow::~InputWindow() {
    if (!dpy_) return;
    stop_ = true;
    // The thread is joined before either connection is closed.
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    XCloseDisplay(ctl_);
}

InputWindow::Repaint InputWindow::paint_next(Display* dpy) {
    std::lock_guard lk(mu_);
    colour_ ^= 1;
    XSetWindowBackground(dpy, win_, pixels_[colour_]);
    XClearWindow(dpy, win_);
    XSync(dpy, False);
    Repaint r{Clock::now(), colour_};
    repaints_.push_back(r);
    return r;
}

InputWindow::Repaint InputWindow::toggle() { return paint_next(ctl_); }

void InputWindow::run() {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == KeyPress || ev.type == ButtonPress) paint_next(dpy_);
        }
        ::poll(&p, 1, 50);
    }
}

std::vector<InputWindow::Repaint> InputWindow::repaints() const {
    std::lock_guard lk(mu_);
    return repaints_;
}

int InputWindow::colour() const {
    std::lock_guard lk(mu_);
    return colour_;
}

}  // namespace testsupport
