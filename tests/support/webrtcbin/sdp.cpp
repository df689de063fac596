// SDP and candidate text helpers of the webrtcbin wrapper.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "support/webrtcbin/wrapper.h"

namespace common::rtc::detail {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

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

std::optional<H264Choice> choose_h264(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0) continue;
        // payload -> fmtp parameters, from the a=rtpmap and a=fmtp lines as written
        for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
            std::string pt = gst_sdp_media_get_format(m, f);
            bool h264 = false, mode1 = false, cb = false;
            for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
                if (!attr->value) continue;
                std::string_view val = attr->value;
                if (!val.starts_with(pt + " ")) continue;
                std::string_view rest = val.substr(pt.size() + 1);
                if (g_strcmp0(attr->key, "rtpmap") == 0) {
                    h264 = rest.size() >= 5 && iequals(rest.substr(0, 5), "H264/");
                } else if (g_strcmp0(attr->key, "fmtp") == 0) {
                    std::string params(rest);
                    std::istringstream in(params);
                    std::string kv;
                    while (std::getline(in, kv, ';')) {
                        kv.erase(0, kv.find_first_not_of(' '));
                        auto eq = kv.find('=');
                        if (eq == std::string::npos) continue;
                        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
                        if (iequals(k, "packetization-mode")) mode1 = v == "1";
                        if (iequals(k, "profile-level-id") && v.size() == 6) {
                            // profile_idc 0x42 with constraint_set1: constrained baseline
                            unsigned long id = std::strtoul(v.c_str(), nullptr, 16);
                            cb = ((id >> 16) & 0xff) == 0x42 && ((id >> 8) & 0x40);
                        }
                    }
                }
            }
            if (h264 && mode1 && cb) return H264Choice{i, std::atoi(pt.c_str())};
        }
        return std::nullopt;  // only the first video m-line carries the track
    }
    return std::nullopt;
}


}  // namespace common::rtc::detail
