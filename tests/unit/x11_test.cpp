// The X11 platform layer against a real X server (Xvfb, with openbox where a window manager
// matters): monitors, windows, activation, moving, the consent box, the clipboard and input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "host/desktop/capture.h"
#include "host/desktop/clipboard.h"
#include "host/desktop/consent_box.h"
#include "host/desktop/displays.h"
#include "host/desktop/input.h"
#include "host/desktop/windows.h"
#include "host/platform/platform.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

// last: Xlib's macros (None, Status, Bool) clash with names above
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Xvfb;

// Polls f every 20ms until it returns true or the limit passes. It then calls f once more, so a
// condition that came true during the last sleep still counts. With the default 30s limit that is
// about 1500 polls.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Runs cmd through the shell and returns everything it wrote to stdout. If popen fails the result
// is empty, which callers cannot tell apart from a command that printed nothing.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        // Waits for the command to exit; its exit status is discarded.
        pclose(p);
    }
    return out;
}

// The test's own client of the server, holding the windows it makes.
class X11Test : public ::testing::Test {
protected:
    // Called once per test, or after an explicit TearDown to get a fresh server. The ASSERTs
    // return only from this helper, so the calling test keeps running after a failure.
    void start(bool with_wm) {
        // The order is server, then use_, then the test's own connection; TearDown undoes them in
        // reverse.
        x_ = std::make_unique<Xvfb>(with_wm);
        ASSERT_TRUE(x_->ok());
        use_ = std::make_unique<testsupport::UseDisplay>(*x_);
        // The test's own connection, separate from the code under test, so properties and events
        // are seen as an outside client sees them.
        dpy_ = XOpenDisplay(x_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        root_ = DefaultRootWindow(dpy_);
    }
    // Closes the test's connection while the server still exists. It does not null dpy_, so
    // callers that tear down mid-test set dpy_ to nullptr themselves; otherwise the fixture's
    // final TearDown would close the same connection again.
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        use_.reset();
        x_.reset();
    }

    // Makes a borderless, white top-level window. The title goes into _NET_WM_NAME as UTF8_STRING
    // with format 8, and its length is counted in bytes. An empty title sets no name at all, which
    // the untitled case relies on.
    Window make_window(const std::string& title, int x, int y, unsigned w, unsigned h, bool map = true,
                       long events = 0) {
        Window win = XCreateSimpleWindow(dpy_, root_, x, y, w, h, 0, 0, 0xFFFFFF);
        if (!title.empty()) {
            XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False),
                            8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                            static_cast<int>(title.size()));
        }
        // keep the window manager from placing it elsewhere
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = static_cast<int>(w);
        hints.height = static_cast<int>(h);
        XSetWMNormalHints(dpy_, win, &hints);
        // Only windows made with a nonzero mask deliver events to this connection; next_event and
        // the wheel counter depend on this.
        if (events) XSelectInput(dpy_, win, events);
        if (map) XMapWindow(dpy_, win);
        // The server has handled creation and mapping before returning. A window manager may still
        // take a while to manage the window, which is why tests poll with listed.
        XSync(dpy_, False);
        return win;
    }

    // The decimal window id, the form the tests compare with the ids in WindowInfo.
    static std::string id(Window w) { return std::to_string(w); }

    // Fetches a fresh list on every call, so inside eventually it follows the server's current
    // state.
    bool listed(Window w) {
        for (const auto& info : veloran::windows::list_windows())
            if (info.id == id(w)) return true;
        return false;
    }

    // position and size in root coordinates, as seen by the test's own client
    std::tuple<int, int, unsigned, unsigned> geometry(Window w) {
        Window r = 0, child = 0;
        int x = 0, y = 0;
        unsigned gw = 0, gh = 0, border = 0, depth = 0;
        XGetGeometry(dpy_, w, &r, &x, &y, &gw, &gh, &border, &depth);
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
        return {x, y, gw, gh};
    }

    // A primary RandR monitor; one that holds an output takes the place of the output's own.
    void set_monitor(const char* name, int x, int y, int w, int h, RROutput output) {
        // Allocates room for no output or for one, depending on whether an output is given. With
        // None the monitor is added beside the screen's own, as MonitorsComeFromRandR relies on.
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, output == None ? 0 : 1);
        m->name = XInternAtom(dpy_, name, False);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        m->mwidth = m->mheight = 100;
        m->primary = True;
        if (output != None) m->outputs[0] = output;
        // The monitor is sent to the server and the client copy freed. The sync puts the change in
        // effect before the code under test queries RandR.
        XRRSetMonitor(dpy_, root_, m);
        XFree(m);
        XSync(dpy_, False);
    }

    // where the pointer is, in root coordinates
    std::pair<int, int> pointer_position() {
        Window r = 0, c = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // Reads one 32-bit item of type WINDOW from the root's _NET_ACTIVE_WINDOW. Xlib hands
    // format-32 data back as an array of long, hence the unsigned long cast. The result is 0 when
    // the property is absent or has another type or length.
    Window active_window() {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        Window w = 0;
        if (XGetWindowProperty(dpy_, root_, XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                               &type, &format, &n, &after, &data) == Success &&
            data && n == 1)
            w = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
        // Freed even when the checks fail, because the property call may have allocated data
        // anyway.
        if (data) XFree(data);
        return w;
    }

    // the next event of one of these types for the window, or false after the time limit
    bool next_event(Window w, std::initializer_list<int> types, XEvent& out) {
        return eventually([&] {
            while (XPending(dpy_)) {
                XNextEvent(dpy_, &out);
                // Keeps the client's keymap current as keycodes are lent and given back, so
                // XLookupString in the key test sees the lent keysyms. This is done before the
                // window filter.
                if (out.type == MappingNotify) XRefreshKeyboardMapping(&out.xmapping);
                if (out.xany.window != w) continue;
                for (int t : types)
                    if (out.type == t) return true;
            }
            return false;
        });
    }

    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<testsupport::UseDisplay> use_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
};

