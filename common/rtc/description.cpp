// What the connection reads of a description (the transport of its first bundled m-line, the
// data m-line) and the descriptions it writes: the data-only offer and the answer to an offer
// with media, in the form browsers and webrtcbin take.
#include <algorithm>
#include <charconv>

#include "common/rtc/detail/connection.h"

namespace common::rtc::detail::dc {

namespace {

constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Copies the text and lowercases it byte by byte, so "SHA-256" or "Active" compare equal to the
// lowercase names below. The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view v) {
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Accepts only a whole unsigned decimal string. An empty string, "12a", " 5", "+5" or a value too
// large for 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_sctp(const sdp::Media& m) { return m.protocol == "UDP/DTLS/SCTP" || m.protocol == "TCP/DTLS/SCTP"; }
// Matches by substring, so both "UDP/TLS/RTP/SAVPF" and "RTP/AVP" count as RTP.
bool is_rtp(const sdp::Media& m) { return m.protocol.find("RTP/") != std::string::npos; }
// Port 0 rejects an m-line, except one that rides on the bundle's transport alone.
bool rejected(const sdp::Media& m) { return m.port == 0 && !m.has("bundle-only"); }

// The m-line that carries the transport: the first of the BUNDLE group, else the first not rejected.
std::optional<std::size_t> transport_mline(const sdp::Description& d) {
    // Each BUNDLE group offers its first mid. For "BUNDLE 1 0" that is "1", which is used when it
    // names an m-line that is not rejected; otherwise the next group is tried.
    for (auto group : d.values("group")) {
        if (!group.starts_with("BUNDLE ")) continue;
        // Seven is the length of "BUNDLE ". When no space follows the first mid, find gives npos
        // and substr keeps the rest, so "BUNDLE 0" yields "0".
        group.remove_prefix(7);
        auto first = group.substr(0, group.find(' '));
        if (auto i = sdp::mline_of_mid(d, first); i && !rejected(d.media[*i])) return i;
    }
    // This fallback runs when no group names a usable m-line, including descriptions without any
    // BUNDLE group.
    for (std::size_t i = 0; i < d.media.size(); ++i)
        if (!rejected(d.media[i])) return i;
    return std::nullopt;
}

// Replaces any other lines with a single wildcard connection line. Every bundled m-line gets the
// same credentials, fingerprint and setup, differing only in mid.
void add_transport(sdp::Media& m, const TransportSdp& t, const std::string& mid) {
    m.other_lines = {"c=IN IP4 0.0.0.0"};
    m.add("ice-ufrag", t.ufrag);
    m.add("ice-pwd", t.pwd);
    m.add("ice-options", "trickle");
    m.add("fingerprint", t.fingerprint_alg + " " + t.fingerprint);
    m.add("setup", t.setup);
    m.add("mid", mid);
}

void add_data(sdp::Media& m) {
    m.add("sctp-port", std::to_string(kSctpPort));
    m.add("max-message-size", std::to_string(kMaxMessage));
}

// The origin carries the caller's session id with a fixed version of 2.
sdp::Description new_description(std::uint64_t session_id) {
    sdp::Description d;
    d.origin = "- " + std::to_string(session_id) + " 2 IN IP4 127.0.0.1";
    d.other_lines = {"t=0 0"};
    return d;
}

}  // namespace

Result<TransportSdp> read_transport(const sdp::Description& d, bool data_only) {
    const sdp::Media* data = nullptr;
    // Only the first application m-line that is SCTP and not rejected becomes the data line. With
    // data_only, any media m-line or unfit application m-line before it is an error. Once data is
    // found, later application m-lines are skipped without checks.
    for (const auto& m : d.media) {
        if (m.kind != "application") {
            if (data_only) return Error("a data-only connection takes no " + m.kind + " m-line");
            continue;
        }
        if (data) continue;  // the first application m-line carries the channels
        if (!is_sctp(m)) {
            if (data_only) return Error("unsupported data m-line protocol \"" + m.protocol + "\"");
            continue;
        }
        if (rejected(m)) {
            if (data_only) return Error("the data m-line is rejected");
            continue;
        }
        data = &m;
    }
    // Without data_only a description lacking a data line is accepted, and has_data ends up false.
    if (!data && data_only) return Error("the description has no data m-line");
    // The transport m-line is chosen independently of the data line and need not be the same one.
    auto tm = transport_mline(d);
    if (!tm) return Error("the description has no m-line that is not rejected");

    TransportSdp t;
    auto ufrag = d.media_or_session(*tm, "ice-ufrag");
    auto pwd = d.media_or_session(*tm, "ice-pwd");
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) return Error("the description has no ICE credentials");
    t.ufrag = std::string(*ufrag);
    t.pwd = std::string(*pwd);
    auto fp = d.media_or_session(*tm, "fingerprint");
    if (!fp) return Error("the description has no DTLS fingerprint");
    // The value "sha-256 AB:CD:..." is split at its first space. The hash name is lowercased,
    // while the digest keeps its case and loses trailing spaces.
    auto sp = fp->find(' ');
    if (sp == std::string_view::npos) return Error("the DTLS fingerprint does not parse");
    t.fingerprint_alg = lower(fp->substr(0, sp));
    t.fingerprint = std::string(fp->substr(sp + 1));
    while (!t.fingerprint.empty() && t.fingerprint.back() == ' ') t.fingerprint.pop_back();
    if (t.fingerprint.empty()) return Error("the DTLS fingerprint does not parse");
    // md5 and sha-1 are broken for this use: a forged certificate could match
    if (t.fingerprint_alg != "sha-256" && t.fingerprint_alg != "sha-384" && t.fingerprint_alg != "sha-512")
        return Error("unsupported DTLS fingerprint hash \"" + t.fingerprint_alg + "\" (sha-256, sha-384 or sha-512)");
    auto setup = d.media_or_session(*tm, "setup");
    // A missing a=setup counts as actpass. Any other value, for example "holdconn", is refused.
    t.setup = setup ? lower(*setup) : "actpass";
    if (t.setup != "actpass" && t.setup != "active" && t.setup != "passive")
        return Error("unsupported a=setup \"" + t.setup + "\"");
    // Without an a=mid, t.mid keeps its default "0".
    if (auto mid = d.media[*tm].value("mid")) t.mid = std::string(*mid);
    t.has_data = data != nullptr;
    if (data) {
        // A missing a=sctp-port keeps kSctpPort. A value of "0" or "70000" is refused.
        if (auto port = data->value("sctp-port")) {
            auto p = number(*port);
            if (!p || *p == 0 || *p > 65535) return Error("a=sctp-port does not parse");
            t.sctp_port = static_cast<std::uint16_t>(*p);
        }
        // Any 64-bit value is taken, including 0. A missing attribute leaves max_message_size
        // empty.
        if (auto mms = data->value("max-message-size")) {
            auto v = number(*mms);
            if (!v) return Error("a=max-message-size does not parse");
            t.max_message_size = *v;
        }
    }
    // every m-line's candidates of the transport's credentials (browsers may repeat them)
    for (std::size_t i = 0; i < d.media.size(); ++i) {
        const auto& m = d.media[i];
        // Another m-line contributes candidates only when its ufrag equals the transport's. Texts
        // are prefixed with "candidate:" and kept once each, in order of first appearance.
        if (i != *tm && d.media_or_session(i, "ice-ufrag") != ufrag) continue;
        for (auto c : m.values("candidate")) {
            std::string text = "candidate:" + std::string(c);
            if (std::find(t.candidates.begin(), t.candidates.end(), text) == t.candidates.end())
                t.candidates.push_back(std::move(text));
        }
        // End-of-candidates counts only on the transport's m-line or at session level.
        if (i == *tm && m.has("end-of-candidates")) t.end_of_candidates = true;
    }
    if (d.has("end-of-candidates")) t.end_of_candidates = true;
    return t;
}

