// Peer connections over webrtcbin: set-up, webrtcbin's callbacks and the end of a connection.
#include <algorithm>

#include "common/core/log.h"
#include "support/webrtcbin/webrtcbin.h"
#include "support/webrtcbin/wrapper.h"

#include <gst/webrtc/sctptransport.h>

namespace testsupport::webrtcbin {

using namespace common;
using namespace common::rtc;

Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& servers) {
    init();
    auto urls = detail::parse_ice_servers(servers);
    if (!urls) return urls.error();
    auto res = detail::HostResolution::start(*urls, detail::IoLife::of(Runtime::current().io()));
    auto pc = std::make_shared<detail::PcImpl>(std::move(*urls), std::move(res));
    if (auto s = pc->start(); !s) return s.error();
    // The handle has a count of its own: when the last one goes, a connection that never
    // connected is closed (channels hold the connection, not a handle).
    detail::PcImpl* raw = pc.get();
    return std::shared_ptr<PeerConnection>(raw, [pc = std::move(pc)](PeerConnection*) { pc->handles_gone(); });
}

}  // namespace testsupport::webrtcbin

namespace common::rtc {
namespace detail {

namespace {

constexpr auto kCloseLinger = std::chrono::seconds(1);

const char* state_name(int s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
        default: return "closed";
    }
}

ConnectionState state_of(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
        default: return ConnectionState::Closed;
    }
}

GstBusSyncReply bus_message(GstBus*, GstMessage* m, gpointer) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &dbg);
        else gst_message_parse_warning(m, &err, &dbg);
        log::debug(kLog, "pipeline message", {{"from", GST_OBJECT_NAME(GST_MESSAGE_SRC(m))},
                                              {"e", err ? err->message : ""}, {"detail", dbg ? dbg : ""}});
        if (err) g_error_free(err);
        g_free(dbg);
    }
    // Nobody runs a main loop for this bus. A dropped message is the handler's to free: each
    // one holds a reference to the element that posted it, and a message kept alive keeps the
    // whole webrtcbin (its ICE thread and sockets) alive.
    gst_message_unref(m);
    return GST_BUS_DROP;
}

void set_if_exists(GObject* o, const char* prop, gboolean v) {
    if (o && g_object_class_find_property(G_OBJECT_GET_CLASS(o), prop)) g_object_set(o, prop, v, nullptr);
}

}  // namespace

PcImpl::PcImpl(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution)
    : io_(Runtime::current().io()),
      life_(IoLife::of(io_)),
      strand_(asio::make_strand(io_)),
      ice_(std::move(ice)),
      resolution_(std::move(resolution)),
      resolve_deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(2)) {}

// May run on webrtcbin's thread (a callback held the last reference): release_gst never sets
// the pipeline's state here.
PcImpl::~PcImpl() { release_gst(); }

Status PcImpl::start() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) return Error("webrtcbin is not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, &bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
        set_if_exists(G_OBJECT(ice), "ice-tcp", FALSE);
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            set_if_exists(agent, "upnp", FALSE);
            set_if_exists(agent, "ice-tcp", FALSE);
            // without it a vanished peer is never noticed
            set_if_exists(agent, "keepalive-conncheck", TRUE);
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    watch(webrtc_, "on-ice-candidate", G_CALLBACK(&PcImpl::cb_candidate));
    watch(webrtc_, "notify::connection-state", G_CALLBACK(&PcImpl::cb_conn_state));
    watch(webrtc_, "notify::ice-connection-state", G_CALLBACK(&PcImpl::cb_ice_conn_state));
    watch(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&PcImpl::cb_gathering));
    watch(webrtc_, "on-data-channel", G_CALLBACK(&PcImpl::cb_data_channel));
    watch(webrtc_, "pad-added", G_CALLBACK(&PcImpl::cb_pad_added));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Error("webrtcbin does not start");
    return ok();
}

ElementRef PcImpl::webrtc() const {
    std::lock_guard lk(gst_mu_);
    return ElementRef(webrtc_ ? static_cast<GstElement*>(gst_object_ref(webrtc_)) : nullptr);
}

ElementRef PcImpl::pipeline() const {
    std::lock_guard lk(gst_mu_);
    return ElementRef(pipeline_ ? static_cast<GstElement*>(gst_object_ref(pipeline_)) : nullptr);
}

