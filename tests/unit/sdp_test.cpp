// The SDP reader and writer against descriptions as Chromium, Firefox, webrtcbin and aiortc
// write them, and against what a hostile peer might send instead.
#include "common/rtc/sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace common::rtc::sdp;

namespace {

// The offers below are written with LF for legibility; peers send CRLF.
std::string crlf(std::string_view lf) {
    std::string out;
    for (char c : lf) {
        // Puts a CR before each LF. Text that already had CRLF would end up with a doubled CR, so
        // the texts below are written LF-only.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A bundled offer with audio, a video section of VP8, rtx pairs and five H.264 variants, and a
// data channel, with ICE, fingerprint and setup repeated in every section.
const std::string kChromium = crlf(R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS 5b3c1f0e-7d2a-4c1b-9e0f-2a6d8c4b1e3f
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Fq3V
a=ice-pwd:kQq7QjYl0n8c0ZbTz9pW3hJm
a=ice-options:trickle
a=fingerprint:sha-256 DD:F8:D3:10:D2:16:93:30:8B:1E:D6:55:3E:49:72:C3:80:73:53:7B:65:6B:6E:8B:95:F6:35:B2:B1:29:AA:56
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:5b3c1f0e-7d2a-4c1b-9e0f-2a6d8c4b1e3f 0c4e2a1b-3d5f-4a6b-8c7d-9e0f1a2b3c4d
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
a=ssrc:1466013473 cname:Yk3vA9Q0x2sTjL7m
a=ssrc:1466013473 msid:5b3c1f0e-7d2a-4c1b-9e0f-2a6d8c4b1e3f 0c4e2a1b-3d5f-4a6b-8c7d-9e0f1a2b3c4d
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Fq3V
a=ice-pwd:kQq7QjYl0n8c0ZbTz9pW3hJm
a=ice-options:trickle
a=fingerprint:sha-256 DD:F8:D3:10:D2:16:93:30:8B:1E:D6:55:3E:49:72:C3:80:73:53:7B:65:6B:6E:8B:95:F6:35:B2:B1:29:AA:56
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:toffset
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:13 urn:3gpp:video-orientation
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:5b3c1f0e-7d2a-4c1b-9e0f-2a6d8c4b1e3f 7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2910
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 nack pli
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=ssrc-group:FID 2231627014 632943048
a=ssrc:2231627014 cname:Yk3vA9Q0x2sTjL7m
a=ssrc:632943048 cname:Yk3vA9Q0x2sTjL7m
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:Fq3V
a=ice-pwd:kQq7QjYl0n8c0ZbTz9pW3hJm
a=ice-options:trickle
a=fingerprint:sha-256 DD:F8:D3:10:D2:16:93:30:8B:1E:D6:55:3E:49:72:C3:80:73:53:7B:65:6B:6E:8B:95:F6:35:B2:B1:29:AA:56
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)");

// A description with fingerprint and ice-options at session level, ICE credentials per section,
// a=fmtp lines ahead of their a=rtpmap, an extmap with a direction suffix and rtcp-fb given per
// payload.
const std::string kFirefox = crlf(R"(v=0
o=mozilla...THIS_IS_SDPARTA-115.6.0 6187366521378393093 0 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:sha-256 5C:41:0E:93:2A:7B:88:D4:16:F0:3E:C9:62:AB:07:51:9D:E8:34:7F:C2:18:B6:4A:E3:90:2D:75:0F:AC:61:B9
a=group:BUNDLE 0 1
a=ice-options:trickle
a=msid-semantic:WMS *
m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98 123 122 119
c=IN IP4 0.0.0.0
a=recvonly
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:5 urn:ietf:params:rtp-hdrext:toffset
a=extmap:6/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1
a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1
a=fmtp:120 max-fs=12288;max-fr=60
a=fmtp:124 apt=120
a=fmtp:121 max-fs=12288;max-fr=60
a=fmtp:125 apt=121
a=fmtp:127 apt=126
a=fmtp:98 apt=97
a=fmtp:119 apt=122
a=ice-pwd:2f7b9c1d4e6a8b0c3d5e7f9a1b3c5d7e
a=ice-ufrag:8e1f0a2b
a=mid:0
a=rtcp-fb:120 nack
a=rtcp-fb:120 nack pli
a=rtcp-fb:120 ccm fir
a=rtcp-fb:120 goog-remb
a=rtcp-fb:120 transport-cc
a=rtcp-fb:121 nack
a=rtcp-fb:121 nack pli
a=rtcp-fb:121 ccm fir
a=rtcp-fb:121 goog-remb
a=rtcp-fb:121 transport-cc
a=rtcp-fb:126 nack
a=rtcp-fb:126 nack pli
a=rtcp-fb:126 ccm fir
a=rtcp-fb:126 goog-remb
a=rtcp-fb:126 transport-cc
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 ccm fir
a=rtcp-fb:97 goog-remb
a=rtcp-fb:97 transport-cc
a=rtcp-fb:123 nack
a=rtcp-fb:123 nack pli
a=rtcp-fb:123 ccm fir
a=rtcp-fb:123 goog-remb
a=rtcp-fb:123 transport-cc
a=rtcp-fb:122 nack
a=rtcp-fb:122 nack pli
a=rtcp-fb:122 ccm fir
a=rtcp-fb:122 goog-remb
a=rtcp-fb:122 transport-cc
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:120 VP8/90000
a=rtpmap:124 rtx/90000
a=rtpmap:121 VP9/90000
a=rtpmap:125 rtx/90000
a=rtpmap:126 H264/90000
a=rtpmap:127 rtx/90000
a=rtpmap:97 H264/90000
a=rtpmap:98 rtx/90000
a=rtpmap:123 ulpfec/90000
a=rtpmap:122 red/90000
a=rtpmap:119 rtx/90000
a=setup:actpass
a=ssrc:2754829144 cname:{3b9f1c2e-7a4d-4e8b-9c1f-5d6e7a8b9c0d}
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=sendrecv
a=ice-pwd:2f7b9c1d4e6a8b0c3d5e7f9a1b3c5d7e
a=ice-ufrag:8e1f0a2b
a=mid:1
a=setup:actpass
a=sctp-port:5000
a=max-message-size:1073741823
)");

// Mids that are not numbers, a single H.264 payload, and a data section with port 0 and the flag
// bundle-only.
const std::string kWebrtcbin = crlf(R"(v=0
o=- 3149712218416556123 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE video0 application1
m=video 9 UDP/TLS/RTP/SAVPF 96
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:Q1hX8fJ0bVYd2GZkq0cTnE7wUoPzA5sL
a=ice-pwd:m3Rt7yWb9KzL0pQ2xVn4cF6hJ8sD1gAe
a=rtcp-mux
a=rtcp-rsize
a=sendonly
a=rtpmap:96 H264/90000
a=rtcp-fb:96 nack pli
a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;level-asymmetry-allowed=1
a=ssrc:3723549034 msid:user1492360174@host-6a1f4a2b webrtctransceiver0
a=ssrc:3723549034 cname:user1492360174@host-6a1f4a2b
a=mid:video0
a=fingerprint:sha-256 9E:20:9C:EB:23:F0:E4:5D:10:07:35:01:53:EF:C0:79:F6:0A:4C:C7:4B:7D:94:03:EB:2D:22:DA:44:65:26:D6
m=application 0 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:Q1hX8fJ0bVYd2GZkq0cTnE7wUoPzA5sL
a=ice-pwd:m3Rt7yWb9KzL0pQ2xVn4cF6hJ8sD1gAe
a=bundle-only
a=mid:application1
a=sctp-port:5000
a=fingerprint:sha-256 9E:20:9C:EB:23:F0:E4:5D:10:07:35:01:53:EF:C0:79:F6:0A:4C:C7:4B:7D:94:03:EB:2D:22:DA:44:65:26:D6
)");

// Each section has its own ufrag, so a lookup must prefer the m-line's value over any other.
const std::string kAiortc = crlf(R"(v=0
o=- 3906426381 3906426381 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic:WMS *
m=audio 9 UDP/TLS/RTP/SAVPF 96 0 8
c=IN IP4 0.0.0.0
a=sendrecv
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=mid:0
a=msid:4f1c0f0c-6b0e-4bde-a9d5-5d1a0f3c2b7e 9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc:1853829472 cname:0b1a2c3d-4e5f-4061-8273-94a5b6c7d8e9
a=rtpmap:96 opus/48000/2
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=ice-ufrag:aJ1X
a=ice-pwd:Xq2LwS9d0kPz7VbN3mTc8r
a=fingerprint:sha-256 8B:9E:3D:73:71:EC:6D:CD:4B:46:84:35:47:C1:06:D6:E0:7E:5E:5E:38:05:E6:8B:6E:7A:CE:F6:3B:24:DE:88
a=setup:actpass
m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102
c=IN IP4 0.0.0.0
a=sendrecv
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=mid:1
a=msid:4f1c0f0c-6b0e-4bde-a9d5-5d1a0f3c2b7e 1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc-group:FID 2994108375 1204638957
a=ssrc:2994108375 cname:0b1a2c3d-4e5f-4061-8273-94a5b6c7d8e9
a=ssrc:1204638957 cname:0b1a2c3d-4e5f-4061-8273-94a5b6c7d8e9
a=rtpmap:97 VP8/90000
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 goog-remb
a=rtpmap:98 rtx/90000
a=fmtp:98 apt=97
a=rtpmap:99 H264/90000
a=rtcp-fb:99 nack
a=rtcp-fb:99 nack pli
a=rtcp-fb:99 goog-remb
a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:100 rtx/90000
a=fmtp:100 apt=99
a=rtpmap:101 H264/90000
a=rtcp-fb:101 nack
a=rtcp-fb:101 nack pli
a=rtcp-fb:101 goog-remb
a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:102 rtx/90000
a=fmtp:102 apt=101
a=ice-ufrag:bK2Y
a=ice-pwd:Rz8TnC1vWq4LpX6bMd0sKe
a=fingerprint:sha-256 8B:9E:3D:73:71:EC:6D:CD:4B:46:84:35:47:C1:06:D6:E0:7E:5E:5E:38:05:E6:8B:6E:7A:CE:F6:3B:24:DE:88
a=setup:actpass
)");

// ICE and fingerprint exist only at session level. The section adds candidate lines and
// end-of-candidates.
const std::string kDataOnly = crlf(R"(v=0
o=- 7 2 IN IP4 127.0.0.1
s=-
t=0 0
a=ice-ufrag:sessU
a=ice-pwd:sessionpasswordsessionpw
a=fingerprint:sha-256 3A:6E:B0:79:0F:39:AC:87:C9:4F:38:56:B2:DD:2C:5D:11:0E:68:11:60:22:61:A9:A9:23:D3:BB:23:AD:C8:B7
a=setup:actpass
a=group:BUNDLE data
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=mid:data
a=sctp-port:5000
a=max-message-size:1048576
a=candidate:1 1 udp 2130706431 198.18.0.1 50000 typ host
a=candidate:2 1 udp 1694498815 198.18.0.2 50001 typ srflx raddr 198.18.0.1 rport 50000
a=end-of-candidates
)");

// Legal and unusual: session lines WebRTC peers never write, a port count, a flag next to an
// empty value, a line type nobody knows.
const std::string kOdd = crlf(R"(v=0
o=jdoe 2890844526 2890842807 IN IP4 198.51.100.5
s=SDP Seminar
i=A Seminar on the session description protocol
u=http://www.example.com/seminars/sdp.pdf
e=j.doe@example.com (Jane Doe)
c=IN IP4 233.252.0.1/127
t=2873397496 2873404696
a=recvonly
a=X-Custom:Mixed Case Value
a=empty:
a=flag
m=audio 49170 RTP/AVP 0
b=AS:64
m=video 51372/2 RTP/AVP 99
i=second
x=unknown line type
a=rtpmap:99 h263-1998/90000
)");

// Renders the first codec as "pt name/rate", with "/channels" only when channels is nonzero: "111
// opus/48000/2" but "96 VP8/90000". Returns an empty string for sections with no codecs, such as
// the data channel's.
std::string first_codec(const Media& m) {
    const auto c = codecs(m);
    if (c.empty()) return "";
    std::string s = std::to_string(c[0].payload) + " " + c[0].name + "/" + std::to_string(c[0].clock_rate);
    if (c[0].channels) s += "/" + std::to_string(c[0].channels);
    return s;
}

}  // namespace

TEST(Sdp, ReadsPeersOffers) {
    struct Case {
        const char* peer;
        const std::string& text;
        std::vector<std::string> kinds, mids, ufrags;  // ufrag: the m-line's, else the session's
        std::vector<std::string> first_codecs;
        std::vector<std::size_t> codec_counts;
        int h264;  // chosen payload on m-line `h264_mline`, -1 for none
        std::size_t h264_mline;
    } cases[] = {
        {"chromium", kChromium, {"audio", "video", "application"}, {"0", "1", "2"}, {"Fq3V", "Fq3V", "Fq3V"},
         {"111 opus/48000/2", "96 VP8/90000", ""}, {8, 12, 0}, 106, 1},
        // fingerprint at session level, a=fmtp before a=rtpmap
        {"firefox", kFirefox, {"video", "application"}, {"0", "1"}, {"8e1f0a2b", "8e1f0a2b"}, {"120 VP8/90000", ""},
         {11, 0}, 126, 0},
        {"webrtcbin", kWebrtcbin, {"video", "application"}, {"video0", "application1"},
         {"Q1hX8fJ0bVYd2GZkq0cTnE7wUoPzA5sL", "Q1hX8fJ0bVYd2GZkq0cTnE7wUoPzA5sL"}, {"96 H264/90000", ""}, {1, 0}, 96, 0},
        {"aiortc", kAiortc, {"audio", "video"}, {"0", "1"}, {"aJ1X", "bK2Y"}, {"96 opus/48000/2", "97 VP8/90000"}, {3, 6},
         101, 1},
        {"data only", kDataOnly, {"application"}, {"data"}, {"sessU"}, {""}, {0}, -1, 0},
    };
    // The expected H.264 choice in each text is the first packetization-mode=1
    // constrained-baseline payload: 106 and not 102 (42001f), 104 (mode 0) or 127 (4d001f); 126
    // and not 97 (no mode); 101 and not 99.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        auto d = parse(c.text);
        // full() gives the message together with its cause, which makes a failing parse readable.
        ASSERT_TRUE(d.ok()) << d.error().full();
        ASSERT_EQ(d->media.size(), c.kinds.size());
        for (std::size_t i = 0; i < d->media.size(); ++i) {
            const Media& m = d->media[i];
            EXPECT_EQ(m.kind, c.kinds[i]);
            EXPECT_EQ(m.value("mid"), c.mids[i]);
            // mline_of_mid maps the section's own mid back to its index.
            EXPECT_EQ(mline_of_mid(*d, c.mids[i]), i);
            // Takes the section's value if it has one, else the session's. The data-only text and
            // the session-level fingerprint rely on that fallback.
            EXPECT_EQ(d->media_or_session(i, "ice-ufrag"), c.ufrags[i]);
            EXPECT_TRUE(d->media_or_session(i, "fingerprint").value_or("").starts_with("sha-256 "));
            EXPECT_EQ(d->media_or_session(i, "setup"), "actpass");
            EXPECT_EQ(first_codec(m), c.first_codecs[i]);
            // The codec count follows the m-line's format list: 8 audio and 12 video payloads in
            // the first text, and none for the data channel.
            EXPECT_EQ(codecs(m).size(), c.codec_counts[i]);
        }
        // The result carries both the payload type and the index of the m-line it came from.
        const auto h = choose_h264(*d);
        if (c.h264 < 0) {
            EXPECT_FALSE(h.has_value());
        } else {
            ASSERT_TRUE(h.has_value());
            EXPECT_EQ(h->payload, c.h264);
            EXPECT_EQ(h->mline, c.h264_mline);
        }
    }

    auto chromium = parse(kChromium);
    ASSERT_TRUE(chromium.ok());
    // value() returns the text after the colon, without the attribute name.
    EXPECT_EQ(chromium->value("group"), "BUNDLE 0 1 2");
    // The origin is stored without its "o=" prefix.
    EXPECT_EQ(chromium->origin, "- 4611731400430051336 2 IN IP4 127.0.0.1");
    // Only non-attribute lines other than m= go to other_lines. a=rtcp is an attribute, so only
    // the c= line remains.
    EXPECT_EQ(chromium->media[0].other_lines, std::vector<std::string>{"c=IN IP4 0.0.0.0"});
    EXPECT_EQ(chromium->media[1].formats.size(), 12u);
    EXPECT_TRUE(chromium->media[1].has("rtcp-rsize"));
    EXPECT_FALSE(chromium->media[0].has("rtcp-rsize"));
    // An application section's format list is the single token webrtc-datachannel, not payload
    // numbers.
    EXPECT_EQ(chromium->media[2].formats, std::vector<std::string>{"webrtc-datachannel"});
    EXPECT_EQ(chromium->media[2].protocol, "UDP/DTLS/SCTP");

    auto webrtcbin = parse(kWebrtcbin);
    ASSERT_TRUE(webrtcbin.ok());
    // A port of 0 is read as written, not refused.
    EXPECT_EQ(webrtcbin->media[1].port, 0);
    // For a flag attribute, value() yields an empty string.
    EXPECT_EQ(webrtcbin->media[1].value("bundle-only"), "");

    auto data = parse(kDataOnly);
    ASSERT_TRUE(data.ok());
    // has() looks only at the section itself; the session-level ufrag is found through
    // media_or_session.
    EXPECT_FALSE(data->media[0].has("ice-ufrag"));
    EXPECT_EQ(data->media_or_session(0, "ice-pwd"), "sessionpasswordsessionpw");
    EXPECT_EQ(data->media[0].value("sctp-port"), "5000");
    const auto cands = data->media[0].values("candidate");
    ASSERT_EQ(cands.size(), 2u);
    // The raw attribute values, with no "candidate:" prefix, are accepted.
    EXPECT_TRUE(candidate_parses(cands[0]));
    EXPECT_TRUE(candidate_parses(cands[1]));
    EXPECT_TRUE(data->media[0].has("end-of-candidates"));
}

// The writer puts back every line as it came (v, o, s first, then each section's lines in
// order), from CRLF and from LF text alike.
TEST(Sdp, RoundTripKeepsEveryLine) {
    for (const std::string* text : {&kChromium, &kFirefox, &kWebrtcbin, &kAiortc, &kDataOnly, &kOdd}) {
        // The trace names the text by its first 60 characters.
        SCOPED_TRACE(text->substr(0, 60));
        auto d = parse(*text);
        ASSERT_TRUE(d.ok()) << d.error().full();
        // Writing the parsed description reproduces the input byte for byte, CRLF included.
        EXPECT_EQ(write(*d), *text);
        std::string lf = *text;
        // An LF-only copy must also parse, and the writer still emits CRLF for it.
        std::erase(lf, '\r');
        auto from_lf = parse(lf);
        ASSERT_TRUE(from_lf.ok()) << from_lf.error().full();
        EXPECT_EQ(write(*from_lf), *text);
    }
    // kept as written: case, an empty value apart from no value, unknown lines, the port count
    auto d = parse(kOdd);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->name, "SDP Seminar");
    EXPECT_EQ(d->value("X-Custom"), "Mixed Case Value");
    // Attribute names match case-sensitively, so the lower-case spelling is not found.
    EXPECT_FALSE(d->has("x-custom"));
    // The session attributes are recvonly, X-Custom, empty and flag.
    ASSERT_EQ(d->attributes.size(), 4u);
    // "a=empty:" keeps an empty value, while "a=flag" has none; the two stay distinct.
    EXPECT_EQ(d->attributes[2].value, std::optional<std::string>(""));
    EXPECT_EQ(d->attributes[3].value, std::nullopt);
    // Session lines i, u, e, c and t; v, o and s have their own fields.
    EXPECT_EQ(d->other_lines.size(), 5u);
    EXPECT_EQ(d->media[1].port, 51372);
    EXPECT_EQ(d->media[1].port_count, 2);
    // Unknown line types are kept in the section, in their original order.
    EXPECT_EQ(d->media[1].other_lines, (std::vector<std::string>{"i=second", "x=unknown line type"}));
    // Payload 0 gets its name from the static payload table when no a=rtpmap names it.
    EXPECT_EQ(codecs(d->media[0])[0].name, "PCMU");  // static type, no a=rtpmap
}

