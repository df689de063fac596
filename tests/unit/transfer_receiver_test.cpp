// The receiver against a sender that does not keep to the protocol, between two in-process
// data-only peers (the connection the agent makes): only files that arrived whole with their
// digest get a name, the verdict follows what arrived, every refused message is answered with "bad" at once, and large or
// lying texts and names reach neither the folder nor the log as they were sent.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <functional>
#include <thread>

#include "common/core/json.h"
#include "common/core/log.h"
#include "common/rtc/detail/connection.h"
#include "common/os/os.h"
#include "support/host_process.h"
#include "support/transfer_script.h"

using namespace tamsic_agent;
using namespace tamsic_agent::transfer;
using namespace testsupport;
using namespace std::chrono_literals;
using common::Json;
using common::Status;
namespace fs = std::filesystem;

namespace {

class Receiver : public TransferTest {};

using Folder = std::map<std::string, std::string>;

// A file's chunks without its "file-start" and "file-end".
void send_chunks(Script& tx, const std::string& content) {
    for (std::size_t at = 0; at < content.size(); at += kChunkSize) tx.send_binary(content.substr(at, kChunkSize));
}

// The longest line of a log text.
std::size_t longest_line(const std::string& text) {
    std::size_t most = 0, start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
        most = std::max(most, nl - start);
    return std::max(most, text.size() - start);
}

const Json kBad{{"t", "bad"}};
const Json kAllOk{{"t", "all-ok"}};

}  // namespace

// A file that does not arrive whole is never seen under its name: cancelled, cut off by a
// close or a new "meta", its digest off, longer or shorter than announced, it is removed, and
// no temporary is left behind.
TEST_F(Receiver, RemovesEveryFileThatDidNotArriveWhole) {
    const std::string big = random_bytes(100000, 1), next = "next file";
    struct Case {
        const char* what;
        std::function<void(Script&, ChannelPair&)> after_start;  // once "file-start" of big.bin is out
        std::optional<Json> reply;
        const char* result;
        Folder folder;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"cancel", [&](Script& tx, ChannelPair&) {
             send_chunks(tx, big.substr(0, 3 * kChunkSize));
             tx.send({{"t", "cancel"}});
         }, std::nullopt, "cancelled", {}, "partial file removed name=\"big.bin\" size=100000 got=49152"},
        {"close", [&](Script& tx, ChannelPair& p) {
             send_chunks(tx, big.substr(0, 3 * kChunkSize));
             std::this_thread::sleep_for(300ms);
             p.offerer->close();
         }, std::nullopt, "datachannel closed during receive", {}, "partial file removed name=\"big.bin\""},
        {"a new meta", [&](Script& tx, ChannelPair&) {
             send_chunks(tx, big.substr(0, 3 * kChunkSize));
             tx.send(meta_of({"other.bin"}, {5}));
         }, kBad, "meta during a batch", {}, "partial file removed name=\"big.bin\""},
        {"digest off", [&](Script& tx, ChannelPair&) {
             send_chunks(tx, big);
             tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of("other")}});
             send_file(tx, 1, next);
         }, kBad, "<ok>", {{"next.bin", next}}, "hash mismatch name=\"big.bin\""},
        {"longer than announced", [&](Script& tx, ChannelPair&) {
             send_chunks(tx, big + "x");
             tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of(big + "x")}});
             send_file(tx, 1, next);
         }, kBad, "<ok>", {{"next.bin", next}}, "size mismatch name=\"big.bin\" size=100000 got=100001"},
        {"shorter than announced", [&](Script& tx, ChannelPair&) {
             send_chunks(tx, big.substr(0, 10));
             tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of(big.substr(0, 10))}});
             send_file(tx, 1, next);
         }, kBad, "<ok>", {{"next.bin", next}}, "size mismatch name=\"big.bin\" size=100000 got=10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = fresh_pair();
        const fs::path dir = tmp_.path() / c.what;
        Output out;
        Script tx(fresh->pair.local);
        auto done = begin_batch(tx, dir, {"big.bin", "next.bin"}, {big.size(), next.size()}, &fresh->pair);
        tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
        c.after_start(tx, fresh->pair);
        if (c.reply) {
            EXPECT_EQ(tx.next_json(), *c.reply);
        }
        EXPECT_EQ(error_of(wait(done)), c.result);
        EXPECT_EQ(folder(dir), c.folder);
        const std::string text = out.take();
        EXPECT_TRUE(has_line(text, std::string("WARN tamsic_agent::transfer: ") + c.log)) << text;
        EXPECT_EQ(has_line(text, "receive done"), std::string(c.result) == "<ok>") << text;
        EXPECT_FALSE(has_line(text, "saved path=\"" + (dir / "big.bin").string())) << text;
    }
}

