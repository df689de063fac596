/*
 * Runs one io_context on a pool of threads, keeps an eight-thread pool apart for blocking calls,
 * and builds coroutine locks on top of them. The Runtime constructor registers itself process-wide
 * so that current() can find it, and run() then drives the io_context until stop(). AsyncMutex
 * passes ownership from unlock() straight to the oldest waiter. AsyncRwLock instead waits on a
 * Bell that wakes every waiter, and each waiter rechecks the lock state under the shared
 * std::mutex.
 */
#include "common/async.h"

#include <cassert>

namespace common {
namespace {
Runtime* g_runtime = nullptr;
}

// threads == 0 picks the hardware concurrency but at least 2, which also covers
// hardware_concurrency() returning 0; for example, one reported core gives 2 threads.
Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(8),
      threads_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {
    g_runtime = this;
}

// Stops the io_context before joining, since the workers' io_.run() would not return otherwise;
// the g_runtime check leaves a runtime constructed later still registered.
Runtime::~Runtime() {
    stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
    if (g_runtime == this) g_runtime = nullptr;
}

Runtime& Runtime::current() {
    assert(g_runtime && "no runtime");
    return *g_runtime;
}

void Runtime::run() {
    // threads_ counts the caller: with 4, three workers are started and the caller makes the
    // fourth io_.run() call, returning only after stop().
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { io_.run(); });
    io_.run();
}

void Runtime::stop() {
    // Dropping the work guard lets run() return once no work is left, and io_.stop() ends it at
    // once even with handlers still pending.
    work_.reset();
    io_.stop();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    // The error is redirected into ec and then ignored, so a cancelled sleep returns early instead
    // of throwing.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lk(mu_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    // named: GCC 12 destroys a closure temporary inside co_await twice
    auto initiate = [this, ex](auto handler) mutable {
            // Reached only when the fast path found the mutex held; locked_ is checked again
            // because an unlock may come between the two locks of mu_. A free mutex resumes the
            // coroutine through a post to its own executor; otherwise the handler is parked in a
            // closure that unlock() invokes.
            std::unique_lock lk(mu_);
            if (!locked_) {
                locked_ = true;
                lk.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            waiters_.push_back([h, ex]() mutable { asio::post(ex, std::move(*h)); });
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    // ownership was handed over by unlock()
    co_return Guard(this);
}

bool AsyncMutex::try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lk(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();  // stays locked: the waiter owns it now
}

Bell::Ticket Bell::ticket(const asio::any_io_executor& ex) {
    auto t = std::make_shared<Ticket::element_type>(ex, 1);
    std::lock_guard lk(mu_);
    waiters_.push_back(t);
    return t;
}

Task<bool> Bell::wait(Ticket t) {
    // as_tuple: a cancelled wait returns instead of throwing, so the ticket is always dropped
    auto [ec] = co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    std::erase(waiters_, t);
    co_return !ec;
}

void Bell::ring() {
    std::vector<Ticket> w;
    {
        std::lock_guard lk(mu_);
        w.swap(waiters_);
    }
    for (auto& t : w) t->try_send(boost::system::error_code{});
}

Task<AsyncRwLock::Guard> AsyncRwLock::read() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Bell::Ticket t;
        {
            std::lock_guard lk(mu_);
            if (!writer_ && writers_waiting_ == 0) {
                ++readers_;
                co_return Guard(this, false);
            }
            t = bell_.ticket(ex);
        }
        // A cancelled wait surfaces to the caller as operation_aborted, with nothing acquired.
        if (!co_await bell_.wait(std::move(t))) throw boost::system::system_error(asio::error::operation_aborted);
    }
}

Task<AsyncRwLock::Guard> AsyncRwLock::write() {
    auto ex = co_await asio::this_coro::executor;
    bool counted = false;
    for (;;) {
        Bell::Ticket t;
        {
            std::lock_guard lk(mu_);
            if (!writer_ && readers_ == 0) {
                if (counted) --writers_waiting_;
                writer_ = true;
                co_return Guard(this, true);
            }
            if (!counted) ++writers_waiting_;
            counted = true;
            t = bell_.ticket(ex);
        }
        if (!co_await bell_.wait(std::move(t))) {
            {
                std::lock_guard lk(mu_);
                --writers_waiting_;
            }
            bell_.ring();  // readers held back by this writer may go on
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

void AsyncRwLock::unlock(bool writer) {
    {
        std::lock_guard lk(mu_);
        if (writer) writer_ = false;
        else --readers_;
    }
    // Every waiter is woken and rechecks, since readers and writers wait on different conditions.
    bell_.ring();
}

void spawn_detached(asio::any_io_executor ex, Task<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// Each task gets a strand of its own: a race with `||` must not complete on two threads at once.
void spawn_detached(Task<void> task) { spawn_detached(Runtime::current().io().get_executor(), std::move(task)); }

}  // namespace common
