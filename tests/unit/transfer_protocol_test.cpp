// The transfer protocol between two in-process data-only peers on the namespace's address: the
// real sender against a scripted receiver, the real receiver against a scripted sender, and the
// two together.
#include "agent/transfer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/core/log.h"
#include "common/os/os.h"
#include "support/transfer_script.h"

using namespace tamsic_agent;
using namespace tamsic_agent::transfer;
using namespace testsupport;
using namespace std::chrono_literals;
using common::Json;
using common::Status;
using common::Task;
namespace asio = common::asio;
namespace fs = std::filesystem;

namespace {

// Uppercases ASCII byte by byte; the unsigned char cast keeps bytes above 127 from reaching
// `toupper` as negative values.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The peer name the sender is expected to announce: the host name, or "linux" when none can be
// read.
std::string host_or_linux() { return common::os::host_name().value_or("linux"); }

class Transfer : public TransferTest {};

}  // namespace

// --- the sender against a scripted receiver ---------------------------------------------------

TEST_F(Transfer, SenderAnnouncesReadsAndStreamsFromTheOffsets) {
    struct Case {
        const char* name;
        std::size_t size;
        Json offset;  // null: none given
        // Offset the sender must report after it has judged the given one.
        std::uint64_t sent_offset;
        // Sizes of the binary messages expected for the file, in order.
        std::vector<std::size_t> messages;
    };
    // Pieces end on 16384-byte boundaries of the file, not every 16384 bytes from the offset:
    // 40000 from 20000 goes as 12768 (to 32768) then 7232. An offset past the end, like 50000,
    // becomes the size, 40000, and sends nothing; negative, fractional and string offsets are read
    // as 0.
    const std::vector<Case> cases = {
        {"empty.bin", 0, nullptr, 0, {}},
        {"one.bin", 16384, nullptr, 0, {16384}},
        {"two.bin", 16385, nullptr, 0, {16384, 1}},
        {"tail.bin", 40000, 32768, 32768, {7232}},
        {"past.bin", 40000, 50000, 40000, {}},
        {"negative.bin", 40000, -5, 0, {16384, 16384, 7232}},
        {"fraction.bin", 40000, 1.5, 0, {16384, 16384, 7232}},
        {"text.bin", 40000, "100", 0, {16384, 16384, 7232}},
        {"inside.bin", 40000, 20000, 20000, {12768, 7232}},
        {"README", 3, nullptr, 0, {3}},
    };
    std::vector<fs::path> paths;
    std::vector<std::string> contents;
    Json offsets = Json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        contents.push_back(random_bytes(cases[i].size, static_cast<unsigned>(i)));
        paths.push_back(file(cases[i].name, contents.back()));
        // Offsets are keyed by the file's index as a decimal string, and files whose case has no
        // offset get no key.
        if (!cases[i].offset.is_null()) offsets[std::to_string(i)] = cases[i].offset;
    }
    Output out;
    // Plays the receiver on the remote end of the fixture's pair while the real sender runs on the
    // local end.
    Script rx(pair_.remote);
    auto done = start_send(paths);

    Json meta = rx.next_json();
    EXPECT_EQ(meta["t"], "meta");
    EXPECT_EQ(meta["peerName"], host_or_linux());
    ASSERT_EQ(meta["files"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto m = file_meta_from_json(meta["files"][i]);
        ASSERT_TRUE(m.ok());
        // Each file gets its index as id; the last file, README, has no extension and must come
        // out as application/octet-stream, while the others are compared with `guess_mime`.
        EXPECT_EQ(*m, (FileMeta{static_cast<std::uint32_t>(i), cases[i].name, cases[i].size,
                                i + 1 == cases.size() ? "application/octet-stream" : guess_mime(paths[i])}));
    }
    rx.send({{"t", "accept"}, {"offsets", offsets}});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Json start = rx.next_json();
        EXPECT_EQ(start, (Json{{"t", "file-start"}, {"id", i}, {"offset", c.sent_offset}})) << c.name;
        std::string got;
        for (std::size_t len : c.messages) {
            Msg m = rx.next();
            EXPECT_TRUE(m.binary) << c.name;
            EXPECT_EQ(m.data.size(), len) << c.name;
            got += m.data;
        }
        EXPECT_EQ(got, contents[i].substr(c.sent_offset)) << c.name;
        // the digest covers the whole file, whatever was sent
        EXPECT_EQ(rx.next_json(), (Json{{"t", "file-end"}, {"id", i}, {"sha256", digest_of(contents[i])}})) << c.name;
    }
    rx.send({{"t", "all-ok"}});
    auto s = wait(done);
    EXPECT_TRUE(s.ok()) << s.error().full();
    EXPECT_TRUE(has_line(out.take(), "tamsic_agent::transfer: Tamsic: Poslano → druga"));
}