// The verdict comes once every announced file has ended, and it is "all-ok" only when each one
// arrived whole with its digest; what was refused ends the batch with "bad" at once.
TEST_F(Receiver, VerdictFollowsWhatArrived) {
    const std::string a = random_bytes(20000, 2), b = "bee";
    struct Case {
        const char* what;
        Json meta;
        std::function<void(Script&)> send;  // after "accept"
        std::optional<Json> reply;          // none: no answer is due, and the channel is closed
        const char* result;
        Folder folder;
    };
    const std::vector<Case> cases = {
        {"whole files", meta_of({"a", "b"}, {a.size(), b.size()}), [&](Script& tx) {
             send_file(tx, 0, a);
             send_file(tx, 1, b);
         }, kAllOk, "<ok>", {{"a", a}, {"b", b}}},
        {"10 announced, 100000 sent", meta_of({"a"}, {10}), [&](Script& tx) { send_file(tx, 0, random_bytes(100000, 3)); },
         kBad, "<ok>", {}},
        {"100000 announced, 10 sent", meta_of({"a"}, {100000}), [&](Script& tx) { send_file(tx, 0, "0123456789"); },
         kBad, "<ok>", {}},
        {"of three files only the last", meta_of({"a", "b", "c"}, {1, 1, b.size()}), [&](Script& tx) { send_file(tx, 2, b); },
         std::nullopt, "datachannel closed during receive", {{"c", b}}},
        {"binary data before any file-start is dropped", meta_of({"b"}, {b.size()}), [&](Script& tx) {
             tx.send_binary("dropped");
             send_file(tx, 0, b);
         }, kAllOk, "<ok>", {{"b", b}}},
        {"an empty batch", meta_of({}), [](Script&) {}, kAllOk, "<ok>", {}},
        {"a file started twice", meta_of({"a", "b"}, {b.size(), b.size()}), [&](Script& tx) {
             send_file(tx, 0, b);
             send_file(tx, 0, b);
         }, kBad, "file id 0 started twice", {{"a", b}}},
        {"a file-start before the last file-end", meta_of({"a", "b"}, {b.size(), b.size()}), [&](Script& tx) {
             tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
             send_file(tx, 1, b);
         }, kBad, "file-start before the file-end of the file being received", {}},
        {"a file-end for another file", meta_of({"a", "b"}, {b.size(), b.size()}), [&](Script& tx) {
             tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
             tx.send_binary(b);
             tx.send({{"t", "file-end"}, {"id", 1}, {"sha256", digest_of(b)}});
         }, kBad, "file-end for a file not being received", {}},
        {"an offset never asked for", meta_of({"a"}, {103}), [&](Script& tx) {
             tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 100}});
             tx.send_binary(b);
             tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of(b)}});
         }, kBad, "file-start at offset 100, not asked for", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = fresh_pair();
        const fs::path dir = tmp_.path() / c.what;
        Script tx(fresh->pair.local);
        auto done = start_receive(dir, &fresh->pair);
        tx.send(c.meta);
        EXPECT_EQ(tx.next_json()["t"], "accept");
        c.send(tx);
        if (c.reply) {
            EXPECT_EQ(tx.next_json(), *c.reply);
        } else {
            auto m = tx.poll(1500ms);
            EXPECT_FALSE(m.has_value()) << m->data;
            fresh->pair.offerer->close();
        }
        EXPECT_EQ(error_of(wait(done)), c.result);
        EXPECT_EQ(folder(dir), c.folder);
        // nothing more comes
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(tx.poll(0ms).has_value());
    }
}

