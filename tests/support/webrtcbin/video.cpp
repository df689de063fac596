// The H.264 sample track: appsrc ! rtph264pay ! capsfilter ! webrtcbin.sink_N.
#include <algorithm>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include "common/core/log.h"
#include "support/webrtcbin/wrapper.h"

namespace common::rtc::detail {

namespace {

// Compared exactly with the extmap URIs of the remote offer, and written back into the answer by
// add_to_answer.
constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// More than a key-frame interval's worth means the encoder sends no IDR: keep nothing then.
constexpr std::size_t kMaxSinceKeyBytes = 8u << 20;
// Requests for a key unit that come faster than this are answered once.
constexpr auto kCatchUpSpacing = std::chrono::milliseconds(250);

// Whether an Annex B access unit holds an IDR slice.
bool has_idr(std::span<const std::uint8_t> au) {
    // Scans for 00 00 01 start codes and reads the NAL type from the low 5 bits of the next byte.
    // For 00 00 01 67 (type 7) the scan goes on; for 00 00 01 65 (type 5) it returns true. A
    // non-IDR slice (type 1) ends the scan with false. Four-byte start codes match at their second
    // byte.
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            unsigned t = au[i + 3] & 0x1F;
            if (t == 5) return true;
            if (t == 1) return false;
            // Together with the loop's ++i, this resumes the scan just past the three start-code
            // bytes.
            i += 2;
        }
    return false;
}

// The extension id of the playout-delay header extension in a media section, if offered.
std::optional<int> playout_delay_id(const GstSDPMedia* m) {
    // For "3 <uri>" the id is 3. atoi also reads "3/sendonly <uri>" as 3, and text after the URI
    // is cut off.
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
        if (g_strcmp0(attr->key, "extmap") != 0 || !attr->value) continue;
        std::string_view v = attr->value;
        auto sp = v.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view uri = v.substr(sp + 1);
        uri = uri.substr(0, uri.find(' '));
        if (uri != kPlayoutDelayUri) continue;
        int id = std::atoi(std::string(v.substr(0, sp)).c_str());
        // one-byte header form only
        if (id >= 1 && id <= 14) return id;
    }
    return std::nullopt;
}

}  // namespace

// rtcp_ buffers at most 32 packets on the connection's io executor. rtcp_packet uses try_send, so
// a packet that arrives while the buffer is full is not queued.
TrackImpl::TrackImpl(std::shared_ptr<PcImpl> pc, std::string track_id, std::string stream_id)
    : pc_(std::move(pc)), track_id_(std::move(track_id)), stream_id_(std::move(stream_id)), rtcp_(pc_->io_executor(), 32) {}

// appsrc_ holds the extra reference taken at the end of link.
TrackImpl::~TrackImpl() {
    if (appsrc_) gst_object_unref(appsrc_);
}

bool TrackImpl::ended() const { return pc_->ended(); }

Task<void> TrackImpl::wait_ended() { return pc_->wait_ended(); }

// Runs once: any state other than Pending is final, and NoPayload makes every later write_sample
// fail.
void TrackImpl::link(GstElement* pipeline, GstElement* webrtc, const GstSDPMessage* remote) {
    std::lock_guard lk(mu_);
    if (link_ != Link::Pending) return;
    auto choice = choose_h264(remote);
    if (!choice) {
        link_ = Link::NoPayload;
        log::debug(kLog, "offer has no usable H.264 payload", {{"track", track_id_}});
        return;
    }
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filter) {
        for (GstElement* e : {src, pay, filter})
            if (e) gst_object_unref(e);
        link_ = Link::NoPayload;
        log::warn(kLog, "H.264 track elements are missing (appsrc, rtph264pay)");
        return;
    }
    GstCaps* src_caps = gst_caps_from_string(
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1");
    // do-timestamp is off because push_locked stamps each buffer itself. The source is live, never
    // blocks the writer, and caps its queue at 8 MiB.
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", static_cast<guint64>(8 << 20), nullptr);
    gst_caps_unref(src_caps);
    // config-interval -1 makes the payloader send SPS and PPS with every IDR, so a replay from
    // since_key_ decodes on its own.
    g_object_set(pay, "pt", static_cast<guint>(choice->payload), "config-interval", -1, "mtu", 1200u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    GstCaps* rtp_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                            G_TYPE_INT, choice->payload, nullptr);
    g_object_set(filter, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);

    // The extension id comes from the remote offer's chosen m-line; video_mline_ is kept for
    // add_to_answer.
    if (const auto* m = gst_sdp_message_get_media(remote, choice->mline)) playout_delay_id_ = playout_delay_id(m);
    video_mline_ = choice->mline;
    if (playout_delay_id_) {
        GstPad* out = gst_element_get_static_pad(pay, "src");
        gst_pad_add_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &TrackImpl::playout_delay_probe, GINT_TO_POINTER(*playout_delay_id_), nullptr);
        gst_object_unref(out);
    }
    {
        GstPad* out = gst_element_get_static_pad(src, "src");
        // The probe's data holds only a weak pointer, so an event after the track is freed does
        // nothing. The destroy notify frees that data along with the probe.
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &TrackImpl::key_unit_probe,
                          new WeakData<TrackImpl>{shared_from_this()}, [](gpointer p) {
                              delete static_cast<WeakData<TrackImpl>*>(p);
                          });
        gst_object_unref(out);
    }

    gst_bin_add_many(GST_BIN(pipeline), src, pay, filter, nullptr);
    std::string pad_name = "sink_" + std::to_string(choice->mline);
    GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
    GstPad* out = gst_element_get_static_pad(filter, "src");
    // Without a sink pad, no linking is attempted at all.
    bool ok_link = sink && gst_element_link_many(src, pay, filter, nullptr) && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (ok_link) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
            g_object_set(sink, "msid", stream_id_.c_str(), nullptr);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans) {
            GstCaps* pref = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                                G_TYPE_INT, choice->payload, "packetization-mode", G_TYPE_STRING, "1",
                                                "profile-level-id", G_TYPE_STRING, "42e01f", nullptr);
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", pref,
                         nullptr);
            gst_caps_unref(pref);
            gst_object_unref(trans);
        }
    }
    if (sink) gst_object_unref(sink);
    if (!ok_link) {
        log::warn(kLog, "H.264 track could not be linked", {{"pad", pad_name}});
        link_ = Link::NoPayload;
        return;
    }
    // The elements join an already running pipeline, so each is brought to its parent's state.
    for (GstElement* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
    appsrc_ = static_cast<GstElement*>(gst_object_ref(src));
    link_ = Link::Linked;
    log::debug(kLog, "H.264 track linked", {{"pad", pad_name}, {"payload", choice->payload}});
}

