// Peer connections over webrtcbin.
#include "common/log.h"
#include "common/rtc_impl.h"

namespace common::rtc {

// Parses the server list first, so a bad URL fails before anything is built. Host-name resolution
// only starts here. The connection waits for it the first time ICE is applied, bounded by the
// two-second deadline set in the PcImpl constructor.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const std::vector<IceServer>& servers) {
    init();
    auto urls = detail::parse_ice_servers(servers);
    if (!urls) return urls.error();
    auto res = detail::HostResolution::start(*urls, detail::IoLife::of(Runtime::current().io()));
    auto pc = std::make_shared<detail::PcImpl>(std::move(*urls), std::move(res));
    // start() runs only after make_shared because its signal handlers need shared_from_this. On
    // failure the PcImpl is dropped with its last reference, and its destructor tears the pipeline
    // down.
    if (auto s = pc->start(); !s) return s.error();
    return std::shared_ptr<PeerConnection>(std::move(pc));
}

namespace detail {

namespace {

// Maps webrtcbin's connection-state values to the lowercase names that connection_state returns
// and mark_ended logs. Any value not listed, CLOSED included, reads "closed".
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

// Runs synchronously on whichever thread posts the message. Errors and warnings are only logged at
// debug level, with empty text for a missing error or detail.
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
    return GST_BUS_DROP;  // nobody runs a main loop for this bus
}

// Sets the boolean only when the object's class declares the property, so an agent without that
// property is left as it is rather than given an unknown property.
void set_if_exists(GObject* o, const char* prop, gboolean v) {
    if (o && g_object_class_find_property(G_OBJECT_GET_CLASS(o), prop)) g_object_set(o, prop, v, nullptr);
}

}  // namespace

// The resolve deadline is fixed at construction. Time that passes before the first offer or
// description counts against it, and apply_ice waits at most what is left.
PcImpl::PcImpl(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution)
    : io_(Runtime::current().io()),
      life_(IoLife::of(io_)),
      strand_(asio::make_strand(io_)),
      ice_(std::move(ice)),
      resolution_(std::move(resolution)),
      resolve_deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(2)) {}

// Handlers are disconnected before anything is released, so no signal reaches a dying object.
// rtpbin_ holds the reference that gst_bin_get_by_name returned, and it is dropped here.
PcImpl::~PcImpl() {
    for (gulong h : handlers_) g_signal_handler_disconnect(webrtc_, h);
    if (rtpbin_) {
        for (gulong h : rtpbin_handlers_) g_signal_handler_disconnect(rtpbin_, h);
        gst_object_unref(rtpbin_);
    }
    if (pipeline_) teardown(pipeline_);  // never set to NULL here: this may run on webrtcbin's thread
}

// Builds a pipeline holding only webrtcbin with max-bundle, so every m-line shares one transport.
// It must run once, after the object is owned by a shared_ptr. An early error leaves pipeline_ for
// the destructor to tear down.
Status PcImpl::start() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) return Error("webrtcbin is not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    // The sync handler sees each message on the posting thread, so errors reach the log without a
    // watch on the bus.
    gst_bus_set_sync_handler(bus, &bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    // The ICE object and its inner agent are reached through properties, so a build that lacks
    // either still starts. Both getters return new references, which are released below.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
        // Disabling ice-tcp and upnp leaves UDP candidates only and skips UPnP port mapping.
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

    // Every handler is connected with a weak reference. Each callback below first recovers the
    // PcImpl with lock_weak and returns if it has expired, so GStreamer threads never keep the
    // connection alive.
    auto self = shared_from_this();
    handlers_ = {
        connect_weak(webrtc_, "on-ice-candidate", G_CALLBACK(&PcImpl::cb_candidate), self),
        connect_weak(webrtc_, "notify::connection-state", G_CALLBACK(&PcImpl::cb_conn_state), self),
        connect_weak(webrtc_, "notify::ice-connection-state", G_CALLBACK(&PcImpl::cb_ice_conn_state), self),
        connect_weak(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&PcImpl::cb_gathering), self),
        connect_weak(webrtc_, "on-data-channel", G_CALLBACK(&PcImpl::cb_data_channel), self),
        connect_weak(webrtc_, "pad-added", G_CALLBACK(&PcImpl::cb_pad_added), self),
    };
    // webrtcbin's internal rtpbin is found by name. Without it, no RTCP probe is installed and a
    // track's read_rtcp gets nothing.
    rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (rtpbin_) rtpbin_handlers_.push_back(connect_weak(rtpbin_, "pad-added", G_CALLBACK(&PcImpl::cb_rtpbin_pad), self));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Error("webrtcbin does not start");
    return ok();
}

