// common::TaskGroup: what a task throws is logged, ending the group cancels what still runs,
// and nothing starts after it has ended.
#include "common/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/core/log.h"
#include "support/runtime.h"

using namespace common;
using namespace std::chrono_literals;

namespace {

// Flags `*ended` when the task's frame goes, however the task ends.
struct Ended {
    // Shared with the test body so the flag can still be read after the coroutine frame, and this
    // struct with it, has been destroyed.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { *flag = true; }
};

class Groups : public ::testing::Test {
protected:
    // Enables debug for the target named like the groups below; log lines go to stdout, which the
    // tests capture.
    void SetUp() override { log::set_filter(*log::Filter::parse("group_test=debug")); }
    // Waits until no task of the group runs.
    void wait_idle(TaskGroup& g) {
        // `g.wait()` finishes once the group runs no task; the 30-second bound turns a group that
        // never idles into a test failure instead of a hang.
        auto body = [](TaskGroup& g) -> Task<void> { co_await g.wait(); };
        auto f = asio::co_spawn(rt_.rt().io(), body(g), asio::use_future);
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    }
    testsupport::TestRuntime rt_;
};

}  // namespace

TEST_F(Groups, WhatATaskThrowsIsLoggedWithItsName) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string line;  // empty: nothing is logged
    } cases[] = {
        {"returns", [] {}, ""},
        {"throws", [] { throw std::runtime_error("disk on fire"); },
         " WARN group_test: task failed task=\"throws\" e=\"disk on fire\"\n"},
        {"throws-int", [] { throw 7; }, " ERROR group_test: task failed task=\"throws-int\"\n"},
    };
    for (const auto& c : cases) {
        TaskGroup group("group_test");
        // Capture starts before the spawn so a line logged by the task lands in this case's
        // output.
        testing::internal::CaptureStdout();
        auto task = [](std::function<void()> body) -> Task<void> {
            // The sleep makes the body run only after the task has been spawned and suspended
            // once, not before `spawn` returns.
            co_await sleep_for(1ms);
            body();
        };
        group.spawn(c.name, task(c.body));
        wait_idle(group);
        const std::string out = testing::internal::GetCapturedStdout();
        // A std::exception is logged as WARN with its what() text as `e`; anything else, like the
        // int 7, is logged as ERROR with no `e`.
        if (c.line.empty()) EXPECT_EQ(out.find("task failed"), std::string::npos) << c.name << ": " << out;
        else EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
    }
}

TEST_F(Groups, ClosingTheGroupCancelsItsTasksAndStartsNoMore) {
    TaskGroup group("group_test");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto forever = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        Ended e{std::move(flag)};
        co_await sleep_for(std::chrono::hours(1));
    };
    group.spawn("forever", forever(ended));
    // The task counts as running as soon as `spawn` returns, before its first resumption.
    EXPECT_EQ(group.running(), 1u);
    testing::internal::CaptureStdout();
    group.close();
    wait_idle(group);
    const std::string out = testing::internal::GetCapturedStdout();
    // The flag is set from the frame's destruction, so this shows the hour-long sleep was
    // cancelled and the frame released, not merely left suspended.
    EXPECT_TRUE(*ended);
    EXPECT_EQ(group.running(), 0u);
    // a cancellation the group asked for is not a failure
    EXPECT_EQ(out.find("task failed"), std::string::npos) << out;

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto late = [](std::shared_ptr<std::atomic<bool>> s) -> Task<void> {
        *s = true;
        co_return;
    };
    // Spawning after `close()` is dropped: the count stays 0, and the 100 ms sleep gives the
    // runtime time to have started the task if it were going to.
    group.spawn("late", late(started));
    EXPECT_EQ(group.running(), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(*started);
}

TEST_F(Groups, DroppingTheGroupCancelsItsTasks) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        TaskGroup group("group_test");
        auto forever = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
            Ended e{std::move(flag)};
            co_await sleep_for(std::chrono::hours(1));
        };
        group.spawn("forever", forever(ended));
    }
    // Polls every 10 ms for up to 30 seconds, because the cancellation that the group's destructor
    // starts finishes on the runtime, not inside the destructor.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!*ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*ended);
}

// A detached task has no owner to hear of its end: what escapes it reaches the log.
TEST_F(Groups, WhatADetachedTaskThrowsIsLogged) {
    // Failures of detached tasks are logged under the `common::async` target, not under a group's
    // name.
    log::set_filter(*log::Filter::parse("common::async=debug"));
    testing::internal::CaptureStdout();
    auto done = std::make_shared<std::promise<void>>();
    auto task = [](std::shared_ptr<std::promise<void>> done) -> Task<void> {
        // Its destructor fulfils the promise when the frame is destroyed, after the throw has
        // unwound it, so the test knows the task is over.
        struct Signal {
            std::shared_ptr<std::promise<void>> p;
            ~Signal() { p->set_value(); }
        } signal{std::move(done)};
        co_await sleep_for(1ms);
        throw std::runtime_error("loop broke");
    };
    // `spawn_detached` is called on the runtime's executor; the lambda is mutable so the captured
    // task can be moved out.
    asio::post(rt_.rt().io(), [t = task(done)]() mutable { spawn_detached(std::move(t)); });
    ASSERT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
    std::string out;
    // The log line may be written after the promise is fulfilled, so the captured output is read
    // every 10 ms, up to 100 times, re-arming capture after each read and keeping all the text.
    for (int i = 0; i < 100 && out.find("task failed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        out += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    out += testing::internal::GetCapturedStdout();
    // A detached task is logged under the name "detached".
    EXPECT_NE(out.find("WARN common::async: task failed task=\"detached\" e=\"loop broke\""), std::string::npos) << out;
}
