// The pieces both programs share: the top level, the ICE server list, and the text module.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/rtc/ice_servers.h"
#include "common/core/program.h"
#include "common/core/text.h"
#include "support/env.h"

namespace {

using common::Json;
using namespace common::text;

// Flattens a server list into one string so a whole list compares in one EXPECT_EQ; a server with
// one URL and no credentials prints as "[stun:h:3478 ||]".
std::string describe(const std::vector<common::rtc::IceServer>& list) {
    std::string out;
    for (const auto& s : list) {
        out += "[";
        for (std::size_t i = 0; i < s.urls.size(); ++i) out += (i ? " " : "") + s.urls[i];
        out += " |" + s.username + "|" + s.credential + "]";
    }
    return out;
}

// Unset and empty both fall back to the built-in host; only a non-empty value replaces it.
TEST(CommonIce, StunHostFromTheNamedVariable) {
    struct Case {
        std::optional<std::string> value;
        std::string want;
    } cases[] = {{std::nullopt, "stun.cloudflare.com"}, {"", "stun.cloudflare.com"}, {"198.18.0.9", "198.18.0.9"}};
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("COMMON_SKELETON_STUN", c.value);
        EXPECT_EQ(common::ice::stun_host("COMMON_SKELETON_STUN"), c.want) << c.value.value_or("<unset>");
    }
}

// Record 2 (a bare number) and record 3 (urls as a lone string, not a list) yield no server, the
// number inside record 1's urls is skipped, and record 4 keeps its credential without a username.
TEST(CommonIce, EveryRecordInEitherForm) {
    const std::vector<Json> records{
        Json{{"urls", {"stun:a", "turn:b", "turns:c", 3}}, {"username", "u"}, {"credential", "p"}},
        Json(7),
        Json{{"urls", "turn:d"}},
        Json{{"urls", {"turn:e"}}, {"credential", "q"}},
    };
    using common::ice::RecordUrls;
    // The built-in STUN entry for h on port 3478 comes first; AsGiven keeps record 1 whole, its
    // URLs and credentials together.
    EXPECT_EQ(describe(common::ice::from_records("h", records, RecordUrls::AsGiven)),
              "[stun:h:3478 ||][stun:a turn:b turns:c |u|p][turn:e ||q]");
    // StunTurnApart splits record 1: stun:a stands alone without credentials, turn:b carries them,
    // and turns:c is not listed.
    EXPECT_EQ(describe(common::ice::from_records("h", records, RecordUrls::StunTurnApart)),
              "[stun:h:3478 ||][stun:a ||][turn:b |u|p][turn:e ||q]");
    EXPECT_EQ(describe(common::ice::from_records("h", {}, RecordUrls::StunTurnApart)), "[stun:h:3478 ||]");
}

// The result is the longest prefix of at most limit bytes ending on a character boundary: in
// "a€b", limit 3 falls inside €, so the cut backs up to "a"; limit 4 ends right after € and keeps
// it.
TEST(CommonText, CutOnACharacterBoundaryAtTheGivenLimit) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"short", 18, "short"},
        {"abcdef", 3, "abc"},
        {"abcdef", 0, ""},
        {"ab\xc4\x8d", 3, "ab"},            // the cut would split č
        {"ab\xc4\x8d", 4, "ab\xc4\x8d"},    // exactly the whole text
        {"a\xe2\x82\xac" "b", 3, "a"},      // inside €
        {"a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.in, c.limit), c.want) << c.in << " / " << c.limit;
}

// A sequence cut short gets one replacement, but bytes that cannot start or continue any valid
// character get one each: two for the overlong pair, three for the surrogate, four beyond the
// range.
TEST(CommonText, RepairReplacesEachBrokenSequenceOnce) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string lossy;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"\xc4\x8d\xe2\x82\xac\xf0\x9f\x98\x80", "\xc4\x8d\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"a\xe2\x82", "a" + R, false},                // truncated: one replacement
        {"\xc0\xaf", R + R, false},                    // overlong lead
        {"\xed\xa0\x80", R + R + R, false},            // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R, false},    // beyond U+10FFFF
        {"\xe2\x28\xa1", R + "(" + R, false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
        // Besides matching the table, repaired text is always valid, and a UTF-16 round trip of
        // the raw input repairs the same way.
        EXPECT_TRUE(valid_utf8(utf8_lossy(c.in))) << c.in;
        // the UTF-16 form decodes the same way
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.in)), c.lossy) << c.in;
    }
}

// lowercase works beyond ASCII and may change the length: the dotted capital becomes two
// characters, and sigma takes its final form at the word's end.
TEST(CommonText, LowerCaseTable) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"ABC xyz", "abc xyz"},
        {"\xc4\x8c\xc5\xa0\xc5\xbd", "\xc4\x8d\xc5\xa1\xc5\xbe"},                  // ČŠŽ
        {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},                                  // ΟΣ: final sigma
        {"\xc4\xb0", "i\xcc\x87"},                                                 // İ
        {"\xd0\x96\xd0\x81", "\xd0\xb6\xd1\x91"},                                  // ЖЁ
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.want) << c.in;
}

common::Task<common::Status> fails_with_status() { co_return common::Error("outer", common::Error("inner")); }
// The unreachable co_return makes this a coroutine, so the exception leaves the task body rather
// than an ordinary call.
common::Task<common::Status> throws() {
    throw std::runtime_error("boom");
    co_return common::ok();
}
common::Task<common::Status> succeeds() { co_return common::ok(); }

// Exit code is 0 on success and 1 otherwise; stderr shows "Error: " with the outer message, then
// the causes under "Caused by:" indented four spaces, and a non-empty exception_context becomes
// the outer message over the exception text.
TEST(CommonProgram, ExitCodeAndReportOfTheFirstTask) {
    struct Case {
        common::Task<common::Status> (*first)();
        const char* context;
        int code;
        std::string err;
    } cases[] = {
        {succeeds, "", 0, ""},
        {fails_with_status, "", 1, "Error: outer\n\nCaused by:\n    inner\n"},
        {throws, "", 1, "Error: boom\n"},
        {throws, "start-up failed", 1, "Error: start-up failed\n\nCaused by:\n    boom\n"},
    };
    for (const auto& c : cases) {
        common::ProgramStart how{.log_env = "COMMON_SKELETON_LOG", .log_default = "off", .exception_context = c.context};
        testing::internal::CaptureStderr();
        const int code = common::run_program(how, c.first);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code) << c.err;
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
