// The window list (filter and sort), lookup, activation and resizing over a recording fake.
#include <gtest/gtest.h>

#include "host/desktop/displays.h"
#include "host/desktop/windows.h"
#include "support/fake_platform.h"

namespace {

using testsupport::FakePlatform;
using veloran::platform::Rect;

// Fixture that installs `fake` as the platform through the `UsePlatform` member; members are built
// in declaration order, so `fake` exists before `use` takes a reference to it.
class WindowsTest : public ::testing::Test {
protected:
    // Builds the fake's windows from (handle, title) pairs, in the given order, which becomes the
    // enumeration order; the shared 300x200 rect is large enough that every such window is listed
    // in the tests below.
    void windows(std::vector<std::pair<std::int64_t, std::u16string>> list) {
        std::vector<FakePlatform::Window> w;
        for (auto& [hwnd, title] : list) w.push_back(FakePlatform::Window{hwnd, title, Rect{0, 0, 300, 200}});
        fake.set_windows(std::move(w));
    }
    // Collects the ids in the order `list_windows` returns them; an id is the handle written as
    // decimal text, for example 6 becomes "6".
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& w : veloran::windows::list_windows()) ids.push_back(w.id);
        return ids;
    }

    FakePlatform fake;
    testsupport::UsePlatform use{fake};
};

// Lower-cased, the titles are beta, same, alpha, same, same, alph; "alph" is a prefix of "alpha"
// and sorts first, and the three equal "same" titles keep handle order 2, 4, 5, so the sort is
// stable.
TEST_F(WindowsTest, SortIgnoresCaseAndKeepsEnumerationOrderOfEqualTitles) {
    windows({{1, u"beta"}, {2, u"Same"}, {3, u"Alpha"}, {4, u"same"}, {5, u"SAME"}, {6, u"alph"}});
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"6", "3", "1", "2", "4", "5"}));
}

TEST_F(WindowsTest, SortLowerCasesBeyondAsciiAndComparesUtf8Bytes) {
    // Č lower-cases to č (C4 8D), which sorts after z; Ω to ω; Я to я; É to é (C3 A9)
    windows({{1, u"\u010Cevapi"}, {2, u"zebra"}, {3, u"\u00C9cole"}, {4, u"\u03A9mega"}, {5, u"\u042F\u0431"},
             {6, u"\u00E9clair"}, {7, u"\u010Daj"}});
    // By first UTF-8 byte: zebra (7A) comes before é (C3 A9), so éclair and école come next, with
    // 'c'..'l' before 'c'..'o'; then č (C4 8D), where "a" beats "e"; then ω (CF 89) before я (D1
    // 8F).
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2", "6", "3", "7", "1", "4", "5"}));
}

TEST_F(WindowsTest, MinimizedAndSmallWindowsAreNotListed) {
    // Window 1 is dropped for its 100x100 size; window 2 is dropped by its two set flags even
    // though its 300x300 rect passes the size test.
    fake.set_windows({FakePlatform::Window{1, u"tiny", Rect{0, 0, 100, 100}},
                      FakePlatform::Window{2, u"min", Rect{0, 0, 300, 300}, true, true},
                      FakePlatform::Window{3, u"ok", Rect{0, 0, 300, 300}}});
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"3"}));
}

