// The transfer module's records and helpers: chunk digest, file record, MIME guess, notice,
// received names and their exclusive creation, text reassembly.
#include "agent/transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "common/core/log.h"
#include "common/os/os.h"
#include "support/fake_channel.h"
#include "support/run_task.h"
#include "support/tempdir.h"

using namespace tamsic_agent;
using namespace tamsic_agent::transfer;
using common::Json;
namespace fs = std::filesystem;

namespace {

// Fills n bytes with (i * 7 + 3) % 251, so the data is fixed from run to run and repeats every 251
// bytes. A 16384-byte chunk is not a multiple of 251, so chunk boundaries fall mid-period. For
// example, i = 0 gives 3, i = 1 gives 10, and i = 36 gives 255 % 251 = 4.
std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    return v;
}

// A view of the string's bytes with no copy, valid only while the string's storage lives. Every
// caller passes a literal or a string that outlives the call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The final hex an empty hasher must give.
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

// The hasher keeps one digest per chunk added, and final_hex is the SHA-256 of those digests laid
// end to end, not of the data itself.
TEST(ChunkHasher, DigestsEveryChunkAndHashesTheDigests) {
    hash::ChunkHasher empty;
    EXPECT_EQ(empty.chunks(), 0u);
    // With zero chunks, the final value is still defined.
    EXPECT_EQ(empty.final_hex(), kEmptySha);

    hash::ChunkHasher one;
    one.add(bytes_of("abc"));
    ASSERT_EQ(one.chunks(), 1u);
    // last_chunk is the digest of the most recently added chunk only.
    EXPECT_EQ(hash::to_hex(one.last_chunk()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(one.final_hex(), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    // final_hex does not consume or reset the state, so it can be read between adds.
    EXPECT_EQ(one.final_hex(), one.final_hex());  // reading it changes nothing
    EXPECT_EQ(one.chunks(), 1u);
    // more chunks may follow a reading: the digest over both chunk digests
    one.add(bytes_of("abc"));
    // The expected value is rebuilt by hand: two copies of the 32-byte digest of "abc" make 64
    // bytes, and that buffer is hashed once.
    const auto d = hash::sha256(bytes_of("abc"));
    std::vector<std::uint8_t> both(d.begin(), d.end());
    both.insert(both.end(), d.begin(), d.end());
    EXPECT_EQ(one.final_hex(), hash::to_hex(hash::sha256(both)));

    // 16385 bytes as the protocol cuts them: 16384 + 1; not the file's plain SHA-256
    auto data = pattern_bytes(16385);
    hash::ChunkHasher two;
    // The first piece is exactly one protocol chunk of 16384 bytes, and the second holds the
    // single leftover byte.
    two.add({data.data(), 16384});
    two.add({data.data() + 16384, 1});
    EXPECT_EQ(two.final_hex(), "cb0b7d4a5957d021a52428ba33dac06cbb4fe7c90c57d68188e216b70eacc49f");
    EXPECT_NE(two.final_hex(), "b6f80d243c7df4a24b21033a7081459a4bec6bd0d90332ed204e922f4be60145");
}

// Keys come out sorted (id, mime, name, size), not in the struct's order {id, name, size, mime}.
// The comparison is on the exact text, so any added whitespace or reordering fails it.
TEST(FileMeta, WritesTheFourKeysSorted) {
    EXPECT_EQ(common::to_message(to_json({7, "a.txt", 5, "text/plain"})),
              R"({"id":7,"mime":"text/plain","name":"a.txt","size":5})");
}

// Three inputs must give the same record: an object in field order, an object in another order
// with an unknown "extra" key that is ignored, and a four-element array read positionally as id,
// name, size, mime.
TEST(FileMeta, ReadsObjectAndArrayForms) {
    const FileMeta want{7, "a.txt", 5, "text/plain"};
    for (const char* text : {R"({"id":7,"name":"a.txt","size":5,"mime":"text/plain"})",
                             R"({"mime":"text/plain","extra":[1,2],"size":5,"name":"a.txt","id":7})",
                             R"([7,"a.txt",5,"text/plain"])"}) {
        auto m = file_meta_from_json(*common::parse_json(text));
        ASSERT_TRUE(m.ok()) << text << ": " << m.error().full();
        EXPECT_EQ(*m, want) << text;
    }
    // Both upper bounds are accepted: id at the u32 maximum and size at the u64 maximum. An empty
    // name and an empty mime are not errors.
    auto big = file_meta_from_json(*common::parse_json(R"({"id":4294967295,"name":"","size":18446744073709551615,"mime":""})"));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->id, 4294967295u);
    EXPECT_EQ(big->size, 18446744073709551615ull);
}

// The error messages are compared word for word, so changing their wording means changing this
// table.
TEST(FileMeta, RejectsMissingKeysWrongTypesAndOtherShapes) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"name":"a","size":1,"mime":"m"})", "missing field `id`"},
        {R"({"id":1,"size":1,"mime":"m"})", "missing field `name`"},
        {R"({"id":1,"name":"a","mime":"m"})", "missing field `size`"},
        {R"({"id":1,"name":"a","size":1})", "missing field `mime`"},
        {R"({"id":-1,"name":"a","size":1,"mime":"m"})", "invalid type for field `id`, expected u32"},
        {R"({"id":4294967296,"name":"a","size":1,"mime":"m"})", "invalid type for field `id`, expected u32"},
        {R"({"id":"1","name":"a","size":1,"mime":"m"})", "invalid type for field `id`, expected u32"},
        {R"({"id":1.5,"name":"a","size":1,"mime":"m"})", "invalid type for field `id`, expected u32"},
        {R"({"id":1,"name":5,"size":1,"mime":"m"})", "invalid type for field `name`, expected a string"},
        {R"({"id":1,"name":"a","size":-1,"mime":"m"})", "invalid type for field `size`, expected u64"},
        {R"({"id":1,"name":"a","size":null,"mime":"m"})", "invalid type for field `size`, expected u64"},
        {R"({"id":1,"name":"a","size":1,"mime":null})", "invalid type for field `mime`, expected a string"},
        {R"([1,"a",1])", "invalid length 3, expected 4 elements"},
        {R"([1,"a",1,"m","x"])", "invalid length 5, expected 4 elements"},
        {R"(["a",1,1,"m"])", "invalid type for field `id`, expected u32"},
        {R"("a.txt")", "invalid type: expected a file record"},
        {R"(5)", "invalid type: expected a file record"},
    };
    // Every text here is valid JSON, so the parse result is dereferenced without a check; only
    // file_meta_from_json is expected to fail.
    for (const auto& c : cases) {
        auto m = file_meta_from_json(*common::parse_json(c.text));
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error().message(), c.error) << c.text;
    }
    // a key given twice never gets as far as the record
    auto dup = common::parse_json(R"({"id":1,"id":2,"name":"a","size":1,"mime":"m"})");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("duplicate field `id`"), std::string::npos);
}

