// The data channel's message pump between two in-process webrtcbin peers: a handler that stays
// suspended while everybody else lets go of its channel.
#include "common/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/async.h"
#include "common/log.h"
#include "support/host_process.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
    void connect(const std::string& label) {
        auto p = rt_.run(testsupport::connect_pair(label));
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
TEST_F(RtcChannel, ASuspendedHandlerKeepsItsChannelUntilThePumpEnds) {
    ASSERT_NO_FATAL_FAILURE(connect("quib"));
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
