// The control-channel dispatcher against a recording platform and a recording channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/core/log.h"
#include "common/rtc/rtc.h"
#include "host/peer/control.h"
#include "host/peer/peer_session.h"
#include "host/platform/platform.h"
#include "host/session/state.h"
#include "support/fake_channel.h"
#include "support/fake_platform.h"
#include "support/runtime.h"

namespace {

using namespace veloran;
using namespace std::chrono_literals;
using common::Task;

// Records what the dispatcher sends, text only; once `refuse` is set it refuses sends like a
// closed channel.
std::shared_ptr<testsupport::FakeChannel> recording_channel(const std::atomic<bool>& refuse) {
    // The judge lambda holds `refuse` by reference, so the flag must outlive the channel. The
    // fixture keeps this true by declaring `refuse` before `channel`.
    auto ch = std::make_shared<testsupport::FakeChannel>("input");
    // Every binary send is refused, so a reply sent as binary shows up as a missing text. Once
    // `refuse` is set, every text send fails as well, and `texts()` no longer grows.
    ch->judge_sends([&refuse](std::string_view, bool binary, int) -> common::Status {
        if (binary) return common::Error("text only");
        if (refuse) return common::Error("channel closed");
        return common::ok();
    });
    return ch;
}

// A window that closes as soon as it has been moved.
class VanishingPlatform : public testsupport::FakePlatform {
public:
    // The base call goes first so that the move is still recorded in `moves()`. Only after it does
    // the window list empty, so any lookup after the move finds no window.
    bool set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override {
        bool ok = FakePlatform::set_window_pos(hwnd, x, y, w, h);
        if (vanish) set_windows({});
        return ok;
    }
    bool vanish = false;
};

using Move = testsupport::FakePlatform::Move;

// The flag set every injected pointer move is expected to carry; the pointer and wheel tests
// compare `dwFlags` against it.
constexpr std::uint32_t kMoveFlags = platform::MOUSEEVENTF_MOVE | platform::MOUSEEVENTF_ABSOLUTE | platform::MOUSEEVENTF_VIRTUALDESK;

// Size 1920x1080 at the origin, marked primary. Its rectangle is the viewport the fixture's state
// starts on.
const capture::DisplayInfo kMain{"0", "Monitor 1", 1920, 1080, 0, 0, true};
// Size 1280x1024 placed at x 1920, right of `kMain`. Offsets sent while it is chosen are shifted
// by 1920.
const capture::DisplayInfo kSide{"1", "Monitor 2", 1280, 1024, 1920, 0, false};

// The selection the platform's window 100 should yield. Its rect {50, 60, 850, 660} gives right
// minus left = 800 and bottom minus top = 600, so the size here is 800x600.
windows::WindowInfo editor() { return {"100", "Editor", "", 50, 60, 800, 600, false}; }

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A single monitor the size of `kMain`. Absolute pointer coordinates are scaled against
        // these rectangles.
        platform.set_monitor_rects({{0, 0, 1920, 1080}});
        // Three listed windows. The list reply returns them as Alpha, beta, Editor, which is not
        // the order given here.
        platform.set_windows({{100, u"Editor", platform::Rect{50, 60, 850, 660}},
                              {200, u"beta", platform::Rect{10, 20, 410, 320}},
                              {300, u"Alpha", platform::Rect{0, 0, 300, 200}}});
        // Lets the INFO lines of the peer code through to standard output, where `send_logged`
        // looks for them.
        common::log::set_filter(*common::log::Filter::parse("veloran=info"));
    }

    // Runs the dispatcher to completion on the test runtime, so each assertion after `send` sees
    // every effect of that message.
    void send(const std::string& bytes) { runtime.run(peer::handle_control(state, channel, bytes)); }
    // The log lines written while the message was handled.
    std::string send_logged(const std::string& bytes) {
        ::testing::internal::CaptureStdout();
        send(bytes);
        return ::testing::internal::GetCapturedStdout();
    }
    // Sets the selection directly. The `window` message would also activate the window and reshape
    // the viewport; this does neither.
    void select(const windows::WindowInfo& w) { state->window.set(w); }

    VanishingPlatform platform;
    // Installs `platform` for the code under test, so it must be declared after `platform`.
    testsupport::UsePlatform use_platform{platform};
    testsupport::TestRuntime runtime;
    // Starts on the whole of `kMain` with output 1280x720, 10 fps and quality 65, as
    // `ViewportOnTheWholeDisplay` asserts.
    std::shared_ptr<SessionState> state = SessionState::make(HostConfig{}, {kMain, kSide});
    std::atomic<bool> refuse{false};
    std::shared_ptr<testsupport::FakeChannel> channel = recording_channel(refuse);
};