void PcImpl::watch(gpointer obj, const char* signal, GCallback cb) {
    gulong id = connect_weak(obj, signal, cb, shared_from_this());
    std::lock_guard lk(gst_mu_);
    watches_.push_back(Watch{G_OBJECT(g_object_ref(obj)), id});
}

void PcImpl::watch_transports() {
    auto w = webrtc();
    if (!w) return;
    std::vector<GObject*> found;
    GObject* sctp = nullptr;
    g_object_get(w.get(), "sctp-transport", &sctp, nullptr);
    if (sctp) {
        found.push_back(sctp);
        GObject* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        if (dtls) found.push_back(dtls);
    }
    GArray* trans = nullptr;
    g_signal_emit_by_name(w.get(), "get-transceivers", &trans);
    for (guint i = 0; trans && i < trans->len; ++i) {
        auto* t = g_array_index(trans, GstWebRTCRTPTransceiver*, i);
        GObject* sender = nullptr;
        if (t) g_object_get(t, "sender", &sender, nullptr);
        GObject* dtls = nullptr;
        if (sender) g_object_get(sender, "transport", &dtls, nullptr);
        if (sender) g_object_unref(sender);
        if (dtls) found.push_back(dtls);
    }
    if (trans) g_array_unref(trans);
    for (GObject* o : found) {
        bool known;
        {
            std::lock_guard lk(gst_mu_);
            known = std::any_of(watches_.begin(), watches_.end(), [&](const Watch& x) { return x.obj == o; });
        }
        if (!known && !ended()) {
            watch(o, "notify::state", G_CALLBACK(&PcImpl::cb_transport_state));
            transport_state(o);  // it may have closed already
        }
        g_object_unref(o);
    }
}

void PcImpl::release_gst() {
    GstElement* pipeline;
    std::vector<Watch> watches;
    {
        std::lock_guard lk(gst_mu_);
        pipeline = std::exchange(pipeline_, nullptr);
        webrtc_ = nullptr;
        watches.swap(watches_);
    }
    for (auto& w : watches) {
        g_signal_handler_disconnect(w.obj, w.id);
        g_object_unref(w.obj);
    }
    if (pipeline) teardown(pipeline);
}

// ---- callbacks on GStreamer's threads: copy, then post ----

void PcImpl::cb_candidate(GstElement*, guint mline, gchar* cand, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self || !cand) return;
    ++self->candidates_posted_;
    self->post([self, mline, text = std::string(cand)] { self->local_candidate(text, mline); });
}

void PcImpl::local_candidate(const std::string& text, guint mline) {
    CandidateInit c;
    c.candidate = text;
    c.sdpMLineIndex = static_cast<std::uint16_t>(mline);
    if (auto desc = description("local-description")) {
        c.sdpMid = media_mid(desc->sdp, mline);
        c.usernameFragment = media_ufrag(desc->sdp, mline);
    }
    std::function<void(std::optional<CandidateInit>)> cb;
    {
        std::lock_guard lk(mu_);
        cb = candidate_cb_;
    }
    if (cb) cb(std::move(c));
    {
        // counted once its callback has run: a waiter that sees it may return
        std::lock_guard lk(mu_);
        ++candidates_run_;
        last_candidate_ = std::chrono::steady_clock::now();
    }
    gather_bell_.ring();
}

void PcImpl::cb_conn_state(GObject* o, GParamSpec*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    GstWebRTCPeerConnectionState st;
    g_object_get(o, "connection-state", &st, nullptr);
    if (!self->ended()) {
        self->state_.set(state_of(st));
        self->post([self] { self->state_.report(); });
    }
    log::debug(kLog, "connection state", {{"state", state_name(st)}});
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        self->mark_ended(state_name(st));
    } else if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        self->connected_once_ = true;
        self->post([self] {
            std::lock_guard lk(self->mu_);
            if (!self->ended()) self->self_ = self;
        });
    }
}

void PcImpl::cb_ice_conn_state(GObject* o, GParamSpec*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    GstWebRTCICEConnectionState st;
    g_object_get(o, "ice-connection-state", &st, nullptr);
    log::debug(kLog, "ICE connection state", {{"state", static_cast<int>(st)}});
    if (st == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) self->mark_ended("ICE failed");
    else if (st == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) self->mark_ended("ICE closed");
}