// An `offsets` that is an array, or no `offsets` at all, starts every file at 0; 20000 bytes then
// go as 16384 plus 3616.
TEST_F(Transfer, SenderTakesOffsetsThatAreNoObjectAsZero) {
    const std::string content = random_bytes(20000, 1);
    for (Json accept : {Json{{"t", "accept"}, {"offsets", Json::array({1, 2})}}, Json{{"t", "accept"}}}) {
        Script rx(pair_.remote);
        auto done = start_send({file("a.bin", content)});
        EXPECT_EQ(rx.next_json()["t"], "meta");
        rx.send(accept);
        EXPECT_EQ(rx.next_json()["offset"], 0) << accept;
        EXPECT_EQ(rx.next().data.size(), 16384u);
        EXPECT_EQ(rx.next().data.size(), 20000u - 16384u);
        EXPECT_EQ(rx.next_json()["t"], "file-end");
        rx.send({{"t", "all-ok"}});
        EXPECT_TRUE(wait(done).ok());
    }
}

TEST_F(Transfer, SenderEndsByTheReplyItGets) {
    struct Case {
        const char* what;
        std::vector<Json> before_accept;  // sent after "meta"
        bool accept;
        std::vector<Json> after_files;    // sent after the last "file-end"
        const char* error;                // nullptr: success
        // Line the log must hold; nullptr means the log is not checked.
        const char* notice;
    };
    const Json bad{{"t", "bad"}}, all_ok{{"t", "all-ok"}}, cancel{{"t", "cancel"}}, accept{{"t", "accept"}};
    // Before the accept, anything other than accept, decline or bad is skipped. After the files
    // only the verdict counts: a second accept and a decline are skipped and the following bad
    // decides.
    const std::vector<Case> cases = {
        {"verdict all-ok", {}, true, {all_ok}, nullptr, "Tamsic: Poslano → druga"},
        {"verdict bad", {}, true, {bad}, "receiver hash mismatch", nullptr},
        {"verdict cancel", {}, true, {cancel}, "cancelled", nullptr},
        {"declined", {Json{{"t", "decline"}}}, false, {}, "declined", "Tamsic: druga je odbio prijenos"},
        {"others before accept are dropped", {all_ok, Json{{"x", 1}}, Json("text")}, true, {all_ok}, nullptr, "Poslano"},
        // a receiver that refuses the batch says "bad" at once
        {"bad instead of accept", {bad}, false, {}, "receiver hash mismatch", nullptr},
        {"a late accept is dropped", {}, true, {accept, Json{{"t", "decline"}}, bad}, "receiver hash mismatch", nullptr},
        {"no answer", {}, false, {}, "timeout waiting accept", nullptr},
        {"no verdict", {}, true, {accept}, "timeout final ack", nullptr},
    };
    // Short waits so the two timeout cases end in 1.5 seconds instead of the defaults.
    const SendOptions quick{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
    const std::string content = "hello";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Output out;
        Script rx(pair_.remote);
        auto done = start_send({file("a.txt", content)}, quick);
        EXPECT_EQ(rx.next_json()["t"], "meta");
        for (const auto& j : c.before_accept) rx.send(j);
        // A text that is not JSON, sent before the reply, must be skipped rather than end the
        // batch.
        rx.send_text("not json");
        if (c.accept) {
            rx.send(accept);
            EXPECT_EQ(rx.next_json()["t"], "file-start");
            EXPECT_EQ(rx.next().data, content);
            EXPECT_EQ(rx.next_json()["t"], "file-end");
            for (const auto& j : c.after_files) rx.send(j);
        }
        auto s = wait(done);
        EXPECT_EQ(error_of(s), c.error ? c.error : "<ok>");
        const std::string text = out.take();
        if (c.notice) {
            EXPECT_TRUE(has_line(text, c.notice)) << text;
        }
        // nothing more was sent after the end
        ASSERT_TRUE(pair_.local->send_text("marker").ok());
        EXPECT_EQ(rx.next().data, "marker");
    }
}

