// Monitors, the viewport, top-level windows, the consent box and the clipboard over a
// recording fake of the platform layer.
#include <gtest/gtest.h>

#include "host/desktop/capture.h"
#include "host/desktop/clipboard.h"
#include "host/desktop/consent_box.h"
#include "host/desktop/displays.h"
#include "host/desktop/windows.h"
#include "support/fake_platform.h"

namespace {

using testsupport::FakePlatform;
using veloran::capture::DisplayInfo;
using veloran::capture::Viewport;
using veloran::platform::MonitorRecord;
using veloran::platform::Rect;

// The members are built in declaration order, so the fake exists before the platform hook takes it
// by reference, and a fresh pair is made for every test.
class DesktopTest : public ::testing::Test {
protected:
    FakePlatform fake;
    testsupport::UsePlatform use{fake};
};

// The record's right and bottom give the size directly (2560 - 0, 1440 - 0); the first listed
// monitor takes id "0" and the name "Monitor 1".
TEST_F(DesktopTest, OneMonitorIsMonitor1AndPrimary) {
    fake.set_monitors({MonitorRecord{Rect{0, 0, 2560, 1440}, true}});
    EXPECT_EQ(veloran::displays::monitors(), (std::vector<DisplayInfo>{{"0", "Monitor 1", 2560, 1440, 0, 0, true}}));
}

// The second monitor's rect -1280,-200 to 0,824 gives width 0 - (-1280) = 1280 and height 824 -
// (-200) = 1024, and its negative origin is reported unchanged.
TEST_F(DesktopTest, MonitorLeftOfPrimaryKeepsNegativeXAndItsPosition) {
    fake.set_monitors({MonitorRecord{Rect{0, 0, 1920, 1080}, true}, MonitorRecord{Rect{-1280, -200, 0, 824}, false}});
    EXPECT_EQ(veloran::displays::monitors(), (std::vector<DisplayInfo>{{"0", "Monitor 1", 1920, 1080, 0, 0, true},
                                                                 {"1", "Monitor 2", 1280, 1024, -1280, -200, false}}));
}

// The unreadable first record is dropped, so the next readable one takes id "0" rather than "1";
// right 90 < left 100 and bottom 40 < top 50 give size 0x0, not a wrapped-around value, while the
// origin 100,50 is kept.
TEST_F(DesktopTest, UnreadableMonitorLeavesNoGapAndInvertedRectGivesZeroSize) {
    fake.set_monitors({std::nullopt, MonitorRecord{Rect{100, 50, 90, 40}, false},
                       MonitorRecord{Rect{0, 0, 800, 600}, true}});
    EXPECT_EQ(veloran::displays::monitors(), (std::vector<DisplayInfo>{{"0", "Monitor 1", 0, 0, 100, 50, false},
                                                                 {"1", "Monitor 2", 800, 600, 0, 0, true}}));
}

// An empty list and a list holding only an unreadable record both give the single 1920x1080
// "Screen" entry, from each of the three listing functions.
TEST_F(DesktopTest, NoMonitorGivesTheScreenFallbackEverywhere) {
    const std::vector<DisplayInfo> fallback{{"0", "Screen", 1920, 1080, 0, 0, true}};
    for (auto monitors : {std::vector<std::optional<MonitorRecord>>{}, {std::nullopt}}) {
        fake.set_monitors(monitors);
        EXPECT_EQ(veloran::displays::monitors(), fallback);
        EXPECT_EQ(veloran::capture::list_displays(), fallback);
        EXPECT_EQ(veloran::windows::compositor_monitors(), fallback);
    }
}

// The source keeps the display's origin and full size, and the output is capped at 1280x720 on
// each side independently: 1024x768 gives 1024x720 and 2560x1080 gives 1280x720. With the saver
// flag the cap is 1024x576 at 6 fps and quality 45, and a display below the cap (800x500) keeps
// its own size.
TEST(ViewportTest, FirstViewportOfADisplay) {
    struct Case {
        std::uint32_t w, h;
        bool saver;
        std::uint32_t out_w, out_h, fps;
        std::uint8_t quality;
    };
    const Case cases[] = {
        {1920, 1080, false, 1280, 720, 10, 65}, {1920, 1080, true, 1024, 576, 6, 45},
        {1024, 768, false, 1024, 720, 10, 65},  {1024, 768, true, 1024, 576, 6, 45},
        {2560, 1080, false, 1280, 720, 10, 65}, {800, 500, true, 800, 500, 6, 45},
    };
    for (const auto& c : cases) {
        DisplayInfo d{"1", "Monitor 2", c.w, c.h, -5, 7, false};
        Viewport v = Viewport::from_display(d, c.saver);
        EXPECT_EQ(v, (Viewport{-5, 7, c.w, c.h, c.out_w, c.out_h, c.fps, c.quality}))
            << c.w << "x" << c.h << " saver " << c.saver;
    }
}

FakePlatform::Window win(std::int64_t hwnd, std::u16string title, Rect rc) {
    return FakePlatform::Window{hwnd, std::move(title), rc};
}

// Only a window of at least 120x80 with a non-empty title, visible, not minimized and with a rect
// is listed: 119x80 and 120x79 drop out. Handle -42 gives id "-42", and its rect -300,-10 to 0,500
// gives 300x510.
TEST_F(DesktopTest, WindowFilterThresholdsAndStates) {
    auto invisible = win(5, u"hidden", {0, 0, 500, 500});
    invisible.visible = false;
    auto minimized = win(6, u"min", {0, 0, 500, 500});
    minimized.iconic = true;
    auto no_rect = win(7, u"no rect", {});
    no_rect.rect.reset();
    fake.set_windows({
        win(1, u"exact", {10, 20, 130, 100}),   // 120x80
        win(2, u"narrow", {10, 20, 129, 100}),  // 119x80
        win(3, u"short", {10, 20, 130, 99}),    // 120x79
        win(4, u"", {0, 0, 500, 500}), invisible, minimized, no_rect,
        win(-42, u"negative handle", {-300, -10, 0, 500}),
    });
    auto list = veloran::windows::top_level_windows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (veloran::windows::WindowInfo{"1", "exact", "", 10, 20, 120, 80, false}));
    EXPECT_EQ(list[1], (veloran::windows::WindowInfo{"-42", "negative handle", "", -300, -10, 300, 510, false}));
}