TEST(Sdp, WriterFillsTheMandatoryLinesAndKeepsValuesOnTheirLine) {
    // The description has no origin, name or t= line, so the writer must supply them.
    Description d;
    d.add("group", "BUNDLE 0");
    Media m;
    m.kind = "application";
    m.protocol = "UDP/DTLS/SCTP";
    m.formats = {"webrtc-datachannel"};
    m.other_lines = {"c=IN IP4 0.0.0.0"};
    m.add("mid", "0");
    // A value containing CRLF, whose second half would read as a separate setup line if it were
    // written out unchanged.
    m.add("ice-ufrag", "ab\r\na=setup:active");
    m.add("rtcp-mux");
    d.media.push_back(m);

    const std::string text = write(d);
    const std::string origin = "v=0\r\no=- ";
    ASSERT_TRUE(text.starts_with(origin)) << text;
    const auto origin_end = text.find("\r\n", origin.size());
    const std::string session_id = text.substr(origin.size(), text.find(' ', origin.size()) - origin.size());
    EXPECT_FALSE(session_id.empty());
    EXPECT_EQ(session_id.find_first_not_of("0123456789"), std::string::npos) << session_id;
    EXPECT_EQ(text.substr(origin.size() + session_id.size(), origin_end - origin.size() - session_id.size()),
              " 2 IN IP4 127.0.0.1");
    // The writer supplies "s=-" and "t=0 0". It drops the CR and LF from the ufrag value, so the
    // injected text stays on the ice-ufrag line as "aba=setup:active".
    EXPECT_EQ(text.substr(origin_end),
              "\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
              "a=mid:0\r\na=ice-ufrag:aba=setup:active\r\na=rtcp-mux\r\n");

    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    // Reading it back finds no setup attribute, confirming that the value did not become a
    // separate line.
    EXPECT_FALSE(back->media[0].has("setup"));
    // The parsed origin is kept as it came, not generated again.
    EXPECT_EQ(write(*back), text);  // the origin made once stays

    d.origin = "- 5 1 IN IP4 127.0.0.1";
    d.other_lines = {"t=10 20"};
    // Once an origin and a t= line are given, the writer uses them in place of its defaults.
    EXPECT_TRUE(write(d).starts_with("v=0\r\no=- 5 1 IN IP4 127.0.0.1\r\ns=-\r\nt=10 20\r\na=group:BUNDLE 0\r\n"));
}