TEST_F(Transfer, SenderOfAnEmptyBatchWaitsForAVerdictThatNeverComes) {
    Script rx(pair_.remote);
    // The second option bounds the wait for the verdict: with no files there is nothing to send
    // after the accept, so only that 800 ms wait ends the batch.
    auto done = start_send({}, {std::chrono::seconds(30), std::chrono::milliseconds(800)});
    EXPECT_EQ(rx.next_json(), (Json{{"t", "meta"}, {"peerName", host_or_linux()}, {"files", Json::array()}}));
    rx.send({{"t", "accept"}, {"offsets", Json::object()}});
    EXPECT_EQ(error_of(wait(done)), "timeout final ack");
}

TEST_F(Transfer, SenderFailsBeforeMetaWhenAPathCannotBeRead) {
    const fs::path good = file("good.txt", "fine");
    const fs::path dir = tmp_.path() / "out" / "a-folder";
    fs::create_directories(dir);
    // A missing file and a directory both fail with "read <path>" and a cause, before "meta" goes
    // out.
    for (const fs::path& bad : {tmp_.path() / "missing.txt", dir}) {
        SCOPED_TRACE(bad.string());
        Script rx(pair_.remote);
        auto done = start_send({good, bad, good});
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "read " + bad.string());
        ASSERT_NE(s.error().cause(), nullptr);
        // nothing went out: the first message the far side sees is ours
        ASSERT_TRUE(pair_.local->send_text("marker").ok());
        EXPECT_EQ(rx.next().data, "marker");
    }
}

// Each file is read again at its turn: what changed since "meta" is not sent as announced.
TEST_F(Transfer, SenderRereadsEachFileAtItsTurnAndFailsOnAChangedSize) {
    struct Case {
        const char* what;
        std::string later;  // the second file's content once "meta" is out
        const char* cause;  // nullptr: the batch goes through
    };
    // 100000 bytes go as seven messages (six of 16384 and one of 1696); 40000 as three (16384,
    // 16384, 7232).
    const std::string first = random_bytes(100000, 1), second = random_bytes(40000, 2);
    const std::vector<Case> cases = {
        {"shrank", second.substr(0, 100), "the file shrank after it was announced"},
        {"grew", second + "more", "the file grew after it was announced"},
        {"same size, new bytes", random_bytes(40000, 3), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a = file("first.bin", first), b = file("second.bin", second);
        Script rx(pair_.remote);
        auto done = start_send({a, b});
        Json meta = rx.next_json();
        EXPECT_EQ(meta["files"][1]["size"], second.size());
        // Rewritten after "meta" but before the accept, so what the sender reads at the file's
        // turn differs from what it announced.
        testsupport::write_text(b, c.later);
        rx.send({{"t", "accept"}});
        EXPECT_EQ(rx.next_json()["id"], 0);
        std::string got;
        for (int i = 0; i < 7; ++i) got += rx.next().data;
        EXPECT_EQ(got, first);
        EXPECT_EQ(rx.next_json()["sha256"], digest_of(first));
        EXPECT_EQ(rx.next_json(), (Json{{"t", "file-start"}, {"id", 1}, {"offset", 0}}));
        // A file of unchanged size passes with its new bytes, and its digest is that of the new
        // content.
        if (!c.cause) {
            got.clear();
            for (int i = 0; i < 3; ++i) got += rx.next().data;
            EXPECT_EQ(got, c.later);
            EXPECT_EQ(rx.next_json()["sha256"], digest_of(c.later));
            rx.send({{"t", "all-ok"}});
            EXPECT_TRUE(wait(done).ok());
            continue;
        }
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "read " + b.string());
        ASSERT_NE(s.error().cause(), nullptr);
        EXPECT_EQ(s.error().cause()->message(), c.cause);
        // no "file-end" for it: after what the sender could send, ours comes next
        ASSERT_TRUE(pair_.local->send_text("marker").ok());
        // The sender may already have sent binary pieces of the changed file before it saw the
        // change; every message before our marker must be binary, so no "file-end" or other JSON
        // came.
        for (Msg m = rx.next(); m.data != "marker"; m = rx.next()) EXPECT_TRUE(m.binary) << m.data.substr(0, 100);
    }
}

