// The data channel's message pump between two in-process webrtcbin peers: a handler that stays
// suspended while everybody else lets go of its channel, and a peer that sends far more than a
// suspended handler takes; on both stacks, the channel's close and low-water waits and the
// connection's state callback.
#include "common/rtc/rtc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/async/async.h"
#include "common/core/log.h"
#include "common/rtc/data.h"
#include "support/proc_stats.h"
#include "support/host_process.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Holds the blocking-pool threads that wait on it until it opens (at the latest when it goes).
class Gate {
public:
    ~Gate() { open(); }
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class RtcChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::install("RTC_TEST_LOG", "warn");
        init();
    }
    void TearDown() override {
        for (auto& pc : {pair_.offerer, pair_.answerer})
            if (pc) pc->close();
    }
    void connect(const std::string& label, testsupport::PcFactory make = {}) {
        auto p = rt_.run(testsupport::connect_pair(label, std::chrono::seconds(30), std::move(make)));
        ASSERT_TRUE(p.ok()) << p.error().full();
        pair_ = *p;
    }

    testsupport::TestRuntime rt_;
    testsupport::ChannelPair pair_;
};

}  // namespace

// The sender's shape: replies go into a queue of 4 that nobody drains, so its handler suspends at
// the 5th text. When the batch ends, the queue is closed and the channel and its connection are
// let go while the handler is still suspended; the pump goes on with the channel it holds and
// frees it when it ends.
class RtcChannelStacks : public RtcChannel, public ::testing::WithParamInterface<const char*> {
protected:
    testsupport::PcFactory factory() const {
        if (std::string(GetParam()) == "lean") return [] { return create_data_connection({}); };
        return [] { return testsupport::webrtcbin::create({}); };
    }
};

TEST_P(RtcChannelStacks, ASuspendedHandlerKeepsItsChannelUntilThePumpEnds) {
    ASSERT_NO_FATAL_FAILURE(connect("quib", factory()));
    struct Seen {
        std::atomic<int> texts{0}, texts_done{0}, binaries{0};
    };
    auto seen = std::make_shared<Seen>();
    auto replies = std::make_shared<AsyncQueue<std::string>>(4);
    std::weak_ptr<DataChannel> weak = pair_.local;
    pair_.local->on_message([seen, replies](std::string data, bool binary) -> Task<void> {
        if (binary) {
            ++seen->binaries;
            co_return;
        }
        ++seen->texts;
        (void)co_await replies->push(std::move(data));
        ++seen->texts_done;
    });

    auto far = pair_.remote;
    const std::string blob(2000, 'b');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(far->send_text(R"({"t":"accept"})").ok());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(far->send_binary(bytes_of(blob)).ok());
    ASSERT_TRUE(far->send_text(R"({"t":"all-ok"})").ok());
    // in order: once the 5th text is in the handler, everything before it has been handled
    ASSERT_TRUE(eventually([&] { return seen->texts == 5; }));
    EXPECT_EQ(seen->binaries, 200);
    EXPECT_EQ(seen->texts_done, 4);
    // more behind the suspended handler
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(far->send_binary(bytes_of(blob)).ok());
    ASSERT_TRUE(far->send_text(R"({"t":"late"})").ok());
    ASSERT_TRUE(eventually([&] { return far->buffered_amount() == 0; }));

    // the end of the send task: the connection closed, every reference let go
    pair_.offerer->close();
    pair_.offerer.reset();
    pair_.local.reset();
    ASSERT_TRUE(eventually([&] { return !far->is_open(); }));
    // past the connection's linger (1 s), after which it lets go of its channels
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(weak.expired()) << "the channel was freed while its pump was suspended";

    replies->close();
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the channel outlived its pump";
    EXPECT_GE(seen->texts_done, 5);
    EXPECT_GE(seen->binaries, 200);
}

// A wait started while the channel is open ends when it closes, whoever closes it; one started
// after the close ends at once.
TEST_P(RtcChannelStacks, WaitClosedEndsWhenTheChannelCloses) {
    struct Case {
        const char* name;
        std::function<void(testsupport::ChannelPair&)> close;
    } cases[] = {
        {"this side", [](auto& p) { p.local->close(); }},
        {"the peer", [](auto& p) { p.remote->close(); }},
        {"this connection", [](auto& p) { p.offerer->close(); }},
        {"the peer's connection", [](auto& p) { p.answerer->close(); }},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(connect("quib", factory()));
        auto ch = pair_.local;
        auto wait = asio::co_spawn(rt_.rt().io(), ch->wait_closed(), asio::use_future);
        EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout) << c.name;
        c.close(pair_);
        EXPECT_EQ(wait.wait_for(30s), std::future_status::ready) << c.name;
        EXPECT_FALSE(ch->is_open()) << c.name;
        auto again = asio::co_spawn(rt_.rt().io(), ch->wait_closed(), asio::use_future);
        EXPECT_EQ(again.wait_for(10s), std::future_status::ready) << c.name;
        for (auto& pc : {pair_.offerer, pair_.answerer}) pc->close();
    }
}

