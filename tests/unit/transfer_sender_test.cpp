// The sender against a hostile receiver and hostile paths: two in-process data-only peers, the
// real sender on one side and a scripted receiver on the other.
#include "agent/transfer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/ipc.h"
#include "agent/connections.h"
#include "common/net/signal.h"
#include "support/host_process.h"
#include "support/proc_stats.h"
#include "support/signal_service.h"
#include "support/transfer_script.h"

using namespace tamsic_agent::transfer;
using namespace std::chrono_literals;
using common::Json;
using common::Status;
namespace fs = std::filesystem;
namespace asio = common::asio;
namespace rtc = tamsic_agent::connections;
using testsupport::error_of;
using testsupport::has_line;
using testsupport::Msg;
using testsupport::Output;
using testsupport::Script;

namespace {

std::string type_of(const std::string& text) {
    auto v = common::parse_json(text);
    return v.ok() ? common::get_text(*v, "t") : "";
}

// What the sender's side of the channel saw: how many chunks went out, and how many had gone out
// once the sender's message handler had taken the watched reply.
struct Seen {
    std::atomic<long> chunks{0};
    std::atomic<long> chunks_when_taken{-1};  // -1: not taken yet
};

common::Task<void> watch_reply(std::shared_ptr<Seen> seen, std::string watched,
                               std::function<common::Task<void>(std::string, bool)> handler, std::string data,
                               bool binary) {
    const bool hit = !binary && type_of(data) == watched;
    co_await handler(std::move(data), binary);
    long none = -1;
    if (hit) seen->chunks_when_taken.compare_exchange_strong(none, seen->chunks.load());
}

// The sender's channel with a look inside.
class WatchedChannel : public common::rtc::DataChannel {
public:
    WatchedChannel(std::shared_ptr<common::rtc::DataChannel> inner, std::string watched)
        : inner_(std::move(inner)), watched_(std::move(watched)) {}

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // This many replies handed to the sender's handler at once, before the first chunk goes out.
    int replies_before_first_chunk = 0;

    std::string label() const override { return inner_->label(); }
    bool is_open() const override { return inner_->is_open(); }
    void on_open(std::function<void()> cb) override { inner_->on_open(std::move(cb)); }
    void on_message(std::function<common::Task<void>(std::string, bool)> cb) override {
        handler_ = cb;
        inner_->on_message([seen = seen, watched = watched_, cb = std::move(cb)](std::string data, bool binary) {
            return watch_reply(seen, watched, cb, std::move(data), binary);
        });
    }
    Status send_text(std::string_view text) override { return inner_->send_text(text); }
    Status send_binary(std::span<const std::uint8_t> data) override {
        if (seen->chunks == 0 && replies_before_first_chunk > 0) {
            // a handler that never waits is done with all of them before this returns; one that
            // waits is left where it waits rather than destroyed under it
            auto* io = new asio::io_context;
            for (int i = 0; i < replies_before_first_chunk; ++i)
                asio::co_spawn(*io, handler_(common::to_message({{"t", "status"}, {"n", i}}), false), asio::detached);
            io->run_for(5s);
            if (io->stopped()) delete io;
        }
        auto s = inner_->send_binary(data);
        if (s) ++seen->chunks;
        return s;
    }
    std::uint64_t buffered_amount() const override { return inner_->buffered_amount(); }
    void set_buffered_amount_low_threshold(std::uint64_t bytes) override { inner_->set_buffered_amount_low_threshold(bytes); }
    void on_buffered_amount_low(std::function<void()> cb) override { inner_->on_buffered_amount_low(std::move(cb)); }
    common::Task<void> wait_buffered_amount_low() override { return inner_->wait_buffered_amount_low(); }
    common::Task<void> wait_closed() override { return inner_->wait_closed(); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<common::rtc::DataChannel> inner_;
    std::string watched_;
    std::function<common::Task<void>(std::string, bool)> handler_;
};

class Sender : public testsupport::TransferTest {
protected:
    std::future<Status> start_send_on(std::shared_ptr<common::rtc::DataChannel> ch, std::vector<fs::path> paths,
                                      SendOptions options = {}) {
        return asio::co_spawn(rt_.rt().io(), send_files(std::move(ch), std::move(paths), "druga", options),
                              asio::use_future);
    }
    fs::path big_file(const std::string& name, std::uint64_t size) {
        fs::path p = tmp_.path() / "out" / name;
        fs::create_directories(p.parent_path());
        testsupport::write_text(p, std::string(size, 'z'));
        return p;
    }
    // Reads what the sender sends until `marker` (sent by the test once the batch is over).
    static std::vector<Msg> drain_to_marker(Script& rx) {
        std::vector<Msg> got;
        for (Msg m = rx.next(); m.data != "marker" && m.data != "<none>"; m = rx.next()) got.push_back(std::move(m));
        return got;
    }
    void send_marker() { ASSERT_TRUE(pair_.local->send_text("marker").ok()); }
};

}  // namespace

// A reply that ends the batch while the files go out is acted on at the next chunk: once the
// sender's handler has queued it, at most the one chunk already past its look at the queue goes
// out. So the receiver gets, after its reply, only what the sender had queued into the channel
// by then (up to 1 MiB in the send buffer plus what SCTP carries) and that one chunk.
TEST_F(Sender, StopsWithinOneChunkOfACancelOrVerdictWhileStreaming) {
    struct Case {
        const char* reply;
        bool accept;            // false: the reply stands in place of "accept"
        std::uint64_t after;    // bytes of the first file received before the reply
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cancel", true, 2u << 20, "cancelled"},
        {"bad", true, 2u << 20, "receiver hash mismatch"},
        {"all-ok", true, 0, "verdict before the last file"},   // before any data
        {"all-ok", true, 2u << 20, "verdict before the last file"},
        {"cancel", false, 0, "cancelled"},
    };
    const fs::path first = big_file("first.bin", 20u << 20), second = big_file("second.bin", 1u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " after " + std::to_string(c.after) + (c.accept ? "" : " instead of accept"));
        Output out;
        auto ch = std::make_shared<WatchedChannel>(pair_.local, c.reply);
        Script rx(pair_.remote);
        auto done = start_send_on(ch, {first, second}, {10s, 10s});
        EXPECT_EQ(rx.next_json()["t"], "meta");
        if (c.accept) rx.send({{"t", "accept"}});
        std::uint64_t received = 0;
        if (c.accept && c.after > 0) {
            EXPECT_EQ(rx.next_json()["t"], "file-start");
            while (received < c.after) {
                Msg m = rx.next();
                ASSERT_TRUE(m.binary) << m.data.substr(0, 100);
                received += m.data.size();
            }
        }
        rx.send({{"t", c.reply}});
        const std::string error = error_of(wait(done));
        const std::string text = out.take();  // from here on a failure is not swallowed
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(has_line(text, "Poslano")) << text;
        send_marker();
        std::size_t starts = 0;
        long chunks_after = 0;
        for (const Msg& m : drain_to_marker(rx)) {
            if (m.binary) ++chunks_after;
            else starts += type_of(m.data) == "file-start";
        }
        const Seen& seen = *ch->seen;
        // the batch may end before the watcher's continuation after the handler has run
        ASSERT_TRUE(testsupport::eventually([&] { return seen.chunks_when_taken.load() >= 0; }, 5s));
        EXPECT_LE(seen.chunks.load(), seen.chunks_when_taken.load() + 1);
        const long received_chunks = static_cast<long>(received / kChunkSize);
        EXPECT_LE(chunks_after, seen.chunks_when_taken.load() + 1 - received_chunks);
        // never the second file
        EXPECT_LE(starts, c.accept && c.after == 0 ? 1u : 0u);
    }
}