// A "meta" or "file-start" that cannot be taken is answered with "bad" at once, and the batch
// ends with its error.
TEST_F(Receiver, AnswersBadAtOnceForInvalidMessages) {
    const std::string two = common::to_message(meta_of({"a", "b"}, {1, 1}));
    auto meta_with = [](const std::string& files) { return R"({"t":"meta","peerName":"x","files":[)" + files + "]}"; };
    auto start_with = [](const std::string& id) { return R"({"t":"file-start",)" + id + R"("offset":0})"; };
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        const char* error;  // the start of the error's message
    };
    const std::vector<Case> cases = {
        {"size -1", {meta_with(R"({"id":0,"name":"a","size":-1,"mime":"m"})")}, "invalid type for field `size`"},
        {"size 1.5", {meta_with(R"({"id":0,"name":"a","size":1.5,"mime":"m"})")}, "invalid type for field `size`"},
        {"size \"10\"", {meta_with(R"({"id":0,"name":"a","size":"10","mime":"m"})")}, "invalid type for field `size`"},
        {"size 2^64", {meta_with(R"({"id":0,"name":"a","size":18446744073709551616,"mime":"m"})")}, "invalid type for field `size`"},
        {"id -1 in meta", {meta_with(R"({"id":-1,"name":"a","size":1,"mime":"m"})")}, "invalid type for field `id`"},
        {"ids 1, 0, 1", {meta_with(R"([1,"a",1,"m"],[0,"b",1,"m"],[1,"c",1,"m"])")}, "duplicate file id 1"},
        {"file-start id -1", {two, start_with(R"("id":-1,)")}, "invalid file id"},
        {"file-start id \"x\"", {two, start_with(R"("id":"x",)")}, "invalid file id"},
        {"file-start id 2^32", {two, start_with(R"("id":4294967296,)")}, "invalid file id"},
        {"file-start without id", {two, start_with("")}, "invalid file id"},
        {"file-start for an unknown id", {two, start_with(R"("id":2,)")}, "unknown file id"},
        {"file-start without offset", {two, R"({"t":"file-start","id":0})"}, "invalid offset"},
        {"file-start before meta", {start_with(R"("id":0,)")}, "unknown file id"},
        {"file-end before meta", {R"({"t":"file-end","id":0,"sha256":""})"}, "file-end for a file not being received"},
        {"not JSON", {"hello"}, "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = fresh_pair();
        const fs::path dir = tmp_.path() / "in";
        Output out;
        Script tx(fresh->pair.local);
        auto done = start_receive(dir, &fresh->pair);
        for (const auto& t : c.texts) tx.send_text(t);
        Json reply = tx.next_json();
        if (reply["t"] == "accept") reply = tx.next_json();
        EXPECT_EQ(reply, kBad);
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
        EXPECT_TRUE(folder(dir).empty());
        const std::string text = out.take();
        EXPECT_TRUE(has_line(text, "WARN tamsic_agent::transfer: recv e=")) << text;
        // the file started before a refused message is not taken for a mismatch
        EXPECT_FALSE(has_line(text, "hash mismatch")) << text;
    }
}

// A text larger than a message may be ends the channel unread (the connection refuses a message
// above its advertised size), and no log line quotes it; a smaller text that is not JSON is
// quoted only in part.
TEST_F(Receiver, RefusesLargeTextsWithoutQuotingThem) {
    struct Case {
        std::size_t size;
        const char* error;
    };
    const Case cases[] = {
        {2u << 20, "datachannel closed during receive"},
        {900000, "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bool oversize = c.size > kMaxText;
        // a sender that ignores the receiver's a=max-message-size
        common::rtc::detail::dc::set_send_limit(oversize ? 4u << 20 : 0);
        auto fresh = fresh_pair();
        common::rtc::detail::dc::set_send_limit(0);
        const fs::path dir = tmp_.path() / "in";
        Output out;
        Script tx(fresh->pair.local);
        auto done = begin_batch(tx, dir, {"a.bin"}, {5}, &fresh->pair);
        tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
        tx.send_binary("12345");
        const std::string text = "{" + std::string(c.size - 2, '7') + "}";
        tx.send_text(text);
        if (!oversize) {
            EXPECT_EQ(tx.next_json(), kBad);
        }
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message().substr(0, 300);
        EXPECT_LT(s.error().message().size(), 400u);
        if (oversize) {
            // the receiver's close reaches the sender as a stream reset
            EXPECT_TRUE(eventually([&] { return !fresh->pair.local->is_open(); }, 5s));
        } else {
            // the file-end that follows is not taken
            tx.send({{"t", "file-end"}, {"id", 0}, {"sha256", digest_of("12345")}});
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(tx.poll(0ms).has_value());
        }
        EXPECT_TRUE(folder(dir).empty());
        const std::string log = out.take();
        EXPECT_LT(longest_line(log), 1000u);
        EXPECT_TRUE(has_line(log, oversize ? "partial file removed" : "recv e=" + std::string(c.error)))
            << log.substr(0, 2000);
    }
    // the reader's own error is short whatever it quotes
    auto v = common::parse_json(std::string(1 << 20, '7') + "x");
    ASSERT_FALSE(v.ok());
    EXPECT_LT(v.error().message().size(), 400u);
}

// A name of 86 CJK characters is 258 bytes, too long for a file name: it is cut before its
// extension on a character boundary, and its numbered twin fits too.
TEST_F(Receiver, CutsANameTooLongForTheFileSystem) {
    std::string name;
    for (int i = 0; i < 86; ++i) name += "\xe6\x96\x87";
    name += ".txt";
    const fs::path dir = tmp_.path() / "in";
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {name, name}, {3, 4});
    send_file(tx, 0, "one");
    send_file(tx, 1, "two!");
    EXPECT_EQ(tx.next_json(), kAllOk);
    EXPECT_TRUE(wait(done).ok());
    std::string cut;
    for (int i = 0; i < 83; ++i) cut += "\xe6\x96\x87";
    EXPECT_EQ(folder(dir), (Folder{{cut + ".txt", "one"}, {cut + "-1.txt", "two!"}}));
}