// The added monitor is primary, so it now comes first with id 0 and the name Monitor 1. The
// server's own screen moves to id 1 and is no longer primary.
TEST_F(X11Test, MonitorsComeFromRandR) {
    start(false);
    // the plain server: its one screen, made primary
    EXPECT_EQ(veloran::capture::list_displays(),
              (std::vector<veloran::capture::DisplayInfo>{{"0", "Monitor 1", 1280, 1024, 0, 0, true}}));
    set_monitor("right", 800, 100, 480, 600, None);
    auto list = veloran::displays::monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (veloran::capture::DisplayInfo{"0", "Monitor 1", 480, 600, 800, 100, true}));
    EXPECT_EQ(list[1], (veloran::capture::DisplayInfo{"1", "Monitor 2", 1280, 1024, 0, 0, false}));
}

TEST_F(X11Test, NoDisplayGivesTheFallbackMonitorAndNoWindows) {
    // No start() is called, so dpy_ stays null and TearDown skips XCloseDisplay.
    testsupport::ScopedEnv env("DISPLAY", std::nullopt);
    EXPECT_EQ(veloran::displays::monitors(),
              (std::vector<veloran::capture::DisplayInfo>{{"0", "Screen", 1920, 1080, 0, 0, true}}));
    EXPECT_TRUE(veloran::windows::list_windows().empty());
    EXPECT_FALSE(veloran::windows::activate_window("1"));
    EXPECT_FALSE(veloran::consent_box::ask("anyone?"));
}

// The expected order is Alpha, beta, then the non-ASCII title. The 110x70 window and the iconified
// one are both left out.
TEST_F(X11Test, WindowsUnderAWindowManagerAreListedSortedAndFiltered) {
    start(true);
    Window beta = make_window("beta", 10, 20, 300, 200);
    Window alpha = make_window("Alpha", 400, 300, 320, 240);
    Window tea = make_window("\xC4\x8C" "aj", 50, 500, 200, 150);
    Window small = make_window("small", 600, 600, 110, 70);
    Window minimized = make_window("minimized", 700, 100, 300, 200);
    // The window must be managed before it is iconified. Seeing it listed first also shows that
    // the later absence comes from iconifying, not from the window never appearing.
    ASSERT_TRUE(eventually([&] { return listed(minimized); }));
    XIconifyWindow(dpy_, minimized, DefaultScreen(dpy_));
    XSync(dpy_, False);
    ASSERT_TRUE(eventually([&] { return !listed(minimized); }));

    std::vector<std::string> ids;
    for (const auto& w : veloran::windows::list_windows()) ids.push_back(w.id);
    EXPECT_EQ(ids, (std::vector<std::string>{id(alpha), id(beta), id(tea)}));
    // The expected position is taken from the test's own translated geometry, since the window
    // manager's frame can move the client origin. The size stays at the requested 320x240.
    auto a = veloran::windows::refresh_window(id(alpha));
    ASSERT_TRUE(a);
    auto [gx, gy, gw, gh] = geometry(alpha);
    EXPECT_EQ(*a, (veloran::windows::WindowInfo{id(alpha), "Alpha", "", gx, gy, gw, gh, false}));
    EXPECT_EQ(std::tuple(a->w, a->h), std::tuple(320u, 240u));
    // The window left out of the list is also refused by refresh_window.
    EXPECT_FALSE(veloran::windows::refresh_window(id(small)));
}