// ---- callbacks on GStreamer's threads: copy, then post ----

void PcImpl::cb_candidate(GstElement*, guint mline, gchar* cand, gpointer d) {
    // The candidate text is copied before posting because cand belongs to the signal emission. On
    // the strand, mid and ufrag are read from the local description at the same m-line index; with
    // no local description they stay unset. The callback is copied under mu_ and called after the
    // lock is released.
    auto self = lock_weak<PcImpl>(d);
    if (!self || !cand) return;
    self->post([self, mline, text = std::string(cand)] {
        CandidateInit c;
        c.candidate = text;
        c.sdpMLineIndex = static_cast<std::uint16_t>(mline);
        if (auto desc = self->description("local-description")) {
            c.sdpMid = media_mid(desc->sdp, mline);
            c.usernameFragment = media_ufrag(desc->sdp, mline);
        }
        std::function<void(std::optional<CandidateInit>)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->candidate_cb_;
        }
        if (cb) cb(std::move(c));
    });
}

// Once close() has run, state_ no longer follows webrtcbin, so connection_state keeps reporting
// "closed". FAILED and CLOSED end the connection. CONNECTED stores self_, a strong self-reference
// that keeps the connection alive without user references until ended_on_strand moves it out. The
// ended() check stops it being stored after the end has already run.
void PcImpl::cb_conn_state(GObject* o, GParamSpec*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    GstWebRTCPeerConnectionState st;
    g_object_get(o, "connection-state", &st, nullptr);
    if (!self->closed_) self->state_ = st;
    log::debug(kLog, "connection state", {{"state", state_name(st)}});
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        self->mark_ended(state_name(st));
    } else if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        self->post([self] {
            std::lock_guard lk(self->mu_);
            if (!self->ended()) self->self_ = self;
        });
    }
}

// Only logged. The ICE state drives nothing; ending is decided from connection-state alone.
void PcImpl::cb_ice_conn_state(GObject* o, GParamSpec*, gpointer) {
    GstWebRTCICEConnectionState st;
    g_object_get(o, "ice-connection-state", &st, nullptr);
    log::debug(kLog, "ICE connection state", {{"state", static_cast<int>(st)}});
}

void PcImpl::cb_gathering(GObject* o, GParamSpec*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    GstWebRTCICEGatheringState st;
    g_object_get(o, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    // Through the strand, behind the candidates posted before it: a waiter for "complete"
    // resumes after every candidate callback has run.
    self->post([self] {
        // gathered_ is set before the once-only check, so wait_gathering_complete wakes even on a
        // repeated COMPLETE. The exchange lets the null end-of-candidates reach the handler at
        // most once.
        self->gathered_.set();
        if (self->end_of_candidates_sent_.exchange(true)) return;
        std::function<void(std::optional<CandidateInit>)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->candidate_cb_;
        }
        if (cb) cb(std::nullopt);
    });
}

// Handles channels the peer opens. After the end, the wrapped channel is neither tracked nor
// reported. Otherwise it joins channels_, so close and ended_on_strand reach it, and channel_cb_
// receives it on the strand.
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
        std::function<void(std::shared_ptr<DataChannel>)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->channel_cb_;
        }
        if (cb) cb(c);
    });
}

// Sink pads, such as the one a track requests, are ignored. Only source pads carry incoming media.
void PcImpl::cb_pad_added(GstElement*, GstPad* pad, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // Incoming media must be linked from here: an unlinked pad stops the stream.
    self->link_incoming(pad);
}

// Only rtpbin's recv_rtcp_sink_ pads are probed, so only RTCP arriving from the peer is seen. The
// heap WeakData is deleted by the destroy notify when the probe goes away.
void PcImpl::cb_rtpbin_pad(GstElement*, GstPad* pad, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return;
    gchar* name = gst_pad_get_name(pad);
    bool rtcp_in = g_str_has_prefix(name, "recv_rtcp_sink_");
    g_free(name);
    if (!rtcp_in) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PcImpl::rtcp_probe, new WeakData<PcImpl>{self},
                      [](gpointer p) { delete static_cast<WeakData<PcImpl>*>(p); });
}