void PcImpl::cb_transport_state(GObject* o, GParamSpec*, gpointer d) {
    if (auto self = lock_weak<PcImpl>(d)) self->transport_state(o);
}

// The SCTP association or the DTLS transport under it: either closing ends the connection,
// long before ICE keepalives would notice that the peer has gone.
void PcImpl::transport_state(GObject* o) {
    if (GST_IS_WEBRTC_SCTP_TRANSPORT(o)) {
        GstWebRTCSCTPTransportState st;
        g_object_get(o, "state", &st, nullptr);
        log::debug(kLog, "SCTP transport state", {{"state", static_cast<int>(st)}});
        if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) mark_ended("SCTP association closed");
    } else if (GST_IS_WEBRTC_DTLS_TRANSPORT(o)) {
        GstWebRTCDTLSTransportState st;
        g_object_get(o, "state", &st, nullptr);
        log::debug(kLog, "DTLS transport state", {{"state", static_cast<int>(st)}});
        if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) mark_ended("DTLS closed");
        else if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) mark_ended("DTLS failed");
    }
}

void PcImpl::cb_gathering(GObject* o, GParamSpec*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    GstWebRTCICEGatheringState st;
    g_object_get(o, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    // Through the strand, behind the candidates posted before it: a waiter for "complete"
    // resumes after every candidate callback has run.
    self->post([self] { self->gathering_done(); });
}

// The end of candidates, once: the callback hears it and is let go (with what it holds).
void PcImpl::gathering_done() {
    std::function<void(std::optional<CandidateInit>)> cb;
    {
        std::lock_guard lk(mu_);
        if (gathered_) return;
        gathered_ = true;
        cb = std::move(candidate_cb_);
        candidate_cb_ = nullptr;
    }
    gather_bell_.ring();
    if (cb) cb(std::nullopt);
}

void PcImpl::cb_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self || !ch) return;
    // Handlers go on here, at once: the channel comes open and its first messages may follow.
    auto c = ChannelImpl::wrap(self, ch);
    {
        std::lock_guard lk(self->mu_);
        if (self->ended()) return;
        self->channels_.push_back(c);
    }
    self->post([self, c] {
        self->watch_transports();
        std::function<void(std::shared_ptr<DataChannel>)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->channel_cb_;
        }
        if (cb) cb(c);
    });
}

void PcImpl::cb_pad_added(GstElement*, GstPad* pad, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // Incoming media must be linked from here: an unlinked pad stops the stream.
    self->link_incoming(pad);
}

void PcImpl::link_incoming(GstPad* pad) {
    auto pipe = pipeline();
    if (!pipe) return;
    // The pad's caps may come only with the first buffer; the transceivers we add are H.264.
    bool h264 = true;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const gchar* enc = gst_caps_is_empty(caps) ? nullptr
                                                   : gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
        h264 = !enc || g_ascii_strcasecmp(enc, "H264") == 0;
        gst_caps_unref(caps);
    }
    IncomingSink sink;
    {
        std::lock_guard lk(mu_);
        if (h264) sink = incoming_sink_;
    }
    log::debug(kLog, "incoming stream", {{"h264", h264}, {"decode", static_cast<bool>(sink)}});
    if (sink && sink(pipe.get(), pad)) return;
    // an unlinked pad stops the stream
    GstElement* fake = gst_element_factory_make("fakesink", nullptr);
    g_object_set(fake, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipe.get()), fake);
    gst_element_sync_state_with_parent(fake);
    GstPad* in = gst_element_get_static_pad(fake, "sink");
    if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) log::debug(kLog, "incoming stream not linked");
    gst_object_unref(in);
}

// ---- end of the connection ----

void PcImpl::mark_ended(const char* why) {
    if (ended_.exchange(true)) return;
    if (state_.get() != ConnectionState::Failed) state_.set(ConnectionState::Closed);
    log::debug(kLog, "connection ended", {{"why", why}});
    post([self = shared_from_this()] { self->ended_on_strand(); });
}

