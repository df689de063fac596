// A runtime on background threads for in-process tests of coroutine code.
#pragma once

#include <future>
#include <thread>

#include "common/async/async.h"

namespace testsupport {

class TestRuntime {
public:
    TestRuntime() : rt_(2), thread_([this] { rt_.run(); }) {}
    ~TestRuntime() {
        rt_.stop();
        thread_.join();
    }
    common::Runtime& rt() { return rt_; }

    // Runs a task on the runtime and waits for its result.
    template <class T>
    T run(common::Task<T> task) {
        return common::asio::co_spawn(rt_.io(), std::move(task), common::asio::use_future).get();
    }

private:
    common::Runtime rt_;
    std::thread thread_;
};

}  // namespace testsupport