// Copies each incoming RTCP buffer for the current H.264 track. With no track, or once the PcImpl
// is gone, the buffer passes untouched. The probe always returns OK, so no data is dropped in the
// pipeline.
GstPadProbeReturn PcImpl::rtcp_probe(GstPad*, GstPadProbeInfo* info, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!self || !buf) return GST_PAD_PROBE_OK;
    std::shared_ptr<TrackImpl> track;
    {
        std::lock_guard lk(self->mu_);
        track = self->track_.lock();
    }
    if (!track) return GST_PAD_PROBE_OK;
    std::vector<std::uint8_t> bytes(gst_buffer_get_size(buf));
    gst_buffer_extract(buf, 0, bytes.data(), bytes.size());
    self->life_->run([&] { track->rtcp_packet(std::move(bytes)); });
    return GST_PAD_PROBE_OK;
}

// Runs for each decoded frame on the decoder's src pad. Width and height keep VideoFrameInfo's
// defaults while the pad has no caps. Each frame posts its own call to frame_cb_ on the strand.
GstPadProbeReturn PcImpl::frame_probe(GstPad* pad, GstPadProbeInfo*, gpointer d) {
    auto self = lock_weak<PcImpl>(d);
    if (!self) return GST_PAD_PROBE_OK;
    VideoFrameInfo f;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &f.width);
        gst_structure_get_int(s, "height", &f.height);
        gst_caps_unref(caps);
    }
    self->post([self, f] {
        std::function<void(VideoFrameInfo)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->frame_cb_;
        }
        if (cb) cb(f);
    });
    return GST_PAD_PROBE_OK;
}

// Every incoming source pad ends in a fakesink so the stream keeps moving. A depayloader and
// decoder are put in front only for H.264 when add_h264_receiver has set frame_cb_. For example, a
// pad with encoding-name VP8 gives h264 false and a chain of just the fakesink; a pad without caps
// counts as H.264.
void PcImpl::link_incoming(GstPad* pad) {
    // The pad's caps may come only with the first buffer; the transceivers we add are H.264.
    bool h264 = true;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const gchar* enc = gst_caps_is_empty(caps) ? nullptr
                                                   : gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
        h264 = !enc || g_ascii_strcasecmp(enc, "H264") == 0;
        gst_caps_unref(caps);
    }
    bool decode;
    {
        std::lock_guard lk(mu_);
        decode = h264 && frame_cb_;
    }
    log::debug(kLog, "incoming stream", {{"h264", h264}, {"decode", decode}});
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // With sync FALSE the sink takes buffers as they arrive, not on the clock. With async FALSE it
    // does not hold up the running pipeline's state change.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    std::vector<GstElement*> chain;
    if (decode) {
        GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* dec = gst_element_factory_make("avdec_h264", nullptr);
        if (depay && dec) {
            chain = {depay, dec};
            GstPad* out = gst_element_get_static_pad(dec, "src");
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &PcImpl::frame_probe,
                              new WeakData<PcImpl>{shared_from_this()},
                              [](gpointer p) { delete static_cast<WeakData<PcImpl>*>(p); });
            gst_object_unref(out);
        } else {
            log::warn(kLog, "H.264 decoder missing (rtph264depay, avdec_h264)");
            for (GstElement* e : {depay, dec})
                if (e) gst_object_unref(e);
        }
    }
    chain.push_back(sink);
    // New elements in a running pipeline start in NULL. They are added, linked in order and
    // brought to the parent's state before webrtcbin's pad is linked to the first one, which is
    // the depayloader or the fakesink.
    for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline_), e);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    GstPad* in = gst_element_get_static_pad(chain.front(), "sink");
    if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) log::debug(kLog, "incoming stream not linked");
    gst_object_unref(in);
}

// ---- end of the connection ----

void PcImpl::mark_ended(const char* why) {
    // The exchange makes the end run once, whether it comes from FAILED, CLOSED or close(). The
    // strand step holds a strong reference, so it still runs if the user's last reference is
    // dropped meanwhile.
    if (ended_.exchange(true)) return;
    log::debug(kLog, "connection ended", {{"why", why}});
    post([self = shared_from_this()] { self->ended_on_strand(); });
}

