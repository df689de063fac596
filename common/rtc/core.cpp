// What both stacks build on above their transports: the io_context's life, one-time events, the
// data channel core (message pump, flood bound, open, close and low-water events) and the
// connection's state report.
#include "common/rtc/detail/core.h"

#include "common/core/log.h"

namespace common::rtc::detail {

namespace {
class IoLifeService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit IoLifeService(asio::execution_context& ctx) : service(ctx), life(std::make_shared<IoLife>()) {}
    void shutdown() override { life->end(); }
    Life life;
};
asio::execution_context::id IoLifeService::id;
}  // namespace

Life IoLife::of(asio::io_context& io) { return asio::use_service<IoLifeService>(io).life; }

void Event::set() {
    std::vector<std::shared_ptr<Chan>> w;
    {
        std::lock_guard lk(mu_);
        if (set_) return;
        set_ = true;
        w.swap(waiters_);
    }
    for (auto& c : w) c->try_send(boost::system::error_code{});
}

bool Event::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

Task<bool> Event::wait(std::chrono::steady_clock::duration bound) { return wait_for(bound); }

Task<bool> Event::wait() { return wait_for(std::nullopt); }

// No race of two operations (unsafe off a strand): the timer sends into the waiter's channel.
Task<bool> Event::wait_for(std::optional<std::chrono::steady_clock::duration> bound) {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Chan>(ex, 1);
    {
        std::lock_guard lk(mu_);
        if (set_) co_return true;
        waiters_.push_back(ch);
    }
    std::shared_ptr<asio::steady_timer> timer;
    if (bound) {
        timer = std::make_shared<asio::steady_timer>(ex, *bound);
        timer->async_wait([ch, timer](boost::system::error_code) { ch->try_send(boost::system::error_code{}); });
    }
    (void)co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (timer) timer->cancel();
    {
        std::lock_guard lk(mu_);
        std::erase(waiters_, ch);
        co_return set_;
    }
}


ChannelCore::ChannelCore(std::string label, const char* log_target, std::optional<std::size_t> flood_bound, Life life,
                         asio::io_context::executor_type io)
    : label_(std::move(label)),
      log_target_(log_target),
      flood_bound_(flood_bound),
      life_(std::move(life)),
      io_(std::move(io)) {}

bool ChannelCore::fire_open() {
    std::vector<std::function<void()>> cbs;
    bool first;
    {
        std::lock_guard lk(mu_);
        if (closed_ || connection_gone()) return false;
        first = !opened_.exchange(true);
        cbs.swap(open_cbs_);
    }
    for (auto& cb : cbs) cb();
    return first;
}

void ChannelCore::on_open(std::function<void()> cb) {
    {
        std::lock_guard lk(mu_);
        if (!opened_ && !is_open()) {
            if (!closed_) open_cbs_.push_back(std::move(cb));
            return;
        }
        // an announced webrtcbin channel comes open already; its on-open may still follow
        opened_ = true;
    }
    post_to_connection(std::move(cb));
}

void ChannelCore::push_message(std::string data, bool binary) {
    bool start = false, flood = false;
    {
        std::lock_guard lk(mu_);
        if (flooded_) return;
        const std::size_t cost = data.size() + kQueuedMessageCost;
        if (flood_bound_ && cost > *flood_bound_ - queued_bytes_) {
            // what waits is of no use once the channel goes: let it go now
            flooded_ = flood = true;
            queue_.clear();
            queued_bytes_ = 0;
        } else {
            queued_bytes_ += cost;
            queue_.emplace_back(std::move(data), binary);
            start = claim_pump_locked();
        }
    }
    if (flood) post_to_connection([self = shared_from_this()] { self->flooded(); });
    if (start) start_pump();
}

// Ends it the way a close does: the peer hears it, and whoever uses the channel sees it closed.
void ChannelCore::flooded() {
    log::warn(log_target_, "data channel flooded", {{"label", label_}});
    close();
}

void ChannelCore::on_message(std::function<Task<void>(std::string data, bool binary)> cb) {
    bool start;
    {
        std::lock_guard lk(mu_);
        msg_cb_ = std::move(cb);
        start = claim_pump_locked();
    }
    if (start) start_pump();
}