// The sender announces the last path component, or "file" when there is none (a trailing slash,
// "..", the root) or when it is not valid UTF-8. A backslash is kept as an ordinary character on
// this side.
TEST(FileMeta, AnnouncedNameIsTheLastComponentOrFile) {
    struct Case {
        fs::path path;
        const char* name;
    };
    const Case cases[] = {
        {"/tmp/x/report.pdf", "report.pdf"}, {"report", "report"},     {"/tmp/x/", "file"},
        {"/tmp/..", "file"},                 {"/", "file"},            {"/tmp/\xff\xfe.bin", "file"},
        {"/tmp/žaba čž.txt", "žaba čž.txt"}, {"/tmp/a\\b.txt", "a\\b.txt"},
    };
    // The path is streamed into the failure message, so a failing case shows which input it was.
    for (const auto& c : cases) EXPECT_EQ(announced_name(c.path), c.name) << c.path;
}

// Only the final extension is looked at, without regard to case ("photo.JPG" gives image/jpeg,
// "archive.tar.gz" gives application/gzip). No extension, a leading dot, an empty or unknown
// extension, or invalid UTF-8 all give application/octet-stream.
TEST(FileMeta, MimeComesFromTheExtensionOnly) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"/x/a.txt", "text/plain"},
        {"/x/a.pdf", "application/pdf"},
        {"/x/photo.JPG", "image/jpeg"},
        {"/x/a.png", "image/png"},
        {"/x/archive.tar.gz", "application/gzip"},
        {"/x/README", "application/octet-stream"},    // no extension, even though the name is known
        {"/x/Makefile", "application/octet-stream"},
        {"/x/.bashrc", "application/octet-stream"},   // a leading dot starts no extension
        {"/x/name.", "application/octet-stream"},
        {"/x/a.nosuchextension", "application/octet-stream"},
        {"/x/a.\xff\xfe", "application/octet-stream"},  // not valid UTF-8
        {"/x/dir.d/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(guess_mime(c.path), c.mime) << c.path;
    // type/subtype only
    for (const char* p : {"/x/a.html", "/x/a.json", "/x/a.mp4", "/x/a.zip"}) {
        const std::string m = guess_mime(p);
        EXPECT_EQ(m.find_first_of("; "), std::string::npos) << p << " " << m;
        EXPECT_NE(m, "application/octet-stream") << p;
        EXPECT_NE(m.find('/'), std::string::npos) << p;
    }
}