// channels_ is emptied and self_ moved out under mu_, and channels and track are told outside the
// lock. keep drops the self-reference only when this returns, after the notifications, which may
// destroy the PcImpl then.
void PcImpl::ended_on_strand() {
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    std::shared_ptr<TrackImpl> track;
    std::shared_ptr<PcImpl> keep;
    {
        std::lock_guard lk(mu_);
        channels.swap(channels_);
        track = track_.lock();
        keep = std::move(self_);
    }
    for (auto& c : channels) c->connection_ended();
    if (track) track->connection_ended();
}

// Repeat calls do nothing. Channels are closed from a copy, so channels_ is left for
// ended_on_strand to empty. state_ is set by hand because cb_conn_state stops updating it once
// closed_ is set. teardown gets its own reference, since the destructor still passes pipeline_.
void PcImpl::close() {
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
        std::lock_guard lk(mu_);
        channels = channels_;
    }
    for (auto& c : channels) c->close();  // tells the peer at once
    state_ = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    mark_ended("closed");
    teardown(static_cast<GstElement*>(gst_object_ref(pipeline_)));
}

std::string PcImpl::connection_state() const { return state_name(state_.load()); }

// ---- handlers and media ----

void PcImpl::on_local_candidate(std::function<void(std::optional<CandidateInit>)> cb) {
    std::lock_guard lk(mu_);
    candidate_cb_ = std::move(cb);
}

void PcImpl::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
    std::lock_guard lk(mu_);
    channel_cb_ = std::move(cb);
}

// Only one live track per connection. track_ is weak, so after the returned track is dropped
// another can be added. If a remote description is already set, the track links now; otherwise
// set_description links it later.
Result<std::shared_ptr<VideoTrack>> PcImpl::add_h264_track(const std::string& track_id, const std::string& stream_id) {
    if (closed_) return Error("the connection is closed");
    auto t = std::make_shared<TrackImpl>(shared_from_this(), track_id, stream_id);
    {
        std::lock_guard lk(mu_);
        if (track_.lock()) return Error("the connection has an H.264 track already");
        track_ = t;
    }
    if (have_remote_) {
        if (auto desc = description("remote-description")) t->link(pipeline_, webrtc_, desc->sdp);
    }
    return std::shared_ptr<VideoTrack>(t);
}

// frame_cb_ is stored before the receive-only transceiver is added, so link_incoming finds it when
// the pad appears. A second call adds another transceiver and replaces the callback.
Status PcImpl::add_h264_receiver(std::function<void(VideoFrameInfo)> on_frame) {
    if (closed_) return Error("the connection is closed");
    {
        std::lock_guard lk(mu_);
        frame_cb_ = std::move(on_frame);
    }
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    if (!trans) return Error("webrtcbin refused the H.264 transceiver");
    gst_object_unref(trans);
    return ok();
}

// The null options mean webrtcbin's defaults. The signal's reference is released after wrapping.
// On an ended connection the channel is still returned, but it is not tracked.
Result<std::shared_ptr<DataChannel>> PcImpl::create_data_channel(const std::string& label) {
    if (closed_) return Error("the connection is closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return Error("webrtcbin refused the data channel \"" + label + "\"");
    auto c = ChannelImpl::wrap(shared_from_this(), ch);
    g_object_unref(ch);
    std::lock_guard lk(mu_);
    if (!ended()) channels_.push_back(c);
    return std::shared_ptr<DataChannel>(c);
}

// ---- descriptions ----

std::shared_ptr<GstWebRTCSessionDescription> PcImpl::description(const char* property) const {
    // Returns an owning pointer, freed with gst_webrtc_session_description_free, or null while the
    // property is unset.
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, property, &d, nullptr);
    if (!d) return nullptr;
    return std::shared_ptr<GstWebRTCSessionDescription>(d, gst_webrtc_session_description_free);
}

// The first check skips the wait once the servers are applied. The exchange after the wait lets
// only one of several concurrent callers, such as create_offer racing set_remote_description,
// write them. Whatever resolved by the deadline goes to build_stack_ice.
Task<void> PcImpl::apply_ice() {
    if (ice_applied_) co_return;
    auto resolved = co_await resolution_->wait_async(resolve_deadline_);
    if (ice_applied_.exchange(true)) co_return;
    StackIce cfg = build_stack_ice(ice_, resolved);
    if (cfg.stun_server) g_object_set(webrtc_, "stun-server", cfg.stun_server->c_str(), nullptr);
    for (const auto& t : cfg.turn_servers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", t.c_str(), &added);
        if (!added) log::debug(kLog, "webrtcbin refused a TURN server");
    }
}

