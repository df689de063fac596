// The async runtime: one io_context run by a pool of threads, a separate blocking pool,
// and the small primitives the programs share (async mutex, blocking calls, sleeps).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace common {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    // threads == 0: hardware concurrency
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

    // Runs the io_context on the worker threads and on the caller until stop().
    void run();
    void stop();

    // The runtime of this process (set by the constructor, for code far from main).
    static Runtime& current();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    unsigned threads_;
    std::vector<std::thread> workers_;
};

// Runs a blocking call on the blocking pool and resumes with its result. The pool's coroutine is
// named before it is awaited: GCC 12 destroys a capturing closure temporary inside co_await twice.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto& pool = Runtime::current().blocking();
    if constexpr (std::is_void_v<R>) {
        auto body = [f = std::move(f)]() mutable -> Task<void> { f(); co_return; };
        co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
    } else {
        auto body = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
        R r = co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
        co_return r;
    }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A mutex that suspends the waiting coroutine instead of blocking its thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    Task<Guard> lock();
    bool try_lock();
    void unlock();

private:
    std::mutex mu_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

// A value behind an async mutex, for state that is held across suspensions.
template <class T>
class AsyncGuarded {
public:
    explicit AsyncGuarded(T v = T{}) : value_(std::move(v)) {}

    class Locked {
    public:
        Locked(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() { return *v_; }
        T* operator->() { return v_; }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    Task<Locked> lock() {
        auto g = co_await mu_.lock();
        co_return Locked(std::move(g), &value_);
    }
    Task<T> get() {
        auto g = co_await mu_.lock();
        co_return value_;
    }
    Task<void> set(T v) {
        auto g = co_await mu_.lock();
        value_ = std::move(v);
    }

private:
    AsyncMutex mu_;
    T value_;
};

// Logs nothing and swallows exceptions: for detached tasks.
void spawn_detached(asio::any_io_executor ex, Task<void> task);
void spawn_detached(Task<void> task);

}  // namespace common