// Every malformed, unknown or unreadable message still stamps `last_input`, but changes no
// viewport, mode or cap, injects nothing and sends no reply.
TEST_F(ControlTest, IgnoredMessagesStillCountAsInput) {
    const char* cases[] = {
        "not json",
        "[1,2]",
        "{}",
        R"({"t":5})",
        R"({"t":"Nacin","m":"stednja"})",              // names match with case
        R"({"t":"key","k":"Enter","x":"left"})",       // does not read as an input record
        R"({"t":"pointer","ty":"down","w":-5})",       // nor does this
        R"({"t":"pointer","ty":"down","q":300})",
        R"({"t":"mreza","kbit":1,"kbit":2})",          // a key given twice
        R"({"t":"list-windows"} x)",
    };
    // With a window selected, a pointer press that was read as input would show up as a foreground
    // call.
    select(editor());
    for (const char* msg : cases) {
        SCOPED_TRACE(msg);
        auto viewport = state->viewport.get();
        // Resetting to the epoch makes the `EXPECT_GE` below prove that this message stamped the
        // time, not an earlier one.
        state->last_input.set(Clock::time_point{});
        auto before = Clock::now();
        send(msg);
        EXPECT_GE(state->last_input.get(), before);
        EXPECT_EQ(state->viewport.get(), viewport);
        EXPECT_EQ(state->mode_factor.get(), 1.0f);
        EXPECT_FALSE(state->viewer_kbit.get());
    }
    // A `list-windows` request followed by trailing text is not answered either.
    EXPECT_TRUE(platform.inputs().empty());
    EXPECT_TRUE(platform.foreground_calls().empty());
    EXPECT_TRUE(channel->texts().empty());
}

// Each mode sets a frame rate and a factor. A missing or non-string `m` is logged as "ravnoteza"
// with 12 fps and factor 1. An unknown string is logged as sent but gets those same values.
TEST_F(ControlTest, WorkModeSetsFrameRateAndFactor) {
    struct Case {
        const char* msg;
        std::uint32_t fps;
        float factor;
        const char* logged;
    } cases[] = {
        {R"({"t":"nacin","m":"stednja"})", 3, 0.35f, R"(nacin="stednja" fps=3)"},
        {R"({"t":"nacin","m":"kvaliteta"})", 24, 2.0f, R"(nacin="kvaliteta" fps=24)"},
        {R"({"t":"nacin"})", 12, 1.0f, R"(nacin="ravnoteza" fps=12)"},
        {R"({"t":"nacin","m":7})", 12, 1.0f, R"(nacin="ravnoteza" fps=12)"},
        {R"({"t":"nacin","m":"turbo"})", 12, 1.0f, R"(nacin="turbo" fps=12)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // Starting from 0.5 proves that every case writes the factor, the 1.0 cases included.
        state->mode_factor.set(0.5f);
        std::string log = send_logged(c.msg);
        EXPECT_EQ(state->viewport.get().fps, c.fps);
        EXPECT_EQ(state->mode_factor.get(), c.factor);
        EXPECT_NE(log.find(std::string(" INFO veloran::peer: nacin rada promijenjen ") + c.logged), std::string::npos)
            << log;
    }
}

// The cases run in order on one state, so each expectation depends on the cap left by the case
// before it. Only non-negative integers are stored; values too large for 32 bits saturate.
TEST_F(ControlTest, BitrateCapIsStoredAndLargeChangesLogged) {
    struct Case {
        const char* msg;
        std::optional<std::uint32_t> cap;
        bool logged;
    } cases[] = {
        {R"({"t":"mreza","kbit":1500})", 1500, true},
        {R"({"t":"mreza","kbit":1700})", 1700, false},  // 5 x 200 is not more than 1500
        {R"({"t":"mreza","kbit":3000})", 3000, true},
        {R"({"t":"mreza","kbit":1500.0})", 3000, false},
        {R"({"t":"mreza","kbit":-5})", 3000, false},
        {R"({"t":"mreza","kbit":"2000"})", 3000, false},
        {R"({"t":"mreza"})", 3000, false},
        {R"({"t":"mreza","kbit":3500})", 3500, false},
        {R"({"t":"mreza","kbit":99999999999})", 4294967295u, true},
    };
    // A float, a negative number, a string or a missing key leaves the previous cap of 3000 in
    // place, with no log line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        std::string log = send_logged(c.msg);
        EXPECT_EQ(state->viewer_kbit.get(), c.cap);
        bool logged = log.find("viewer trazi drugi bitrate kbit=") != std::string::npos;
        EXPECT_EQ(logged, c.logged) << log;
    }
}

