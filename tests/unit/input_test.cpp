// Key, pointer and wheel messages turned into INPUT records, the desktop fractions, and the
// reading of InputMsg from JSON; over a recording fake of the platform layer.
#include <gtest/gtest.h>

#include "host/desktop/input.h"
#include "host/desktop/input_json.h"
#include "host/desktop/portal.h"
#include "support/fake_platform.h"

namespace {

using namespace veloran::platform;
using testsupport::FakePlatform;
using veloran::capture::Viewport;
using veloran::input::InputMsg;

// Absolute move on the virtual desktop; every handler in these tests that moves the pointer sends
// one record with exactly these flags before any button or wheel record.
constexpr std::uint32_t kMove = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;

// A record reduced to what its type uses, for comparisons.
struct Rec {
    // type is INPUT_MOUSE or INPUT_KEYBOARD; the defaulted equality compares all five fields, so a
    // stray flag or a non-zero mouseData fails a comparison as surely as a wrong coordinate.
    std::uint32_t type;
    std::int64_t a, b, c, flags;  // mouse: dx, dy, mouseData; keyboard: wVk, wScan, 0
    bool operator==(const Rec&) const = default;
};
// Lets gtest print mismatched records readably, with the flags in hex so the individual flag bits
// can be read off.
std::ostream& operator<<(std::ostream& o, const Rec& r) {
    return o << (r.type == INPUT_MOUSE ? "mouse{" : "key{") << r.a << "," << r.b << "," << r.c << ",0x" << std::hex
             << r.flags << std::dec << "}";
}
// The wheel amount goes through uint32 first, so a negative amount is kept as its 32-bit unsigned
// pattern (-300 becomes 4294966996) and matches the mouseData that sent() reads back.
Rec mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags, std::int32_t data = 0) {
    return {INPUT_MOUSE, dx, dy, static_cast<std::uint32_t>(data), flags};
}
// For Unicode events the scan field holds the UTF-16 unit and wVk is 0; the third field is always
// 0 for keys.
Rec key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return {INPUT_KEYBOARD, vk, scan, 0, flags}; }

class InputTest : public ::testing::Test {
protected:
    // Each test starts on one 1920x1080 monitor, so the desktop box is 0..1920 by 0..1080; tests
    // that need another layout replace it before sending anything.
    InputTest() { fake.set_monitor_rects({Rect{0, 0, 1920, 1080}}); }

    // Converts what the fake recorded into Rec values, then clears the fake's records, so each
    // call returns only what was sent since the previous call.
    std::vector<Rec> sent() {
        std::vector<Rec> out;
        for (const auto& r : fake.inputs()) {
            if (r.type == INPUT_MOUSE)
                out.push_back({r.type, r.mi.dx, r.mi.dy, r.mi.mouseData, r.mi.dwFlags});
            else
                out.push_back({r.type, r.ki.wVk, r.ki.wScan, 0, r.ki.dwFlags});
        }
        fake.clear_records();
        return out;
    }
    // A null k leaves the key name unset; handle_key must succeed even for names it cannot map,
    // because an unknown key sends nothing rather than failing.
    std::vector<Rec> press(const char* k, std::optional<bool> down = std::nullopt) {
        InputMsg m;
        m.t = "key";
        if (k) m.k = k;
        m.down = down;
        EXPECT_TRUE(veloran::input::handle_key(m).ok());
        return sent();
    }

    FakePlatform fake;
    // Declared after fake, so the platform override is installed once the fake exists and removed
    // before it is destroyed.
    testsupport::UsePlatform use{fake};
    // The viewport covers the whole monitor, so a pointer fraction is also a desktop fraction.
    Viewport full{0, 0, 1920, 1080, 1280, 720, 10, 65};
};