TEST(Sdp, RefusesMalformedAndOversizedText) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    struct Case {
        const char* what;
        std::string text;
        // Only the fields named in a case change; the rest keep their defaults. At the edges,
        // max_line 16 accepts "a=" plus 14 characters (the line ending is not counted) and refuses
        // 17. max_attributes counts per section, so two in each of three sections pass, while
        // three in any one section fail.
        Limits limits;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"empty", "", {}, "SDP text is empty"},
        {"blank lines", "\r\n\n\r\n", {}, "SDP text is empty"},
        {"o= before v=", "o=- 1 1 IN IP4 127.0.0.1\r\nv=0\r\n", {}, "SDP does not start with v=0"},
        {"another version", "v=1\r\ns=-\r\n", {}, "SDP does not start with v=0"},
        {"JSON", R"({"type":"offer"})", {}, "SDP does not start with v=0"},
        {"no type letter", head + "hello\r\n", {}, "SDP text does not parse"},
        {"upper-case type", head + "A=mid:0\r\n", {}, "SDP text does not parse"},
        {"no letter", head + "=x\r\n", {}, "SDP text does not parse"},
        {"leading space", head + " a=mid:0\r\n", {}, "SDP text does not parse"},
        {"CR inside a line", head + "a=mid:0\rb=AS:1\r\n", {}, "SDP text does not parse"},
        {"NUL", head + std::string("a=mid:0\0x\r\n", 11), {}, "SDP text does not parse"},
        {"second v=", head + "v=0\r\n", {}, "SDP text does not parse"},
        {"m= without format", head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", {}, "SDP m= line does not parse"},
        {"m= alone", head + "m=video\r\n", {}, "SDP m= line does not parse"},
        {"port over 65535", head + "m=video 65536 RTP/AVP 96\r\n", {}, "SDP m= line has a bad port"},
        {"negative port", head + "m=video -1 RTP/AVP 96\r\n", {}, "SDP m= line has a bad port"},
        {"port not a number", head + "m=video x9 RTP/AVP 96\r\n", {}, "SDP m= line has a bad port"},
        {"port count 0", head + "m=video 9/0 RTP/AVP 96\r\n", {}, "SDP m= line has a bad port"},
        {"empty port count", head + "m=video 9/ RTP/AVP 96\r\n", {}, "SDP m= line has a bad port"},
        {"attribute without a name", head + "a=:x\r\n", {}, "SDP attribute has no name"},
        {"bare a=", head + m + "a=\r\n", {}, "SDP attribute has no name"},
        // each limit: at it accepted, one past it refused
        {"text at the limit", head, {.max_text = head.size()}, nullptr},
        {"text over the limit", head + "\n", {.max_text = head.size()}, "SDP description too large"},
        {"line at the limit", "v=0\r\na=" + std::string(14, 'x') + "\r\n", {.max_line = 16}, nullptr},
        {"line over the limit", "v=0\na=" + std::string(15, 'x') + "\n", {.max_line = 16}, "SDP line too long"},
        {"media at the limit", head + m + m, {.max_media = 2}, nullptr},
        {"media over the limit", head + m + m + m, {.max_media = 2}, "SDP has too many media sections"},
        {"attributes at the limit in each section", head + "a=a\r\na=b\r\n" + m + "a=c\r\na=d\r\n" + m + "a=e\r\na=f\r\n",
         {.max_attributes = 2}, nullptr},
        {"session attributes over the limit", head + "a=a\r\na=b\r\na=c\r\n", {.max_attributes = 2},
         "SDP has too many attributes"},
        {"media attributes over the limit", head + m + "a=c\r\na=d\r\na=e\r\n", {.max_attributes = 2},
         "SDP has too many attributes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = parse(c.text, c.limits);
        if (!c.message) {
            EXPECT_TRUE(d.ok()) << d.error().full();
        } else {
            ASSERT_FALSE(d.ok());
            // message() is the short form that the cases compare against; full() appends the
            // cause.
            EXPECT_EQ(d.error().message(), c.message);
        }
    }
    // the cause names the line
    auto d = parse(head + m + "a=mid:0\r\nbad\r\n");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().full(), "SDP text does not parse: line 7: not <letter>=<text>");
}

