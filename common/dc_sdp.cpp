// Data-only SDP: one application m-line, UDP/DTLS/SCTP, read from what webrtcbin and browsers
// send and written in the form they take.
#include <algorithm>
#include <charconv>

#include "dc_impl.h"

namespace common::rtc::detail::dc {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F; the conversion is
    // done byte by byte.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The media's attribute, else the session's.
const char* attr(const GstSDPMessage* sdp, const GstSDPMedia* m, const char* key) {
    // A media-level value wins over a session-level one; the result is null when neither exists.
    const char* v = gst_sdp_media_get_attribute_val(m, key);
    return v ? v : gst_sdp_message_get_attribute_val(sdp, key);
}

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    // The whole string must be digits. An empty string, a sign, spaces, trailing text or a value
    // beyond 64 bits gives nullopt.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Result<DataSdp> parse_data_sdp(const std::string& text) {
    auto parsed = parse_sdp(text);
    if (!parsed) return parsed.error();
    const GstSDPMessage* sdp = parsed->get();
    const GstSDPMedia* data = nullptr;
    // Every m-line must be application. Only the first one is checked for protocol and port and
    // kept; later application m-lines are skipped without checks.
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        std::string media = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
        if (media != "application") return Error("a data-only connection takes no " + media + " m-line");
        if (data) continue;  // the first application m-line carries the channels
        std::string proto = gst_sdp_media_get_proto(m) ? gst_sdp_media_get_proto(m) : "";
        if (proto != "UDP/DTLS/SCTP" && proto != "TCP/DTLS/SCTP")
            return Error("unsupported data m-line protocol \"" + proto + "\"");
        // Port 0 marks an m-line the answerer rejected.
        if (gst_sdp_media_get_port(m) == 0) return Error("the data m-line is rejected");
        data = m;
    }
    if (!data) return Error("the description has no data m-line");

    DataSdp d;
    const char* ufrag = attr(sdp, data, "ice-ufrag");
    const char* pwd = attr(sdp, data, "ice-pwd");
    if (!ufrag || !pwd || !*ufrag || !*pwd) return Error("the description has no ICE credentials");
    d.ufrag = ufrag;
    d.pwd = pwd;
    const char* fp = attr(sdp, data, "fingerprint");
    if (!fp) return Error("the description has no DTLS fingerprint");
    std::string_view fpv = fp;
    // The value is split at its first space, the algorithm is lower-cased and trailing spaces are
    // trimmed. "SHA-256 AB:CD " gives "sha-256" and "AB:CD".
    auto sp = fpv.find(' ');
    if (sp == std::string_view::npos) return Error("the DTLS fingerprint does not parse");
    d.fingerprint_alg = lower(std::string(fpv.substr(0, sp)));
    d.fingerprint = std::string(fpv.substr(sp + 1));
    while (!d.fingerprint.empty() && d.fingerprint.back() == ' ') d.fingerprint.pop_back();
    if (d.fingerprint.empty()) return Error("the DTLS fingerprint does not parse");
    const char* setup = attr(sdp, data, "setup");
    // A missing a=setup is read as actpass.
    d.setup = setup ? lower(setup) : "actpass";
    if (d.setup != "actpass" && d.setup != "active" && d.setup != "passive")
        return Error("unsupported a=setup \"" + d.setup + "\"");
    // mid, sctp-port and max-message-size are read from the media only; when they are absent,
    // DataSdp's defaults stay (mid "0", port kSctpPort, no size).
    if (const char* mid = gst_sdp_media_get_attribute_val(data, "mid")) d.mid = mid;
    if (const char* port = gst_sdp_media_get_attribute_val(data, "sctp-port")) {
        auto p = number(port);
        // Zero and values above 65535 are refused before the narrowing cast.
        if (!p || *p == 0 || *p > 65535) return Error("a=sctp-port does not parse");
        d.sctp_port = static_cast<std::uint16_t>(*p);
    }
    if (const char* mms = gst_sdp_media_get_attribute_val(data, "max-message-size")) {
        auto v = number(mms);
        if (!v) return Error("a=max-message-size does not parse");
        d.max_message_size = *v;
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(data); ++a) {
        const GstSDPAttribute* at = gst_sdp_media_get_attribute(data, a);
        // The "candidate:" prefix is put back because libnice's attribute value lacks it, and
        // write_data_sdp emits each entry as "a=" plus the stored text.
        if (g_strcmp0(at->key, "candidate") == 0 && at->value) d.candidates.push_back(std::string("candidate:") + at->value);
        else if (g_strcmp0(at->key, "end-of-candidates") == 0) d.end_of_candidates = true;
    }
    // A session-level end-of-candidates counts as well as a media-level one.
    if (gst_sdp_message_get_attribute_val(sdp, "end-of-candidates")) d.end_of_candidates = true;
    return d;
}

std::string write_data_sdp(const DataSdp& d, std::uint64_t session_id) {
    std::string s;
    auto line = [&](const std::string& l) { s += l + "\r\n"; };
    line("v=0");
    line("o=- " + std::to_string(session_id) + " 2 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    line("a=group:BUNDLE " + d.mid);
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + d.ufrag);
    line("a=ice-pwd:" + d.pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + d.fingerprint_alg + " " + d.fingerprint);
    line("a=setup:" + d.setup);
    line("a=mid:" + d.mid);
    line("a=sctp-port:" + std::to_string(d.sctp_port));
    // Without a value from the description, kMaxMessage is advertised.
    line("a=max-message-size:" + std::to_string(d.max_message_size.value_or(kMaxMessage)));
    for (const auto& c : d.candidates) line("a=" + c);
    if (d.end_of_candidates) line("a=end-of-candidates");
    return s;
}

}  // namespace common::rtc::detail::dc