TEST(Notify, WritesOneInfoLineUnderTheTransferTarget) {
    // The filter is set first so that an info line from this target is not dropped, and stdout is
    // captured around the single call.
    common::log::set_filter(*common::log::Filter::parse("tamsic_agent=info"));
    testing::internal::CaptureStdout();
    notify("Tamsic", "Poslano → druga");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" INFO tamsic_agent::transfer: Tamsic: Poslano → druga\n"), std::string::npos) << out;
    // Exactly one newline in all of the captured output means notify writes one line and nothing
    // else.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Under both rules only the last component is kept, with "/" and "\" both treated as separators;
// NUL and control characters become "_"; and an empty result, ".", "..", a bare drive or invalid
// UTF-8 gives "file". Windows rules also replace <>:"|?* with "_", prefix reserved device names
// with "_" even when an extension follows (for example "con.txt" gives "_con.txt"), and trim
// trailing dots and blanks. "COM10" and "CONSOLE.txt" are not reserved and stay as they are.
TEST(SafeName, KeepsOnlyAPlainLastComponent) {
    struct Case {
        std::string name;
        const char* posix;
        const char* windows;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"../../x.txt", "x.txt", "x.txt"},
        {"a\\b\\x.txt", "x.txt", "x.txt"},
        {"/etc/passwd", "passwd", "passwd"},
        {"x.txt/", "x.txt", "x.txt"},
        {"x.txt/.", "x.txt", "x.txt"},
        {"", "file", "file"},
        {"..", "file", "file"},
        {"a/..", "file", "file"},
        {".", "file", "file"},
        {"///", "file", "file"},
        {"C:", "file", "file"},
        {"C:\\", "file", "file"},
        {std::string("a\0b.txt", 7), "a_b.txt", "a_b.txt"},
        {"\xff\xfe.txt", "file", "file"},
        {"C:x.txt", "C:x.txt", "C_x.txt"},
        {"x.txt:stream", "x.txt:stream", "x.txt_stream"},
        {"a<b>c|d?e*f\"g.txt", "a<b>c|d?e*f\"g.txt", "a_b_c_d_e_f_g.txt"},
        {"tab\there\x01.txt", "tab_here_.txt", "tab_here_.txt"},
        {"CON", "CON", "_CON"},
        {"con.txt", "con.txt", "_con.txt"},
        {"NUL.tar.gz", "NUL.tar.gz", "_NUL.tar.gz"},
        {"COM1", "COM1", "_COM1"},
        {"lpt9.log", "lpt9.log", "_lpt9.log"},
        {"COM\xC2\xB9", "COM\xC2\xB9", "_COM\xC2\xB9"},
        {"CONOUT$", "CONOUT$", "_CONOUT$"},
        {"CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"},
        {"COM10", "COM10", "COM10"},
        {"notes. . ", "notes. . ", "notes"},
        {"...", "...", "file"},
        {"NUL .txt", "NUL .txt", "_NUL .txt"},
        {"žaba.txt", "žaba.txt", "žaba.txt"},
    };
    // Every case is checked under both rule sets.
    for (const auto& c : cases) {
        EXPECT_EQ(safe_name(c.name, NameRules::Posix), c.posix) << c.name;
        EXPECT_EQ(safe_name(c.name, NameRules::Windows), c.windows) << c.name;
    }
}