// A receiver that piles up replies and binary messages while the files go out, then goes away:
// the handler never waits for the sender, and the batch ends with an error.
TEST_F(Sender, EndsWithAnErrorWhenTheReceiverFloodsAndCloses) {
    Script rx(pair_.remote);
    auto done = start_send({big_file("big.bin", 20u << 20)});
    EXPECT_EQ(rx.next_json()["t"], "meta");
    rx.send({{"t", "accept"}});
    EXPECT_EQ(rx.next_json()["t"], "file-start");
    EXPECT_TRUE(rx.next().binary);
    for (int i = 0; i < 6; ++i) rx.send({{"t", "status"}, {"n", i}});
    for (int i = 0; i < 200; ++i) rx.send_binary(std::string(1024, 'b'));
    pair_.remote->close();
    auto s = wait(done);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(error_of(s), "<still running>");
}

// Replies that pile up beyond the bound between two looks of the sender fail the batch, whatever
// they hold; fewer are simply dropped.
TEST_F(Sender, TooManyQueuedRepliesFailTheBatch) {
    for (int replies : {64, 65}) {
        SCOPED_TRACE(replies);
        auto ch = std::make_shared<WatchedChannel>(pair_.local, "");
        ch->replies_before_first_chunk = replies;
        Script rx(pair_.remote);
        auto done = start_send_on(ch, {file("a.bin", std::string(20000, 'a'))}, {10s, 10s});
        EXPECT_EQ(rx.next_json()["t"], "meta");
        rx.send({{"t", "accept"}});
        if (replies == 65) {
            EXPECT_EQ(error_of(wait(done)), "receiver flooded the channel");
            continue;
        }
        EXPECT_EQ(rx.next_json()["t"], "file-start");
        EXPECT_TRUE(rx.next().binary);
        EXPECT_TRUE(rx.next().binary);
        EXPECT_EQ(rx.next_json()["t"], "file-end");
        rx.send({{"t", "all-ok"}});
        EXPECT_EQ(error_of(wait(done)), "<ok>");
    }
}