// --- the receiver against a scripted sender -----------------------------------------------------

TEST_F(Transfer, ReceiverWritesSafeFreeNamesAndNeverOverwrites) {
    const fs::path dir = tmp_.path() / "sync" / "Tamsic";
    fs::create_directories(dir);
    // Names already taken in the target folder; their "old" contents must survive the batch.
    for (const char* taken : {"report.pdf", "README", ".bashrc"}) testsupport::write_text(dir / taken, "old");
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"report.pdf", "r1"},   {"report.pdf", "r2"}, {"../../x.txt", "x"}, {"a\\b\\y.txt", "y"},
        {"..", "dots"},         {std::string("nul\0in.txt", 10), "nul"},    {"README", "readme"},
        {".bashrc", "rc"},      {"", "empty name"},   {"čćž đš.txt", "utf"},
    };
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    for (const auto& s : sent) {
        names.push_back(s.first);
        sizes.push_back(s.second.size());
    }
    Output out;
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, names, sizes);
    for (std::size_t i = 0; i < sent.size(); ++i) send_file(tx, static_cast<std::uint32_t>(i), sent[i].second);
    EXPECT_EQ(tx.next_json(), (Json{{"t", "all-ok"}}));
    EXPECT_TRUE(wait(done).ok());

    // Taken names get -1, -2 before the extension (report-1.pdf, report-2.pdf); a dotfile or name
    // without an extension gets it at the end (.bashrc-1, README-1); paths keep only their last
    // part, with backslashes too; ".." and the empty name become "file" and then "file-1"; the NUL
    // becomes "_".
    const std::map<std::string, std::string> want = {
        {"report.pdf", "old"}, {"README", "old"},   {".bashrc", "old"},       {"report-1.pdf", "r1"},
        {"report-2.pdf", "r2"}, {"x.txt", "x"},     {"y.txt", "y"},           {"file", "dots"},
        {"nul_in.txt", "nul"}, {"README-1", "readme"}, {".bashrc-1", "rc"},   {"file-1", "empty name"},
        {"čćž đš.txt", "utf"},
    };
    EXPECT_EQ(folder(dir), want);
    // Only the folder exists under sync, so "../../x.txt" wrote nothing outside it.
    EXPECT_EQ(folder(tmp_.path() / "sync").size(), 1u);  // nothing beside the folder
    const std::string text = out.take();
    EXPECT_TRUE(has_line(text, "Tamsic sync: Prima se od druga: 10 datoteka → Downloads/Tamsic")) << text;
    EXPECT_TRUE(has_line(text, "Tamsic — spremljeno: " + (dir / "report-2.pdf").string())) << text;
    EXPECT_TRUE(has_line(text, "saved path=\"" + (dir / "x.txt").string() + "\"")) << text;
    EXPECT_TRUE(has_line(text, "receive done peer=\"peer-uid\" dir=\"" + dir.string() + "\"")) << text;
}