// Names that would show as something else: control characters (a terminal's escapes, a bell,
// a line break) and the bidirectional-formatting characters ("\u202Egnp.exe" shows as
// "exe.png") become "_" under both rules.
TEST(SafeName, ReplacesControlAndBidiCharacters) {
    // Each replaced character becomes one "_" whatever its byte length. For example, the
    // three-byte U+202E in front of "gnp.exe" gives "_gnp.exe". U+200B and the no-break space are
    // kept.
    struct Case {
        std::string name;
        const char* want;
    };
    const Case cases[] = {
        {"\x1b[31mred.txt", "_[31mred.txt"},
        {"bell\a.txt", "bell_.txt"},
        {"two\nlines.txt", "two_lines.txt"},
        {"cr\rlf.txt", "cr_lf.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"csi\xc2\x9b.txt", "csi_.txt"},               // U+009B, C1
        {"\xe2\x80\xaegnp.exe", "_gnp.exe"},           // U+202E
        {"a\xe2\x80\xaa" "b\xe2\x80\xac" "c.txt", "a_b_c.txt"},  // U+202A, U+202C
        {"x\xe2\x80\x8e\xe2\x80\x8fy.txt", "x__y.txt"},  // U+200E, U+200F
        {"\xd8\x9c" "exe.txt", "_exe.txt"},               // U+061C
        {"\xe2\x81\xa6" "a\xe2\x81\xa9.txt", "_a_.txt"},     // U+2066, U+2069
        {"\xe2\x80\x8bzero-width.txt", "\xe2\x80\x8bzero-width.txt"},  // U+200B formats nothing
        {"\xc2\xa0nbsp.txt", "\xc2\xa0nbsp.txt"},
    };
    // The result must not depend on the rule set.
    for (const auto& c : cases) {
        EXPECT_EQ(safe_name(c.name, NameRules::Posix), c.want) << c.name;
        EXPECT_EQ(safe_name(c.name, NameRules::Windows), c.want) << c.name;
    }
}

// A file name holds at most 255 bytes: a longer one is cut on a character boundary before its
// extension.
TEST(SafeName, CutsLongNamesToTheLimitKeepingTheExtension) {
    // Each of these characters is three bytes, so 86 of them make 258 bytes, three over kMaxName.
    const std::string cjk = "\xe6\x96\x87";  // three bytes
    std::string many;
    for (int i = 0; i < 86; ++i) many += cjk;  // 258 bytes
    struct Case {
        std::string name;
        std::string want;
    };
    // The cuts are worked out as follows. 85 characters make exactly 255 bytes. With ".pdf" added,
    // 84 characters would need 252 + 4 = 256, so 83 are kept (249 + 4). Only ".gz" counts as the
    // extension, so ".tar" is lost with the stem, giving 252 + 3 = 255. An extension too long to
    // keep is cut along with the rest, giving 2 + 253 = 255. The bidi character is replaced by a
    // one-byte "_" before the cut, leaving room for 254 "c".
    const Case cases[] = {
        {many, many.substr(0, 85 * 3)},
        {many + ".pdf", many.substr(0, 83 * 3) + ".pdf"},  // 249 + 4: the 84th would need 256
        {std::string(300, 'a') + ".tar.gz", std::string(252, 'a') + ".gz"},
        {std::string(255, 'b'), std::string(255, 'b')},
        {"x." + std::string(300, 'e'), "x." + std::string(253, 'e')},  // an extension that long is cut with the rest
        {"\xe2\x80\xae" + std::string(260, 'c'), "_" + std::string(254, 'c')},
    };
    // Besides the exact result, every output must fit the limit and stay valid UTF-8 under both
    // rule sets.
    for (const auto& c : cases) {
        for (auto rules : {NameRules::Posix, NameRules::Windows}) {
            const std::string got = safe_name(c.name, rules);
            EXPECT_EQ(got, c.want) << c.name.size();
            EXPECT_LE(got.size(), kMaxName);
            EXPECT_TRUE(common::os::valid_utf8(got));
        }
    }
    // under Windows rules a cut never leaves a trailing dot or blank
    EXPECT_EQ(safe_name(std::string(254, 'd') + " e", NameRules::Windows), std::string(254, 'd'));
}

// The log shows such names escaped: the control characters as \u00XX, the bidi ones as \u202E.
TEST(SafeName, TheLogEscapesControlAndBidiCharacters) {
    common::log::set_filter(*common::log::Filter::parse("tamsic_agent=info"));
    testing::internal::CaptureStdout();
    // Both the message text and a field value carry raw control and bidi bytes, so escaping must
    // apply to each of them.
    common::log::info(kLog, "name \xe2\x80\xaegnp.exe", {{"name", std::string("\x1b\a\xe2\x80\xae\xd8\x9c\xe2\x81\xa9x")}});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("name \\u202Egnp.exe name=\"\\u001b\\u0007\\u202E\\u061C\\u2069x\"\n"), std::string::npos) << out;
    // No raw U+202E bytes may reach the output at all.
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
}