TEST_F(X11Test, ServerGoingAwayIsSurvivedAndTheNextOneIsUsed) {
    start(false);
    Window first = make_window("first", 0, 0, 300, 200);
    ASSERT_TRUE(listed(first));
    // The test's connection is closed first, so only the code under test still holds a connection
    // to the dying server.
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    x_.reset();  // DISPLAY still names the server that has gone
    // (only the first call is sure to meet the dead connection: a parallel test may start a
    // server on the same display number right away)
    EXPECT_TRUE(veloran::windows::list_windows().empty());
    // use_ is reset before start(), so start makes a new one for the second server.
    use_.reset();
    start(false);
    Window second = make_window("second", 0, 0, 300, 200);
    EXPECT_TRUE(listed(second));
}

// Eight threads run 50 calls each, 400 calls in all. Odd threads list windows and even threads
// send absolute moves with dx = dy = 0, 2000, 4000 or 6000. Any wrong list, or any send_input that
// does not report 1, is counted.
TEST_F(X11Test, CallsFromSeveralThreadsTakeTurns) {
    start(false);
    Window w = make_window("shared", 0, 0, 300, 200);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes; bad is atomic because every
        // thread adds to it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2) {
                    auto list = veloran::windows::list_windows();
                    if (list.size() != 1 || list[0].id != id(w)) ++bad;
                } else {
                    veloran::platform::InputRecord r;
                    r.mi.dx = r.mi.dy = 1000 * t;
                    r.mi.dwFlags = veloran::platform::MOUSEEVENTF_MOVE | veloran::platform::MOUSEEVENTF_ABSOLUTE;
                    if (veloran::platform::current().send_input(r) != 1) ++bad;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Without a window manager nothing reparents the window, so the listed position is exactly the
// requested 30,40.
TEST_F(X11Test, WithoutAWindowManagerTheMappedTitledTopLevelsAreListed) {
    start(false);
    Window shown = make_window("shown", 30, 40, 300, 200);
    make_window("", 0, 0, 300, 200);                         // untitled
    make_window("unmapped", 0, 0, 300, 200, /*map=*/false);
    auto list = veloran::windows::list_windows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (veloran::windows::WindowInfo{id(shown), "shown", "", 30, 40, 300, 200, false}));
}

// The title is 300 'x' bytes, and only the first 255 come back.
TEST_F(X11Test, LongTitleIsCutAt255Units) {
    start(false);
    std::string title(300, 'x');
    Window w = make_window(title, 0, 0, 300, 200);
    auto info = veloran::windows::refresh_window(id(w));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, std::string(255, 'x'));
}

// The order one, two, one makes every activation change the active window, so each wait checks a
// real change of _NET_ACTIVE_WINDOW.
TEST_F(X11Test, ActivationGoesThroughTheWindowManager) {
    start(true);
    Window one = make_window("one", 10, 10, 300, 200);
    Window two = make_window("two", 400, 10, 300, 200);
    ASSERT_TRUE(eventually([&] { return listed(one) && listed(two); }));
    for (Window w : {one, two, one}) {
        EXPECT_TRUE(veloran::windows::activate_window(id(w)));
        EXPECT_TRUE(eventually([&] { return active_window() == w; })) << id(w);
    }
    // The window is destroyed and synced, so both calls meet an id that no longer exists and must
    // return false.
    Window gone = make_window("gone", 10, 10, 300, 200);
    XDestroyWindow(dpy_, gone);
    XSync(dpy_, False);
    EXPECT_FALSE(veloran::windows::activate_window(id(gone)));
    EXPECT_FALSE(veloran::windows::resize_window(id(gone), 0, 0, 300, 300));
}

