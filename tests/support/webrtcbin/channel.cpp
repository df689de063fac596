// Data channels over GstWebRTCDataChannel: the transport under the shared channel core.
#include "common/core/log.h"
#include "support/webrtcbin/wrapper.h"

namespace common::rtc::detail {

namespace {
std::string label_of(GstWebRTCDataChannel* ch) {
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
}
}  // namespace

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
    : ChannelCore(label_of(ch), kLog, kMaxQueuedBytes, pc->life(), pc->io_executor()),
      pc_(std::move(pc)),
      ch_(static_cast<GstWebRTCDataChannel*>(g_object_ref(ch))) {}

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
            self->fire_closed();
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

void ChannelImpl::post_to_connection(std::function<void()> f) { pc_->post(std::move(f)); }
bool ChannelImpl::connection_gone() const { return pc_->ended(); }
void ChannelImpl::closed_in_connection() { pc_->channel_closed(); }

GstWebRTCDataChannelState ChannelImpl::ready_state() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    if (auto ch = channel()) g_object_get(ch.get(), "ready-state", &st, nullptr);
    return st;
}

bool ChannelImpl::ready_open() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; }

bool ChannelImpl::is_open() const { return !has_closed() && !pc_->ended() && ready_open(); }

Status ChannelImpl::send_text(std::string_view text) {
    auto ch = channel();
    if (!ch || !is_open()) return Error("data channel \"" + label() + "\" is not open");
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch.get(), s.c_str(), &err)) {
        std::string msg = err ? err->message : "send failed";
        if (err) g_error_free(err);
        return Error("data channel \"" + label() + "\": " + msg);
    }
    return ok();
}

Status ChannelImpl::send_binary(std::span<const std::uint8_t> data) {
    auto ch = channel();
    if (!ch || !is_open()) return Error("data channel \"" + label() + "\" is not open");
    GBytes* b = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean sent = gst_webrtc_data_channel_send_data_full(ch.get(), b, &err);
    g_bytes_unref(b);
    if (!sent) {
        std::string msg = err ? err->message : "send failed";
        if (err) g_error_free(err);
        return Error("data channel \"" + label() + "\": " + msg);
    }
    return ok();
}

std::uint64_t ChannelImpl::buffered_amount() const {
    guint64 n = 0;
    if (auto ch = channel()) g_object_get(ch.get(), "buffered-amount", &n, nullptr);
    return n;
}

void ChannelImpl::apply_low_threshold(std::uint64_t bytes) {
    if (auto ch = channel()) g_object_set(ch.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

bool ChannelImpl::closing_done() const { return ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }

void ChannelImpl::close() {
    if (has_closed()) return;
    if (auto ch = channel()) gst_webrtc_data_channel_close(ch.get());
    // webrtcbin may never report the close of a channel it was told to close (seen on a loaded
    // machine): this side counts it closed after a while all the same
    auto timer = std::make_shared<asio::steady_timer>(pc_->io_executor(), std::chrono::seconds(5));
    std::weak_ptr<ChannelCore> weak = weak_from_this();
    timer->async_wait([timer, weak](boost::system::error_code ec) {
        auto self = std::static_pointer_cast<ChannelImpl>(weak.lock());
        if (ec || !self) return;
        self->pc_->post([self] {
            if (self->has_closed()) return;
            log::debug(kLog, "webrtcbin never reported the channel's close", {{"label", self->label()}});
            self->fire_closed();
            self->pc_->channel_close_done();
        });
    });
}

}  // namespace common::rtc::detail