namespace {

// Creates or overwrites a file with the given text (empty by default), only to make a name taken.
void touch(const fs::path& p, const std::string& text = "") { testsupport::write_text(p, text); }

}  // namespace

// The number goes before the last extension. A leading-dot name has no extension, so it is
// numbered at the end. A trailing dot counts as an empty extension, so "dot." becomes "dot-1.".
// The name is made safe first, so "../../README" competes with README, and ".." becomes "file",
// which is free.
TEST(UniquePath, NumbersTakenNamesBeforeTheExtension) {
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    for (const char* n : {"report.pdf", "README", ".bashrc", "a.tar.gz", "dot."}) touch(d / n);
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"report.pdf", "report-1.pdf"}, {"README", "README-1"},   {".bashrc", ".bashrc-1"},
        {"a.tar.gz", "a.tar-1.gz"},     {"dot.", "dot-1."},       {"new.txt", "new.txt"},
        {"../../README", "README-1"},   {"..", "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(unique_path(d, c.name), d / c.want) << c.name;
    touch(d / "report-1.pdf");
    // Probing counts up from 1 and stops at the first free number.
    EXPECT_EQ(unique_path(d, "report.pdf"), d / "report-2.pdf");
    // a dangling link is something too: nothing is written through it
    fs::create_symlink(d / "nowhere", d / "link.txt");
    EXPECT_EQ(unique_path(d, "link.txt"), d / "link-1.txt");
}

namespace {

// A finished temporary in `d` holding `text`, as the receiver leaves it before naming it.
fs::path finished_temp(const fs::path& d, const std::string& name, const std::string& text) {
    // On failure this records a failed expectation and returns an empty path. The file is closed
    // before returning so that give can move a finished file.
    auto t = create_temp(d, name);
    EXPECT_TRUE(t.ok()) << t.error().full();
    if (!t.ok()) return {};
    EXPECT_TRUE(t->file.write_all(bytes_of(text)).ok());
    t->file.close();
    return t->path;
}

}  // namespace

