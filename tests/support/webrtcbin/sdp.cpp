// SDP and candidate text helpers of the webrtcbin wrapper.
#include <cctype>
#include <sstream>

#include "support/webrtcbin/wrapper.h"

namespace common::rtc::detail {

namespace {

// gst_sdp_message_parse_buffer takes almost anything; insist on the line structure first.
bool looks_like_sdp(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (first) {
            if (line != "v=0") return false;
            first = false;
            continue;
        }
        if (line.size() < 2 || !std::islower(static_cast<unsigned char>(line[0])) || line[1] != '=') return false;
    }
    return !first;
}

const char* media_attr(const GstSDPMessage* sdp, unsigned mline, const char* key) {
    if (mline >= gst_sdp_message_medias_len(sdp)) return nullptr;
    return gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, mline), key);
}

}  // namespace

Result<SdpPtr> parse_sdp(const std::string& text) {
    if (!looks_like_sdp(text)) return Error("SDP text does not parse");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    SdpPtr p(msg, &gst_sdp_message_free);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     msg) != GST_SDP_OK)
        return Error("SDP text does not parse");
    return p;
}

std::string sdp_text(const GstSDPMessage* sdp) {
    gchar* t = gst_sdp_message_as_text(sdp);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

// 1 MiB: room for a file agent's batch of some ten thousand files in one text message, and less
// than half of what usrsctp's send buffer holds (a message larger than its free space fails and
// takes the channel down with it; about 2.5 MB fit in an idle one).
void add_max_message_size(GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        if (g_strcmp0(gst_sdp_media_get_media(m), "application") != 0) continue;
        if (gst_sdp_media_get_attribute_val(m, "max-message-size")) continue;
        gst_sdp_media_add_attribute(m, "max-message-size", "1048576");
    }
}

std::optional<std::string> media_mid(const GstSDPMessage* sdp, unsigned mline) {
    const char* v = media_attr(sdp, mline, "mid");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> media_ufrag(const GstSDPMessage* sdp, unsigned mline) {
    const char* v = media_attr(sdp, mline, "ice-ufrag");
    if (!v) v = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<unsigned> mline_of_mid(const GstSDPMessage* sdp, const std::string& mid) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* v = media_attr(sdp, i, "mid");
        if (v && mid == v) return i;
    }
    return std::nullopt;
}

}  // namespace common::rtc::detail
