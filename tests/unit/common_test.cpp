/*
 * Unit tests for the shared core: strict JSON parsing with a nesting bound, the compact and file
 * writers, integer extraction, error reports, log filtering and escaping, and the operating-system
 * calls for owner-only files and folders, opening and creating files, renaming without replacing
 * and returning freed memory. Most tests walk a table of cases and tag each check with its input,
 * so a failure names the case. The log filter is global state, so each log test sets its own
 * before capturing stdout. File tests each work inside their own TempDir, and one forks so a file
 * size limit applies to the child alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/core/error.h"
#include "common/core/json.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "support/tempdir.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace common;

// Duplicate keys fail in any object at any depth, yet the same key in two sibling objects of an
// array is fine; trailing whitespace is allowed, but any other trailing text, a second value
// included, fails, as does empty input, and both parsers must agree.
TEST(Json, RejectsDuplicateKeysAtAnyDepthAndTrailingText) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"o":{"x":1,"x":1}})", false},
        {R"([{"x":1},{"x":1}])", true},
        {R"({"a":1} )", true},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text).ok(), c.ok) << c.text;
        EXPECT_EQ(parse_json_ordered(c.text).ok(), c.ok) << c.text;
    }
}

namespace {

// `depth` nested containers around a number: arrays, objects ({"k":...}) or both in turn.
std::string nested(std::size_t depth, const char* kind) {
    // For depth 2 and "mixed", level 0 is an array and level 1 an object, so open is [{"k": and
    // close is "]}" until reversed to "}]", giving [{"k":1}].
    std::string open, close;
    open.reserve(depth * 5);
    for (std::size_t i = 0; i < depth; ++i) {
        bool object = std::string(kind) == "object" || (std::string(kind) == "mixed" && i % 2 == 1);
        open += object ? "{\"k\":" : "[";
        close += object ? "}" : "]";
    }
    std::reverse(close.begin(), close.end());
    return open + "1" + close;
}

}  // namespace

// Nesting is bounded, so no deep value ever exists for the recursive copy, dump and compare.
TEST(Json, NestingDeeperThanTheBoundIsAParseError) {
    // Exactly kMaxJsonDepth levels still parse and one more fails, for every kind; since nested
    // writes no spaces and one key per object, a parsed value dumps back byte for byte.
    struct Case {
        std::size_t depth;
        bool ok;
    } cases[] = {{1, true}, {kMaxJsonDepth - 1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false},
                 {100000, false}};
    for (const char* kind : {"array", "object", "mixed"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + " depth " + std::to_string(c.depth));
            const std::string text = nested(c.depth, kind);
            auto j = parse_json(text);
            auto o = parse_json_ordered(text);
            ASSERT_EQ(j.ok(), c.ok);
            ASSERT_EQ(o.ok(), c.ok);
            if (c.ok) {
                EXPECT_EQ(to_message(*j), text);
            } else {
                EXPECT_EQ(j.error().message(), "nesting deeper than 64 levels");
                EXPECT_EQ(o.error().message(), "nesting deeper than 64 levels");
            }
        }
    }
    // a deep value inside a message, as a hostile service or viewer would send it
    auto msg = parse_json(R"({"t":"signal","data":)" + nested(100000, "mixed") + "}");
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().message(), "nesting deeper than 64 levels");
    // siblings do not add up: only the depth counts
    std::string wide = "[";
    // The outer array plus kMaxJsonDepth - 1 levels in each of 1000 siblings reaches exactly
    // kMaxJsonDepth, so this parses; summing the siblings' depths would reject it.
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(kMaxJsonDepth - 1, "array");
    EXPECT_TRUE(parse_json(wide + "]").ok());
}

TEST(Json, MessagesAreCompactWithSortedKeysAtEveryLevel) {
    // Keys sort at every level, so data precedes t and to, and candidate precedes sdpMid; no
    // whitespace appears and null stays null.
    Json j{{"t", "signal"}, {"to", "v"}, {"data", Json{{"kind", "ice"}, {"candidate", Json{{"sdpMid", nullptr}, {"candidate", "c"}}}}}};
    EXPECT_EQ(to_message(j), R"({"data":{"candidate":{"candidate":"c","sdpMid":null},"kind":"ice"},"t":"signal","to":"v"})");
}

TEST(Json, FilesKeepFieldOrderWithTwoSpaceIndentAndNoTrailingNewline) {
    OrderedJson j = OrderedJson::object();
    j["z"] = 1;
    j["a"] = nullptr;
    EXPECT_EQ(to_file_text(j), "{\n  \"z\": 1,\n  \"a\": null\n}");
}

TEST(Json, IntegerKinds) {
    // Each as_* gives a value only for an integer literal within the target's range: 4294967295
    // fits 32 unsigned bits and one more does not, negatives fail for unsigned kinds, and 1.0, 1e3
    // and a quoted number fail although their values are whole.
    EXPECT_EQ(as_u32(Json::parse("4294967295")), 4294967295u);
    EXPECT_FALSE(as_u32(Json::parse("4294967296")));
    EXPECT_FALSE(as_u32(Json::parse("-1")));
    EXPECT_FALSE(as_u32(Json::parse("1.0")));
    EXPECT_FALSE(as_u32(Json::parse("1e3")));
    EXPECT_EQ(as_u8(Json::parse("255")), 255);
    EXPECT_FALSE(as_u8(Json::parse("256")));
    EXPECT_EQ(as_i32(Json::parse("-2147483648")), -2147483648LL);
    EXPECT_FALSE(as_i32(Json::parse("2147483648")));
    EXPECT_EQ(as_i64(Json::parse("-5")), -5);
    EXPECT_FALSE(as_i64(Json::parse("9223372036854775808")));
    EXPECT_FALSE(as_u64(Json::parse("\"5\"")));
}

TEST(Error, ReportPutsCausesOnFurtherLines) {
    // context adds a new outer message: message() gives only that, full() joins outer and cause
    // with ": ", and report() puts the cause on its own indented line.
    Error e = Error("refused").context("connect ws://x");
    EXPECT_EQ(e.message(), "connect ws://x");
    EXPECT_EQ(e.full(), "connect ws://x: refused");
    EXPECT_NE(e.report().find("connect ws://x\n"), std::string::npos);
    EXPECT_NE(e.report().find("\n    refused"), std::string::npos);
}

TEST(LogFilter, DirectivesByTargetPrefixAndLevel) {
    // A target=level directive enables that level and every more severe one for the target and its
    // "::" descendants; veloranx fails because a match needs the whole target or a "::" boundary,
    // and targets without a directive log nothing.
    auto f = log::Filter::parse("veloran=info");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(log::Level::Info, "veloran"));
    EXPECT_TRUE(f->enabled(log::Level::Warn, "veloran::peer"));
    EXPECT_FALSE(f->enabled(log::Level::Debug, "veloran::peer"));
    EXPECT_FALSE(f->enabled(log::Level::Info, "veloranx"));
    EXPECT_FALSE(f->enabled(log::Level::Error, "tamsic"));

    // A bare level sets the default for every target, a named target overrides it in either
    // direction, and a space after the comma is accepted.
    auto g = log::Filter::parse("warn, veloran::video=debug");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->enabled(log::Level::Debug, "veloran::video"));
    EXPECT_FALSE(g->enabled(log::Level::Info, "veloran"));
    EXPECT_TRUE(g->enabled(log::Level::Warn, "gstreamer"));

    for (const char* bad : {"", "veloran=loud", "=info", "a b"}) EXPECT_FALSE(log::Filter::parse(bad)) << bad;
}

TEST(Log, LineHasLevelTargetMessageAndFields) {
    log::set_filter(*log::Filter::parse("veloran=info"));
    testing::internal::CaptureStdout();
    log::info("veloran", "starting host", {{"name", "pc"}, {"displays", 2}, {"unattended", false}});
    log::debug("veloran", "hidden");
    log::info("tamsic", "hidden too");
    std::string out = testing::internal::GetCapturedStdout();
    // The line holds " INFO target: message" and then key=value pairs, strings quoted and numbers
    // and booleans bare; the debug call and the unlisted target write nothing.
    EXPECT_NE(out.find(" INFO veloran: starting host name=\"pc\" displays=2 unattended=false\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

namespace {

// The text of one field as the logger writes it.
std::string logged_field(std::string_view value) {
    // Returns what follows " f v=" up to the final newline: at + 5 skips those five characters and
    // the length drops them plus the newline; with no such line the result starts with "no line:"
    // and carries the output into the failure message.
    testing::internal::CaptureStdout();
    log::info("veloran", "f", {{"v", value}});
    std::string out = testing::internal::GetCapturedStdout();
    const auto at = out.find(" f v=");
    if (at == std::string::npos || out.empty() || out.back() != '\n') return "no line: " + out;
    return out.substr(at + 5, out.size() - at - 6);
}

}  // namespace

TEST(Log, EveryControlCharacterIsEscaped) {
    log::set_filter(*log::Filter::parse("veloran=info"));
    const std::pair<std::string, std::string> cases[] = {
        {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\a", "\\u0007"},
        {"\b", "\\u0008"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\v", "\\u000b"},
        {"\f", "\\u000c"},
        {"\r", "\\r"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\\u007f"},
        {"\xc2\x9b", "\\u009b"},  // CSI of the C1 range, as UTF-8
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {" ~", " ~"},
        {"\xc2\xa0\xc5\xbe\xe2\x82\xac", "\xc2\xa0\xc5\xbe\xe2\x82\xac"},  // other UTF-8 stays as it is
        {"\xc2", "\xc2"},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(logged_field(raw), "\"" + escaped + "\"") << testing::PrintToString(raw);
}

// A service's audit line, a caller's name in a message and an error's text: written safely.
TEST(Log, OutsideTextCannotDriveTheTerminal) {
    log::set_filter(*log::Filter::parse("veloran=info"));
    // sizeof audit - 1 keeps the embedded NUL and the text after it while dropping the array's
    // terminator; a std::string built from the pointer alone would end at the first NUL.
    const char audit[] = "ok\x1b]0;owned\a\x1b[2J\0tail\nfake INFO line";
    testing::internal::CaptureStdout();
    log::info("veloran", "audit", {{"line", std::string(audit, sizeof audit - 1)}});
    log::info("veloran", "Sesija odobrena: ana\x1b[1A\r");
    log::warn("veloran", "x", {{"e", common::Error("bad \"url\"\x07", common::Error("cause\x1b"))}});
    const std::string out = testing::internal::GetCapturedStdout();
    // One newline per log call shows the newline inside the audit text was escaped instead of
    // starting a new line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    // Every byte but the line ends is at least a space and not DEL, so no raw C0 control or DEL
    // reached the output.
    for (unsigned char c : out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
    EXPECT_NE(out.find(R"( audit line="ok\u001b]0;owned\u0007\u001b[2J\u0000tail\nfake INFO line")" "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"(: Sesija odobrena: ana\u001b[1A\r)" "\n"), std::string::npos) << out;
    // An Error field is written without surrounding quotes and its own quotes stay bare, yet its
    // control bytes, the cause's included, are escaped.
    EXPECT_NE(out.find(R"( e=bad "url"\u0007)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(cause\u001b)"), std::string::npos) << out;
}

namespace {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type;
// a failed stat is reported, and the zeroed struct then gives 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

// Each writer must create the file with mode 0600 and, after the mode is widened to 0644, narrow
// it back on the next write while replacing the content.
TEST(PrivateFiles, BothWritersLeaveTheFileOwnerOnlyEvenWhenItWasWider) {
    testsupport::TempDir dir;
    using Writer = Status (*)(const std::filesystem::path&, std::string_view);
    const std::pair<const char*, Writer> writers[] = {{"in place", &os::write_private_file},
                                                      {"replace", &os::replace_private_file}};
    for (auto [what, write] : writers) {
        SCOPED_TRACE(what);
        const auto p = dir.path() / "f.json";
        EXPECT_TRUE(write(p, "new file"));
        EXPECT_EQ(mode_of(p), 0600u);
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        EXPECT_TRUE(write(p, "second"));
        EXPECT_EQ(testsupport::read_text(p), "second");
        EXPECT_EQ(mode_of(p), 0600u);
        std::filesystem::remove(p);
    }
    // Each loop removes f.json, so an empty folder means neither writer left a temporary file
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no temporary file left
    EXPECT_FALSE(os::replace_private_file(dir.path() / "missing" / "f.json", "x"));
}

// A write that fails half-way (here: the file size limit) leaves the old file as it was.
TEST(PrivateFiles, FailedReplaceKeepsTheOldFile) {
    testsupport::TempDir dir;
    const auto p = dir.path() / "agent.json";
    ASSERT_TRUE(os::replace_private_file(p, "{\"token\": \"keep me\"}"));
    // Forking keeps the file size limit and the ignored signal in the child alone, so the test
    // process can still write afterwards.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the 8-byte limit fails with an error instead of
        // killing the child, and the child exits 0 exactly when the replace reported that failure.
        rlimit lim{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        _exit(os::replace_private_file(p, std::string(4096, 'x')) ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the write did not fail";
    // The old content and a folder holding only agent.json show the failed replace neither touched
    // the target nor left its temporary.
    EXPECT_EQ(testsupport::read_text(p), "{\"token\": \"keep me\"}");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"agent.json"});
}

TEST(PrivateFiles, FoldersAreMadeOwnerOnlyAndAnOwnExistingOneIsTightened) {
    testsupport::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto leaf = dir.path() / "a" / "b";
    EXPECT_FALSE(os::create_private_dirs(leaf));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);  // an ancestor that existed is left alone

    // Only a folder the process owns and that is not sticky is tightened: own open or
    // group-writable folders become 0700, while the shared sticky folder and one owned by someone
    // else keep their modes.
    struct Case {
        const char* what;
        mode_t before, after;
        bool foreign;
    } cases[] = {
        {"own, open to all", 0755, 0700, false},
        {"own, group-writable", 0770, 0700, false},
        {"shared sticky folder", 01777, 01777, false},
        {"someone else's", 0755, 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = dir.path() / "case";
        std::filesystem::create_directory(d);
        ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
        if (c.foreign) {
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
        }
        EXPECT_FALSE(os::create_private_dirs(d));
        EXPECT_EQ(mode_of(d), c.after);
        std::filesystem::remove(d);
    }
}

// ---------- the file calls of the file agent ----------

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::vector<std::string> names_in(const std::filesystem::path& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A symlink opens only when follow is true; folders, fifos and devices are refused with
// not_regular set, and a missing path fails with the system's message and code while not_regular
// stays false.
TEST(OsFiles, OnlyARegularFileOpensForReadingAndNothingBlocks) {
    testsupport::TempDir dir;
    const auto d = dir.path();
    testsupport::write_text(d / "file", "content");
    std::filesystem::create_symlink(d / "file", d / "link");
    std::filesystem::create_directory(d / "folder");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    struct Case {
        std::filesystem::path path;
        bool follow;
        const char* want;  // the content, or the error
        bool not_regular;
    } cases[] = {
        {d / "file", true, "content", false},
        {d / "file", false, "content", false},
        {d / "link", true, "content", false},
        {d / "link", false, "not a regular file", true},
        {d / "folder", true, "not a regular file", true},
        {d / "fifo", true, "not a regular file", true},
        {d / "fifo", false, "not a regular file", true},
        {"/dev/zero", true, "not a regular file", true},
        {d / "missing", true, "No such file or directory (os error 2)", false},
        {d / "missing", false, "No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.follow ? " (links followed)" : ""));
        // Starting not_regular at the opposite of the expected value proves the call writes it on
        // every path, failures included.
        bool not_regular = !c.not_regular;
        auto f = os::open_regular_file(c.path, c.follow, &not_regular);
        EXPECT_EQ(not_regular, c.not_regular);
        if (!f) {
            EXPECT_EQ(f.error().message(), c.want);
            continue;
        }
        std::uint8_t buf[64];
        // The 64-byte buffer exceeds the 7 bytes of "content", so read_full gets the whole file
        // and its count matches size().
        auto n = f->read_full(buf);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), c.want);
        auto size = f->size();
        EXPECT_TRUE(size.ok() && *size == 7u);
    }
}

TEST(OsFiles, ANewFileIsCreatedOnlyWhereNothingIsAndNeverThroughALink) {
    testsupport::TempDir dir;
    const auto d = dir.path();
    // The requested mode passes through the umask, so a fixed 022 lets 0644 come out exactly; the
    // old mask is restored afterwards.
    const mode_t mask = ::umask(022);
    auto f = os::create_new_file(d / "new", 0644);
    ASSERT_TRUE(f.ok()) << f.error().full();
    EXPECT_TRUE(f->write_all(bytes("written")));
    EXPECT_TRUE(f->sync());
    f->close();
    EXPECT_FALSE(f->is_open());
    EXPECT_EQ(testsupport::read_text(d / "new"), "written");
    EXPECT_EQ(mode_of(d / "new"), 0644u);
    ::umask(mask);

    testsupport::write_text(d / "theirs", "theirs");
    std::filesystem::create_symlink(d / "target", d / "dangling");
    // An existing file, an existing name and a dangling link are all refused with exists set and
    // the EEXIST text; the link is not followed, so its target is never created.
    for (const char* taken : {"new", "theirs", "dangling"}) {
        SCOPED_TRACE(taken);
        bool exists = false;
        auto again = os::create_new_file(d / taken, 0666, &exists);
        EXPECT_FALSE(again.ok());
        EXPECT_TRUE(exists);
        if (!again) {
            EXPECT_EQ(again.error().message(), "File exists (os error 17)");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d / "target")));
    EXPECT_EQ(testsupport::read_text(d / "theirs"), "theirs");
    bool exists = true;
    // A missing parent folder also fails, but with exists cleared, so a caller can tell the two
    // failures apart.
    auto nowhere = os::create_new_file(d / "no" / "such", 0666, &exists);
    EXPECT_FALSE(nowhere.ok());
    EXPECT_FALSE(exists);
}

TEST(OsFiles, RenameWithoutReplacingLeavesWhatIsThere) {
    testsupport::TempDir dir;
    const auto d = dir.path();
    testsupport::write_text(d / "theirs", "theirs");
    std::filesystem::create_symlink(d / "target", d / "dangling");
    std::filesystem::create_directory(d / "folder");
    testsupport::write_text(d / "mine", "mine");
    for (const char* taken : {"theirs", "dangling", "folder"}) {
        SCOPED_TRACE(taken);
        // A taken destination, whether file, dangling link or folder, is not an error but a false
        // result, and whatever is there stays unchanged.
        auto moved = os::rename_no_replace(d / "mine", d / taken);
        ASSERT_TRUE(moved.ok()) << moved.error().full();
        EXPECT_FALSE(*moved);
    }
    EXPECT_EQ(testsupport::read_text(d / "theirs"), "theirs");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d / "target")));
    auto moved = os::rename_no_replace(d / "mine", d / "free");
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(*moved);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"dangling", "folder", "free", "theirs"}));
    EXPECT_EQ(testsupport::read_text(d / "free"), "mine");
    // mine has already moved, so the source is missing, which is an error with "rename to" and the
    // destination as context.
    auto gone = os::rename_no_replace(d / "mine", d / "other");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().full(), "rename to " + (d / "other").string() + ": No such file or directory (os error 2)");
}

TEST(OsFiles, AnOpenFileKnowsWhenItsNameIsGone) {
    testsupport::TempDir dir;
    auto f = os::create_new_file(dir.path() / "f");
    ASSERT_TRUE(f.ok());
    // unlinked turns true once the name is removed, yet the open handle still accepts writes; a
    // second remove fails because the name is gone.
    EXPECT_FALSE(f->unlinked());
    EXPECT_TRUE(os::remove_file(dir.path() / "f"));
    EXPECT_TRUE(f->unlinked());
    EXPECT_TRUE(f->write_all(bytes("still writable")));
    EXPECT_FALSE(os::remove_file(dir.path() / "f"));
}

TEST(OsFiles, AReplaceThroughANamedTemporaryLeavesNothingBehind) {
    testsupport::TempDir dir;
    const auto p = dir.path() / "stanje.json";
    // With a named temporary and no flush, two replaces still leave only the target, owner-only,
    // so no temporary remains.
    os::ReplaceOptions how;
    how.temporary = dir.path() / "stanje.tmp";
    how.flush = false;
    ASSERT_TRUE(os::replace_private_file(p, "first", how));
    ASSERT_TRUE(os::replace_private_file(p, "second", how));
    EXPECT_EQ(testsupport::read_text(p), "second");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"stanje.json"});
    // a folder in the way of the rename: the old file stays, the temporary goes
    const auto blocked = dir.path() / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    how.temporary = dir.path() / "blocked.tmp";
    // The target is a non-empty folder, so the final rename fails; the folder stays and
    // blocked.tmp is removed.
    EXPECT_FALSE(os::replace_private_file(blocked, "x", how));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "stanje.json"}));
}

TEST(OsMemory, FreedMemoryGoesBackToTheSystem) {
    // freed blocks below the heap's top stay with the allocator until they are given back
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 2048; ++i) {
        blocks.push_back(std::make_unique<char[]>(8192));
        blocks.back()[0] = 1;
    }
    // Keeping the last block alive holds the heap's top, so the cleared blocks lie below it; the
    // read afterwards shows the live block was left intact.
    auto last = std::move(blocks.back());
    blocks.clear();
    EXPECT_TRUE(os::give_memory_back());
    EXPECT_EQ(last[0], 1);
}