// Only the files whose digests match keep a name; the others are removed and logged.
TEST_F(Transfer, ReceiverVerdictFollowsTheDigests) {
    struct Case {
        const char* what;
        int wrong;  // index of the file whose digest is off, -1 for none
        // Sends the right digest in upper case instead of a wrong one.
        bool uppercase;
        const char* verdict;
    };
    const Case cases[] = {
        {"all match, the empty file too", -1, false, "all-ok"},
        {"second digest wrong", 1, false, "bad"},
        {"second digest in upper case", 1, true, "bad"},
    };
    // Includes an empty file and one of 16385 bytes, which goes as two messages.
    const std::vector<std::string> contents = {"", random_bytes(16385, 7), "third"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp_.path() / c.what;
        // Each case gets its own channel pair so no message from an earlier case reaches this one.
        auto fresh = fresh_pair();
        Output out;
        Script tx(fresh->pair.local);
        auto done = begin_batch(tx, dir, {"a", "b", "c"}, {0, contents[1].size(), contents[2].size()}, &fresh->pair);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            std::string sha = digest_of(contents[i]);
            if (static_cast<int>(i) == c.wrong) sha = c.uppercase ? upper(sha) : digest_of("other");
            send_file(tx, static_cast<std::uint32_t>(i), contents[i], sha);
        }
        EXPECT_EQ(tx.next_json(), (Json{{"t", c.verdict}}));
        EXPECT_TRUE(wait(done).ok());
        std::map<std::string, std::string> want{{"a", contents[0]}, {"b", contents[1]}, {"c", contents[2]}};
        // Only the file whose digest failed is removed; the others keep their names even though
        // the verdict is "bad".
        if (c.wrong == 1) want.erase("b");
        EXPECT_EQ(folder(dir), want);
        const std::string text = out.take();
        EXPECT_EQ(has_line(text, "WARN tamsic_agent::transfer: hash mismatch name=\"b\""), c.wrong == 1) << text;
    }
}

// The receiver asks every file from 0: a "file-start" at another offset is refused.
TEST_F(Transfer, ReceiverRefusesAFileStartAtAnOffsetItDidNotAsk) {
    const fs::path dir = tmp_.path() / "in";
    Output out;
    Script tx(pair_.local);
    auto done = start_receive(dir);
    // Binary data before any "meta" has no file to go to and is dropped without failing the batch.
    tx.send_binary("dropped: no file yet");
    tx.send(meta_of({"resumed.bin"}, {103}));
    EXPECT_EQ(tx.next_json()["t"], "accept");
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 100}});
    tx.send_binary("abc");
    tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", "not the digest"}});
    // The bad "file-end" that follows is never checked: the refused start already decided the
    // verdict.
    EXPECT_EQ(tx.next_json(), (Json{{"t", "bad"}}));
    EXPECT_EQ(error_of(wait(done)), "file-start at offset 100, not asked for");
    EXPECT_TRUE(folder(dir).empty());
    EXPECT_FALSE(has_line(out.take(), "saved"));
}

// A "file-end" for another file than the one being written is refused at once.
TEST_F(Transfer, ReceiverRefusesAFileEndForAFileNotBeingWritten) {
    const fs::path dir = tmp_.path() / "in";
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {"a", "b"}, {3, 3});
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
    tx.send_binary("aaa");
    tx.send({{"t", "file-end"}, {"id", 1}, {"sha256", digest_of("aaa")}});  // the last id, but file 0 was started
    // The full, correct file 1 sent after the refusal must write nothing.
    send_file(tx, 1, "bbb");
    EXPECT_EQ(tx.next_json(), (Json{{"t", "bad"}}));
    EXPECT_EQ(error_of(wait(done)), "file-end for a file not being received");
    EXPECT_TRUE(folder(dir).empty());
    // and nothing after it
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pair_.remote->send_text("marker").ok());
    EXPECT_EQ(tx.next().data, "marker");
}