// Control and bidirectional-formatting characters never reach a received name, and the log
// shows the announced name escaped.
TEST_F(Receiver, NamesKeepNoControlOrBidiCharacters) {
    const std::string evil = "\x1b[2Jevil\a\n\xe2\x80\xaegnp.exe";
    const fs::path dir = tmp_.path() / "in";
    Output out;
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {evil, evil}, {2, 2});
    send_file(tx, 0, "ok");
    send_file(tx, 1, "no", digest_of("other"));
    EXPECT_EQ(tx.next_json(), kBad);
    EXPECT_TRUE(wait(done).ok());
    EXPECT_EQ(folder(dir), (Folder{{"_[2Jevil___gnp.exe", "ok"}}));
    const std::string text = out.take();
    EXPECT_TRUE(has_line(text, "hash mismatch name=\"\\u001b[2Jevil\\u0007\\n\\u202Egnp.exe\"")) << text;
    EXPECT_FALSE(has_line(text, "\x1b")) << text;
    EXPECT_FALSE(has_line(text, "\xe2\x80\xae")) << text;
}

// A sync folder that goes away mid-file ends the batch at once: the bytes have nowhere to go.
TEST_F(Receiver, FailsAtOnceWhenTheFolderIsRemovedMidFile) {
    const fs::path dir = tmp_.path() / "in";
    const std::string content = random_bytes(100000, 4);
    Script tx(pair_.local);
    auto done = begin_batch(tx, dir, {"a.bin"}, {content.size()});
    tx.send({{"t", "file-start"}, {"id", 0}, {"offset", 0}});
    tx.send_binary(content.substr(0, kChunkSize));
    std::this_thread::sleep_for(300ms);
    fs::remove_all(dir);
    send_chunks(tx, content.substr(kChunkSize));
    EXPECT_EQ(tx.next_json(), kBad);
    auto s = wait(done);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with("the file being received was removed")) << s.error().message();
    EXPECT_FALSE(fs::exists(dir));
}

// A full disk fails the batch with "bad" at once and frees what the partial file took, so the
// next batch has the room. Needs the right to mount a 1 MiB tmpfs.
TEST_F(Receiver, AFullDiskFailsTheBatchAndFreesItsSpace) {
    const fs::path dir = tmp_.path() / "small";
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{dir};
    const std::string big = random_bytes(2u << 20, 5), small = random_bytes(600000, 6);
    {
        Output out;
        Script tx(pair_.local);
        auto done = begin_batch(tx, dir, {"big.bin", "small.bin"}, {big.size(), small.size()});
        send_file(tx, 0, big);
        EXPECT_EQ(tx.next_json(), kBad);
        auto s = wait(done);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().message().find("No space left on device"), std::string::npos) << s.error().message();
        EXPECT_TRUE(folder(dir).empty());
        EXPECT_TRUE(has_line(out.take(), "partial file removed name=\"big.bin\""));
    }
    auto fresh = fresh_pair();
    Script tx(fresh->pair.local);
    auto done = begin_batch(tx, dir, {"small.bin"}, {small.size()}, &fresh->pair);
    send_file(tx, 0, small);
    EXPECT_EQ(tx.next_json(), kAllOk);
    EXPECT_TRUE(wait(done).ok());
    EXPECT_EQ(folder(dir), (Folder{{"small.bin", small}}));
}