// The lone high surrogate becomes U+FFFD (EF BF BD), while the two-byte letter and the surrogate
// pair are encoded normally.
TEST_F(DesktopTest, TitleDecodingReplacesLoneSurrogates) {
    fake.set_windows({win(1, std::u16string(u"a\xD800" "b") + u"\u010D\U0001F600", {0, 0, 200, 200})});
    auto list = veloran::windows::top_level_windows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "a\xEF\xBF\xBD" "b\xC4\x8D\xF0\x9F\x98\x80");
}

// Accepted input is one optional sign followed by ASCII digits, with leading zeros allowed, over
// the full int64 range. Whitespace, hex, exponents, doubled signs, a value one past either limit
// and non-ASCII digits all give nullopt.
TEST(HwndTest, StrictSignedDecimal) {
    using veloran::windows::handle_from_id;
    EXPECT_EQ(handle_from_id("123"), 123);
    EXPECT_EQ(handle_from_id("+123"), 123);
    EXPECT_EQ(handle_from_id("-123"), -123);
    EXPECT_EQ(handle_from_id("0042"), 42);
    EXPECT_EQ(handle_from_id("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(handle_from_id("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", "+-1", "-+1", "--1", "1 2", " 1", "1 ", "0x10", "1e3", "12a",
                            "9223372036854775808", "-9223372036854775809", "\xD9\xA3"})
        EXPECT_EQ(handle_from_id(bad), std::nullopt) << '"' << bad << '"';
}

// The fake returns the queued answers in turn, then 0 once they run out, so the fifth call sees a
// failed box; only IDYES gives true. The text reaches the box as UTF-16 under a fixed caption and
// style.
TEST_F(DesktopTest, ConsentBoxIsTrueOnlyForYes) {
    fake.answer_boxes({veloran::platform::IDYES, veloran::platform::IDNO, 1 /* IDOK */, 2 /* IDCANCEL */});
    EXPECT_TRUE(veloran::consent_box::ask("Dopusti Marko \u0106iri\u0107?"));
    EXPECT_FALSE(veloran::consent_box::ask("b"));
    EXPECT_FALSE(veloran::consent_box::ask("c"));
    EXPECT_FALSE(veloran::consent_box::ask("d"));
    EXPECT_FALSE(veloran::consent_box::ask("e"));  // the box failed: 0
    auto boxes = fake.boxes();
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].text, u"Dopusti Marko \u0106iri\u0107?");
    EXPECT_EQ(boxes[0].caption, u"Veloran");
    EXPECT_EQ(boxes[0].style, 0x1024u);
}

// The fake records each text as the same UTF-8 bytes, the empty one included. After the clipboard
// is set to fail, the attempt is still recorded, but put_text returns false.
TEST_F(DesktopTest, ClipboardGetsTheUtf8BytesAndReportsTheTool) {
    EXPECT_TRUE(veloran::clipboard::put_text("abcdef"));
    EXPECT_TRUE(veloran::clipboard::put_text("\u0161\u0111\u010D"));
    EXPECT_TRUE(veloran::clipboard::put_text(""));
    fake.set_clip_ok(false);
    EXPECT_FALSE(veloran::clipboard::put_text("x"));
    EXPECT_EQ(fake.clips(), (std::vector<std::string>{"abcdef", "\xC5\xA1\xC4\x91\xC4\x8D", "", "x"}));
}

}  // namespace
