// Data channels over GstWebRTCDataChannel.
#include "common/log.h"
#include "common/rtc_impl.h"

namespace common::rtc::detail {

std::shared_ptr<ChannelImpl> ChannelImpl::wrap(std::shared_ptr<PcImpl> pc, GstWebRTCDataChannel* ch) {
    auto c = std::make_shared<ChannelImpl>(std::move(pc), ch);
    std::lock_guard lk(c->ch_mu_);
    c->handlers_ = {
        connect_weak(ch, "on-open", G_CALLBACK(&ChannelImpl::cb_open), c),
        connect_weak(ch, "on-close", G_CALLBACK(&ChannelImpl::cb_close), c),
        connect_weak(ch, "on-message-string", G_CALLBACK(&ChannelImpl::cb_string), c),
        connect_weak(ch, "on-message-data", G_CALLBACK(&ChannelImpl::cb_data), c),
        connect_weak(ch, "on-buffered-amount-low", G_CALLBACK(&ChannelImpl::cb_low), c),
    };
    return c;
}

ChannelImpl::ChannelImpl(std::shared_ptr<PcImpl> pc, GstWebRTCDataChannel* ch)
    : pc_(std::move(pc)), ch_(static_cast<GstWebRTCDataChannel*>(g_object_ref(ch))) {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
}

ChannelImpl::~ChannelImpl() { release(); }

ChannelImpl::ChanRef ChannelImpl::channel() const {
    std::lock_guard lk(ch_mu_);
    return ChanRef(ch_ ? static_cast<GstWebRTCDataChannel*>(g_object_ref(ch_)) : nullptr);
}

// The GStreamer channel holds the SCTP transport and through it the connection's transports.
void ChannelImpl::release() {
    GstWebRTCDataChannel* ch;
    std::vector<gulong> handlers;
    {
        std::lock_guard lk(ch_mu_);
        ch = std::exchange(ch_, nullptr);
        handlers.swap(handlers_);
    }
    if (!ch) return;
    for (gulong h : handlers) g_signal_handler_disconnect(ch, h);
    g_object_unref(ch);
}

// Callbacks on webrtcbin's thread: take what is needed and post.
void ChannelImpl::cb_open(GstWebRTCDataChannel*, gpointer d) {
    if (auto self = lock_weak<ChannelImpl>(d)) self->pc_->post([self] { self->fire_open(); });
}
void ChannelImpl::cb_close(GstWebRTCDataChannel*, gpointer d) {
    if (auto self = lock_weak<ChannelImpl>(d)) self->pc_->post([self] {
            self->closed();
            self->pc_->channel_close_done();
        });
}
void ChannelImpl::cb_string(GstWebRTCDataChannel*, gchar* s, gpointer d) {
    if (auto self = lock_weak<ChannelImpl>(d)) self->push_message(s ? s : "", false);
}
void ChannelImpl::cb_data(GstWebRTCDataChannel*, GBytes* b, gpointer d) {
    auto self = lock_weak<ChannelImpl>(d);
    if (!self) return;
    gsize n = 0;
    const char* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
    self->push_message(std::string(p ? p : "", n), true);
}
void ChannelImpl::cb_low(GstWebRTCDataChannel*, gpointer d) {
    if (auto self = lock_weak<ChannelImpl>(d)) self->pc_->post([self] { self->fire_low(); });
}

GstWebRTCDataChannelState ChannelImpl::ready_state() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    if (auto ch = channel()) g_object_get(ch.get(), "ready-state", &st, nullptr);
    return st;
}

bool ChannelImpl::ready_open() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; }

bool ChannelImpl::is_open() const { return !closed_ && !pc_->ended() && ready_open(); }

void ChannelImpl::fire_open() {
    std::vector<std::function<void()>> cbs;
    {
        std::lock_guard lk(mu_);
        if (closed_ || pc_->ended()) return;
        opened_ = true;
        cbs.swap(open_cbs_);
    }
    for (auto& cb : cbs) cb();
}

void ChannelImpl::on_open(std::function<void()> cb) {
    {
        std::lock_guard lk(mu_);
        if (!opened_ && !is_open()) {
            open_cbs_.push_back(std::move(cb));
            return;
        }
        // an announced channel comes open already; its on-open may still follow
        opened_ = true;
    }
    pc_->post(std::move(cb));
}