TEST(LowercaseTest, FullUnicodeLowerCasing) {
    using veloran::windows::lowercase;
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\u00C0\u00DE\u00D7\u00DF", "\u00E0\u00FE\u00D7\u00DF"},          // Latin-1; × and ß stay
        {"\u0100\u0139\u0178\u017D\u0130", "\u0101\u013A\u00FF\u017Ei\u0307"},  // Extended-A, İ -> i + dot
        {"\u01C4\u01C5\u0181", "\u01C6\u01C6\u0253"},                      // Extended-B
        {"\u0391\u0386\u038F", "\u03B1\u03AC\u03CE"},                      // Greek
        {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C2"},
        {"\u03A3", "\u03C3"},                                                // a lone sigma is not final
        {"\u0391\u03A3 \u03A3\u0391", "\u03B1\u03C2 \u03C3\u03B1"},
        {"\u0400\u0416\u042F\u0460\u04C1\u0500", "\u0450\u0436\u044F\u0461\u04C2\u0501"},  // Cyrillic
        {"\u0531\u10A0\u1E9E\u1F08\u2160\u24B6\uFF21", "\u0561\u2D00\u00DF\u1F00\u2170\u24D0\uFF41"},
        {"\U00010400", "\U00010428"},  // Deseret, beyond the BMP
        {"\u4E2D\u6587 \U0001F600", "\u4E2D\u6587 \U0001F600"},
    };
    // Streaming `in` names the failing input in the test output.
    for (const auto& [in, out] : cases) EXPECT_EQ(lowercase(in), out) << in;
}

TEST_F(WindowsTest, RefreshFindsTheListedWindowByExactId) {
    // A negative handle lists under the id "-8", so refresh has to match the sign as text.
    windows({{7, u"seven"}, {-8, u"minus eight"}});
    auto w = veloran::windows::refresh_window("-8");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "minus eight");
    EXPECT_EQ(veloran::windows::refresh_window("9"), std::nullopt);
    EXPECT_EQ(veloran::windows::refresh_window("+7"), std::nullopt);  // ids compare as text
}

// Activation parses the id as a number and passes the handle to the platform, so "+7" reaches
// handle 7; "8" is also passed on and returns false only because the platform call fails.
TEST_F(WindowsTest, ActivationTakesTheHandleOfTheId) {
    windows({{7, u"seven"}});
    EXPECT_TRUE(veloran::windows::activate_window("7"));
    EXPECT_TRUE(veloran::windows::activate_window("+7"));
    EXPECT_FALSE(veloran::windows::activate_window("8"));  // no such window
    fake.set_window_calls_ok(false);
    EXPECT_FALSE(veloran::windows::activate_window("7"));
    // One foreground call per activation, in order: 7, then 7 again for "+7", then 8, then 7 while
    // calls are made to fail.
    EXPECT_EQ(fake.foreground_calls(), (std::vector<std::int64_t>{7, 7, 8, 7}));
}

// The window is brought to the foreground before it is moved; the later refresh sees the new rect,
// so the fake applies the move to its window.
TEST_F(WindowsTest, ResizeBringsForwardThenMovesAndReportsTheMove) {
    windows({{7, u"seven"}});
    EXPECT_TRUE(veloran::windows::resize_window("7", -10, 20, 640, 480));
    EXPECT_EQ(fake.foreground_calls(), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(fake.moves(), (std::vector<FakePlatform::Move>{{7, -10, 20, 640, 480}}));
    auto w = veloran::windows::refresh_window("7");
    ASSERT_TRUE(w);
    EXPECT_EQ(std::tuple(w->x, w->y, w->w, w->h), std::tuple(-10, 20, 640u, 480u));
    fake.set_window_calls_ok(false);
    // A failing platform call makes the resize report false.
    EXPECT_FALSE(veloran::windows::resize_window("7", 0, 0, 300, 300));
}

TEST_F(WindowsTest, BadIdsCallNothing) {
    windows({{7, u"seven"}});
    // The empty string, a bare sign, a trailing space, 2^63 (one more than the int64 maximum) and
    // a non-digit prefix are all rejected before any platform call, as the two empty recordings
    // below show.
    for (const char* bad : {"", "+", "-", "7 ", "9223372036854775808", "x7"}) {
        EXPECT_FALSE(veloran::windows::activate_window(bad)) << bad;
        EXPECT_FALSE(veloran::windows::resize_window(bad, 0, 0, 100, 100)) << bad;
    }
    EXPECT_TRUE(fake.foreground_calls().empty());
    EXPECT_TRUE(fake.moves().empty());
}

}  // namespace