// With no earlier cap, 0 is stored silently. The step to 1 is then logged, since 5 x 1 exceeds 0.
TEST_F(ControlTest, FirstCapOfZeroIsNotLogged) {
    std::string log = send_logged(R"({"t":"mreza","kbit":0})");
    EXPECT_EQ(state->viewer_kbit.get(), 0u);
    EXPECT_EQ(log.find("viewer trazi drugi bitrate"), std::string::npos);
    log = send_logged(R"({"t":"mreza","kbit":1})");
    EXPECT_NE(log.find("viewer trazi drugi bitrate kbit=1"), std::string::npos);
}

// As with the cap, the cases share one state. A string, negative or fractional value leaves the
// field as it was. Zero fps is accepted. Oversized values saturate to the field's limit: 300
// becomes 255, and 5000000000 becomes 4294967295.
TEST_F(ControlTest, QualitySetsOnlyUnsignedKeys) {
    struct Case {
        const char* msg;
        std::uint32_t fps;
        std::uint8_t quality;
    } cases[] = {
        {R"({"t":"quality","fps":20,"q":70})", 20, 70},
        {R"({"t":"quality","fps":"5","q":-1})", 20, 70},
        {R"({"t":"quality","fps":7.5})", 20, 70},
        {R"({"t":"quality","q":40})", 20, 40},
        {R"({"t":"quality","fps":0})", 0, 40},
        {R"({"t":"quality","q":300,"fps":5000000000})", 4294967295u, 255},  // later stages clamp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        send(c.msg);
        EXPECT_EQ(state->viewport.get().fps, c.fps);
        EXPECT_EQ(state->viewport.get().quality, c.quality);
    }
}

TEST_F(ControlTest, ViewportOnTheWholeDisplay) {
    // Fields in order: x, y, w, h, output width, output height, fps, quality.
    const capture::Viewport start{0, 0, 1920, 1080, 1280, 720, 10, 65};
    ASSERT_EQ(state->viewport.get(), start);
    struct Case {
        const char* msg;
        capture::Viewport want;
    } cases[] = {
        {R"({"t":"viewport","x":100})", {100, 0, 1920, 1080, 1280, 720, 10, 65}},
        {R"({"t":"viewport","x":-50,"y":10,"w":640,"h":0,"outW":320,"outH":200,"fps":5,"q":50})",
         {-50, 10, 640, 0, 320, 200, 5, 50}},
        {R"({"t":"viewport","x":1.5,"y":"2","w":"640","h":-1,"outW":-3})", {0, 0, 1920, 1080, 1280, 720, 10, 65}},
        {R"({"t":"viewport","x":-9223372036854775808,"y":9223372036854775807})",
         {-2147483647 - 1, 2147483647, 1920, 1080, 1280, 720, 10, 65}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        state->viewport.set(start);
        send(c.msg);
        EXPECT_EQ(state->viewport.get(), c.want);
    }
    // offsets count from the chosen display
    state->display.set(kSide);
    send(R"({"t":"viewport","x":10,"y":20,"w":300})");
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{1930, 20, 300, 1024, 1280, 720, 10, 65}));
}