void PcImpl::ended_on_strand() {
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    std::shared_ptr<PcImpl> keep;
    std::function<void(std::optional<CandidateInit>)> candidate_cb;
    std::function<void(std::shared_ptr<DataChannel>)> channel_cb;
    IncomingSink incoming_sink;
    bool end_of_candidates;
    {
        std::lock_guard lk(mu_);
        channels.swap(channels_);
        keep = std::move(self_);
        end_of_candidates = !gathered_;
        gathered_ = true;
        candidate_cb = std::move(candidate_cb_);
        channel_cb = std::move(channel_cb_);
        incoming_sink = std::move(incoming_sink_);
        candidate_cb_ = nullptr;
        channel_cb_ = nullptr;
        incoming_sink_ = nullptr;
    }
    for (auto& c : channels) c->connection_ended();
    if (end_of_candidates && candidate_cb) candidate_cb(std::nullopt);
    state_.end();
    ended_event_.set();
    gather_bell_.ring();
    // Closed here: the channels' closes are on their way to the peer, the only word of our
    // leaving it gets (tearing webrtcbin down sends no SCTP abort); they take milliseconds.
    const bool linger = closed_ && std::any_of(channels.begin(), channels.end(), [](auto& c) { return !c->closing_done(); });
    if (!linger) {
        for (auto& c : channels) c->release();
        release_gst();
        return;
    }
    {
        std::lock_guard lk(mu_);
        lingering_ = std::move(channels);
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, kCloseLinger);
    timer->async_wait(asio::bind_executor(strand_, [self = shared_from_this(), timer](boost::system::error_code) {
        self->end_lingering();
    }));
}

void PcImpl::channel_close_done() {
    {
        std::lock_guard lk(mu_);
        if (lingering_.empty()) return;
        for (auto& c : lingering_)
            if (!c->closing_done()) return;
    }
    end_lingering();
}

void PcImpl::end_lingering() {
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
        std::lock_guard lk(mu_);
        channels.swap(lingering_);
    }
    if (channels.empty()) return;
    for (auto& c : channels) c->release();
    release_gst();
}

void PcImpl::channel_closed() {
    {
        std::lock_guard lk(mu_);
        if (channels_.empty()) return;
        for (auto& c : channels_)
            if (!c->has_closed()) return;
    }
    mark_ended("every data channel closed");
}

Task<void> PcImpl::wait_ended() { (void)co_await ended_event_.wait(); }

void PcImpl::close() {
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
        std::lock_guard lk(mu_);
        channels = channels_;
    }
    for (auto& c : channels) c->close();  // tells the peer at once
    mark_ended("closed");
}

void PcImpl::handles_gone() { close_unheld(shared_from_this(), have_remote_.load(), io_, strand_); }


// ---- handlers and media ----

void PcImpl::on_local_candidate(std::function<void(std::optional<CandidateInit>)> cb) {
    std::lock_guard lk(mu_);
    if (!gathered_) candidate_cb_ = std::move(cb);
}

void PcImpl::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
    std::lock_guard lk(mu_);
    if (!ended()) channel_cb_ = std::move(cb);
}

Result<std::shared_ptr<VideoTrack>> PcImpl::add_h264_track(const std::string&, const std::string&) {
    return Error("the webrtcbin test peer sends no video");
}

Status PcImpl::add_receiver(IncomingSink sink, bool nack) {
    auto w = webrtc();
    if (closed_ || !w) return Error("the connection is closed");
    {
        std::lock_guard lk(mu_);
        incoming_sink_ = std::move(sink);
    }
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(w.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    if (!trans) return Error("webrtcbin refused the H.264 transceiver");
    if (nack && g_object_class_find_property(G_OBJECT_GET_CLASS(trans), "do-nack")) g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_object_unref(trans);
    return ok();
}

Result<std::shared_ptr<DataChannel>> PcImpl::create_data_channel(const std::string& label) {
    auto w = webrtc();
    if (closed_ || !w) return Error("the connection is closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(w.get(), "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return Error("webrtcbin refused the data channel \"" + label + "\"");
    auto c = ChannelImpl::wrap(shared_from_this(), ch);
    g_object_unref(ch);
    std::lock_guard lk(mu_);
    if (!ended()) channels_.push_back(c);
    return std::shared_ptr<DataChannel>(c);
}

}  // namespace detail
}  // namespace common::rtc
