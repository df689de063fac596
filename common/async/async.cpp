// The runtime's threads, the async primitives (mutex, read-write lock, bell) and task spawning.
#include "common/async/async.h"

#include <cassert>

#include "common/core/log.h"

namespace common {
namespace {
Runtime* g_runtime = nullptr;
}

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(8),
      threads_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {
    g_runtime = this;
}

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
    for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { io_.run(); });
    io_.run();
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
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
            // The state is checked again under mu_, because unlock() may have run after the fast
            // path released mu_; a free mutex is taken here and the coroutine is resumed through a
            // post.
            std::unique_lock lk(mu_);
            if (!locked_) {
                locked_ = true;
                lk.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            // The handler is put behind a shared_ptr so that the closure stays copyable, as
            // std::function requires.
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

// locked_ is never cleared while a waiter is queued: ownership passes straight to the front waiter
// in arrival order, so a try_lock() in between cannot slip in.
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
    // Each ticket is a channel with room for one value, so a ring() that comes after the ticket is
    // taken but before wait() is kept, and the wait then completes at once.
    auto t = std::make_shared<Ticket::element_type>(ex, 1);
    std::lock_guard lk(mu_);
    waiters_.push_back(t);
    return t;
}

Task<bool> Bell::wait(Ticket t) {
    // as_tuple: a cancelled wait returns instead of throwing, so the ticket is always dropped
    auto [ec] = co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    // Erasing matters for a cancelled wait, whose ticket is still listed; after a ring the ticket
    // is already gone and the erase does nothing.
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
        // Any wake restarts the loop, since a ring only means the state changed; for example, a
        // writer's unlock lets this reader in only if no other writer is waiting.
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
            // counted makes a writer that loops after a wake add itself to writers_waiting_ once
            // only, and remove itself when it takes the lock.
            if (!counted) ++writers_waiting_;
            counted = true;
            t = bell_.ticket(ex);
        }
        if (!co_await bell_.wait(std::move(t))) {
            {
                std::lock_guard lk(mu_);
                // A cancelled writer gives back its count, or readers would stay blocked by
                // writers_waiting_ for good.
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
    bell_.ring();
}

namespace {

// What escaped a task, for the log: nobody else will ever see it.
void report_escaped(const char* target, const std::string& name, std::exception_ptr e, bool quiet_abort) {
    try {
        // Rethrowing is the way to look inside an exception_ptr; system_error is caught before
        // std::exception, from which it derives.
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        // quiet_abort is set for tasks whose group was closed, so the expected operation_aborted
        // goes unlogged; other system errors are still logged.
        if (quiet_abort && err.code() == asio::error::operation_aborted) return;
        log::warn(target, "task failed", {{"task", name}, {"e", err.what()}});
    } catch (const std::exception& err) {
        log::warn(target, "task failed", {{"task", name}, {"e", err.what()}});
    } catch (...) {
        log::error(target, "task failed", {{"task", name}});
    }
}

}  // namespace

void spawn_detached(asio::any_io_executor ex, Task<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        // quiet_abort is false, so even an operation_aborted that ends a detached task is logged.
        if (e) report_escaped("common::async", "detached", e, false);
    });
}

// On the io_context's plain executor: a task that races with `||` is spawned on a strand of its
// own by its caller (the overload above), since the race must not complete on two threads at once.
void spawn_detached(Task<void> task) { spawn_detached(Runtime::current().io().get_executor(), std::move(task)); }

struct TaskGroup::State {
    using Strand = asio::strand<asio::io_context::executor_type>;
    struct Child {
        Strand strand;
        std::shared_ptr<asio::cancellation_signal> cancel;
    };
    std::string target;
    mutable std::mutex mu;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Child> children;
    Bell idle;

    // Logged before the task leaves the group: once wait() returns, its line is out.
    void finished(std::uint64_t id, const std::string& name, std::exception_ptr e) {
        bool cancelled_by_group;
        {
            std::lock_guard lk(mu);
            // closed is read under the lock: after close(), every task that ends is treated as
            // cancelled by the group, so its operation_aborted stays out of the log.
            cancelled_by_group = closed;
        }
        if (e) report(name, e, cancelled_by_group);
        {
            std::lock_guard lk(mu);
            children.erase(id);
        }
        idle.ring();
    }

    void report(const std::string& name, std::exception_ptr e, bool cancelled_by_group) const {
        report_escaped(target.c_str(), name, e, cancelled_by_group);
    }
};

// State sits behind a shared_ptr because each task's completion handler keeps a copy, so the state
// outlives a TaskGroup dropped while its tasks finish.
TaskGroup::TaskGroup(std::string log_target) : state_(std::make_shared<State>()) {
    state_->target = std::move(log_target);
}

// Cancels running tasks but does not wait for them; their handlers still reach State through their
// own shared_ptr.
TaskGroup::~TaskGroup() { close(); }

void TaskGroup::spawn(std::string_view name, Task<void> task) {
    // The strand and signal are made before taking mu_; if the group is already closed, they are
    // discarded and the task is never started.
    auto strand = asio::make_strand(Runtime::current().io());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    // Ids only grow, so a finished task's erase cannot remove a newer task, even one with the same
    // name.
    const std::uint64_t id = state_->next_id++;
    state_->children.emplace(id, State::Child{strand, cancel});
    // started under the lock: a close() finds the task's slot bound and its signal reaches it
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(cancel->slot(), [state = state_, id, name = std::string(name),
                                                                 cancel](std::exception_ptr e) {
                       // The handler captures cancel, so the signal whose slot is bound stays
                       // alive until the task ends.
                       state->finished(id, name, e);
                   }));
}

void TaskGroup::close() {
    std::vector<State::Child> children;
    {
        std::lock_guard lk(state_->mu);
        if (state_->closed) return;
        state_->closed = true;
        // Children are copied so that the posts run after mu_ is released; each copy keeps its
        // signal alive through the shared_ptr.
        for (auto& [id, c] : state_->children) children.push_back(c);
    }
    // a signal is emitted on its task's strand only, never beside the task running
    for (auto& c : children)
        asio::post(c.strand, [cancel = c.cancel] { cancel->emit(asio::cancellation_type::all); });
}

Task<void> TaskGroup::wait() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Bell::Ticket t;
        {
            std::lock_guard lk(state_->mu);
            if (state_->children.empty()) co_return;
            // The ticket is taken under mu, the lock that finished() erases under, so a ring right
            // after this check is not lost.
            t = state_->idle.ticket(ex);
        }
        // A cancelled wait returns normally here, rather than throwing as AsyncRwLock does.
        if (!co_await state_->idle.wait(std::move(t))) co_return;
    }
}

std::size_t TaskGroup::running() const {
    std::lock_guard lk(state_->mu);
    return state_->children.size();
}

}  // namespace common
