// The async runtime: one io_context run by a pool of threads, a separate blocking pool,
// and the small primitives the programs share (async mutex, blocking calls, sleeps, task groups).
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
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        // The value comes back beside the pool's coroutine, not through it: GCC 12 destroys some
        // values that co_spawn hands back from a coroutine twice.
        auto out = std::make_shared<std::optional<R>>();
        auto body = [f = std::move(f), out]() mutable -> Task<void> {
            out->emplace(f());
            co_return;
        };
        co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
        co_return std::move(**out);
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

// Wakes every coroutine waiting on it. Waits can be cancelled (they are fit for `||` races);
// a ring with nobody waiting is not kept, so waiters check their condition before waiting,
// under the same lock that the ringer changes it under, using the ticket they took there.
class Bell {
public:
    using Ticket = std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>;
    // Call under the caller's lock, then wait(ticket) after releasing it.
    Ticket ticket(const asio::any_io_executor& ex);
    // False when the wait was cancelled.
    Task<bool> wait(Ticket t);
    void ring();

private:
    std::mutex mu_;
    std::vector<Ticket> waiters_;
};

// A first-in first-out queue between coroutines, bounded (capacity > 0) or unbounded (0).
// Closing it wakes everybody: pushes then fail, pops drain what is left and then see the end.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::size_t capacity = 0) : capacity_(capacity) {}

    // Waits for room while the queue is full; false once it is closed.
    Task<bool> push(T v) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            Bell::Ticket t;
            {
                std::lock_guard lk(mu_);
                if (closed_) co_return false;
                if (capacity_ == 0 || items_.size() < capacity_) {
                    items_.push_back(std::move(v));
                    break;
                }
                t = room_.ticket(ex);
            }
            if (!co_await room_.wait(std::move(t))) throw boost::system::system_error(asio::error::operation_aborted);
        }
        filled_.ring();
        co_return true;
    }
    // False when full or closed.
    bool try_push(T v) {
        {
            std::lock_guard lk(mu_);
            if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
            items_.push_back(std::move(v));
        }
        filled_.ring();
        return true;
    }
    std::optional<T> try_pop() {
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (items_.empty()) return std::nullopt;
            v.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        room_.ring();
        return v;
    }
    // Returns once try_pop() has something or the queue is closed. Safe to cancel: nothing is taken.
    Task<void> wait() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            Bell::Ticket t;
            {
                std::lock_guard lk(mu_);
                if (!items_.empty() || closed_) co_return;
                t = filled_.ticket(ex);
            }
            if (!co_await filled_.wait(std::move(t))) co_return;
        }
    }
    // The next item; nullopt once the queue is closed and empty.
    Task<std::optional<T>> pop() {
        for (;;) {
            if (auto v = try_pop()) co_return v;
            if (closed()) co_return std::nullopt;
            co_await wait();
        }
    }
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        filled_.ring();
        room_.ring();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_ && items_.empty();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<T> items_;
    bool closed_ = false;
    Bell filled_, room_;
};

// A read-write lock for coroutines: many readers or one writer. A waiting writer holds back
// new readers, so a steady stream of readers cannot starve it.
class AsyncRwLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncRwLock* l, bool writer) : l_(l), writer_(writer) {}
        Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), writer_(o.writer_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
                writer_ = o.writer_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->unlock(writer_);
        }

    private:
        AsyncRwLock* l_ = nullptr;
        bool writer_ = false;
    };

    Task<Guard> read();
    Task<Guard> write();

private:
    void unlock(bool writer);
    std::mutex mu_;
    unsigned readers_ = 0;
    bool writer_ = false;
    unsigned writers_waiting_ = 0;
    Bell bell_;
};

// A value behind an AsyncRwLock.
template <class T>
class RwGuarded {
public:
    explicit RwGuarded(T v = T{}) : value_(std::move(v)) {}

    template <class Ptr>
    class Locked {
    public:
        Locked(AsyncRwLock::Guard g, Ptr v) : g_(std::move(g)), v_(v) {}
        auto& operator*() const { return *v_; }
        Ptr operator->() const { return v_; }

    private:
        AsyncRwLock::Guard g_;
        Ptr v_;
    };

    Task<Locked<const T*>> read() { co_return Locked<const T*>(co_await lock_.read(), &value_); }
    Task<Locked<T*>> write() { co_return Locked<T*>(co_await lock_.write(), &value_); }

private:
    AsyncRwLock lock_;
    T value_;
};

// Child tasks with an owner. Each runs on a strand of its own on the runtime's io_context (so
// its `||` races never complete on two threads at once); what one throws is logged under the
// group's target (WARN "task failed" with the task's name and the text, ERROR for what is not a
// std::exception). Ending the group (close(), or dropping it) cancels every task still running
// and drops later spawns; wait() returns once none is running.
class TaskGroup {
public:
    explicit TaskGroup(std::string log_target);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::string_view name, Task<void> task);
    void close();
    // Returns once no task is running; can be cancelled.
    Task<void> wait();
    std::size_t running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// For tasks that outlive every owner (the program's own loops, process-wide housekeeping): what
// escapes one is logged ("task failed"), as a task group does.
void spawn_detached(asio::any_io_executor ex, Task<void> task);
void spawn_detached(Task<void> task);

}  // namespace common