// A missing down counts as a press; only down == false adds KEYEVENTF_KEYUP, and named keys send
// their virtual key with scan 0.
TEST_F(InputTest, NamedKeysPressAndRelease) {
    EXPECT_EQ(press("Enter"), (std::vector<Rec>{key(0x0D, 0, 0)}));
    EXPECT_EQ(press("Enter", true), (std::vector<Rec>{key(0x0D, 0, 0)}));
    EXPECT_EQ(press("Enter", false), (std::vector<Rec>{key(0x0D, 0, KEYEVENTF_KEYUP)}));
    const std::pair<const char*, std::uint16_t> names[] = {
        {"Tab", 0x09},      {"Backspace", 0x08}, {"Escape", 0x1B},    {"Delete", 0x2E},    {"Home", 0x24},
        {"End", 0x23},      {"PageUp", 0x21},    {"PageDown", 0x22},  {"ArrowLeft", 0x25}, {"ArrowUp", 0x26},
        {"ArrowRight", 0x27}, {"ArrowDown", 0x28}, {"Shift", 0x10},   {"Control", 0x11},   {"Alt", 0x12},
        {"Meta", 0x5B},
    };
    for (auto [name, vk] : names) EXPECT_EQ(press(name), (std::vector<Rec>{key(vk, 0, 0)})) << name;
}

// The part after F is read as an unsigned decimal from 1 to 12 and mapped to 0x70 + n - 1; "F05"
// gives 5, then 0x74, and one leading plus is allowed, while out-of-range values, signs, spaces
// and trailing characters send nothing.
TEST_F(InputTest, FunctionKeys) {
    EXPECT_EQ(press("F1"), (std::vector<Rec>{key(0x70, 0, 0)}));
    EXPECT_EQ(press("F12", false), (std::vector<Rec>{key(0x7B, 0, KEYEVENTF_KEYUP)}));
    EXPECT_EQ(press("F05"), (std::vector<Rec>{key(0x74, 0, 0)}));
    EXPECT_EQ(press("F+5"), (std::vector<Rec>{key(0x74, 0, 0)}));  // an unsigned decimal may carry a plus
    for (const char* none : {"F13", "F0", "Fx", "F65541", "F-1", "F 1", "F+", "F++5", "F5+"})
        EXPECT_TRUE(press(none).empty()) << none;
    // A lone "F" is not a function key but a single character, so it is typed as Unicode.
    EXPECT_EQ(press("F"), (std::vector<Rec>{key(0, 'F', KEYEVENTF_UNICODE)}));
}