Result<TransportSdp> parse_data_sdp(const std::string& text) {
    auto d = sdp::parse(text);
    // A parse failure is passed on unchanged.
    if (!d) return d.error();
    return read_transport(*d, true);
}

sdp::Description data_offer(const TransportSdp& local, std::uint64_t session_id) {
    // A single SCTP m-line, bundled alone under local.mid.
    auto d = new_description(session_id);
    d.add("group", "BUNDLE " + local.mid);
    sdp::Media m;
    m.kind = "application";
    m.protocol = "UDP/DTLS/SCTP";
    m.formats = {"webrtc-datachannel"};
    add_transport(m, local, local.mid);
    add_data(m);
    d.media.push_back(std::move(m));
    return d;
}

std::optional<MediaChoice> choose_media(const sdp::Description& offer) {
    // Without an acceptable H.264 payload the result is nullopt, and answer_to then makes every
    // media m-line inactive. playout_delay_id stays empty when the chosen m-line does not offer
    // the extension.
    auto h264 = sdp::choose_h264(offer);
    if (!h264) return std::nullopt;
    MediaChoice c;
    c.mline = h264->mline;
    c.payload = h264->payload;
    c.playout_delay_id = sdp::extmap_id(offer.media[h264->mline], kPlayoutDelayUri);
    return c;
}