TEST_F(Transfer, ReceiverFailsAtTheFirstBadMessage) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        const char* error;  // the start of the error's message
    };
    // A valid "meta" for two files, used as the first message where a case needs the files
    // announced.
    const std::string meta = common::to_message(meta_of({"a", "b"}));
    const std::vector<Case> cases = {
        {"file-start before meta", {R"({"t":"file-start","id":0,"offset":0})"}, "unknown file id"},
        // 2^32 + 1 is no 32-bit id: it is not cut to 1
        {"id beyond 32 bits", {meta, R"({"t":"file-start","id":4294967297,"offset":0})"}, "invalid file id"},
        {"unknown id", {meta, R"({"t":"file-start","id":7,"offset":0})"}, "unknown file id"},
        {"files not an array", {R"({"t":"meta","files":{"0":1}})"}, "invalid type for field `files`, expected an array"},
        {"entry without mime", {R"({"t":"meta","files":[{"id":0,"name":"a","size":1}]})"}, "missing field `mime`"},
        {"entry given a key twice", {R"({"t":"meta","files":[{"id":0,"id":1,"name":"a","size":1,"mime":"m"}]})"}, "duplicate field `id`"},
        {"not JSON", {"hello"}, "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = fresh_pair();
        const fs::path dir = tmp_.path() / c.what;
        Output out;
        Script tx(fresh->pair.local);
        auto done = start_receive(dir, &fresh->pair);
        for (const auto& t : c.texts) tx.send_text(t);
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        // Only the start is checked, since the full message may carry more detail after it.
        EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
        // the sender hears of it at once
        Json reply = tx.next_json();
        // A case whose "meta" was valid gets an "accept" before the "bad".
        if (reply["t"] == "accept") reply = tx.next_json();
        EXPECT_EQ(reply, (Json{{"t", "bad"}}));
        EXPECT_TRUE(has_line(out.take(), "WARN tamsic_agent::transfer: recv e="));
        EXPECT_TRUE(folder(dir).empty());
    }
}

// Once a message has failed the batch is over: what follows writes nothing and gets no answer.
TEST_F(Transfer, ReceiverIgnoresWhatFollowsAFailedMessage) {
    const fs::path dir = tmp_.path() / "in";
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {"a.txt"}, {7});
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
    tx.send_text("this is not JSON");
    EXPECT_EQ(tx.next_json(), (Json{{"t", "bad"}}));
    auto s = wait(done);
    ASSERT_FALSE(s.ok());
    tx.send_binary("content");
    tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of("content")}});
    tx.send(meta_of({"b.txt"}));
    std::this_thread::sleep_for(300ms);  // room for an answer that must not come
    ASSERT_TRUE(pair_.remote->send_text("marker").ok());
    EXPECT_EQ(tx.next().data, "marker");
    EXPECT_TRUE(folder(dir).empty());
}

// A write that fails ends the batch at once with "bad", and the partial file goes.
TEST_F(Transfer, ReceiverFailsTheBatchOnAFailedWrite) {
    const fs::path dir = tmp_.path() / "in";
    Script tx(pair_.local);
    const std::string content = random_bytes(40000, 5);
    auto done = begin_batch(tx, dir, {"big.bin"}, {content.size()});
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 20000;  // writes past 20000 bytes fail with EFBIG
    // SIGXFSZ is ignored first so that crossing the limit fails the write with EFBIG instead of
    // ending the process.
    setrlimit(RLIMIT_FSIZE, &small);
    // The first 16384-byte piece fits; the second crosses 20000 bytes and fails.
    send_file(tx, 0, content);
    const Json verdict = tx.next_json();
    auto s = wait(done);
    // The limit and handler are restored before any assertion can return from the test, so they
    // never outlive it.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(verdict, (Json{{"t", "bad"}}));
    ASSERT_FALSE(s.ok());
    // "File too large" is the system's text for EFBIG.
    EXPECT_NE(s.error().message().find("File too large"), std::string::npos) << s.error().message();
    EXPECT_TRUE(folder(dir).empty());
}

TEST_F(Transfer, ReceiverEndsOnCancelAndRemovesThePartialFile) {
    const fs::path dir = tmp_.path() / "in";
    Output out;
    Script tx(pair_.local);
    // 100000 bytes are announced but only 16384 arrive before the cancel.
    auto done = begin_batch(tx, dir, {"big.bin", "next.bin"}, {100000, 5});
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
    tx.send_binary(random_bytes(16384, 3));
    tx.send({{"t", "cancel"}});
    EXPECT_EQ(error_of(wait(done)), "cancelled");
    EXPECT_TRUE(folder(dir).empty());
    const std::string text = out.take();
    // A cancelled batch never reports "receive done", and the file being written is removed and
    // logged.
    EXPECT_FALSE(has_line(text, "receive done")) << text;
    EXPECT_TRUE(has_line(text, "partial file removed name=\"big.bin\"")) << text;
}

