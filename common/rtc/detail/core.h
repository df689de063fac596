// What both WebRTC stacks share above their transports: the io_context's life, one-time events,
// the data channel's core (its message pump, the bound on what waits for the handler, the open,
// close and low-water events) and the connection's state with its change callback. Each stack
// adds its transport.
#pragma once

#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/async/async.h"
#include "common/rtc/rtc.h"

namespace common::rtc::detail {

// Whether an io_context still takes work. GStreamer's threads post only through it, so a
// connection that outlives its runtime (tests run one runtime each) posts nothing into a dead
// io_context: its end is marked when the io_context shuts its services down.
class IoLife {
public:
    static std::shared_ptr<IoLife> of(asio::io_context& io);
    template <class F>
    void run(F&& f) {
        std::lock_guard lk(mu_);
        if (alive_) f();
    }
    void end() {
        std::lock_guard lk(mu_);
        alive_ = false;
    }

private:
    std::recursive_mutex mu_;
    bool alive_ = true;
};
using Life = std::shared_ptr<IoLife>;

// A one-time event: set from any thread, awaited by coroutines with a bound.
class Event {
public:
    void set();
    bool is_set() const;
    // True once set; false when `bound` passed first.
    Task<bool> wait(std::chrono::steady_clock::duration bound);
    // True once set; false when the wait was cancelled.
    Task<bool> wait();

private:
    Task<bool> wait_for(std::optional<std::chrono::steady_clock::duration> bound);
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    mutable std::mutex mu_;
    bool set_ = false;
    std::vector<std::shared_ptr<Chan>> waiters_;
};


// What may wait for a channel's message handler. webrtcbin cannot hold the peer back (it takes
// every message off SCTP at once and queues without limit), so a channel whose peer sends more
// than this while its handler is slow is closed. 64 MiB is 1.6 s of a full-speed transfer (a
// receiver syncing a large file to disk). Each message also counts for its bookkeeping, so that
// a flood of tiny ones is bounded the same way without a separate count that a large batch of
// small files could reach (one of 10,000 files was measured with 25,000 messages waiting).
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;
inline constexpr std::size_t kQueuedMessageCost = 128;

class ChannelCore : public DataChannel, public std::enable_shared_from_this<ChannelCore> {
public:
    // `log_target`: the stack's; `flood_bound`: what may wait for the handler before the channel
    // is closed ("data channel flooded"), none for a transport that holds the peer back itself;
    // handlers run on `io` while `life` says it is alive.
    ChannelCore(std::string label, const char* log_target, std::optional<std::size_t> flood_bound, Life life,
                asio::io_context::executor_type io);

    std::string label() const override { return label_; }
    void on_open(std::function<void()> cb) override;
    void on_message(std::function<Task<void>(std::string data, bool binary)> cb) override;
    void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
    void on_buffered_amount_low(std::function<void()> cb) override;
    Task<void> wait_closed() override;
    Task<void> wait_buffered_amount_low() override;

    bool has_opened() const { return opened_.load(); }
    bool has_closed() const { return closed_.load(); }
    std::uint64_t low_threshold() const { return threshold_.load(); }

    // Events of the transport. On the connection's strand: the channel is open (true the first
    // time), it has closed (by either side or the end of the connection: no longer open, the
    // low callback runs once more, the handlers are let go), its buffered amount fell below the
    // threshold. From any thread: a message arrived.
    bool fire_open();
    void fire_closed();
    void fire_low();
    void push_message(std::string data, bool binary);

protected:
    // The transport: posts to the connection's strand; whether the connection has ended.
    virtual void post_to_connection(std::function<void()> f) = 0;
    virtual bool connection_gone() const = 0;
    // The channel has closed (after the close callbacks): the connection may end with it.
    virtual void closed_in_connection() = 0;
    // The handler took a message of `n` bytes.
    virtual void handled(std::size_t) {}
    virtual void apply_low_threshold(std::uint64_t) {}

private:
    void flooded();
    bool claim_pump_locked();
    void start_pump();
    // Holds its channel until it ends: a handler may keep it suspended after everybody else let go.
    static Task<void> pump(std::shared_ptr<ChannelCore> self);
    bool next_message(std::pair<std::string, bool>& msg, std::function<Task<void>(std::string, bool)>& cb);

    const std::string label_;
    const char* const log_target_;
    const std::optional<std::size_t> flood_bound_;
    const Life life_;
    const asio::io_context::executor_type io_;
    std::atomic<bool> opened_{false};  // changed under mu_
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> threshold_{0};
    Event closed_event_;
    Bell low_bell_;

    mutable std::mutex mu_;
    std::vector<std::function<void()>> open_cbs_;
    std::function<Task<void>(std::string, bool)> msg_cb_;
    std::deque<std::pair<std::string, bool>> queue_;
    std::size_t queued_bytes_ = 0;
    bool flooded_ = false;  // the peer went past the bound: the rest is dropped
    bool pumping_ = false;
    std::function<void()> low_cb_;
};

// A connection's state: read from any thread, its changes handed to the callback on the
// connection's strand (a state passed through quickly may be skipped; the last is the one now).
class StateReport {
public:
    ConnectionState get() const { return state_.load(); }
    void set(ConnectionState s) { state_ = s; }
    void on_change(std::function<void(ConnectionState)> cb);
    // On the strand: the current state to the callback when it is not the one last handed over.
    void report();
    // On the strand, at the connection's end: the last report, then the callback is let go.
    void end();

private:
    std::atomic<ConnectionState> state_{ConnectionState::New};
    std::mutex mu_;
    ConnectionState reported_ = ConnectionState::New;
    bool ended_ = false;
    std::function<void(ConnectionState)> cb_;
};

}  // namespace common::rtc::detail