// Only the first video m-line is looked at, and only a packetization-mode=1 constrained-baseline
// H.264 payload on it, in m-line order.
TEST(Sdp, ChoosesH264AsTheTrackNeedsIt) {
    // Builds a video m= line listing the given payload types, followed by the given lines.
    auto video = [](std::string pts, std::string lines) {
        return "m=video 9 UDP/TLS/RTP/SAVPF " + pts + "\r\n" + lines;
    };
    // Builds the a=rtpmap and a=fmtp pair for one H.264 payload.
    auto h264 = [](std::string pt, std::string fmtp) {
        return "a=rtpmap:" + pt + " H264/90000\r\na=fmtp:" + pt + " " + fmtp + "\r\n";
    };
    // profile-level-id is three hex bytes: profile_idc, constraint flags, level. With 42 and
    // constraint_set1 (0x40) set, 42e01f and 42c01f pass, while 42001f does not.
    const std::string cb = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    struct Case {
        const char* what;
        std::string body;
        int payload;  // -1: none
        std::size_t mline;
    } cases[] = {
        {"constrained baseline", video("100", h264("100", cb)), 100, 0},
        {"only main profile 4d001f", video("100", h264("100", "packetization-mode=1;profile-level-id=4d001f")), -1, 0},
        {"only packetization-mode=0", video("100", h264("100", "packetization-mode=0;profile-level-id=42e01f")), -1, 0},
        {"no packetization-mode", video("100", h264("100", "profile-level-id=42e01f")), -1, 0},
        {"baseline without constraint_set1", video("100", h264("100", "packetization-mode=1;profile-level-id=42001f")),
         -1, 0},
        {"constraint_set0+1 (42c01f)", video("100", h264("100", "profile-level-id=42c01f;packetization-mode=1")), 100, 0},
        {"no fmtp", video("100", "a=rtpmap:100 H264/90000\r\n"), -1, 0},
        {"fmtp without rtpmap", video("100", "a=fmtp:100 " + cb + "\r\n"), -1, 0},
        {"a later parameter overrides", video("100", h264("100", cb + ";packetization-mode=0")), -1, 0},
        {"profile-level-id not hex", video("100", h264("100", "packetization-mode=1;profile-level-id=42e0zz")), -1, 0},
        {"names and keys in any case",
         video("100", "a=rtpmap:100 h264/90000\r\na=fmtp:100 Packetization-Mode=1; PROFILE-LEVEL-ID=42E01F\r\n"), 100,
         0},
        {"m-line order, not attribute order", video("109 108", h264("108", cb) + h264("109", cb)), 109, 0},
        {"payload not offered on the m-line", video("96", "a=rtpmap:96 VP8/90000\r\n" + h264("100", cb)), -1, 0},
        {"audio first", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n" + video("100", h264("100", cb)),
         100, 1},
        {"second video m-line not looked at",
         video("96", "a=rtpmap:96 VP8/90000\r\n") + video("100", h264("100", cb)), -1, 0},
        {"no video", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", -1, 0},
    };
    // A later packetization-mode in the same fmtp replaces the earlier one. With "109 108", 109
    // wins because it comes first on the m-line, even though 108's attributes appear first. Keys
    // and the codec name match in any case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each body follows a minimal four-line session head.
        auto d = parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + c.body);
        ASSERT_TRUE(d.ok()) << d.error().full();
        const auto h = choose_h264(*d);
        if (c.payload < 0) {
            EXPECT_FALSE(h.has_value()) << h->payload;
        } else {
            ASSERT_TRUE(h.has_value());
            EXPECT_EQ(h->payload, c.payload);
            EXPECT_EQ(h->mline, c.mline);
        }
    }
}