// Runs with a window manager first, then without. The first TearDown meets a null connection and
// null pointers and does nothing. Clearing dpy_ afterwards keeps the fixture's final TearDown from
// closing it twice.
TEST_F(X11Test, ResizePlacesTheWindowWithAndWithoutAWindowManager) {
    for (bool wm : {true, false}) {
        TearDown();
        dpy_ = nullptr;
        start(wm);
        Window w = make_window("resize me", 10, 10, 300, 200);
        ASSERT_TRUE(eventually([&] { return listed(w); }));
        EXPECT_TRUE(veloran::windows::resize_window(id(w), 100, 150, 400, 300));
        // geometry reports the client origin in root coordinates, so under a window manager the
        // client, not its frame, must land at 100,150.
        EXPECT_TRUE(eventually([&] { return geometry(w) == std::tuple(100, 150, 400u, 300u); }))
            << "window manager " << wm;
        auto info = veloran::windows::refresh_window(id(w));
        ASSERT_TRUE(info);
        EXPECT_EQ(std::tuple(info->x, info->y, info->w, info->h), std::tuple(100, 150, 400u, 300u));
    }
}

TEST_F(X11Test, ConsentBoxAnsweredYesAndNo) {
    start(true);
    // Return presses the default button Yes; Escape closes the box, which counts as No.
    // A key that arrives before the box has taken the focus is lost, so it is sent again
    // until the box is answered.
    for (auto [key, want] : {std::pair("Return", true), std::pair("Escape", false)}) {
        // ask runs on its own thread because it blocks until the box is answered.
        auto answer = std::async(std::launch::async,
                                 [] { return veloran::consent_box::ask("Dopusti <b>Marko</b> pristup?"); });
        // a key chained after windowactivate would go to the window as a synthetic event, which
        // GTK ignores: it is a command of its own, typed through XTest into the focused box
        std::string cmd = std::string("xdotool search --sync --onlyvisible --name '^Veloran$' windowactivate --sync") +
                          " >/dev/null 2>&1 && xdotool key " + key;
        bool answered = false;
        // There are at most 30 tries, each followed by a wait of up to 2s for the answer.
        for (int i = 0; i < 30 && !answered; ++i) {
            (void)std::system(cmd.c_str());  // fails while the box is still coming up
            answered = answer.wait_for(2s) == std::future_status::ready;
        }
        if (!answered) {
            ADD_FAILURE() << "the box was not answered with " << key;
            // The future from std::async is waited on before returning. Clearing dpy_ keeps the
            // fixture's TearDown from closing the connection again.
            TearDown();  // ends the server, and the box with it
            dpy_ = nullptr;
            answer.wait();
            return;
        }
        EXPECT_EQ(answer.get(), want) << key;
    }
}

TEST_F(X11Test, ConsentBoxWithoutZenityIsNo) {
    start(false);
    testsupport::TempDir empty;
    // PATH names only an empty directory, so no helper program can be found. Both the platform
    // message box and ask then give a negative result.
    testsupport::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(veloran::platform::current().message_box(u"q", u"Veloran", 0x1024), 0);
    EXPECT_FALSE(veloran::consent_box::ask("q"));
}

TEST_F(X11Test, ClipboardRoundTrip) {
    start(false);
    // Quotes, a dollar sign and non-ASCII bytes must come back byte for byte.
    const std::string text = "Zdravo, svijete \xE2\x80\x94 \xC4\x8D\xC4\x87\xC5\xBE 'quoted' $HOME";
    ASSERT_TRUE(veloran::clipboard::put_text(text));
    // the xclip left behind takes the selection a moment after its parent has ended
    std::string got;
    // got is assigned inside the poll, so a failure prints the last value read.
    EXPECT_TRUE(eventually([&] { return (got = run("xclip -selection clipboard -o 2>/dev/null")) == text; }))
        << got;
    // The second put must replace the first text.
    ASSERT_TRUE(veloran::clipboard::put_text("abcdef"));
    EXPECT_TRUE(eventually([&] { return run("xclip -selection clipboard -o 2>/dev/null") == "abcdef"; }));
}

TEST_F(X11Test, ClipboardWithoutXclipFails) {
    start(false);
    testsupport::TempDir empty;
    testsupport::ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(veloran::clipboard::put_text("x"));
}

