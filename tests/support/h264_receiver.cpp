// The test viewers' H.264 receiver: rtph264depay ! avdec_h264 ! fakesink behind webrtcbin's
// incoming pad, with probes for the arrival and decoding of each picture.
#include "support/h264_receiver.h"

#include <deque>
#include <mutex>

#include "common/core/log.h"
#include "support/webrtcbin/wrapper.h"

namespace testsupport {

namespace {

using common::rtc::detail::PcImpl;

// When each access unit left the depayloader, by timestamp, until its picture is decoded.
struct ArrivalTimes {
    std::mutex mu;
    std::deque<std::pair<GstClockTime, std::chrono::steady_clock::time_point>> units;
};

// What the probes share; held by the connection's sink until the connection ends.
struct Receiver {
    std::weak_ptr<PcImpl> pc;
    std::function<void(VideoFrameInfo)> on_frame;
};

struct ProbeData {
    std::weak_ptr<Receiver> receiver;
    std::shared_ptr<ArrivalTimes> arrivals;
    static void destroy(gpointer p) { delete static_cast<ProbeData*>(p); }
};

GstPadProbeReturn arrival_probe(GstPad*, GstPadProbeInfo* info, gpointer d) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buf) return GST_PAD_PROBE_OK;
    auto& a = *static_cast<ProbeData*>(d)->arrivals;
    std::lock_guard lk(a.mu);
    a.units.emplace_back(GST_BUFFER_PTS(buf), std::chrono::steady_clock::now());
    while (a.units.size() > 64) a.units.pop_front();
    return GST_PAD_PROBE_OK;
}

// Every 8th luma sample of every 8th row; the planes' default layout, rows of the width rounded
// up to 4 bytes (the fake sink asks for no video meta, so the decoder writes no other).
std::shared_ptr<const std::vector<std::uint8_t>> luma_thumbnail(GstBuffer* buf, const char* format, int w, int h,
                                                                 int& tw, int& th) {
    if (g_strcmp0(format, "I420") != 0 && g_strcmp0(format, "NV12") != 0) return nullptr;
    const int stride = (w + 3) & ~3;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return nullptr;
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    tw = w / VideoFrameInfo::kLumaStep;
    th = h / VideoFrameInfo::kLumaStep;
    if (map.size >= static_cast<gsize>(stride) * static_cast<gsize>(h)) {
        out->reserve(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th));
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x)
                out->push_back(map.data[static_cast<std::size_t>(y * VideoFrameInfo::kLumaStep) * stride +
                                        static_cast<std::size_t>(x * VideoFrameInfo::kLumaStep)]);
    } else {
        tw = th = 0;
        out = nullptr;
    }
    gst_buffer_unmap(buf, &map);
    return out;
}

GstPadProbeReturn frame_probe(GstPad* pad, GstPadProbeInfo* info, gpointer d) {
    auto* data = static_cast<ProbeData*>(d);
    auto receiver = data->receiver.lock();
    auto pc = receiver ? receiver->pc.lock() : nullptr;
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!pc || !buf) return GST_PAD_PROBE_OK;
    VideoFrameInfo f;
    f.decoded_at = std::chrono::steady_clock::now();
    f.received_at = f.decoded_at;
    {
        std::lock_guard lk(data->arrivals->mu);
        auto& units = data->arrivals->units;
        while (!units.empty() && units.front().first != GST_BUFFER_PTS(buf)) units.pop_front();
        if (!units.empty()) {
            f.received_at = units.front().second;
            units.pop_front();
        }
    }
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &f.width);
        gst_structure_get_int(s, "height", &f.height);
        f.luma = luma_thumbnail(buf, gst_structure_get_string(s, "format"), f.width, f.height, f.luma_w, f.luma_h);
        gst_caps_unref(caps);
    }
    // on the connection's strand, as its other callbacks; the receiver goes with the connection
    pc->post([weak = data->receiver, f] {
        if (auto r = weak.lock()) r->on_frame(f);
    });
    return GST_PAD_PROBE_OK;
}

// On webrtcbin's thread: the decoding chain behind `pad`.
bool link_decoder(const std::shared_ptr<Receiver>& receiver, GstElement* pipeline, GstPad* pad) {
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* dec = gst_element_factory_make("avdec_h264", nullptr);
    if (!depay || !dec) {
        common::log::warn(common::rtc::detail::kLog, "H.264 decoder missing (rtph264depay, avdec_h264)");
        for (GstElement* e : {depay, dec})
            if (e) gst_object_unref(e);
        return false;
    }
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    auto arrivals = std::make_shared<ArrivalTimes>();
    GstPad* unit = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(unit, GST_PAD_PROBE_TYPE_BUFFER, &arrival_probe, new ProbeData{receiver, arrivals},
                      &ProbeData::destroy);
    gst_object_unref(unit);
    GstPad* out = gst_element_get_static_pad(dec, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &frame_probe, new ProbeData{receiver, arrivals},
                      &ProbeData::destroy);
    gst_object_unref(out);
    for (GstElement* e : {depay, dec, sink}) gst_bin_add(GST_BIN(pipeline), e);
    gst_element_link(depay, dec);
    gst_element_link(dec, sink);
    for (GstElement* e : {depay, dec, sink}) gst_element_sync_state_with_parent(e);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) common::log::debug(common::rtc::detail::kLog, "incoming stream not linked");
    gst_object_unref(in);
    return true;
}

}  // namespace

common::Status add_h264_receiver(common::rtc::PeerConnection& pc, std::function<void(VideoFrameInfo)> on_frame, bool nack) {
    auto* impl = dynamic_cast<PcImpl*>(&pc);
    if (!impl) return common::Error("data-only connection");
    auto receiver = std::make_shared<Receiver>(Receiver{impl->weak_from_this(), std::move(on_frame)});
    return impl->add_receiver([receiver](GstElement* pipeline, GstPad* pad) { return link_decoder(receiver, pipeline, pad); },
                              nack);
}

}  // namespace testsupport
