// common::session_loop: every source is served under either wake rule, a sleeping loop wakes for
// the source that has something, and a late ticker catches up on the ticks it missed.
#include "common/net/session_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/runtime.h"

using namespace common;
using namespace std::chrono_literals;

namespace {

// A queue as a loop source: items are served in order; a negative one ends the loop.
struct QueueSource {
    AsyncQueue<int>& queue;
    std::vector<int>& served;
    std::optional<int> item = std::nullopt;

    bool poll() { return (item = queue.try_pop()).has_value(); }
    Task<void> wait() { return queue.wait(); }
    Task<std::optional<int>> serve() {
        const int v = *item;
        served.push_back(v);
        if (v < 0) co_return v;
        co_return std::nullopt;
    }
};

struct Outcome {
    int result = 0;
    std::vector<int> served;
    int ticks = 0;
};

// Two items at the start, two more once the loop has had time to fall asleep.
Task<Outcome> serve_queue_and_ticker(session_loop::AfterWake rule) {
    auto ex = co_await asio::this_coro::executor;
    Outcome out;
    AsyncQueue<int> queue;
    (void)queue.try_push(1);
    (void)queue.try_push(2);
    auto late_items = [](AsyncQueue<int>& q) -> Task<void> {
        co_await sleep_for(50ms);
        (void)q.try_push(3);
        (void)q.try_push(-1);
    };
    asio::co_spawn(ex, late_items(queue), asio::detached);
    QueueSource items{queue, out.served};
    session_loop::Ticker ticker(ex, 1h, [&out] { ++out.ticks; });
    out.result = co_await session_loop::run<int>(rule, ticker, items);
    co_return out;
}

Task<int> ticks_after_a_stall() {
    auto ex = co_await asio::this_coro::executor;
    int ticks = 0;
    session_loop::Ticker ticker(ex, 10ms, [&ticks] { ++ticks; });
    std::this_thread::sleep_for(35ms);
    while (ticker.poll() && ticks < 1000) co_await ticker.serve();
    co_return ticks;
}

class SessionLoop : public ::testing::Test {
protected:
    template <class T>
    T run(Task<T> task) {
        // the loop races its sources: it runs on one strand
        return asio::co_spawn(asio::make_strand(rt_.rt().io()), std::move(task), asio::use_future).get();
    }
    testsupport::TestRuntime rt_;
};

}  // namespace

TEST_F(SessionLoop, ServesEverySourceAndWakesForTheOneThatHasSomething) {
    for (auto rule : {session_loop::AfterWake::ServeWoken, session_loop::AfterWake::PollAgain}) {
        SCOPED_TRACE(static_cast<int>(rule));
        Outcome out = run(serve_queue_and_ticker(rule));
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.served, (std::vector<int>{1, 2, 3, -1}));
        // due at once, then not for an hour
        EXPECT_EQ(out.ticks, 1);
    }
}

TEST_F(SessionLoop, ALateTickerCatchesUpOnEveryMissedTick) {
    // 35 ms late on a 10 ms period: the ticks at 0, 10, 20 and 30 ms are all still due
    EXPECT_GE(run(ticks_after_a_stall()), 4);
}