TEST_F(X11Test, WhereSearchesThePath) {
    testsupport::TempDir dir;
    // tool is given owner rwx below, while plain keeps the default mode without execute bits.
    testsupport::write_text(dir.path() / "tool", "#!/bin/sh\n");
    testsupport::write_text(dir.path() / "plain", "");
    std::filesystem::permissions(dir.path() / "tool", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir.path() / "folder");
    // The nonexistent directory comes first, so the search has to skip a missing entry and go on.
    testsupport::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
    auto& p = veloran::platform::current();
    EXPECT_TRUE(p.where("tool"));
    EXPECT_FALSE(p.where("plain"));   // not executable
    EXPECT_FALSE(p.where("folder"));  // not a file
    EXPECT_FALSE(p.where("missing"));
    EXPECT_FALSE(p.where(""));
    // A full path to an executable is accepted as well as a bare name.
    EXPECT_TRUE(p.where((dir.path() / "tool").string()));
}

TEST_F(X11Test, PointerMovesAndButtonsLandWhereTheMappingSays) {
    start(false);
    // The window covers the whole 1280x1024 root, so every button event lands on it.
    Window w = make_window("target", 0, 0, 1280, 1024, true, ButtonPressMask | ButtonReleaseMask);
    veloran::capture::Viewport vp = veloran::capture::Viewport::from_display(veloran::displays::monitors()[0], false);
    auto pointer = [&](double x, double y, const char* ty, int buttons = 1) {
        veloran::input::InputMsg m;
        m.t = "pointer";
        m.x = x;
        m.y = y;
        m.ty = ty;
        m.buttons = buttons;
        veloran::input::handle_pointer(vp, m);
    };
    // 0 and 1 probe both edges. For example, 1 gives 1280, which is clamped to 1279, and
    // 0.999,0.001 gives 1278.72 and 1.024, which round to 1279,1.
    const std::pair<double, double> spots[] = {{0.25, 0.75}, {0, 0}, {1, 1}, {0.5, 0.5}, {0.999, 0.001}};
    for (auto [fx, fy] : spots) {
        pointer(fx, fy, "move");
        std::pair<int, int> want{std::min(1279, int(std::lround(fx * 1280))), std::min(1023, int(std::lround(fy * 1024)))};
        EXPECT_EQ(pointer_position(), want) << fx << "," << fy;
    }
    // 0.1,0.2 maps to 128 and 204.8, which rounds to 205.
    pointer(0.1, 0.2, "down", 3);
    XEvent e;
    ASSERT_TRUE(next_event(w, {ButtonPress}, e));
    EXPECT_EQ(e.xbutton.button, 3u);
    EXPECT_EQ(std::pair(e.xbutton.x_root, e.xbutton.y_root), std::pair(128, 205));
    // The up message carries 0.9,0.9, yet the release is expected at the press position, so an up
    // does not move the pointer.
    pointer(0.9, 0.9, "up", 3);
    ASSERT_TRUE(next_event(w, {ButtonRelease}, e));
    EXPECT_EQ(e.xbutton.button, 3u);
    EXPECT_EQ(std::pair(e.xbutton.x_root, e.xbutton.y_root), std::pair(128, 205));  // released where it was
}

TEST_F(X11Test, AbsoluteMovesSpanTheMonitorsNotTheRoot) {
    start(false);
    // one monitor on the lower right quarter of the 1280x1024 root, in place of the screen's own
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root_);
    // The monitor needs an output to take the place of.
    ASSERT_TRUE(res && res->noutput > 0);
    set_monitor("quarter", 640, 512, 640, 512, res->outputs[0]);
    XRRFreeScreenResources(res);
    // Only one monitor is listed, because the added one replaces the output's own.
    auto list = veloran::displays::monitors();
    ASSERT_EQ(list, (std::vector<veloran::capture::DisplayInfo>{{"0", "Monitor 1", 640, 512, 640, 512, true}}));

    veloran::capture::Viewport vp = veloran::capture::Viewport::from_display(list[0], false);
    // Fractions map onto the monitor, not the root. For example, 0.5 gives 640+320 and 512+256,
    // that is 960,768; 0.25,0.75 gives 800,896; and 1,1 gives 1280,1024, clamped to the last pixel
    // 1279,1023.
    const std::pair<std::pair<double, double>, std::pair<int, int>> cases[] = {
        {{0.5, 0.5}, {960, 768}}, {{0, 0}, {640, 512}}, {{1, 1}, {1279, 1023}}, {{0.25, 0.75}, {800, 896}},
    };
    for (auto [at, want] : cases) {
        veloran::input::InputMsg msg;
        msg.t = "pointer";
        msg.x = at.first;
        msg.y = at.second;
        veloran::input::handle_pointer(vp, msg);
        EXPECT_EQ(pointer_position(), want) << at.first << "," << at.second;
    }
}