TEST_F(Transfer, ReceiverEndsSoonWhenTheChannelClosesMidBatch) {
    const fs::path dir = tmp_.path() / "in";
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {"a.bin"}, {100});
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
    tx.send_binary("partial");
    const auto closed_at = std::chrono::steady_clock::now();
    pair_.local->close();
    auto s = wait(done, 30s);
    const auto took = std::chrono::steady_clock::now() - closed_at;
    EXPECT_EQ(error_of(s), "datachannel closed during receive");
    // the close is seen at once; far below the batch's own time-outs
    EXPECT_LT(took, 10s);
    // Stores the measured delay in gtest's XML output.
    RecordProperty("close_to_end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Transfer, WaitClosedEndsWhenTheChannelCloses) {
    // Still pending 500 ms after the start, while the channel is open.
    auto watch = asio::co_spawn(rt_.rt().io(), pair_.remote->wait_closed(), asio::use_future);
    EXPECT_EQ(watch.wait_for(500ms), std::future_status::timeout);
    pair_.local->close();
    EXPECT_EQ(watch.wait_for(30s), std::future_status::ready);
}

// --- sender and receiver together ------------------------------------------------------------

TEST_F(Transfer, BatchArrivesByteIdentical) {
    const fs::path dir = tmp_.path() / "sync";
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},
        {"odd.bin", random_bytes(16385, 1)},
        {"big.bin", random_bytes((1 << 20) + 1, 2)},
        {"čćž đš ü.txt", "ne-ASCII"},
    };
    std::vector<fs::path> paths;
    for (const auto& [n, c] : files) paths.push_back(file(n, c));
    fs::create_directories(tmp_.path() / "other");
    // A second file named odd.bin from another folder; the receiver must store it as odd-1.bin.
    paths.push_back(tmp_.path() / "other" / "odd.bin");  // one name twice
    testsupport::write_text(paths.back(), "second odd");
    Output out;
    // The receiver is started first so it is listening when the sender's "meta" arrives.
    auto rx = start_receive(dir);
    auto tx = start_send(paths);
    auto sent = wait(tx);
    EXPECT_TRUE(sent.ok()) << sent.error().full();
    EXPECT_TRUE(wait(rx).ok());
    std::map<std::string, std::string> want(files.begin(), files.end());
    want["odd-1.bin"] = "second odd";
    EXPECT_EQ(folder(dir), want);
    const std::string text = out.take();
    EXPECT_TRUE(has_line(text, "Tamsic: Poslano → druga")) << text;
    // Four listed files plus the second odd.bin make 5.
    EXPECT_TRUE(has_line(text, "Prima se od " + host_or_linux() + ": 5 datoteka")) << text;
    for (const char* n : {"empty.txt", "odd.bin", "big.bin", "odd-1.bin"})
        EXPECT_TRUE(has_line(text, "saved path=\"" + (dir / n).string() + "\"")) << n;
}

// A "meta" far above 64 KiB reaches the receiver in pieces and is joined back; so is the
// "accept" for it on the way back.
TEST_F(Transfer, TenThousandFilesInOneBatch) {
    const fs::path src = tmp_.path() / "many", dir = tmp_.path() / "sync";
    fs::create_directories(src);
    std::vector<fs::path> paths;
    for (int i = 0; i < 10000; ++i) {
        char name[32];
        // "ž" is two bytes in UTF-8, so in the stored name the five digits sit at bytes 3 to 7,
        // which is what `substr(3, 5)` reads.
        std::snprintf(name, sizeof name, "ž-%05d.txt", i);  // two-byte characters across piece edges
        paths.push_back(src / name);
        testsupport::write_text(paths.back(), std::to_string(i));
    }
    Output out;
    auto rx = start_receive(dir);
    auto tx = start_send(paths);
    // Ten thousand files take long, so the waits are far longer than the helper's default.
    auto sent = wait(tx, 240s);
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().full());
    EXPECT_TRUE(wait(rx, 60s).ok());
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++n;
        const std::string name = e.path().filename().string();
        // Each file holds its index without padding: "ž-00042.txt" must contain "42".
        EXPECT_EQ(testsupport::read_text(e.path()), std::to_string(std::stoi(name.substr(3, 5)))) << name;
    }
    EXPECT_EQ(n, 10000u);
    EXPECT_TRUE(has_line(out.take(), ": 10000 datoteka → Downloads/Tamsic"));
}