TEST(CreateTemp, IsHiddenNewAndWithinTheNameLimit) {
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    auto a = create_temp(d, "report.pdf");
    auto b = create_temp(d, "report.pdf");
    ASSERT_TRUE(a.ok() && b.ok());
    // Two temporaries for the same name never collide.
    EXPECT_NE(a->path, b->path);
    for (const fs::path& p : {a->path, b->path}) {
        EXPECT_EQ(p.parent_path(), d);
        const std::string n = p.filename().string();
        // The leading dot keeps the temporary hidden on POSIX, and the name ends in "-" plus the
        // requested name.
        EXPECT_TRUE(n.starts_with(".tamsic-part-")) << n;
        EXPECT_TRUE(n.ends_with("-report.pdf")) << n;
        // symlink_status checks the entry itself, so the temporary must be a real file, not a
        // link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << n;
    }
    std::string cjk;
    for (int i = 0; i < 86; ++i) cjk += "\xe6\x96\x87";
    // A 262-byte name plus the prefix is over the limit, so the temporary's name is cut on a
    // character boundary.
    auto long_name = create_temp(d, cjk + ".txt");
    ASSERT_TRUE(long_name.ok()) << long_name.error().full();
    EXPECT_LE(long_name->path.filename().string().size(), kMaxName);
    EXPECT_TRUE(common::os::valid_utf8(long_name->path.filename().string()));

    auto in_missing = create_temp(d / "no" / "such", "x.txt");
    ASSERT_FALSE(in_missing.ok());
    // The error carries the operating system's message for the missing directory.
    EXPECT_NE(in_missing.error().full().find("No such file or directory"), std::string::npos);
}

// give moves a finished temporary to the first free name. A regular file, a dangling link and a
// directory each count as taken and are left unchanged, and the temporary no longer exists
// afterwards.
TEST(FreeNames, GivesTheFirstFreeNameAndNeverReplacesAnything) {
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    touch(d / "a.txt", "theirs");
    fs::create_symlink(d / "target.txt", d / "b.txt");  // a dangling link is something too
    fs::create_directory(d / "c.txt");
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {{"a.txt", "a-1.txt"}, {"b.txt", "b-1.txt"}, {"c.txt", "c-1.txt"}, {"new.txt", "new.txt"}};
    FreeNames names;
    for (const auto& c : cases) {
        const fs::path temp = finished_temp(d, c.name, c.name);
        auto given = names.give(d, temp, c.name);
        ASSERT_TRUE(given.ok()) << given.error().full();
        EXPECT_EQ(*given, d / c.want);
        EXPECT_EQ(testsupport::read_text(*given), c.name);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.name;
    }
    EXPECT_EQ(testsupport::read_text(d / "a.txt"), "theirs");
    // The link's target was never created, so nothing was written through the link.
    EXPECT_FALSE(fs::exists(d / "target.txt"));
    EXPECT_TRUE(fs::is_directory(d / "c.txt"));

    // Giving into a directory that does not exist fails rather than creating it.
    auto in_missing = names.give(d / "no", finished_temp(d, "x", "x"), "x");
    EXPECT_FALSE(in_missing.ok());
}