// Samples before the connection is up go nowhere, but the units from the latest IDR on are kept:
// once it is up (and whenever the viewer asks for a key unit) they go out at once, so the
// viewer decodes the current picture without waiting for the encoder's next IDR.
Status TrackImpl::write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration) {
    if (pc_->ended()) return Error("video track: the connection has ended");
    std::lock_guard lk(mu_);
    if (link_ == Link::NoPayload) return Error("video track: H.264 was not negotiated");
    // A negative duration counts as 0.
    auto dur = static_cast<GstClockTime>(duration.count() > 0 ? duration.count() : 0);
    const bool idr = has_idr(au);
    if (idr) {
        since_key_.clear();
        since_key_bytes_ = 0;
    }
    // Units before the first IDR are not kept. Past the 8 MiB cap the buffer empties (7.9 MiB kept
    // plus a 0.2 MiB unit, for example), and it stays empty until the next IDR.
    if (idr || !since_key_.empty()) {
        if (since_key_bytes_ + au.size() <= kMaxSinceKeyBytes) {
            since_key_.push_back(Unit{std::vector<std::uint8_t>(au.begin(), au.end()), dur});
            since_key_bytes_ += au.size();
        } else {
            since_key_.clear();
            since_key_bytes_ = 0;
        }
    }
    // The unit is still kept in since_key_ above; it is only not pushed yet.
    if (link_ == Link::Pending || !pc_->connected() || !appsrc_) return ok();  // nobody to send to yet
    // The current unit was just appended to since_key_, so it goes out as the last unit of the
    // replay and is not pushed twice.
    if (!caught_up_ && !since_key_.empty()) return catch_up_locked();
    caught_up_ = true;
    return push_locked(au, dur);
}

Status TrackImpl::push_locked(std::span<const std::uint8_t> au, GstClockTime duration) {
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    GstClockTime now = 0;
    if (GstClock* clock = gst_element_get_clock(appsrc_)) {
        // With no clock yet, now is 0.
        now = gst_clock_get_time(clock) - gst_element_get_base_time(appsrc_);
        gst_object_unref(clock);
    }
    // Timestamps advance by each sample's duration, but never run ahead of the clock: a burst of
    // samples (an encoder's first pictures come faster than their rate) would put them ahead for
    // good, and a viewer that plays by timestamps would show every later picture that much late.
    // They still rise by at least 1 ms, so no two pictures share one.
    GstClockTime pts = next_pts_ ? *next_pts_ : now;
    // For example, with next_pts_ at 500 ms, now at 400 ms and last_pts_ at 460 ms, pts becomes
    // max(400, 461) = 461 ms. A pts at or behind the clock is kept as it is.
    if (pts > now) pts = last_pts_ ? std::max(now, *last_pts_ + GST_MSECOND) : now;
    last_pts_ = pts;
    next_pts_ = pts + duration;
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = duration;
    // The appsrc takes over buf whether or not the push succeeds.
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (r != GST_FLOW_OK) return Error(std::string("video track: sample refused: ") + gst_flow_get_name(r));
    return ok();
}

