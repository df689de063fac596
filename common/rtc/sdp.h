// SDP as WebRTC peers write it (Chromium, Firefox, webrtcbin, aiortc): a bounded reader that
// keeps every line, known or not, exactly as written, and a writer that puts them back in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace common::rtc::sdp {

// "a=key:value", or "a=key" with no value (a flag such as a=rtcp-mux).
struct Attribute {
    std::string key;
    std::optional<std::string> value;
};

// The attribute look-ups compare keys exactly. value() gives "" for a flag, so that "present"
// and "has a value" read the same as they did with GstSDPMessage; nullopt means no such line.
struct Media {
    std::string kind;                       // "video", "audio", "application", ...
    std::uint16_t port = 9;
    std::uint16_t port_count = 0;           // 0: absent
    std::string protocol;                   // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
    std::vector<std::string> formats;       // payload types or "webrtc-datachannel"; at least one
    std::vector<std::string> other_lines;   // c=, b=, i= ... kept as "c=IN IP4 0.0.0.0" in order
    std::vector<Attribute> attributes;

    std::optional<std::string_view> value(std::string_view key) const;  // first a=key's value
    std::vector<std::string_view> values(std::string_view key) const;   // every a=key's value
    bool has(std::string_view key) const;
    void add(std::string key, std::optional<std::string> value = std::nullopt);
};

struct Description {
    std::string origin;                     // o= value; the writer makes one when empty
    std::string name = "-";                 // s= value
    std::vector<std::string> other_lines;   // t=, c=, b= ... session-level, in order
    std::vector<Attribute> attributes;      // session-level
    std::vector<Media> media;

    std::optional<std::string_view> value(std::string_view key) const;
    std::vector<std::string_view> values(std::string_view key) const;
    bool has(std::string_view key) const;
    void add(std::string key, std::optional<std::string> value = std::nullopt);

    // The m-line's a=key, else the session's (ice-ufrag, ice-pwd, fingerprint, setup...). An
    // m-line index past the end reads the session's alone.
    std::optional<std::string_view> media_or_session(std::size_t mline, std::string_view key) const;
};

struct Limits {
    std::size_t max_text = 256 * 1024;      // bytes
    std::size_t max_line = 8 * 1024;        // bytes, without the line end
    std::size_t max_media = 64;
    std::size_t max_attributes = 1024;      // per section
};

// Accepts CRLF or LF line ends and empty lines; refuses what is not "v=0" then
// "<lowercase letter>=<text>" lines, malformed m= lines and anything past the limits. The
// error's message is short and stable; its cause names the line.
Result<Description> parse(std::string_view text, const Limits& limits = {});

// CRLF line ends: v=0, o=, s=, the session's other lines (with t=0 0 when none is given), its
// attributes, then each m-line with its other lines and attributes. CR, LF and NUL in a field
// are dropped so that no value can start a line of its own.
std::string write(const Description& d);

// The index of the m-line with a=mid:`mid`.
std::optional<std::size_t> mline_of_mid(const Description& d, std::string_view mid);

// One RTP payload type of an m-line, from its a=rtpmap, a=fmtp and a=rtcp-fb lines.
struct Codec {
    int payload = 0;
    std::string name;                       // "H264", "opus"; for 0, 8 and 9 without a=rtpmap, the static name
    int clock_rate = 0;                     // 0 when a=rtpmap gives none
    std::string params;                     // a=fmtp text; several a=fmtp lines joined with ';'
    std::vector<std::string> feedback;      // a=rtcp-fb values, "*" ones included, in order
    int channels = 0;                       // a=rtpmap's third field ("opus/48000/2"), 0 when absent
};
// In m-line order, each payload type once; formats that are not a payload type (0..127 in
// plain decimal) are left out.
std::vector<Codec> codecs(const Media& m);

// The first H.264 payload of the FIRST video m-line only, with packetization-mode=1 and a
// constrained-baseline profile-level-id (profile_idc 0x42 with constraint_set1, 0x40 in the
// second byte). Later video m-lines are never looked at: only the first carries the track.
struct H264Choice {
    std::size_t mline;
    int payload;
};
std::optional<H264Choice> choose_h264(const Description& d);

// The id of m's a=extmap for `uri` ("a=extmap:<id>[/<direction>] <uri> ..."), when it fits the
// one-byte header form (1..14).
std::optional<int> extmap_id(const Media& m, std::string_view uri);

// Whether a candidate text ("a=candidate:...", "candidate:..." or bare) has the RFC 8839 form.
bool candidate_parses(std::string_view text);

}  // namespace common::rtc::sdp
