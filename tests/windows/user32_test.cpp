// The host's Windows layer on real user32 under wine and an X display: monitors, the test's
// own windows, input injection, the consent box, and `where` and `clip` as child processes.
// before <windows.h>, whose macros share names with the platform mirror's constants
#include "host/desktop/capture.h"
#include "host/desktop/clipboard.h"
#include "host/desktop/consent_box.h"
#include "host/desktop/displays.h"
#include "host/desktop/input.h"
#include "host/desktop/windows.h"
#include "host/platform/platform.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "support.h"

namespace fs = std::filesystem;
using veloran::capture::Viewport;
using veloran::input::InputMsg;
using testutf::read_file;
using testutf::split_nul;

namespace {

// One message as record_proc saw it, kept so tests can count messages by type and target window.
struct Message {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
// Filled only by record_proc while messages are dispatched. Tests clear it before injecting input,
// so counts hold only what that input caused.
std::vector<Message> g_messages;

// Records only mouse-button, wheel, key and character messages, then leaves every message to
// default handling, so the test windows still behave as ordinary windows.
LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CHAR:
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MOUSEWHEEL:
            g_messages.push_back({hwnd, msg, wp, lp});
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Dispatches every queued message of this thread without blocking. This is the only point where
// record_proc runs and g_messages grows.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Pumps messages until the condition holds, for at most 20 s.
template <class F>
bool pump_until(F cond) {
    // 400 rounds of a 50 ms sleep make the 20 s limit.
    for (int i = 0; i < 400; ++i) {
        pump();
        if (cond()) return true;
        Sleep(50);
    }
    // A last pump and check after the loop, so a condition that comes true during the final sleep
    // still counts.
    pump();
    return cond();
}

// A top-level window of the test, destroyed with the object.
struct TestWindow {
    HWND hwnd = nullptr;
    // A negative show value skips ShowWindow, which leaves the window created but never visible.
    // The hidden-window case relies on this.
    TestWindow(const std::wstring& title, int x, int y, int w, int h, int show = SW_SHOWNORMAL) {
        // Registers the window class once per process; every TestWindow after the first reuses it.
        static bool registered = false;
        if (!registered) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = record_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"VeloranTestWindow";
            wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
            RegisterClassW(&wc);
            registered = true;
        }
        hwnd = CreateWindowExW(0, L"VeloranTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
        if (hwnd && show >= 0) ShowWindow(hwnd, show);
        // Pumps so that creation and show messages are handled before the test inspects the
        // window.
        pump();
    }
    ~TestWindow() {
        if (hwnd) DestroyWindow(hwnd);
        pump();
    }
    // The handle's numeric value in decimal, the form the host's window functions take as an id,
    // as the tests compare it with their id field.
    std::string id() const { return std::to_string(reinterpret_cast<std::intptr_t>(hwnd)); }
    RECT rect() const {
        RECT r{};
        GetWindowRect(hwnd, &r);
        return r;
    }
};

// Searches the host's window list for the id, so a test can tell whether a window is listed at
// all.
std::optional<veloran::windows::WindowInfo> listed(const std::string& id) {
    for (const auto& w : veloran::windows::list_windows())
        if (w.id == id) return w;
    return std::nullopt;
}

bool has_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

std::pair<int, int> screen() { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

// Fills a capture viewport; negative width or height would wrap when cast to unsigned, and every
// caller here passes positive sizes.
Viewport viewport(int x, int y, int w, int h) {
    Viewport v;
    v.x = x;
    v.y = y;
    v.w = static_cast<std::uint32_t>(w);
    v.h = static_cast<std::uint32_t>(h);
    return v;
}

// Builds a pointer message; buttons stays empty unless given, as in plain moves.
InputMsg pointer(double x, double y, const char* ty = "move", std::optional<std::int32_t> buttons = std::nullopt) {
    InputMsg m;
    m.t = "pointer";
    m.x = x;
    m.y = y;
    m.ty = ty;
    m.buttons = buttons;
    return m;
}

int count(UINT msg, HWND hwnd) {
    return static_cast<int>(
        std::count_if(g_messages.begin(), g_messages.end(), [&](const Message& m) { return m.msg == msg && m.hwnd == hwnd; }));
}

// A fresh record file for the where/clip stand-ins.
fs::path tool_record() {
    // The process id plus this counter make each path unique within a run and apart from other
    // test processes sharing the temp folder.
    static int n = 0;
    wchar_t tmp[MAX_PATH + 1];
    DWORD len = GetTempPathW(MAX_PATH + 1, tmp);
    fs::path p = fs::path(std::wstring(tmp, len)) /
                 (L"alat-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n) + L".bin");
    fs::remove(p);
    SetEnvironmentVariableW(L"TOOL_RECORD", p.c_str());
    return p;
}

}  // namespace

TEST_CASE(monitors_list_the_screen_as_one_primary_monitor) {
    REQUIRE(has_display());
    auto [sw, sh] = screen();
    auto list = veloran::displays::monitors();
    // Requires exactly one monitor, as with a single X screen; the display list and the
    // compositor's list must then equal it.
    REQUIRE(list.size() == 1u);
    const auto& d = list[0];
    CHECK_EQ(d.id, std::string("0"));
    CHECK_EQ(d.name, std::string("Monitor 1"));
    CHECK_EQ(d.x, 0);
    CHECK_EQ(d.y, 0);
    CHECK_EQ(d.w, static_cast<std::uint32_t>(sw));
    CHECK_EQ(d.h, static_cast<std::uint32_t>(sh));
    CHECK(d.primary);
    CHECK(veloran::capture::list_displays() == list);
    CHECK(veloran::windows::compositor_monitors() == list);
}

TEST_CASE(windows_are_listed_with_title_and_rectangle) {
    REQUIRE(has_display());
    TestWindow shown(L"Prozor čćž Ω proba", 40, 50, 320, 240);
    // Together with the untitled and minimized windows, this covers the three kinds the listing
    // must leave out.
    TestWindow hidden(L"Skriven prozor", 60, 70, 320, 240, -1);
    TestWindow untitled(L"", 80, 90, 320, 240);
    TestWindow minimized(L"Umanjen prozor", 100, 110, 320, 240, SW_SHOWMINIMIZED);
    REQUIRE(shown.hwnd && hidden.hwnd && untitled.hwnd && minimized.hwnd);
    CHECK(IsIconic(minimized.hwnd));

    auto w = listed(shown.id());
    REQUIRE(w.has_value());
    RECT r = shown.rect();
    CHECK_EQ(w->title, std::string("Prozor čćž Ω proba"));
    CHECK_EQ(w->app, std::string());
    CHECK_EQ(w->x, r.left);
    CHECK_EQ(w->y, r.top);
    CHECK_EQ(w->w, 320u);
    CHECK_EQ(w->h, 240u);
    CHECK(!w->minimized);
    // refresh_window on a listed id must give the same record that list_windows gave.
    CHECK(veloran::windows::refresh_window(shown.id()) == w);
    CHECK(!listed(hidden.id()));
    CHECK(!listed(untitled.id()));
    CHECK(!listed(minimized.id()));
    CHECK(!veloran::windows::refresh_window(minimized.id()));
}

TEST_CASE(windows_are_moved_sized_and_brought_to_the_front) {
    REQUIRE(has_display());
    TestWindow a(L"Prvi prozor", 40, 50, 320, 240);
    TestWindow b(L"Drugi prozor", 400, 300, 300, 200);
    REQUIRE(a.hwnd && b.hwnd);

    // Position and size apply to the outer window rectangle: right 100 + 400 = 500, bottom 120 +
    // 300 = 420.
    CHECK(veloran::windows::resize_window(a.id(), 100, 120, 400, 300));
    RECT r = a.rect();
    CHECK_EQ(r.left, 100);
    CHECK_EQ(r.top, 120);
    CHECK_EQ(r.right, 500);
    CHECK_EQ(r.bottom, 420);
    auto w = listed(a.id());
    REQUIRE(w.has_value());
    CHECK_EQ(w->x, 100);
    CHECK_EQ(w->y, 120);
    CHECK_EQ(w->w, 400u);
    CHECK_EQ(w->h, 300u);

    CHECK(veloran::windows::activate_window(b.id()));
    CHECK(pump_until([&] { return GetForegroundWindow() == b.hwnd; }));
    // A leading plus sign before the id is accepted too.
    CHECK(veloran::windows::activate_window("+" + a.id()));
    CHECK(pump_until([&] { return GetForegroundWindow() == a.hwnd; }));

    // ids that name no window
    CHECK(!veloran::windows::resize_window(a.id() + " ", 0, 0, 200, 200));
    // An id with a trailing space and an empty id both name no window and must be rejected.
    CHECK(!veloran::windows::activate_window(""));
    std::string gone = b.id();
    DestroyWindow(b.hwnd);
    // Cleared so the destructor does not destroy the window again; the old id then tests a handle
    // that no longer exists.
    b.hwnd = nullptr;
    pump();
    CHECK(!veloran::windows::resize_window(gone, 0, 0, 200, 200));
    CHECK(!veloran::windows::activate_window(gone));
}

TEST_CASE(pointer_moves_the_cursor_where_the_mapping_points) {
    REQUIRE(has_display());
    auto [sw, sh] = screen();
    struct Case {
        Viewport vp;
        double x, y;
        int px, py;  // the pixel the mapping gives
    };
    // Each expected pixel is the viewport origin plus the fraction of its size: in the second row
    // x = sw/2 + 0.5·sw/2 = 3·sw/4 and y = 0 + 0.5·sh/2 = sh/4. Out-of-range fractions are clamped
    // to the viewport's edges.
    const Case table[] = {
        {viewport(0, 0, sw, sh), 0.25, 0.75, sw / 4, sh * 3 / 4},
        {viewport(sw / 2, 0, sw / 2, sh / 2), 0.5, 0.5, sw * 3 / 4, sh / 4},
        {viewport(100, 200, 400, 300), 1.7, -3.0, 500, 200},  // clamped to the viewport's edges
        {viewport(0, 0, sw, sh), 0.0, 0.0, 0, 0},
        {viewport(0, 0, sw, sh), 1.0, 1.0, sw - 1, sh - 1},  // the far edge is the last pixel
    };
    for (const Case& c : table) {
        veloran::input::handle_pointer(c.vp, pointer(c.x, c.y));
        POINT p{-1, -1};
        // A tolerance of one pixel each way allows for rounding in the mapping and in the cursor
        // position.
        bool close_enough = pump_until([&] {
            GetCursorPos(&p);
            return std::abs(p.x - c.px) <= 1 && std::abs(p.y - c.py) <= 1;
        });
        if (!close_enough) std::printf("  cursor at %ld,%ld, expected %d,%d\n", p.x, p.y, c.px, c.py);
        CHECK(close_enough);
    }
}

TEST_CASE(buttons_wheel_and_keys_reach_the_window_under_the_pointer) {
    REQUIRE(has_display());
    auto [sw, sh] = screen();
    TestWindow win(L"Ulaz proba", 100, 100, 400, 300);
    REQUIRE(win.hwnd);
    // Foreground and focus make this window the target of the injected keys, not only of the mouse
    // events.
    SetForegroundWindow(win.hwnd);
    SetFocus(win.hwnd);
    pump_until([&] { return GetForegroundWindow() == win.hwnd; });
    // Drops messages from window creation and earlier tests, so the counts below see only this
    // test's input.
    g_messages.clear();

    // the middle of the window's client area as fractions of the whole screen
    RECT cr;
    GetClientRect(win.hwnd, &cr);
    POINT mid{(cr.right) / 2, (cr.bottom) / 2};
    ClientToScreen(win.hwnd, &mid);
    Viewport vp = viewport(0, 0, sw, sh);
    // Screen fractions for a full-screen viewport; for example, a midpoint at x 300 on a
    // 1200-pixel screen gives 0.25.
    double fx = double(mid.x) / sw, fy = double(mid.y) / sh;

    // The test requires buttons value 3 to produce right-button messages and value 1 to produce
    // left-button ones.
    veloran::input::handle_pointer(vp, pointer(fx, fy, "down", 3));
    veloran::input::handle_pointer(vp, pointer(fx, fy, "up", 3));
    CHECK(pump_until([&] { return count(WM_RBUTTONUP, win.hwnd) == 1; }));
    CHECK_EQ(count(WM_RBUTTONDOWN, win.hwnd), 1);
    CHECK_EQ(count(WM_LBUTTONDOWN, win.hwnd), 0);
    veloran::input::handle_pointer(vp, pointer(fx, fy, "down", 1));
    veloran::input::handle_pointer(vp, pointer(fx, fy, "up", 1));
    CHECK(pump_until([&] { return count(WM_LBUTTONUP, win.hwnd) == 1; }));
    for (const Message& m : g_messages) {
        if (m.msg != WM_RBUTTONDOWN && m.msg != WM_LBUTTONDOWN) continue;
        // The click coordinates are signed 16-bit client coordinates, so they are cast through
        // short to keep negative values before converting back to screen space.
        POINT at{static_cast<short>(LOWORD(m.lp)), static_cast<short>(HIWORD(m.lp))};
        ClientToScreen(win.hwnd, &at);
        CHECK(std::abs(at.x - mid.x) <= 1 && std::abs(at.y - mid.y) <= 1);
    }

    InputMsg wheel = pointer(fx, fy);
    wheel.t = "wheel";
    // A dy of 100 must arrive as a wheel delta of -300: the sign is reversed and the value
    // tripled.
    wheel.dy = 100;
    veloran::input::handle_wheel(vp, wheel);
    CHECK(pump_until([&] { return count(WM_MOUSEWHEEL, win.hwnd) == 1; }));
    for (const Message& m : g_messages)
        if (m.msg == WM_MOUSEWHEEL) CHECK_EQ(static_cast<int>(GET_WHEEL_DELTA_WPARAM(m.wp)), -300);

    // a character outside ASCII, then a named key
    InputMsg key;
    key.t = "key";
    key.k = "ž";
    // The results of handle_key are not checked; the test judges only by the messages that reach
    // the window.
    veloran::input::handle_key(key).ok();
    key.down = false;
    veloran::input::handle_key(key).ok();
    key.k = "Enter";
    key.down = true;
    veloran::input::handle_key(key).ok();
    key.down = false;
    veloran::input::handle_key(key).ok();
    // Waits for at least two key-up messages, one for each of the two keys sent.
    CHECK(pump_until([&] { return count(WM_KEYUP, win.hwnd) >= 2; }));
    std::vector<WPARAM> chars, downs;
    for (const Message& m : g_messages) {
        if (m.hwnd != win.hwnd) continue;
        if (m.msg == WM_CHAR) chars.push_back(m.wp);
        if (m.msg == WM_KEYDOWN) downs.push_back(m.wp);
    }
    // The character must arrive as a single WM_CHAR carrying its UTF-16 unit, not as a sequence of
    // bytes.
    CHECK(std::find(chars.begin(), chars.end(), WPARAM(0x017E)) != chars.end());
    CHECK(std::find(downs.begin(), downs.end(), WPARAM(VK_RETURN)) != downs.end());
}

TEST_CASE(where_answers_by_the_tools_exit_code) {
    fs::path rec = tool_record();
    CHECK(veloran::platform::current().where("postoji"));
    auto items = split_nul(read_file(rec));
    REQUIRE(items.size() == 4u);
    CHECK_EQ(items[1], std::string("postoji"));
    CHECK_EQ(items[2], std::string("hidden"));
    // its output goes to the null device
    CHECK_EQ(items[3], std::string("char"));

    rec = tool_record();
    CHECK(!veloran::platform::current().where("nema \"ga\" č"));
    items = split_nul(read_file(rec));
    REQUIRE(items.size() == 4u);
    CHECK_EQ(items[1], std::string("nema \"ga\" č"));
}

TEST_CASE(clipboard_text_reaches_clip_as_its_utf8_bytes) {
    // 3 << 20 is 3,145,728 bytes. Together with the empty string, this covers input of every size.
    const std::string big(3 << 20, 'x');  // far more than a pipe holds at once
    for (const std::string& text : {std::string("abcdef"), std::string("čćž Ω 😀"), std::string(), big}) {
        fs::path rec = tool_record();
        CHECK(veloran::clipboard::put_text(text));
        auto items = split_nul(read_file(rec));
        REQUIRE(items.size() == 4u);
        // argv[0] as written on the command line, so the tool is started by its bare name.
        CHECK_EQ(items[0], std::string("clip"));
        CHECK_EQ(items[1], std::string("hidden"));
        CHECK(items[3] == text);
    }
    // A non-zero exit from clip must make put_text report failure.
    SetEnvironmentVariableW(L"TOOL_EXIT", L"1");
    tool_record();
    CHECK(!veloran::clipboard::put_text("abc"));
    SetEnvironmentVariableW(L"TOOL_EXIT", nullptr);
}

// Driven by consent_test.sh, which answers the box with a key: the exit code tells the answer.
static int consent_answer() {
    bool yes = veloran::consent_box::ask("Dozvoliti pristup? čćž");
    std::printf("answer: %s\n", yes ? "yes" : "no");
    // The script reads the answer from these exit codes, 10 for yes and 11 for no, along with the
    // printed line.
    return yes ? 10 : 11;
}

// Ends the process with the answer's code rather than returning a test result.
DRIVEN_CASE(consent_box) { std::exit(consent_answer()); }

int main(int argc, char** argv) { return check::run_cases(argc, argv); }