// While a window is selected, the rectangle stays on the window and only output size, rate and
// quality follow the message. The first send asks for the output width the viewport already has,
// so nothing changes.
TEST_F(ControlTest, ViewportWithAWindowChangesOnlyTheOutput) {
    select(editor());
    const capture::Viewport start{50, 60, 800, 600, 800, 600, 10, 65};
    state->viewport.set(start);
    send(R"({"t":"viewport","x":5,"y":5,"w":100,"h":100,"outW":800})");
    EXPECT_EQ(state->viewport.get(), start);
    send(R"({"t":"viewport","x":5,"outW":400,"outH":300,"fps":15,"q":80})");
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{50, 60, 800, 600, 400, 300, 15, 80}));
}

// Choosing display "1" clears the window and moves the capture rectangle to 1920,0 at 1280x1024.
// The output 640x480, 12 fps and quality 70 are kept.
TEST_F(ControlTest, DisplayChoosesAndClearsTheWindow) {
    select(editor());
    state->viewport.set({50, 60, 800, 600, 640, 480, 12, 70});
    send(R"({"t":"display","id":"1"})");
    EXPECT_FALSE(state->window.get());
    EXPECT_EQ(state->display.get(), kSide);
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{1920, 0, 1280, 1024, 640, 480, 12, 70}));

    // no such display: only the selection goes
    select(editor());
    send(R"({"t":"display","id":"7"})");
    EXPECT_FALSE(state->window.get());
    EXPECT_EQ(state->display.get(), kSide);
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{1920, 0, 1280, 1024, 640, 480, 12, 70}));

    // an id that is not a string means display "0"
    send(R"({"t":"display","id":1})");
    EXPECT_EQ(state->display.get(), kMain);
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{0, 0, 1920, 1080, 640, 480, 12, 70}));
}

// Selecting window 100 raises it once and stamps the activation time. The selection matches
// `editor()`, and the earlier output of 1280x720 is capped to the window's 800x600.
TEST_F(ControlTest, WindowSelectionActivatesAndFollowsTheWindow) {
    state->last_activation.set(Clock::time_point{});
    auto before = Clock::now();
    send(R"({"t":"window","id":"100"})");
    EXPECT_EQ(platform.foreground_calls(), (std::vector<std::int64_t>{100}));
    EXPECT_GE(state->last_activation.get(), before);
    EXPECT_EQ(state->window.get(), editor());
    // output capped at the window size, rate and quality kept
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{50, 60, 800, 600, 800, 600, 10, 65}));

    // back to the display: the capture stays on the window's rectangle
    send(R"({"t":"window","id":"full"})");
    EXPECT_FALSE(state->window.get());
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{50, 60, 800, 600, 800, 600, 10, 65}));

    select(editor());
    send(R"({"t":"window"})");
    EXPECT_FALSE(state->window.get());

    // an unlisted id changes nothing
    send(R"({"t":"window","id":"999"})");
    send(R"({"t":"window","id":"+100"})");
    EXPECT_FALSE(state->window.get());
    EXPECT_EQ(platform.foreground_calls().size(), 1u);
    EXPECT_EQ(state->viewport.get(), (capture::Viewport{50, 60, 800, 600, 800, 600, 10, 65}));
}