// A sender that filled the buffer waits until it has drained below the low-water mark.
TEST_P(RtcChannelStacks, WaitBufferedAmountLowEndsBelowTheMark) {
    ASSERT_NO_FATAL_FAILURE(connect("quib", factory()));
    constexpr std::uint64_t kMark = 256 * 1024;
    auto ch = pair_.local;
    ch->set_buffered_amount_low_threshold(kMark);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 256 && ch->buffered_amount() <= 4 * kMark; ++i) ASSERT_TRUE(ch->send_binary(bytes_of(chunk)).ok());
    const std::uint64_t full = ch->buffered_amount();
    ASSERT_GT(full, kMark) << "the buffer never filled: nothing to wait for";
    auto wait = asio::co_spawn(rt_.rt().io(), ch->wait_buffered_amount_low(), asio::use_future);
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    EXPECT_LE(ch->buffered_amount(), kMark) << "full at " << full;
    EXPECT_TRUE(ch->is_open());

    // a closed channel has nothing to wait for
    pair_.offerer->close();
    ASSERT_TRUE(eventually([&] { return !ch->is_open(); }));
    ch->set_buffered_amount_low_threshold(0);
    auto closed = asio::co_spawn(rt_.rt().io(), ch->wait_buffered_amount_low(), asio::use_future);
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
}

// The callback sees the connection come up and end, in order, and is let go at the end; a
// wait for the end ends with it.
TEST_P(RtcChannelStacks, TheStateCallbackSeesConnectedThenClosed) {
    struct Seen {
        std::mutex mu;
        std::vector<ConnectionState> states;
        std::vector<ConnectionState> get() {
            std::lock_guard lk(mu);
            return states;
        }
    };
    auto offerer_seen = std::make_shared<Seen>(), answerer_seen = std::make_shared<Seen>();
    std::weak_ptr<Seen> held = offerer_seen;
    auto made = std::make_shared<int>(0);
    auto make = [inner = factory(), made, offerer_seen, answerer_seen]() -> Result<std::shared_ptr<PeerConnection>> {
        auto pc = inner();
        if (!pc) return pc;
        auto seen = (*made)++ == 0 ? offerer_seen : answerer_seen;
        (*pc)->on_connection_state([seen](ConnectionState s) {
            std::lock_guard lk(seen->mu);
            seen->states.push_back(s);
        });
        return pc;
    };
    ASSERT_NO_FATAL_FAILURE(connect("quib", std::move(make)));  // nothing of the test holds on to `make`
    ASSERT_EQ(*made, 2);
    EXPECT_EQ(pair_.offerer->connection_state(), ConnectionState::Connected);
    ASSERT_TRUE(eventually([&] {
        auto s = offerer_seen->get();
        return !s.empty() && s.back() == ConnectionState::Connected;
    }));
    auto ended = asio::co_spawn(rt_.rt().io(), pair_.answerer->wait_ended(), asio::use_future);
    EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);

    pair_.offerer->close();
    EXPECT_EQ(pair_.offerer->connection_state(), ConnectionState::Closed);
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pair_.answerer->connection_state(), ConnectionState::Closed);
    for (auto* seen : {offerer_seen.get(), answerer_seen.get()}) {
        ASSERT_TRUE(eventually([&] {
            auto s = seen->get();
            return !s.empty() && s.back() == ConnectionState::Closed;
        }));
        const auto s = seen->get();
        // changes only, in the order they happened
        for (std::size_t i = 1; i < s.size(); ++i) EXPECT_NE(s[i], s[i - 1]);
        EXPECT_NE(s.front(), ConnectionState::New);
        EXPECT_NE(std::find(s.begin(), s.end(), ConnectionState::Connected), s.end());
        EXPECT_LT(std::find(s.begin(), s.end(), ConnectionState::Connected) - s.begin(),
                  static_cast<std::ptrdiff_t>(s.size()) - 1);
    }
    // the callbacks (and what they hold) are let go once the connection has ended
    offerer_seen.reset();
    EXPECT_TRUE(eventually([&] { return held.expired(); }));
}