// Within one receiver the numbers of a name go on from the last one given, whatever happened to
// the earlier ones, so a batch of many equal names does not probe from 1 each time.
TEST(FreeNames, GoesOnFromTheLastNumberOfAName) {
    // The count is kept per safe name inside one FreeNames. After r-1 is given, the next try is 2;
    // r-2 is taken by someone else, so r-3 is given, even though r-1 was removed.
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    FreeNames names;
    auto give = [&](const std::string& name) {
        auto p = names.give(d, finished_temp(d, name, name), name);
        EXPECT_TRUE(p.ok());
        return p.ok() ? p->filename().string() : std::string("<error>");
    };
    EXPECT_EQ(give("r.pdf"), "r.pdf");
    EXPECT_EQ(give("r.pdf"), "r-1.pdf");
    fs::remove(d / "r-1.pdf");
    touch(d / "r-2.pdf", "someone else's");
    EXPECT_EQ(give("r.pdf"), "r-3.pdf");
    // "../x/r.pdf" reduces to "r.pdf", so it shares that name's counter and gets 4.
    EXPECT_EQ(give("../x/r.pdf"), "r-4.pdf");  // the same safe name
    EXPECT_EQ(give("s.pdf"), "s.pdf");
    EXPECT_EQ(testsupport::read_text(d / "r-2.pdf"), "someone else's");
    // a new receiver starts from the first free name again
    FreeNames fresh;
    // A fresh FreeNames has no counters and probes from 1, and r-1.pdf is free again after its
    // removal.
    auto p = fresh.give(d, finished_temp(d, "r.pdf", "again"), "r.pdf");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, d / "r-1.pdf");
}

// 9999 is the last number tried. Once r.pdf and r-1 to r-9999 all exist, both unique_path and give
// fall back to a hex time suffix between "r-" and ".pdf".
TEST(FreeNames, AfterTheLastNumberATimeNameKeepsTheExtension) {
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    touch(d / "r.pdf", "0");
    // Ten thousand files are created, which makes this test slower than the rest.
    for (int i = 1; i <= 9999; ++i) touch(d / ("r-" + std::to_string(i) + ".pdf"));
    const auto looked = unique_path(d, "r.pdf").filename().string();
    FreeNames names;
    std::vector<std::string> made;
    for (const char* text : {"first", "second"}) {
        auto p = names.give(d, finished_temp(d, "r.pdf", text), "r.pdf");
        ASSERT_TRUE(p.ok()) << p.error().full();
        EXPECT_EQ(testsupport::read_text(*p), text);
        made.push_back(p->filename().string());
    }
    // Two gives in a row must still differ, so the time suffix alone does not repeat.
    EXPECT_NE(made[0], made[1]);
    for (const std::string& n : {looked, made[0], made[1]}) {
        ASSERT_TRUE(n.starts_with("r-") && n.ends_with(".pdf")) << n;
        // The hex is what lies between "r-" (two bytes) and ".pdf" (four bytes), hence size minus
        // 6.
        const std::string hex = n.substr(2, n.size() - 6);
        EXPECT_GE(hex.size(), 15u) << n;  // nanoseconds since 1970 in hex
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
        EXPECT_NE(hex[0], '0') << n;
    }
    // The original r.pdf keeps its content through all of this.
    EXPECT_EQ(testsupport::read_text(d / "r.pdf"), "0");
}

// The name limit holds for the numbered names too: the stem gives way to "-N".
TEST(FreeNames, NumberedNamesStayWithinTheLimit) {
    // The name is 262 bytes, so even the unnumbered name is cut. Each later name must still fit,
    // with the stem shortened to make room for "-N".
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    std::string cjk;
    for (int i = 0; i < 86; ++i) cjk += "\xe6\x96\x87";
    const std::string name = cjk + ".txt";
    FreeNames names;
    std::set<std::string> given;
    for (int i = 0; i < 3; ++i) {
        auto p = names.give(d, finished_temp(d, name, "x"), name);
        ASSERT_TRUE(p.ok()) << p.error().full();
        const std::string n = p->filename().string();
        EXPECT_LE(n.size(), kMaxName);
        EXPECT_TRUE(common::os::valid_utf8(n));
        // The first name has no number, and the following ones get -1 and -2.
        EXPECT_TRUE(n.ends_with(i == 0 ? ".txt" : "-" + std::to_string(i) + ".txt")) << n;
        given.insert(n);
    }
    EXPECT_EQ(given.size(), 3u);
}