// Binary messages streamed at the sender during a batch fail it once they pass the bound; the
// process does not take in what the receiver sends.
TEST_F(Sender, ABinaryFloodFailsTheBatchWithBoundedMemory) {
    Script rx(pair_.remote);
    // no larger than the bound below: the scripted receiver keeps what it gets
    auto done = start_send({big_file("big.bin", 16u << 20)}, {10s, 10s});
    EXPECT_EQ(rx.next_json()["t"], "meta");
    rx.send({{"t", "accept"}});
    EXPECT_EQ(rx.next_json()["t"], "file-start");
    for (int i = 0; i < 5; ++i) rx.send({{"t", "status"}, {"n", i}});
    testsupport::reset_peak(0);
    const std::uint64_t before_kb = testsupport::proc_stats(0).rss_kb;
    const std::string block(65536, 'f');
    std::uint64_t flooded = 0;
    while (flooded < (317u << 20) && done.wait_for(0s) != std::future_status::ready && pair_.remote->is_open()) {
        while (pair_.remote->buffered_amount() > (1u << 20)) std::this_thread::sleep_for(1ms);
        rx.send_binary(block);
        flooded += block.size();
    }
    EXPECT_EQ(error_of(wait(done)), "receiver flooded the channel");
    const std::uint64_t peak_kb = testsupport::proc_stats(0).peak_kb;
    RecordProperty("flooded_mib", static_cast<int>(flooded >> 20));
    RecordProperty("peak_growth_mib", static_cast<int>((peak_kb - std::min(peak_kb, before_kb)) >> 10));
    // far below the flood: the sender's own buffers and what the receiver got before the end
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory in quarantine
    EXPECT_LT(peak_kb, before_kb + (48u << 10));
#endif
    EXPECT_LT(flooded, 16u << 20);
}

// Only regular files are sent: anything else would block the open or never end, and is refused
// before "meta" with the batch's read error.
TEST_F(Sender, RefusesWhatIsNotARegularFileBeforeMeta) {
    const fs::path dir = tmp_.path() / "a-folder", fifo = tmp_.path() / "fifo", sock = tmp_.path() / "sock";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const fs::path good = file("good.txt", "fine");
    for (const fs::path& bad : {fs::path("/dev/zero"), fifo, dir, sock}) {
        SCOPED_TRACE(bad.string());
        Script rx(pair_.remote);
        auto done = start_send({good, bad});
        auto s = wait(done, 10s);
        // a reader stuck in the FIFO's open is let go, so that a failure here does not hang the run
        if (bad == fifo)
            if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
        EXPECT_EQ(error_of(s), "read " + bad.string());
        if (!s.ok()) {
            ASSERT_NE(s.error().cause(), nullptr);
            EXPECT_EQ(s.error().cause()->message(), "not a regular file");
        }
        send_marker();
        EXPECT_EQ(rx.next().data, "marker");
    }
    ::close(sfd);
}

// A sparse file is announced with the size the file system gives, without reading it first.
TEST_F(Sender, AnnouncesASparseFileByItsSizeAtOnce) {
    const fs::path p = tmp_.path() / "sparse.bin";
    const std::uint64_t size = 100ull << 30;
    {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    Script rx(pair_.remote);
    auto done = start_send({p});
    Msg meta = rx.next(10s);
    auto v = common::parse_json(meta.data);
    ASSERT_TRUE(v.ok()) << meta.data;
    EXPECT_EQ((*v)["t"], "meta");
    EXPECT_EQ((*v)["files"][0]["size"], static_cast<std::uint64_t>(st.st_size));
    rx.send({{"t", "cancel"}});
    EXPECT_EQ(error_of(wait(done)), "cancelled");
    send_marker();
    EXPECT_EQ(rx.next().data, "marker");  // nothing of it was streamed
}

// A dialled channel that never opens ends the send task, and the status line says so.
TEST_F(Sender, AChannelThatNeverOpensIsShownInTheStatusLine) {
    testsupport::SignalService svc;
    svc.use_agents();
    // the agent's tasks outlive the dial: its send task reports the end
    const rtc::Tasks tasks{std::make_shared<common::TaskGroup>("test"), std::make_shared<common::TaskGroup>("test")};
    auto body = [&tasks](std::string url) -> common::Task<Status> {
        auto sock = co_await common::signal::SignalClient::connect(url);
        if (!sock) co_return sock.error();
        auto dial = rtc::dial_and_send(tasks, rtc::ice_from_turn(std::nullopt), sock->sender(), "nobody", "nobody",
                                       {fs::path("/etc/hostname")}, 1s);
        auto pc = co_await std::move(dial);
        if (!pc) co_return pc.error();
        co_return common::ok();
    };
    tamsic_agent::ipc::set_status("Veza otvorena, prijenos ide.");
    auto dialled = rt_.run(body(svc.url("/ws")));
    ASSERT_TRUE(dialled.ok()) << dialled.error().full();
    EXPECT_TRUE(testsupport::eventually(
        [] { return tamsic_agent::ipc::status_text() == "Slanje nije uspjelo: timeout waiting channel"; }, 30s))
        << tamsic_agent::ipc::status_text();
}