// the file agent's data-only connection has a pump of its own
INSTANTIATE_TEST_SUITE_P(Stacks, RtcChannelStacks, ::testing::Values("webrtcbin", "lean"),
                         [](const auto& info) { return std::string(info.param); });

namespace {

// How a near handler keeps still: the sender's reply queue that nobody drains, or the host's
// control handler waiting on the blocking pool for a call that does not return.
enum class Stall { ReplyQueue, BlockingPool };

struct FloodCase {
    const char* label;
    Stall stall;
    std::size_t message_size;
    std::uint64_t total;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label << ", " << c.message_size << "-byte messages"; }

// Sends binary messages while the channel takes them, keeping the sender's buffer at 1 MiB;
// the bytes that went out.
Task<std::uint64_t> flood(std::shared_ptr<DataChannel> ch, std::size_t message_size, std::uint64_t total) {
    const std::string payload(message_size, 'f');
    std::uint64_t sent = 0;
    while (sent < total && ch->is_open()) {
        if (ch->buffered_amount() > (1u << 20)) {
            co_await sleep_for(2ms);
            continue;
        }
        if (!ch->send_binary(bytes_of(payload)).ok()) break;
        sent += message_size;
    }
    co_return sent;
}

}  // namespace

class RtcChannelFlood : public RtcChannel, public ::testing::WithParamInterface<FloodCase> {};

// webrtcbin takes everything off SCTP at once, so the wrapper cannot hold the peer back: past its
// bound it closes the channel. The process stays far below what was sent, the sender's sends
// fail, and the log says why.
TEST_P(RtcChannelFlood, APeerSendingPastTheBoundGetsTheChannelClosed) {
    const FloodCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.label));
    auto near = pair_.remote;
    auto far = pair_.local;
    auto replies = std::make_shared<AsyncQueue<std::string>>(4);
    auto gate = std::make_shared<Gate>();
    struct Release {
        std::shared_ptr<AsyncQueue<std::string>> q;
        std::shared_ptr<Gate> g;
        ~Release() {
            q->close();
            g->open();
        }
    } release{replies, gate};
    auto entered = std::make_shared<std::atomic<int>>(0);
    if (c.stall == Stall::ReplyQueue) {
        near->on_message([replies, entered](std::string data, bool) -> Task<void> {
            ++*entered;
            (void)co_await replies->push(std::move(data));
        });
    } else {
        near->on_message([gate, entered](std::string, bool) -> Task<void> {
            ++*entered;
            auto call = [&gate] { gate->wait(); };
            co_await run_blocking(call);
        });
    }

    const testsupport::ProcStats before = testsupport::proc_stats(0);
    testsupport::reset_peak(getpid());
    testing::internal::CaptureStdout();
    const std::uint64_t sent = rt_.run(flood(far, c.message_size, c.total));
    EXPECT_TRUE(eventually([&] { return !near->is_open() && !far->is_open(); }));
    const std::string out = testing::internal::GetCapturedStdout();
    const testsupport::ProcStats after = testsupport::proc_stats(0);

    EXPECT_LT(sent, c.total) << "the peer sent everything";
    EXPECT_GT(*entered, 0);
    EXPECT_NE(out.find("data channel flooded label=\"" + std::string(c.label) + "\""), std::string::npos) << out;
    const long grew_kb = static_cast<long>(after.peak_kb) - static_cast<long>(before.rss_kb);
    std::printf("%s: %llu MB sent; process from %llu kB to a peak of %llu kB\n", c.label,
                static_cast<unsigned long long>(sent >> 20), static_cast<unsigned long long>(before.rss_kb),
                static_cast<unsigned long long>(after.peak_kb));
    EXPECT_LT(grew_kb, 128 * 1024) << "the process grew by " << grew_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(
    Channels, RtcChannelFlood,
    ::testing::Values(FloodCase{"quib", Stall::ReplyQueue, 16 * 1024, 300ull << 20},
                      FloodCase{"input", Stall::BlockingPool, 64 * 1024, 300ull << 20},
                      // pointer-record sized: each message's bookkeeping counts too
                      FloodCase{"input", Stall::BlockingPool, 24, 24ull * 700000}),
    [](const auto& info) {
        return std::string(info.param.label) + "_" + std::to_string(info.param.message_size) + "B";
    });