// On webrtcbin's thread.
void ChannelImpl::push_message(std::string data, bool binary) {
    bool start = false, flood = false;
    {
        std::lock_guard lk(mu_);
        if (flooded_) return;
        const std::size_t cost = data.size() + kQueuedMessageCost;
        if (cost > kMaxQueuedBytes - queued_bytes_) {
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
    if (flood) pc_->post([self = shared_from_this()] { self->flooded(); });
    if (start) start_pump();
}

// Ends it the way a close does: the peer hears it, and whoever uses the channel sees it closed.
void ChannelImpl::flooded() {
    log::warn(kLog, "data channel flooded", {{"label", label_}});
    close();
}

void ChannelImpl::on_message(std::function<Task<void>(std::string data, bool binary)> cb) {
    bool start;
    {
        std::lock_guard lk(mu_);
        msg_cb_ = std::move(cb);
        start = claim_pump_locked();
    }
    if (start) start_pump();
}

bool ChannelImpl::claim_pump_locked() {
    if (pumping_ || !msg_cb_ || queue_.empty()) return false;
    pumping_ = true;
    return true;
}

// Posted, never run in place: the caller may hold locks, and handlers belong on the io side.
void ChannelImpl::start_pump() {
    pc_->life()->run([&] {
        asio::post(pc_->io_executor(), [self = shared_from_this()]() mutable {
            auto ex = self->pc_->io_executor();
            asio::co_spawn(ex, pump(std::move(self)), asio::detached);
        });
    });
}

bool ChannelImpl::next_message(std::pair<std::string, bool>& msg, std::function<Task<void>(std::string, bool)>& cb) {
    std::lock_guard lk(mu_);
    if (queue_.empty() || !msg_cb_) {
        pumping_ = false;
        // nothing more can arrive: let go of the handler (and what it holds)
        if (queue_.empty() && (closed_ || pc_->ended())) msg_cb_ = nullptr;
        return false;
    }
    msg = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= msg.first.size() + kQueuedMessageCost;
    cb = msg_cb_;
    return true;
}

Task<void> ChannelImpl::pump(std::shared_ptr<ChannelImpl> self) {
    std::pair<std::string, bool> msg;
    std::function<Task<void>(std::string, bool)> cb;
    while (self->next_message(msg, cb)) {
        try {
            co_await cb(std::move(msg.first), msg.second);
        } catch (const std::exception& e) {
            log::warn(kLog, "data channel message handler failed", {{"label", self->label_}, {"e", e.what()}});
        }
    }
}

Status ChannelImpl::send_text(std::string_view text) {
    auto ch = channel();
    if (!ch || !is_open()) return Error("data channel \"" + label_ + "\" is not open");
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch.get(), s.c_str(), &err)) {
        std::string msg = err ? err->message : "send failed";
        if (err) g_error_free(err);
        return Error("data channel \"" + label_ + "\": " + msg);
    }
    return ok();
}

Status ChannelImpl::send_binary(std::span<const std::uint8_t> data) {
    auto ch = channel();
    if (!ch || !is_open()) return Error("data channel \"" + label_ + "\" is not open");
    GBytes* b = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean sent = gst_webrtc_data_channel_send_data_full(ch.get(), b, &err);
    g_bytes_unref(b);
    if (!sent) {
        std::string msg = err ? err->message : "send failed";
        if (err) g_error_free(err);
        return Error("data channel \"" + label_ + "\": " + msg);
    }
    return ok();
}

std::uint64_t ChannelImpl::buffered_amount() const {
    guint64 n = 0;
    if (auto ch = channel()) g_object_get(ch.get(), "buffered-amount", &n, nullptr);
    return n;
}

void ChannelImpl::set_buffered_amount_low_threshold(std::uint64_t bytes) {
    if (auto ch = channel()) g_object_set(ch.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void ChannelImpl::on_buffered_amount_low(std::function<void()> cb) {
    std::lock_guard lk(mu_);
    low_cb_ = std::move(cb);
}

void ChannelImpl::fire_low() {
    std::function<void()> cb;
    {
        std::lock_guard lk(mu_);
        cb = low_cb_;
    }
    if (cb) cb();
}

void ChannelImpl::closed() {
    if (closed_.exchange(true)) return;
    log::debug(kLog, "data channel closed", {{"label", label_}});
    std::function<void()> low;
    {
        std::lock_guard lk(mu_);
        open_cbs_.clear();
        low = std::move(low_cb_);
        low_cb_ = nullptr;
        if (!pumping_ && queue_.empty()) msg_cb_ = nullptr;
    }
    if (low) low();
    pc_->channel_closed();
}

void ChannelImpl::connection_ended() { closed(); }

bool ChannelImpl::closing_done() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }

void ChannelImpl::close() {
    if (closed_) return;
    if (auto ch = channel()) gst_webrtc_data_channel_close(ch.get());
}

}  // namespace common::rtc::detail
