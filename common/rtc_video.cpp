// The H.264 sample track: appsrc ! rtph264pay ! capsfilter ! webrtcbin.sink_N.
#include <gst/app/gstappsrc.h>

#include "common/log.h"
#include "common/rtc_impl.h"

namespace common::rtc::detail {

// The RTCP channel holds 32 packets. rtcp_packet uses try_send, so packets that arrive while the
// channel is full are dropped.
TrackImpl::TrackImpl(std::shared_ptr<PcImpl> pc, std::string track_id, std::string stream_id)
    : pc_(std::move(pc)), track_id_(std::move(track_id)), stream_id_(std::move(stream_id)), rtcp_(pc_->io_executor(), 32) {}

TrackImpl::~TrackImpl() {
    if (appsrc_) gst_object_unref(appsrc_);
}

bool TrackImpl::ended() const { return pc_->ended(); }

Task<void> TrackImpl::wait_ended() { return pc_->wait_ended(); }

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
    // write_sample stamps every buffer (do-timestamp off). A push never blocks, and queued data is
    // capped at 8 MiB (8 << 20 bytes).
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", static_cast<guint64>(8 << 20), nullptr);
    gst_caps_unref(src_caps);
    // config-interval -1 repeats SPS/PPS with every IDR frame. An MTU of 1200 keeps each RTP
    // packet small enough for DTLS/SRTP and UDP overhead.
    g_object_set(pay, "pt", static_cast<guint>(choice->payload), "config-interval", -1, "mtu", 1200u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    GstCaps* rtp_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                            G_TYPE_INT, choice->payload, nullptr);
    g_object_set(filter, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);

    gst_bin_add_many(GST_BIN(pipeline), src, pay, filter, nullptr);
    std::string pad_name = "sink_" + std::to_string(choice->mline);
    GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
    GstPad* out = gst_element_get_static_pad(filter, "src");
    bool ok_link = sink && gst_element_link_many(src, pay, filter, nullptr) && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    // On success the pad gets the stream id as msid where it supports it. The transceiver becomes
    // send-only, with codec preferences pinned to the chosen payload and profile 42e01f.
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
    // Added elements start in NULL and must follow the playing pipeline.
    for (GstElement* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
    appsrc_ = static_cast<GstElement*>(gst_object_ref(src));
    link_ = Link::Linked;
    log::debug(kLog, "H.264 track linked", {{"pad", pad_name}, {"payload", choice->payload}});
}

// Samples sent before linking or before the connection is up are dropped with ok. The first pushed
// sample's PTS is the pipeline's running time, and each later one adds the previous duration. For
// example, starting at 2 s with 33 ms durations gives 2.000, 2.033 and 2.066 s. A zero or negative
// duration repeats the same PTS.
Status TrackImpl::write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration) {
    if (pc_->ended()) return Error("video track: the connection has ended");
    std::lock_guard lk(mu_);
    if (link_ == Link::NoPayload) return Error("video track: H.264 was not negotiated");
    if (link_ == Link::Pending || !pc_->connected() || !appsrc_) return ok();  // nobody to send to yet
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    if (!next_pts_) {
        GstClockTime now = 0;
        if (GstClock* clock = gst_element_get_clock(appsrc_)) {
            now = gst_clock_get_time(clock) - gst_element_get_base_time(appsrc_);
            gst_object_unref(clock);
        }
        next_pts_ = now;
    }
    auto dur = static_cast<GstClockTime>(duration.count() > 0 ? duration.count() : 0);
    GST_BUFFER_PTS(buf) = *next_pts_;
    GST_BUFFER_DTS(buf) = *next_pts_;
    GST_BUFFER_DURATION(buf) = dur;
    *next_pts_ += dur;
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (r != GST_FLOW_OK) return Error(std::string("video track: sample refused: ") + gst_flow_get_name(r));
    return ok();
}

// A packet longer than buf is truncated, and the copied length is returned. After connection_ended
// closes the channel, this returns an error.
Task<Result<std::size_t>> TrackImpl::read_rtcp(std::span<std::uint8_t> buf) {
    auto [ec, packet] = co_await rtcp_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("video track: the connection has ended");
    std::size_t n = std::min(buf.size(), packet.size());
    std::copy_n(packet.begin(), n, buf.begin());
    co_return n;
}

void TrackImpl::rtcp_packet(std::vector<std::uint8_t> packet) { rtcp_.try_send(boost::system::error_code{}, std::move(packet)); }

// Closing the channel wakes a waiting read_rtcp with an error. appsrc_ is cleared under mu_ and
// released outside it.
void TrackImpl::connection_ended() {
    rtcp_.close();
    GstElement* src;
    {
        std::lock_guard lk(mu_);
        src = std::exchange(appsrc_, nullptr);
    }
    if (src) gst_object_unref(src);
}

}  // namespace common::rtc::detail