// The requested size is clamped to the display and centred on it. 3000x2000 becomes 1920x1080 at
// 0,0. 1280x720 lands at (1920-1280)/2 = 320, (1080-720)/2 = 180. 240x180 lands at 840, 450.
// "full" and a non-string id act on the selected window.
TEST_F(ControlTest, OptimizeFitsTheWindowToTheViewer) {
    struct Case {
        const char* msg;
        Move pos;
        const char* reply;
    } cases[] = {
        {R"({"t":"optimize","w":3000,"h":2000})", {100, 0, 0, 1920, 1080}, R"({"h":1080,"t":"optimized","w":1920})"},
        {R"({"t":"optimize","w":1280,"h":720,"id":"full"})", {100, 320, 180, 1280, 720},
         R"({"h":720,"t":"optimized","w":1280})"},
        {R"({"t":"optimize","w":240,"h":180,"id":5})", {100, 840, 450, 240, 180}, R"({"h":180,"t":"optimized","w":240})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        select(editor());
        // Output 640x360 differs from the window size, so the assertion below shows that the
        // output is left alone while the rectangle follows the move.
        state->viewport.set({50, 60, 800, 600, 640, 360, 10, 65});
        platform.clear_records();
        auto sent = channel->texts().size();
        std::string log = send_logged(c.msg);
        // A `Move` lists the window handle, x, y, width and height passed to `set_window_pos`.
        EXPECT_EQ(platform.moves(), (std::vector<Move>{c.pos}));
        EXPECT_EQ(platform.foreground_calls(), (std::vector<std::int64_t>{100}));  // resizing raises it
        ASSERT_EQ(channel->texts().size(), sent + 1);
        EXPECT_EQ(channel->texts().back(), c.reply);
        // the fresh rectangle is selected and captured; output settings stay
        auto sel = state->window.get();
        ASSERT_TRUE(sel);
        EXPECT_EQ(sel->x, c.pos.x);
        EXPECT_EQ(sel->w, static_cast<std::uint32_t>(c.pos.w));
        EXPECT_EQ(state->viewport.get(),
                  (capture::Viewport{c.pos.x, c.pos.y, static_cast<std::uint32_t>(c.pos.w),
                                     static_cast<std::uint32_t>(c.pos.h), 640, 360, 10, 65}));
        EXPECT_NE(log.find("prozor prilagoden gledatelju sirina=" + std::to_string(c.pos.w) +
                           " visina=" + std::to_string(c.pos.h)),
                  std::string::npos)
            << log;
    }
}

// Centring uses the chosen display: x = 1920 + (1280-1000)/2 = 2060 and y = (1024-800)/2 = 112.
// The window is found by id and selected, though nothing was selected beforehand.
TEST_F(ControlTest, OptimizeByIdCentresOnTheChosenDisplay) {
    state->display.set(kSide);
    send(R"({"t":"optimize","w":1000,"h":800,"id":"200"})");
    EXPECT_EQ(platform.moves(), (std::vector<Move>{{200, 2060, 112, 1000, 800}}));
    EXPECT_EQ(channel->texts(), (std::vector<std::string>{R"({"h":800,"t":"optimized","w":1000})"}));
    ASSERT_TRUE(state->window.get());
    EXPECT_EQ(state->window.get()->id, "200");
}

// A width of 239 or a height of 179 is refused while 240x180 is accepted, and a string size, an
// unlisted id or an empty id is refused too. None of these moves a window or sends a reply.
TEST_F(ControlTest, OptimizeThatCannotStartSendsNothing) {
    const char* cases[] = {
        R"({"t":"optimize","w":239,"h":500})",
        R"({"t":"optimize","w":500,"h":179})",
        R"({"t":"optimize","w":"1280","h":720})",
        R"({"t":"optimize","w":1280,"h":720,"id":"555"})",  // not listed
        R"({"t":"optimize","w":1280,"h":720,"id":""})",
    };
    select(editor());
    for (const char* msg : cases) {
        SCOPED_TRACE(msg);
        send(msg);
    }
    state->window.set(std::nullopt);
    send(R"({"t":"optimize","w":1280,"h":720})");  // nothing selected
    EXPECT_TRUE(platform.moves().empty());
    EXPECT_TRUE(channel->texts().empty());
}

// The window closes right after the move. The reply still reports the requested size, but the
// selection and viewport keep their earlier values, and the success line is not logged.
TEST_F(ControlTest, OptimizeRepliesEvenWhenTheWindowIsGoneAfterward) {
    select(editor());
    const capture::Viewport start{50, 60, 800, 600, 640, 360, 10, 65};
    state->viewport.set(start);
    platform.vanish = true;
    std::string log = send_logged(R"({"t":"optimize","w":1280,"h":720})");
    EXPECT_EQ(channel->texts(), (std::vector<std::string>{R"({"h":720,"t":"optimized","w":1280})"}));
    EXPECT_EQ(state->window.get(), editor());
    EXPECT_EQ(state->viewport.get(), start);
    EXPECT_EQ(log.find("prozor prilagoden"), std::string::npos);
}

// Failed sends do not stop the handler. The move happens, and the selection takes the new x of
// 320, even though neither reply goes out.
TEST_F(ControlTest, RefusedReplyIsDropped) {
    refuse = true;
    select(editor());
    send(R"({"t":"optimize","w":1280,"h":720})");
    send(R"({"t":"list-windows"})");
    EXPECT_EQ(platform.moves().size(), 1u);
    EXPECT_EQ(state->window.get()->x, 320);
}

// Unknown keys in the request are ignored. The reply's keys come in alphabetical order, with ids
// as strings and sizes computed from each rect.
TEST_F(ControlTest, WindowListReply) {
    send(R"({"t":"list-windows","extra":[1]})");
    ASSERT_EQ(channel->texts().size(), 1u);
    EXPECT_EQ(channel->texts()[0],
              R"({"list":[)"
              R"({"app":"","h":200,"id":"300","minimized":false,"title":"Alpha","w":300,"x":0,"y":0},)"
              R"({"app":"","h":300,"id":"200","minimized":false,"title":"beta","w":400,"x":10,"y":20},)"
              R"({"app":"","h":600,"id":"100","minimized":false,"title":"Editor","w":800,"x":50,"y":60}],)"
              R"("t":"windows"})");

    // A window with an empty title and one of 119x80 are both left out, which leaves an empty
    // list.
    platform.set_windows({{400, u"", platform::Rect{0, 0, 500, 500}}, {500, u"tiny", platform::Rect{0, 0, 119, 80}}});
    send(R"({"t":"list-windows"})");
    ASSERT_EQ(channel->texts().size(), 2u);
    EXPECT_EQ(channel->texts()[1], R"({"list":[],"t":"windows"})");
}

// A non-string or missing text sets nothing, while an empty string is stored. That gives three
// clips from five messages.
TEST_F(ControlTest, ClipboardText) {
    send(R"({"t":"clipboard","text":"abcdef"})");
    send(R"({"t":"clipboard","text":5})");
    send(R"({"t":"clipboard"})");
    send(R"({"t":"clipboard","text":""})");
    // bytes that are not UTF-8 arrive as replacement characters
    send("{\"t\":\"clipboard\",\"text\":\"a\xff" "b\"}");
    EXPECT_EQ(platform.clips(), (std::vector<std::string>{"abcdef", "", "a\xEF\xBF\xBD" "b"}));
}

TEST_F(ControlTest, PointerUsesTheCurrentViewport) {
    // Half of a 1920-pixel screen scales to 32767 on the 0..65535 absolute range. The move comes
    // first, and `buttons` 3 then yields a right-button press.
    send(R"({"t":"pointer","ty":"down","buttons":3,"x":0.5,"y":0.5})");
    ASSERT_EQ(platform.inputs().size(), 2u);
    EXPECT_EQ(platform.inputs()[0].type, platform::INPUT_MOUSE);
    EXPECT_EQ(platform.inputs()[0].mi.dx, 32767);
    EXPECT_EQ(platform.inputs()[0].mi.dy, 32767);
    EXPECT_EQ(platform.inputs()[0].mi.dwFlags, kMoveFlags);
    EXPECT_EQ(platform.inputs()[1].mi.dwFlags, platform::MOUSEEVENTF_RIGHTDOWN);

    // on the second of two monitors
    platform.set_monitor_rects({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    state->viewport.set({1920, 0, 1920, 1080, 1280, 720, 10, 65});
    platform.clear_records();
    send(R"({"t":"pointer","x":0.5,"y":0})");
    ASSERT_EQ(platform.inputs().size(), 1u);
    EXPECT_EQ(platform.inputs()[0].mi.dx, 49151);
    EXPECT_EQ(platform.inputs()[0].mi.dwFlags, kMoveFlags);
}

TEST_F(ControlTest, KeyAndWheelAreInjected) {
    // `down` false gives a key-up, and "Enter" maps to virtual-key code 0x0D.
    send(R"({"t":"key","k":"Enter","down":false})");
    ASSERT_EQ(platform.inputs().size(), 1u);
    EXPECT_EQ(platform.inputs()[0].type, platform::INPUT_KEYBOARD);
    EXPECT_EQ(platform.inputs()[0].ki.wVk, 0x0D);
    EXPECT_EQ(platform.inputs()[0].ki.dwFlags, platform::KEYEVENTF_KEYUP);

    select(editor());
    // The wheel also moves the pointer first. A `dy` of 100 arrives as wheel data -300, with the
    // sign flipped and the amount tripled.
    send(R"({"t":"wheel","ty":"down","x":0,"y":0,"dy":100})");
    ASSERT_EQ(platform.inputs().size(), 3u);
    EXPECT_EQ(platform.inputs()[1].mi.dwFlags, kMoveFlags);
    EXPECT_EQ(platform.inputs()[2].mi.dwFlags, platform::MOUSEEVENTF_WHEEL);
    EXPECT_EQ(static_cast<std::int32_t>(platform.inputs()[2].mi.mouseData), -300);
    EXPECT_TRUE(platform.foreground_calls().empty());  // a wheel never activates
}

// Only a press activates, and only when a window is selected. Moves and releases never activate.
TEST_F(ControlTest, PointerDownActivatesAtMostOncePerSecond) {
    // nothing selected: nothing to activate
    send(R"({"t":"pointer","ty":"down","x":0.1,"y":0.1})");
    EXPECT_TRUE(platform.foreground_calls().empty());

    select(editor());
    send(R"({"t":"pointer","ty":"move","x":0.1,"y":0.1})");
    send(R"({"t":"pointer","ty":"up"})");
    EXPECT_TRUE(platform.foreground_calls().empty());

    auto before = Clock::now();
    send(R"({"t":"pointer","ty":"down","x":0.1,"y":0.1})");
    EXPECT_EQ(platform.foreground_calls(), (std::vector<std::int64_t>{100}));
    auto stamped = state->last_activation.get();
    EXPECT_GE(stamped, before);
    // the press itself is injected after the activation
    EXPECT_EQ(platform.inputs().back().mi.dwFlags, platform::MOUSEEVENTF_LEFTDOWN);

    send(R"({"t":"pointer","ty":"down","x":0.1,"y":0.1})");
    // The throttle is checked only while less than a second has passed, so a slow run cannot fail
    // the test here.
    if (Clock::now() - stamped < 1s) {
        EXPECT_EQ(platform.foreground_calls().size(), 1u);
        EXPECT_EQ(state->last_activation.get(), stamped);
    }

    // An activation stamped 1.1 s ago no longer blocks, so this press raises the window again.
    state->last_activation.set(Clock::now() - 1100ms);
    send(R"({"t":"pointer","ty":"down","x":0.1,"y":0.1})");
    EXPECT_EQ(platform.foreground_calls().size(), 2u);
}

TEST_F(ControlTest, SelectingAWindowHoldsOffTheNextActivation) {
    // The selection stamps `last_activation`, so a press within the next second does not raise
    // window 200 a second time.
    send(R"({"t":"window","id":"200"})");
    auto stamped = state->last_activation.get();
    send(R"({"t":"pointer","ty":"down","x":0.5,"y":0.5})");
    if (Clock::now() - stamped < 1s) {
        EXPECT_EQ(platform.foreground_calls(), (std::vector<std::int64_t>{200}));
    }
}

TEST_F(ControlTest, WiredChannelDeliversRepliesToItself) {
    // After wiring, the channel's own handler runs the dispatcher and replies go back to the same
    // channel. Messages are handled whether the second handler argument is true or false.
    peer::wire_input(state, channel);
    auto handler = channel->handler();
    ASSERT_TRUE(handler);
    runtime.run(handler(R"({"t":"list-windows"})", true));
    runtime.run(handler(R"({"t":"nacin","m":"stednja"})", false));
    ASSERT_EQ(channel->texts().size(), 1u);
    // `rfind` at position 0 is a prefix check on the list reply.
    EXPECT_EQ(channel->texts()[0].rfind(R"({"list":[{"app":"")", 0), 0u);
    EXPECT_EQ(state->viewport.get().fps, 3u);
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC5\xA1\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC5\xA1\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xE2\x82", "a" + r},               // cut short: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80\xBF", r + r},
        {"\xF0\x9F\x98", r},
    };
    // The input is printed on failure. Going by the expected outputs, a sequence cut short gives a
    // single replacement, while each of the other invalid forms gives one replacement per byte.
    for (const auto& c : cases) EXPECT_EQ(peer::utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