bool ChannelCore::claim_pump_locked() {
    if (pumping_ || !msg_cb_ || queue_.empty()) return false;
    pumping_ = true;
    return true;
}

// Posted, never run in place: the caller may hold locks or be one of the transport's threads,
// and handlers belong on the io side.
void ChannelCore::start_pump() {
    life_->run([&] {
        asio::post(io_, [self = shared_from_this()]() mutable {
            auto ex = self->io_;
            asio::co_spawn(ex, pump(std::move(self)), asio::detached);
        });
    });
}

bool ChannelCore::next_message(std::pair<std::string, bool>& msg, std::function<Task<void>(std::string, bool)>& cb) {
    std::lock_guard lk(mu_);
    if (queue_.empty() || !msg_cb_) {
        pumping_ = false;
        // nothing more can arrive: let go of the handler (and what it holds)
        if (queue_.empty() && (closed_ || connection_gone())) msg_cb_ = nullptr;
        return false;
    }
    msg = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= msg.first.size() + kQueuedMessageCost;
    cb = msg_cb_;
    return true;
}

Task<void> ChannelCore::pump(std::shared_ptr<ChannelCore> self) {
    std::pair<std::string, bool> msg;
    std::function<Task<void>(std::string, bool)> cb;
    while (self->next_message(msg, cb)) {
        const std::size_t n = msg.first.size();
        try {
            co_await cb(std::move(msg.first), msg.second);
        } catch (const std::exception& e) {
            log::warn(self->log_target_, "data channel message handler failed", {{"label", self->label_}, {"e", e.what()}});
        }
        self->handled(n);
    }
}

void ChannelCore::set_buffered_amount_low_threshold(std::uint64_t bytes) {
    threshold_ = bytes;
    apply_low_threshold(bytes);
}

void ChannelCore::on_buffered_amount_low(std::function<void()> cb) {
    std::lock_guard lk(mu_);
    if (!closed_) low_cb_ = std::move(cb);
}

void ChannelCore::fire_low() {
    std::function<void()> cb;
    {
        std::lock_guard lk(mu_);
        cb = low_cb_;
    }
    low_bell_.ring();
    if (cb) cb();
}

void ChannelCore::fire_closed() {
    if (closed_.exchange(true)) return;
    log::debug(log_target_, "data channel closed", {{"label", label_}});
    std::function<void()> low;
    {
        std::lock_guard lk(mu_);
        open_cbs_.clear();
        low = std::move(low_cb_);
        low_cb_ = nullptr;
        if (!pumping_ && queue_.empty()) msg_cb_ = nullptr;
    }
    closed_event_.set();
    low_bell_.ring();
    if (low) low();
    closed_in_connection();
}

Task<void> ChannelCore::wait_closed() { (void)co_await closed_event_.wait(); }

// The ticket is taken before the amount is read: a fall below the mark after the read rings it.
Task<void> ChannelCore::wait_buffered_amount_low() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (closed_ || !is_open() || buffered_amount() <= threshold_) co_return;
        auto t = low_bell_.ticket(ex);
        if (closed_ || !is_open() || buffered_amount() <= threshold_) co_return;
        if (!co_await low_bell_.wait(std::move(t))) co_return;
    }
}

void StateReport::on_change(std::function<void(ConnectionState)> cb) {
    std::lock_guard lk(mu_);
    if (!ended_) cb_ = std::move(cb);
}

void StateReport::report() {
    std::function<void(ConnectionState)> cb;
    ConnectionState now;
    {
        std::lock_guard lk(mu_);
        now = state_.load();
        if (ended_ || now == reported_) return;
        reported_ = now;
        cb = cb_;
    }
    if (cb) cb(now);
}

void StateReport::end() {
    report();
    std::function<void(ConnectionState)> cb;
    std::lock_guard lk(mu_);
    ended_ = true;
    cb = std::move(cb_);
    cb_ = nullptr;
}

}  // namespace common::rtc::detail