sdp::Description answer_to(const sdp::Description& offer, const TransportSdp& local, const AnswerMedia& media,
                           std::uint64_t session_id) {
    auto a = new_description(session_id);
    std::string bundle;
    bool data_taken = false;
    // The answer has exactly one m-line per offered one, in the same order. A missing mid falls
    // back to the index: the third m-line gets "2".
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& o = offer.media[i];
        sdp::Media m;
        m.kind = o.kind;
        m.protocol = o.protocol;
        const std::string mid(o.value("mid").value_or(std::to_string(i)));
        // data_taken keeps the data role to the first SCTP application m-line that is not
        // rejected. Later application m-lines are rejected by the condition below.
        const bool data = o.kind == "application" && is_sctp(o) && !data_taken;
        // For example, with offered audio, video and two SCTP m-lines, the second SCTP line is
        // answered with port 0 and left out of the bundle.
        if (rejected(o) || (o.kind == "application" && !data) || (o.kind != "application" && !is_rtp(o))) {
            // rejected: outside the bundle
            m.port = 0;
            m.formats = o.formats;
            m.other_lines = {"c=IN IP4 0.0.0.0"};
            m.add("mid", mid);
            a.media.push_back(std::move(m));
            continue;
        }
        add_transport(m, local, mid);
        if (data) {
            data_taken = true;
            m.formats = o.formats;
            add_data(m);
        } else if (media.choice && media.choice->mline == i) {
            const std::string pt = std::to_string(media.choice->payload);
            m.formats = {pt};
            if (media.choice->playout_delay_id)
                m.add("extmap", std::to_string(*media.choice->playout_delay_id) + " " + kPlayoutDelayUri);
            m.add("sendonly");
            m.add("msid", media.stream_id + " " + media.track_id);
            m.add("rtcp-mux");
            if (o.has("rtcp-rsize")) m.add("rtcp-rsize");
            m.add("rtpmap", pt + " H264/90000");
            m.add("rtcp-fb", pt + " nack");
            m.add("rtcp-fb", pt + " nack pli");
            m.add("rtcp-fb", pt + " ccm fir");
            // These parameters are written the same way whatever fmtp the offer gave this payload.
            m.add("fmtp", pt + " packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f");
            m.add("ssrc", std::to_string(media.ssrc) + " cname:" + media.cname);
            m.add("ssrc", std::to_string(media.ssrc) + " msid:" + media.stream_id + " " + media.track_id);
        } else {
            // audio, or video that carries nothing: inside the bundle, inactive
            m.formats = {o.formats.front()};
            m.add("inactive");
            m.add("rtcp-mux");
            for (const auto& c : sdp::codecs(o))
                if (std::to_string(c.payload) == o.formats.front() && !c.name.empty() && c.clock_rate > 0)
                    m.add("rtpmap", o.formats.front() + " " + c.name + "/" + std::to_string(c.clock_rate) +
                                        (c.channels > 0 ? "/" + std::to_string(c.channels) : ""));
        }
        // Only m-lines that were not rejected join the group, in offer order, for example "BUNDLE
        // 0 1 2".
        bundle += (bundle.empty() ? "" : " ") + mid;
        a.media.push_back(std::move(m));
    }
    // Inserted first, so the group precedes any other session attribute.
    if (!bundle.empty()) a.attributes.insert(a.attributes.begin(), sdp::Attribute{"group", "BUNDLE " + bundle});
    return a;
}

std::string with_candidates(sdp::Description d, const std::vector<std::string>& candidates, bool end) {
    for (auto& m : d.media) {
        // The first m-line that is not rejected receives everything. If every m-line has port 0,
        // no candidates are written.
        if (m.port == 0) continue;
        // The attribute name already supplies "candidate:", so a leading copy is stripped:
        // "candidate:1 1 udp ..." becomes "1 1 udp ...".
        for (const auto& c : candidates) m.add("candidate", c.starts_with("candidate:") ? c.substr(10) : c);
        if (end) m.add("end-of-candidates");
        break;  // bundled: the first m-line carries them
    }
    return sdp::write(d);
}

}  // namespace common::rtc::detail::dc