// Shared body of create_offer and create_answer. signal names webrtcbin's action, field the key in
// the reply structure, and type the Description's type. ICE servers are applied first so gathering
// can use them.
Task<Result<Description>> PcImpl::create(const char* signal, const char* field, const char* type) {
    if (closed_) co_return Error("the connection is closed");
    co_await apply_ice();
    PromiseCall call(life_);
    g_signal_emit_by_name(webrtc_, signal, nullptr, call.promise());
    auto reply = co_await call.wait(signal);
    if (!reply) co_return reply.error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*reply || !gst_structure_get(reply->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
        co_return Error(std::string(signal) + ": webrtcbin gave no description");
    // The attribute goes into the returned text so the peer learns the message limit.
    add_max_message_size(desc->sdp);
    Description out{type, sdp_text(desc->sdp)};
    gst_webrtc_session_description_free(desc);
    co_return out;
}

Task<Result<Description>> PcImpl::create_offer() { return create("create-offer", "offer", "offer"); }
Task<Result<Description>> PcImpl::create_answer() { return create("create-answer", "answer", "answer"); }

// Only "offer" and "answer" are accepted. The SDP is parsed before apply_ice, so bad text fails
// without waiting on host resolution. A local description gets the max-message-size attribute
// before it is applied.
Task<Status> PcImpl::set_description(const Description& d, bool local) {
    const char* what = local ? "set-local-description" : "set-remote-description";
    if (closed_) co_return Error("the connection is closed");
    GstWebRTCSDPType type;
    if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else co_return Error("unsupported description type \"" + d.type + "\"");
    auto sdp = parse_sdp(d.sdp);
    if (!sdp) co_return sdp.error();
    if (local) add_max_message_size(sdp->get());
    co_await apply_ice();
    // release() hands the parsed message to the new description.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp->release());
    PromiseCall call(life_);
    g_signal_emit_by_name(webrtc_, what, desc, call.promise());
    gst_webrtc_session_description_free(desc);
    auto reply = co_await call.wait(what);
    if (!reply) co_return reply.error();
    // A pending track is linked after the remote description is applied, because choosing its
    // payload and m-line needs that description.
    if (!local) {
        have_remote_ = true;
        std::shared_ptr<TrackImpl> track;
        {
            std::lock_guard lk(mu_);
            track = track_.lock();
        }
        if (track) {
            if (auto rd = description("remote-description")) track->link(pipeline_, webrtc_, rd->sdp);
        }
    }
    co_return ok();
}

Task<Status> PcImpl::set_remote_description(const Description& d) { return set_description(d, false); }
Task<Status> PcImpl::set_local_description(const Description& d) { return set_description(d, true); }

Task<void> PcImpl::wait_gathering_complete() {
    // Waits at most five seconds, then goes on either way.
    bool complete = co_await gathered_.wait(std::chrono::seconds(5));
    if (!complete) log::debug(kLog, "ICE gathering not complete after 5 s; going on with what there is");
}

std::optional<Description> PcImpl::local_description() {
    auto d = description("local-description");
    if (!d) return std::nullopt;
    return Description{gst_webrtc_sdp_type_to_string(d->type), sdp_text(d->sdp)};
}

// Needs a remote description first. An empty candidate means end of candidates and is accepted
// without reaching webrtcbin. sdpMLineIndex wins over sdpMid. For example, against a remote with
// one m-line, index 1 is refused because 1 >= 1.
Task<Status> PcImpl::add_ice_candidate(const CandidateInit& c) {
    if (closed_) co_return Error("the connection is closed");
    auto remote = have_remote_ ? description("remote-description") : nullptr;
    if (!remote) co_return Error("no remote description yet");
    if (c.candidate.empty()) co_return ok();  // end of candidates
    if (!candidate_parses(c.candidate)) co_return Error("candidate does not parse");
    std::optional<unsigned> mline;
    if (c.sdpMLineIndex) mline = *c.sdpMLineIndex;
    else if (c.sdpMid) mline = mline_of_mid(remote->sdp, *c.sdpMid);
    if (!mline || *mline >= gst_sdp_message_medias_len(remote->sdp))
        co_return Error("candidate names no m-line of the remote description");
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, c.candidate.c_str());
    co_return ok();
}

}  // namespace detail
}  // namespace common::rtc