TEST(Sdp, CodecsGatherRtpmapFmtpAndFeedback) {
    auto chromium = parse(kChromium);
    ASSERT_TRUE(chromium.ok());
    const auto audio = codecs(chromium->media[0]);
    // One codec for each of the eight audio payloads, in m-line order.
    ASSERT_EQ(audio.size(), 8u);
    EXPECT_EQ(audio[0].params, "minptime=10;useinbandfec=1");
    EXPECT_EQ(audio[0].feedback, std::vector<std::string>{"transport-cc"});
    EXPECT_EQ(audio[1].name, "red");
    EXPECT_EQ(audio[1].params, "111/111");
    EXPECT_EQ(audio[7].name, "telephone-event");
    EXPECT_EQ(audio[7].clock_rate, 8000);
    // "telephone-event/8000" names no channel count, which reads as 0.
    EXPECT_EQ(audio[7].channels, 0);
    const auto video = codecs(chromium->media[1]);
    // Feedback entries keep the order of their rtcp-fb lines.
    EXPECT_EQ(video[0].feedback, (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
    EXPECT_EQ(video[1].name, "rtx");
    EXPECT_EQ(video[1].params, "apt=96");
    // An rtx payload with no rtcp-fb lines gets an empty feedback list.
    EXPECT_TRUE(video[1].feedback.empty());

    // "*" feedback for every payload in its place; a repeated format once; "096" is no payload
    // type; two a=fmtp lines joined; the last a=rtpmap stands
    auto d = parse(crlf(R"(v=0
m=video 9 RTP/AVPF 100 101 100 096 0
a=rtcp-fb:100 nack
a=rtcp-fb:* ccm fir
a=rtpmap:100 VP8/90000
a=rtpmap:101 H264/abc
a=rtpmap:101 H264/90000
a=fmtp:101 packetization-mode=1
a=fmtp:101 profile-level-id=42e01f
a=rtcp-fb:101 nack pli
a=rtpmap:096 VP9/90000
)"));
    ASSERT_TRUE(d.ok()) << d.error().full();
    const auto c = codecs(d->media[0]);
    // Of "100 101 100 096 0", the repeated 100 counts once and "096" is not read as a payload
    // type, leaving 100, 101 and 0.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].payload, 100);
    // The "*" line takes its place among the payload's own lines: for 100 it comes after nack.
    EXPECT_EQ(c[0].feedback, (std::vector<std::string>{"nack", "ccm fir"}));
    EXPECT_EQ(c[1].payload, 101);
    // The second a=rtpmap for 101 stands, replacing "H264/abc".
    EXPECT_EQ(c[1].clock_rate, 90000);
    // The two fmtp lines for 101 are joined with ';'.
    EXPECT_EQ(c[1].params, "packetization-mode=1;profile-level-id=42e01f");
    EXPECT_EQ(c[1].feedback, (std::vector<std::string>{"ccm fir", "nack pli"}));
    EXPECT_EQ(c[2].payload, 0);
    EXPECT_EQ(c[2].name, "PCMU");
    // Payload 0 has no lines of its own but still gets the "*" feedback.
    EXPECT_EQ(c[2].feedback, std::vector<std::string>{"ccm fir"});
}

TEST(Sdp, ExtmapIdInTheOneByteForm) {
    auto chromium = parse(kChromium);
    ASSERT_TRUE(chromium.ok());
    const Media& video = chromium->media[1];
    EXPECT_EQ(extmap_id(video, "urn:3gpp:video-orientation"), 13);
    EXPECT_EQ(extmap_id(video, "urn:ietf:params:rtp-hdrext:toffset"), 14);
    EXPECT_EQ(extmap_id(video, "urn:ietf:params:rtp-hdrext:sdes:mid"), 4);
    // That URI appears only in the audio section, so the video section has no id for it.
    EXPECT_EQ(extmap_id(video, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"), std::nullopt);  // audio's only

    Media m;
    for (const char* v : {"5/sendonly urn:a", "15 urn:b", "300 urn:c", "0 urn:d", "7 urn:e ext-attr", "8 urn:f-longer",
                          "x urn:g", "9 urn:h"})
        m.add("extmap", v);
    // An extmap with no value at all must be skipped without harm.
    m.add("extmap");
    struct Case {
        const char* uri;
        std::optional<int> id;
    } cases[] = {{"urn:a", 5},          {"urn:b", std::nullopt}, {"urn:c", std::nullopt}, {"urn:d", std::nullopt},
                 {"urn:e", 7},          {"urn:f", std::nullopt}, {"urn:g", std::nullopt}, {"URN:H", std::nullopt},
                 {"urn:h", 9},          {"urn:none", std::nullopt}};
    // "5/sendonly" reads as 5. 15, 300, 0 and "x" are outside the one-byte range 1–14 or are not
    // numbers. Text after the URI is allowed. "urn:f" must match the whole URI, not a prefix of
    // "urn:f-longer". URIs match case-sensitively.
    for (const auto& c : cases) EXPECT_EQ(extmap_id(m, c.uri), c.id) << c.uri;
}

TEST(Sdp, CandidateForm) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"candidate:842163049 1 udp 1677729535 198.18.0.1 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0", true},
        {"a=candidate:1 1 UDP 2130706431 198.18.0.1 50000 typ host", true},
        {"1 1 udp 2130706431 198.18.0.1 50000 typ host", true},
        {"candidate:1 2 tcp 1518280447 198.18.0.1 9 typ host tcptype active", true},
        {"candidate:3 1 udp 41885439 198.18.0.9 3478 TYP RELAY raddr 198.18.0.1 rport 50000", true},
        {"candidate:1 1 udp 2130706431 8f2b1c4e-1d2a-4b3c-9d8e-7f6a5b4c3d2e.local 50000 typ host", true},
        {"candidate:1 1 udp 2130706431 198.18.0.1 50000 typ", false},
        {"candidate:1 1 udp 2130706431 198.18.0.1 65536 typ host", false},
        {"candidate:1 1 udp 2130706431 198.18.0.1 -1 typ host", false},
        {"candidate:1 1 udp 2130706431 198.18.0.1 50000 type host", false},
        {"candidate:1 1 udp 2130706431 198.18.0.1 50000 typ peer", false},
        {"candidate:1 x udp 2130706431 198.18.0.1 50000 typ host", false},
        {"candidate:1 1 u-p 2130706431 198.18.0.1 50000 typ host", false},
        {"candidate:1 1 udp 21307064310 198.18.0.1 50000 typ host", false},
        {"candidate:123456789012345678901234567890123 1 udp 1 198.18.0.1 50000 typ host", false},
        {"", false},
    };
    // Accepted: an optional "candidate:" or "a=candidate:" prefix, transport and typ in any case,
    // and a .local host name. Refused: a missing or unknown type, a port outside 0–65535, "type"
    // for "typ", a component that is not a number, a '-' in the transport, a priority above 32
    // bits, a 33-character foundation, and empty text.
    for (const auto& c : cases) EXPECT_EQ(candidate_parses(c.text), c.ok) << c.text;
}