// The kept units in a quick run: timestamps 1 ms apart, the last one with its own duration, so
// the samples that follow keep their spacing.
Status TrackImpl::catch_up_locked() {
    // Set before pushing, so a failed push does not restart the whole replay on the next sample.
    caught_up_ = true;
    last_catch_up_ = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < since_key_.size(); ++i) {
        const auto& u = since_key_[i];
        const bool last = i + 1 == since_key_.size();
        // For three kept 33 ms units, the durations are 1, 1 and 33 ms, so the next live sample
        // follows the last one by 33 ms.
        if (auto st = push_locked(u.bytes, last ? u.duration : std::min<GstClockTime>(u.duration, GST_MSECOND)); !st)
            return st;
    }
    return ok();
}

// Covers the case where the connection comes up while no new sample arrives to trigger the replay.
void TrackImpl::connection_up() {
    std::lock_guard lk(mu_);
    if (link_ != Link::Linked || !appsrc_ || caught_up_ || since_key_.empty() || !pc_->connected()) return;
    (void)catch_up_locked();
}

void TrackImpl::key_unit_requested() {
    std::lock_guard lk(mu_);
    // Before the first replay there is nothing to repeat; connection_up or write_sample sends it.
    if (link_ != Link::Linked || !appsrc_ || !caught_up_ || !pc_->connected()) return;
    // A request at 100 ms after the last replay is ignored; one at 300 ms replays.
    if (std::chrono::steady_clock::now() - last_catch_up_ < kCatchUpSpacing) return;
    log::debug(kLog, "key unit requested: the units since the latest IDR go again", {{"units", since_key_.size()}});
    (void)catch_up_locked();
}

// Upstream at appsrc: the payloader turns the viewer's picture-loss and full-intra requests
// into force-key-unit events.
GstPadProbeReturn TrackImpl::key_unit_probe(GstPad*, GstPadProbeInfo* info, gpointer d) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* st = ev ? gst_event_get_structure(ev) : nullptr;
    if (!st || !gst_structure_has_name(st, "GstForceKeyUnit")) return GST_PAD_PROBE_OK;
    // The work is posted through pc_ instead of running on the streaming thread that delivered the
    // event.
    if (auto self = lock_weak<TrackImpl>(d))
        self->pc_->post([self] { self->key_unit_requested(); });
    return GST_PAD_PROBE_OK;
}

namespace {

// min 0, max 0 (12 bits each): the viewer shows each picture as soon as it is decoded.
void add_playout_delay(GstBuffer* buf, int id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) return;
    const guint8 zero[3] = {0, 0, 0};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(id), zero, sizeof zero);
    gst_rtp_buffer_unmap(&rtp);
}

}  // namespace

GstPadProbeReturn TrackImpl::playout_delay_probe(GstPad*, GstPadProbeInfo* info, gpointer d) {
    const int id = GPOINTER_TO_INT(d);
    // The writable buffer is stored back into info, so downstream gets the buffer with the
    // extension, not the old shared one.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buf;
        add_playout_delay(buf, id);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) add_playout_delay(gst_buffer_list_get_writable(list, i), id);
    }
    return GST_PAD_PROBE_OK;
}

void TrackImpl::add_to_answer(GstSDPMessage* answer) const {
    std::lock_guard lk(mu_);
    // Acts only when the offer carried the extension and link chose a video m-line that exists in
    // this answer.
    if (!playout_delay_id_ || !video_mline_ || *video_mline_ >= gst_sdp_message_medias_len(answer)) return;
    auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, *video_mline_));
    // An answer that already names the extension is left alone, so it is never listed twice.
    if (playout_delay_id(m)) return;
    gst_sdp_media_add_attribute(m, "extmap", (std::to_string(*playout_delay_id_) + " " + kPlayoutDelayUri).c_str());
}

Task<Result<std::size_t>> TrackImpl::read_rtcp(std::span<std::uint8_t> buf) {
    // as_tuple turns a closed channel into an error code instead of an exception.
    auto [ec, packet] = co_await rtcp_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("video track: the connection has ended");
    // A packet longer than buf is truncated; the count of bytes copied is returned.
    std::size_t n = std::min(buf.size(), packet.size());
    std::copy_n(packet.begin(), n, buf.begin());
    co_return n;
}

void TrackImpl::rtcp_packet(std::vector<std::uint8_t> packet) { rtcp_.try_send(boost::system::error_code{}, std::move(packet)); }

void TrackImpl::connection_ended() {
    // Closing the channel ends any pending read_rtcp with an error.
    rtcp_.close();
    GstElement* src;
    {
        std::lock_guard lk(mu_);
        src = std::exchange(appsrc_, nullptr);
        since_key_.clear();
        since_key_bytes_ = 0;
    }
    // appsrc_ is taken under the lock but released outside it.
    if (src) gst_object_unref(src);
}

}  // namespace common::rtc::detail
