// Runs one coroutine to its end on a fresh runtime and hands back its result. It runs on a
// strand, so the operations it races against each other never run at the same time.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include "common/async/async.h"

namespace testsupport {

template <class T>
T run_task(common::Task<T> task, unsigned threads = 4) {
    common::Runtime rt(threads);
    std::exception_ptr error;
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    Slot out{};
    auto body = [](common::Task<T> t, Slot& slot) -> common::Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            slot = true;
        } else {
            slot.emplace(co_await std::move(t));
        }
    };
    common::asio::co_spawn(common::asio::make_strand(rt.io()), body(std::move(task), out), [&](std::exception_ptr e) {
        error = e;
        rt.stop();
    });
    rt.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace testsupport
