/*
 * Xlib helpers that put known colours on a test display. pixel_of maps 0xRRGGBB to a colormap
 * pixel, and create_window makes a top-level window with a given background, event mask, position
 * hints and title. PatternWindow keeps one solid window mapped for its lifetime and can recolour
 * it. paint_root fills the root background with vertical bars, and query_pointer reads the pointer
 * position; these two open and close a connection of their own.
 */
#include "support/pattern_window.h"

// gtest before Xlib, whose macros (None, Bool, ...) break it
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

unsigned long pixel_of(Display* dpy, std::uint32_t rgb) {
    XColor c{};
    // Each 8-bit channel is widened to X's 16-bit range: multiplying by 257 maps 0xFF to 0xFFFF
    // and 0x80 to 0x8080.
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    // XAllocColor picks the closest colour the visual supports; its result is not checked, so on
    // failure the returned pixel is the zeroed c.pixel.
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
    return c.pixel;
}

unsigned long create_window(Display* dpy, int x, int y, unsigned w, unsigned h, unsigned long background,
                            long event_mask, const std::string& title) {
    XSetWindowAttributes a{};
    a.background_pixel = background;
    a.event_mask = event_mask;
    unsigned long win = XCreateWindow(dpy, RootWindow(dpy, DefaultScreen(dpy)), x, y, w, h, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    // ask the window manager to keep the given position and size
    XSizeHints hints{};
    // The US flags mark position and size as user-given, which window managers usually keep in
    // preference to program-given values.
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(w);
    hints.height = static_cast<int>(h);
    XSetWMNormalHints(dpy, win, &hints);
    XStoreName(dpy, win, title.c_str());
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    // Sets the title again as UTF-8 under _NET_WM_NAME, beside WM_NAME from XStoreName, for window
    // managers that read that property.
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    return win;
}

PatternWindow::PatternWindow(const std::string& display, int x, int y, unsigned w, unsigned h,
                             const std::string& title, std::uint32_t rgb) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) {
        ADD_FAILURE() << "cannot open display " << display;
        return;
    }
    win_ = create_window(dpy_, x, y, w, h, pixel_of(dpy_, rgb), 0, title);
    XMapRaised(dpy_, win_);
    // The round trip makes sure the server has processed the map request before the constructor
    // returns.
    XSync(dpy_, False);
}

void PatternWindow::set_colour(std::uint32_t rgb) {
    if (!dpy_) return;
    XSetWindowBackground(dpy_, win_, pixel_of(dpy_, rgb));
    XClearWindow(dpy_, win_);
    // Only sends the requests; unlike the constructor, it does not wait for the server.
    XFlush(dpy_);
}

PatternWindow::~PatternWindow() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
}

bool paint_root(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const int s = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, s);
    const unsigned w = static_cast<unsigned>(DisplayWidth(dpy, s));
    const unsigned h = static_cast<unsigned>(DisplayHeight(dpy, s));
    Pixmap pm = XCreatePixmap(dpy, root, w, h, static_cast<unsigned>(DefaultDepth(dpy, s)));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    const std::uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x202020};
    for (unsigned i = 0; i < 8; ++i) {
        XSetForeground(dpy, gc, pixel_of(dpy, bars[i]));
        // Bar i starts at i*w/8 and is w/8+1 wide, so truncation leaves no gaps: with w = 1366,
        // the bars start at 0, 170, 341, ... and are each 171 wide.
        XFillRectangle(dpy, pm, gc, static_cast<int>(i * w / 8), 0, w / 8 + 1, h);
    }
    // As a background pixmap, the bars are redrawn by the server itself whenever the root is
    // exposed, with no client left to paint them.
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);  // the root keeps its own reference
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

std::optional<PointerPos> query_pointer(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The result is False when the pointer is on another screen; rx and ry are relative to the
    // root window.
    Bool on = XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    if (!on) return std::nullopt;
    return PointerPos{rx, ry};
}

}  // namespace testsupport