// One code point is sent as Unicode with wVk 0; a down of false adds KEYEVENTF_KEYUP to the
// Unicode flag.
TEST_F(InputTest, OneCharacterIsAUnicodeEvent) {
    EXPECT_EQ(press("a"), (std::vector<Rec>{key(0, 'a', KEYEVENTF_UNICODE)}));
    EXPECT_EQ(press("\u010D", false), (std::vector<Rec>{key(0, 0x010D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}));
    // U+20AC still fits in one UTF-16 unit; U+1F600 does not: 0x1F600 - 0x10000 = 0xF600, whose
    // top ten bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
    EXPECT_EQ(press("\u20AC"), (std::vector<Rec>{key(0, 0x20AC, KEYEVENTF_UNICODE)}));
    // beyond the BMP: the surrogate pair, one event per unit
    EXPECT_EQ(press("\U0001F600"),
              (std::vector<Rec>{key(0, 0xD83D, KEYEVENTF_UNICODE), key(0, 0xDE00, KEYEVENTF_UNICODE)}));
    // Empty text, two or more characters, and wrong-case key names all send nothing: named keys
    // match case-sensitively.
    for (const char* none : {"", "ab", "enter", "ENTER", "\u010D\u010D"}) EXPECT_TRUE(press(none).empty()) << none;
    EXPECT_TRUE(press(nullptr).empty());
}

// The mods object is read but handle_key ignores it, so Ctrl+c still arrives as a plain 'c' with
// no Control events around it.
TEST_F(InputTest, ModifiersInTheMessageAreNotApplied) {
    auto m = veloran::input::read_input_msg(common::Json::parse(R"({"t":"key","k":"c","mods":{"ctrl":true}})"));
    ASSERT_TRUE(m);
    ASSERT_TRUE(veloran::input::handle_key(*m).ok());
    EXPECT_EQ(sent(), (std::vector<Rec>{key(0, 'c', KEYEVENTF_UNICODE)}));
}

InputMsg pointer(std::optional<double> x, std::optional<double> y, std::optional<std::string> ty,
                 std::optional<std::int32_t> buttons = std::nullopt) {
    InputMsg m;
    m.t = "pointer";
    m.x = x;
    m.y = y;
    m.ty = std::move(ty);
    m.buttons = buttons;
    return m;
}

// buttons 3 selects the right button; 0.5 of 1920 is pixel 960, which is 0.5 of the desktop, and
// 0.5 × 65535 = 32767.5 truncates to 32767.
TEST_F(InputTest, RightButtonDownInTheMiddle) {
    veloran::input::handle_pointer(full, pointer(0.5, 0.5, "down", 3));
    EXPECT_EQ(sent(), (std::vector<Rec>{mouse(32767, 32767, kMove), mouse(0, 0, MOUSEEVENTF_RIGHTDOWN)}));
}

// Only 2 (middle) and 3 (right) pick another button; absent, 0, negative and 5 all mean left, and
// an up sends only the button record even when the position has changed to 0.9.
TEST_F(InputTest, ButtonChoiceAndUpSendsNoMove) {
    const std::pair<std::optional<std::int32_t>, std::uint32_t> cases[] = {
        {1, MOUSEEVENTF_LEFTDOWN},  {0, MOUSEEVENTF_LEFTDOWN}, {-1, MOUSEEVENTF_LEFTDOWN},
        {std::nullopt, MOUSEEVENTF_LEFTDOWN}, {5, MOUSEEVENTF_LEFTDOWN}, {2, MOUSEEVENTF_MIDDLEDOWN},
        {3, MOUSEEVENTF_RIGHTDOWN},
    };
    for (auto [b, flag] : cases) {
        veloran::input::handle_pointer(full, pointer(0, 0, "down", b));
        EXPECT_EQ(sent(), (std::vector<Rec>{mouse(0, 0, kMove), mouse(0, 0, flag)}));
        veloran::input::handle_pointer(full, pointer(0.9, 0.9, "up", b));
        EXPECT_EQ(sent(), (std::vector<Rec>{mouse(0, 0, flag << 1)}));  // each up flag is its down flag doubled
    }
    // Any ty other than down or up, including a missing or unknown one, produces a move alone, and
    // buttons are then ignored.
    for (auto ty : {std::optional<std::string>("move"), std::optional<std::string>(), std::optional<std::string>("x")}) {
        veloran::input::handle_pointer(full, pointer(1, 1, ty, 3));
        EXPECT_EQ(sent(), (std::vector<Rec>{mouse(65535, 65535, kMove)}));
    }
}

// With two monitors the box is 0..3840: 1920 + 0.5 × 1920 = 2880, 2880 / 3840 = 0.75, and 0.75 ×
// 65535 = 49151.25 truncates to 49151.
TEST_F(InputTest, ViewportOnTheSecondMonitor) {
    fake.set_monitor_rects({Rect{0, 0, 1920, 1080}, Rect{1920, 0, 3840, 1080}});
    Viewport second{1920, 0, 1920, 1080, 1280, 720, 10, 65};
    veloran::input::handle_pointer(second, pointer(0.5, 0.5, "move"));
    EXPECT_EQ(sent(), (std::vector<Rec>{mouse(49151, 32767, kMove)}));
    EXPECT_EQ(veloran::input::desktop_fraction(2880, 540), std::pair(0.75, 0.5));
}

TEST_F(InputTest, PositionsAreClampedToTheViewportAndTheDesktop) {
    fake.set_monitor_rects({Rect{0, 0, 1000, 1000}, Rect{-1000, 0, 0, 500}});  // box -1000..1000 x 0..1000
    Viewport right{0, 0, 1000, 1000, 1000, 720, 10, 65};
    // x 1.7 is clamped to 1, giving pixel 1000 and (1000 + 1000) / 2000 = 1, then 65535; y -3 is
    // clamped to 0; a missing x or y is taken as 0, so the third call maps pixel 0 to 0.5 across.
    veloran::input::handle_pointer(right, pointer(1.7, -3, std::nullopt));
    veloran::input::handle_pointer(right, pointer(-3, 1.7, std::nullopt));
    veloran::input::handle_pointer(right, pointer(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(sent(), (std::vector<Rec>{mouse(65535, 0, kMove), mouse(32767, 65535, kMove), mouse(32767, 0, kMove)}));
    // Points outside the box are clamped to its edges before dividing; (0, 250) gives 1000 / 2000
    // = 0.5 and 250 / 1000 = 0.25.
    EXPECT_EQ(veloran::input::desktop_fraction(-5000, 5000), std::pair(0.0, 1.0));
    EXPECT_EQ(veloran::input::desktop_fraction(0, 250), std::pair(0.5, 0.25));
    // half pixels round away from zero: -999.5 -> -1000 (the left edge), 1.5 -> 2
    Viewport tiny{-1000, 0, 2, 2, 2, 2, 10, 65};
    veloran::input::handle_pointer(tiny, pointer(0.25, 0.75, std::nullopt));
    // y is 2 / 1000 × 65535 = 131.07, truncated to 131; x has rounded onto the box's left edge, so
    // it is 0.
    EXPECT_EQ(sent(), (std::vector<Rec>{mouse(0, static_cast<std::int32_t>(2.0 / 1000 * 65535), kMove)}));
}

// A one-pixel rectangle from 100 to 101 spans 1, so 100 lies at 0.0 and 101 at 1.0.
TEST_F(InputTest, DegenerateMonitorSpanCountsAsOne) {
    fake.set_monitor_rects({Rect{100, 100, 101, 101}});
    EXPECT_EQ(veloran::input::desktop_fraction(100, 101), std::pair(0.0, 1.0));
}

// The cases fit an amount of -3 × dy, truncated toward zero (4.5 becomes 4, -0.6 becomes 0) and
// saturated at the int32 limits; dx is ignored, and the move to the pointer is sent even when the
// amount is 0.
TEST_F(InputTest, WheelAmounts) {
    const std::pair<std::optional<double>, std::int32_t> cases[] = {
        {100, -300}, {-1.5, 4}, {std::nullopt, 0}, {0.2, 0}, {1e12, INT32_MIN}, {-1e12, INT32_MAX},
    };
    for (auto [dy, amount] : cases) {
        InputMsg m = pointer(0.5, 0.5, std::nullopt);
        m.t = "wheel";
        m.dy = dy;
        m.dx = 50;  // no horizontal wheel
        veloran::input::handle_wheel(full, m);
        EXPECT_EQ(sent(), (std::vector<Rec>{mouse(32767, 32767, kMove), mouse(0, 0, MOUSEEVENTF_WHEEL, amount)}))
            << dy.value_or(-0.0);
    }
}

// Text that is not valid JSON gives nullopt before read_input_msg runs.
std::optional<InputMsg> read(const char* text) {
    auto j = common::parse_json(text);
    if (!j) return std::nullopt;
    return veloran::input::read_input_msg(*j);
}

// Unknown keys, such as extra or the other key inside mods, are skipped; w accepts the full uint32
// range. The array form has a fixed order of 18 slots: t, x, y, buttons, ty, dx, dy, k, down,
// mods, id, w, h, outW, outH, fps, q, text.
TEST(InputMsgTest, ObjectFormReadsEveryField) {
    auto m = read(R"({"t":"viewport","x":0.25,"y":1,"buttons":-3,"ty":"down","dx":-2,"dy":1.5,"k":"a","down":false,
        "mods":{"ctrl":true,"meta":null,"other":5},"id":"42","w":4294967295,"h":0,"outW":1280,"outH":720,"fps":30,
        "q":255,"text":"hi","extra":{"deep":[1,2]}})");
    ASSERT_TRUE(m);
    InputMsg want;
    want.t = "viewport";
    want.x = 0.25;
    want.y = 1.0;
    want.buttons = -3;
    want.ty = "down";
    want.dx = -2.0;
    want.dy = 1.5;
    want.k = "a";
    want.down = false;
    // Only ctrl is set; the null meta and the unknown other key leave the remaining flags unset.
    want.mods = veloran::input::Mods{true, std::nullopt, std::nullopt, std::nullopt};
    want.id = "42";
    want.w = 4294967295u;
    want.h = 0;
    want.outW = 1280;
    want.outH = 720;
    want.fps = 30;
    want.q = 255;
    want.text = "hi";
    EXPECT_EQ(*m, want);
    // the same in array form, with the mods as an array too
    auto a = read(R"(["viewport",0.25,1,-3,"down",-2,1.5,"a",false,[true,null,null,null],"42",4294967295,0,1280,720,
        30,255,"hi"])");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, want);
}

// null reads as absent in both forms, but the array form must still have all 18 slots.
TEST(InputMsgTest, NullIsAbsent) {
    InputMsg bare;
    bare.t = "key";
    auto m = read(R"({"t":"key","x":null,"mods":null,"q":null})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, bare);
    auto a = read(R"(["key",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, bare);
}

// t must be present and be a string. Unsigned fields reject negatives and values beyond their
// width (q above 255, w at 2^32); integer fields reject any float, even 1.0, and buttons rejects
// 2^31. Strings, bools and numbers are not converted into one another, mods values must be bools
// and a mods array must have 4 entries. Duplicate keys fail, the array form must have exactly 18
// slots, and any other top-level value fails.
TEST(InputMsgTest, ReadFailures) {
    for (const char* bad : {
             R"({"x":0.5})",                               // no t
             R"({"t":null})", R"({"t":5})",
             R"({"t":"pointer","w":-5})", R"({"t":"pointer","q":300})", R"({"t":"p","q":1.0})",
             R"({"t":"p","w":4294967296})", R"({"t":"p","fps":1.5})",
             R"({"t":"p","buttons":2147483648})", R"({"t":"p","buttons":1.0})", R"({"t":"p","buttons":"1"})",
             R"({"t":"p","x":"0.5"})", R"({"t":"p","x":true})", R"({"t":"p","down":1})", R"({"t":"p","k":1})",
             R"({"t":"key","mods":"ctrl"})", R"({"t":"key","mods":{"ctrl":1}})", R"({"t":"key","mods":[true]})",
             R"({"t":"p","x":1,"x":2})",                   // duplicate key
             R"(["key",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",  // 17
             R"(["key",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
             R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
             R"("key")", "5", "true", "null", "[]",
         })
        EXPECT_EQ(read(bad), std::nullopt) << bad;
}

// Float fields take integer literals, including ones beyond int64, converted to the nearest
// double.
TEST(InputMsgTest, IntegerFloatsAndLargeNumbersReadAsFloats) {
    auto m = read(R"({"t":"wheel","dy":18446744073709551615,"x":-7})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dy, 18446744073709551615.0);
    EXPECT_EQ(m->x, -7.0);
}

// open_session fails with or without a token, and a default-built PortalSession rejects key,
// pointer and wheel with the same message.
TEST(PortalTest, ThereIsNoPortal) {
    auto s = veloran::portal::open_session(std::string("token"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "portal ne postoji na Windowsu");
    EXPECT_FALSE(veloran::portal::open_session().ok());
    veloran::portal::PortalSession p;
    InputMsg m;
    m.t = "key";
    Viewport v;
    for (const auto& st : {p.key(m), p.pointer(v, m), p.wheel(v, m)}) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "portal ne postoji na Windowsu");
    }
}

}  // namespace