namespace {

// The send buffer of a draining channel, which drains a little each time it is read.
struct Drain {
    // Replies are spawned on this executor, so the sender's handler runs on the same executor as
    // send_files.
    common::asio::any_io_executor ex;  // where the channel's replies are handled
    // buffered is the modelled amount waiting to go out. most_at_send is the highest level seen
    // just before a binary send was added.
    std::uint64_t buffered = 0, most_at_send = 0;
    // reads counts every query of buffered_amount.
    int reads = 0;
};

// A channel with that buffer, which answers "meta" with "accept" and the last "file-end" with
// "all-ok".
std::shared_ptr<testsupport::FakeChannel> draining_channel(std::shared_ptr<Drain> drain) {
    auto ch = std::make_shared<testsupport::FakeChannel>("quib");
    ch->opens_at_once();
    // A raw pointer to the channel is captured rather than the shared_ptr, so the channel's own
    // callback does not keep it alive; it is valid while ch lives.
    testsupport::FakeChannel* self = ch.get();
    ch->judge_sends([drain, self](std::string_view data, bool binary, int) -> common::Status {
        if (binary) {
            // The level is recorded before this chunk is added, so it shows what the sender saw
            // when it chose to send.
            drain->most_at_send = std::max(drain->most_at_send, drain->buffered);
            drain->buffered += data.size();
            return common::ok();
        }
        const std::string t = common::get_text(*common::parse_json(data), "t");
        // A reply is spawned rather than run inside the send call, so the handler runs after
        // send_text has returned.
        auto reply = [&](std::string text) {
            common::asio::co_spawn(drain->ex, self->handler()(std::move(text), false), common::asio::detached);
        };
        if (t == "meta") reply(R"({"t":"accept"})");
        // Every file-end is answered, which with a single file is the last one.
        if (t == "file-end") reply(R"({"t":"all-ok"})");
        return common::ok();
    });
    // Each read reports the current level and then drains up to 12 KiB, so a paused sender has to
    // keep reading to see the level fall. A read at 0 drains nothing.
    ch->buffered_amount_is([drain] {
        ++drain->reads;
        const std::uint64_t now = drain->buffered;
        drain->buffered -= std::min<std::uint64_t>(drain->buffered, 12 * 1024);
        return now;
    });
    return ch;
}

}  // namespace

TEST(SendFiles, PausesWhileMoreThanOneMebibyteIsBuffered) {
    testsupport::TempDir tmp;
    const fs::path p = tmp.path() / "six.bin";
    // The 6 MiB of data makes the modelled buffer cross the 1 MiB limit many times.
    testsupport::write_text(p, std::string(6 << 20, 'x'));
    auto drain = std::make_shared<Drain>();
    auto ch = draining_channel(drain);
    auto body = [](std::shared_ptr<testsupport::FakeChannel> ch, std::shared_ptr<Drain> drain,
                   fs::path p) -> common::Task<common::Status> {
        // The executor is taken inside the coroutine, so replies land where the send runs.
        drain->ex = co_await common::asio::this_coro::executor;
        std::vector<fs::path> paths{p};
        co_return co_await send_files(ch, std::move(paths), "x");
    };
    auto s = testsupport::run_task(body(ch, drain, p));
    ASSERT_TRUE(s.ok()) << s.error().full();
    // The low-buffer threshold the sender sets is 256 KiB.
    EXPECT_EQ(ch->low_threshold(), 262144u);
    EXPECT_EQ(ch->binary_bytes(), 6u << 20);
    // 6 MiB in 16384-byte chunks is 6 × 1048576 / 16384 = 384 chunks.
    EXPECT_EQ(ch->binaries().size(), 384u);
    EXPECT_LE(drain->most_at_send, 1048576u);
    // The highest level seen is above 1 MiB minus one chunk, so the limit was approached within a
    // chunk; with it at most 1 MiB, no chunk was sent while more was buffered.
    EXPECT_GT(drain->most_at_send, 1048576u - 16384);  // the limit was reached, so the pause was needed
    // More reads than chunks means the sender queried the buffer again while waiting, not once per
    // chunk.
    EXPECT_GT(drain->reads, static_cast<int>(ch->binaries().size()));
}