TEST_F(X11Test, WheelTurnsIntoClicks) {
    start(false);
    Window w = make_window("wheel", 0, 0, 1280, 1024, true, ButtonPressMask);
    veloran::capture::Viewport vp = veloran::capture::Viewport::from_display(veloran::displays::monitors()[0], false);
    // Each wheel message is centred on the viewport and carries only a vertical delta.
    auto wheel = [&](double dy) {
        veloran::input::InputMsg m;
        m.t = "wheel";
        m.x = m.y = 0.5;
        m.dy = dy;
        veloran::input::handle_wheel(vp, m);
    };
    // the platform's call has been handled by the server, so after a round trip every event it
    // caused is in the queue
    auto presses = [&](unsigned button) {
        XSync(dpy_, False);
        int n = 0;
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            // Every press counted for the window must be of the expected button; in X, button 4
            // scrolls up and button 5 scrolls down.
            if (e.type != ButtonPress || e.xany.window != w) continue;
            EXPECT_EQ(e.xbutton.button, button);
            ++n;
        }
        return n;
    };
    wheel(100);  // -300 units: two clicks down, 60 kept
    EXPECT_EQ(presses(5), 2);
    wheel(-1);  // +3 units the other way: one click up, however small
    EXPECT_EQ(presses(4), 1);
}

TEST_F(X11Test, KeysAndCharactersAreTyped) {
    start(false);
    Window w = make_window("keys", 0, 0, 400, 300, true, KeyPressMask | KeyReleaseMask);
    // Focus is put on the window so that typed keys are delivered to it; the sync makes that take
    // effect before the first key.
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    auto type = [&](const std::string& k, bool down) {
        veloran::input::InputMsg m;
        m.t = "key";
        m.k = k;
        m.down = down;
        (void)veloran::input::handle_key(m);
    };
    // Translates the next key event of the given type through the client's keymap. It returns
    // NoSymbol when no such event comes in time.
    auto keysym_of = [&](int event_type) -> KeySym {
        XEvent e;
        if (!next_event(w, {event_type}, e)) return NoSymbol;
        KeySym ks = NoSymbol;
        char buf[16];
        XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        return ks;
    };
    const std::pair<std::string, KeySym> cases[] = {
        {"Enter", XK_Return}, {"F5", XK_F5}, {"a", XK_a}, {"Tab", XK_Tab}, {"Backspace", XK_BackSpace},
        {"Escape", XK_Escape}, {"Delete", XK_Delete}, {"Home", XK_Home}, {"End", XK_End}, {"PageUp", XK_Prior},
        {"PageDown", XK_Next}, {"ArrowLeft", XK_Left}, {"ArrowUp", XK_Up}, {"ArrowRight", XK_Right},
        {"ArrowDown", XK_Down}, {"Shift", XK_Shift_L}, {"Control", XK_Control_L}, {"Alt", XK_Alt_L},
        {"Meta", XK_Super_L}, {"F1", XK_F1}, {"F12", XK_F12},
        {"A", XK_A},                      // no key gives it unshifted: a lent keycode
        {"\xC4\x8D", 0x100010D},          // č
        {"\xF0\x9F\x98\x80", 0x101F600},  // beyond the BMP, from its surrogate pair
    };
    for (const auto& [k, ks] : cases) {
        // Waiting for each release before the next case keeps one case's events from being read by
        // the next.
        type(k, true);
        EXPECT_EQ(keysym_of(KeyPress), ks) << k;
        type(k, false);
        XEvent e;
        EXPECT_TRUE(next_event(w, {KeyRelease}, e)) << k;
    }
    // the lent keycodes were given back
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    // Only column 0, the unshifted keysym, is checked for XK_A, because a normal keymap lists A as
    // the shifted keysym of the a key.
    for (int kc = 0; kc <= max - min; ++kc) EXPECT_NE(map[kc * per], static_cast<KeySym>(XK_A)) << min + kc;
    // No entry anywhere may still hold the keysym lent for the second of the last three cases.
    for (int i = 0; i < (max - min + 1) * per; ++i) EXPECT_NE(map[i], 0x100010Du);
    XFree(map);
}

}  // namespace
