/*
 * Exercises the H.264 RTP packetizer, the RTP header helpers and the retransmission send history
 * by feeding them Annex B access units or raw packets and reading the results back. Packetizer
 * output is checked header by header and also through the local depacketize receiver. That
 * receiver rebuilds NAL units from single-unit, STAP-A and FU-A payloads and stops at the first
 * rule a packet breaks, so a test can compare the recovered units with its input. Packetizer state
 * that carries over between calls is checked across consecutive packetize calls on one object: the
 * next sequence number and the remembered SPS/PPS. SendHistoryTest fixes a base time t0, so ageing
 * and capacity are driven entirely by explicit timestamps.
 */
#include "common/rtc/rtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace rtp = common::rtc::rtp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// NAL header bytes. The low five bits are the type (9 delimiter, 7 SPS, 8 PPS, 5 IDR slice, 1
// non-IDR slice, 6 SEI) and bits 5–6 are the NRI. So kSps, kPps and kIdr carry NRI 3, kSlice NRI
// 2, and kAud and kSei NRI 0.
constexpr std::uint8_t kAud = 0x09, kSps = 0x67, kPps = 0x68, kIdr = 0x65, kSlice = 0x41, kSei = 0x06;

// A NAL unit of this header and size; its body has no zero bytes, so no start code inside.
Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t salt = 0) {
    Bytes b(size);
    b[0] = header;
    // (i * 7 + salt) % 255 lies in 0..254, so every body byte is 1..255. A different salt gives
    // two units of the same header and size different bodies. size must be at least 1 for b[0] to
    // exist.
    for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(1 + (i * 7 + salt) % 255);
    return b;
}

// The units joined with 4-byte start codes, but 3-byte ones before every other unit.
Bytes annexb(const std::vector<Bytes>& nals) {
    Bytes out;
    for (std::size_t i = 0; i < nals.size(); ++i) {
        // For units {a, b, c} the output is 00 00 00 01 a 00 00 01 b 00 00 00 01 c.
        if (i % 2 == 0) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nals[i].begin(), nals[i].end());
    }
    return out;
}

// On an error, nals holds the units completed before the failure, including any taken from the
// failing STAP-A before its bad entry.
struct Depacketized {
    std::vector<Bytes> nals;
    std::string error;  // empty when every packet read as RFC 6184 says
};

// A receiver's reading of the payloads: single units, STAP-A and FU-A, fragments checked for
// their S and E bits and a header that stays the same.
Depacketized depacketize(const std::vector<Bytes>& packets) {
    Depacketized d;
    // The unit being rebuilt from FU-A fragments, begun with its reconstructed one-byte NAL
    // header. It is empty whenever no fragment run is open.
    std::optional<Bytes> fu;
    for (const auto& p : packets) {
        auto h = rtp::parse_header(p);
        // An empty payload has no first byte to read a type from, so it counts as unreadable.
        if (!h || h->payload.empty()) return {d.nals, "unreadable packet"};
        auto pl = h->payload;
        const unsigned type = pl[0] & 0x1F;
        if (type == 28) {
            if (pl.size() < 3) return {d.nals, "short FU-A"};
            const bool s = pl[1] & 0x80, e = pl[1] & 0x40;
            // The original header combines the FU indicator's F and NRI bits with the FU header's
            // type bits. For example, indicator 0x7C and FU header 0x85 give 0x60 | 5 = 0x65.
            const std::uint8_t header = static_cast<std::uint8_t>((pl[0] & 0xE0) | (pl[1] & 0x1F));
            // S must be set exactly when no run is open. An S fragment while a run is open, or a
            // non-S fragment with none open, is an error.
            if (s == fu.has_value()) return {d.nals, "S bit out of place"};
            if (s) fu = Bytes{header};
            // Every fragment after the first must imply the same header the run began with. For
            // the S fragment itself this compares the header with its own copy.
            if ((*fu)[0] != header) return {d.nals, "fragment header changed"};
            // The first two payload bytes are the FU indicator and FU header; only the rest is
            // unit data.
            fu->insert(fu->end(), pl.begin() + 2, pl.end());
            if (e) {
                // A single fragment with both S and E set is refused, not accepted as a whole
                // unit.
                if (s) return {d.nals, "S and E on one fragment"};
                d.nals.push_back(std::move(*fu));
                fu.reset();
            }
            continue;
        }
        // Any non-FU packet arriving while a run is open means that run never got its E fragment.
        if (fu) return {d.nals, "fragments cut short"};
        if (type == 24) {
            for (std::size_t i = 1; i < pl.size();) {
                if (pl.size() - i < 2) return {d.nals, "STAP-A size cut"};
                // Each STAP-A entry is a 16-bit big-endian size followed by that many bytes. For
                // example, payload 18 00 02 41 42 yields one unit, 41 42.
                const std::size_t n = static_cast<std::size_t>(pl[i] << 8 | pl[i + 1]);
                // A zero size, or a size running past the end of the payload, is refused.
                if (n == 0 || pl.size() - i - 2 < n) return {d.nals, "STAP-A unit cut"};
                d.nals.emplace_back(pl.begin() + i + 2, pl.begin() + i + 2 + n);
                i += 2 + n;
            }
        } else {
            d.nals.emplace_back(pl.begin(), pl.end());
        }
    }
    // A run still open when the packets run out is reported, but the units completed earlier are
    // kept in the result.
    if (fu) d.error = "fragments cut short";
    return d;
}

// Returns 24, 28 or a single unit's own type. Precondition: the packet parses and has a payload,
// since the result is dereferenced unchecked.
unsigned payload_type_of(const Bytes& packet) { return rtp::parse_header(packet)->payload[0] & 0x1F; }

// Fixed payload type and SSRC, so tests can check them in headers. playout is the extension id
// (none by default) and mtu the packet size limit.
rtp::PacketizerConfig config(std::optional<int> playout = std::nullopt, std::size_t mtu = 1200) {
    return rtp::PacketizerConfig{.payload_type = 102, .ssrc = 0x11223344, .mtu = mtu, .playout_delay_id = playout};
}

}  // namespace

// ---------- packetizer ----------

TEST(H264Packetizer, IdrUnitGoesOutAsStapAThenFragments) {
    const Bytes sps = nal(kSps, 22), pps = nal(kPps, 5), idr = nal(kIdr, 5000);
    rtp::H264Packetizer pz(config(), 65533);  // the numbers wrap within the unit
    std::vector<Bytes> out;
    // The delimiter is dropped. SPS and PPS share the STAP-A. The IDR's first byte is not sent as
    // data but rebuilt from the FU bytes, which leaves 4999 bytes to split.
    pz.packetize(annexb({nal(kAud, 2), sps, pps, idr}), 0xCAFE0001, out);

    // STAP-A with SPS + PPS, then ceil(4999 / (1200 - 12 - 2)) fragments
    ASSERT_EQ(out.size(), 1u + 5u);
    EXPECT_EQ(payload_type_of(out[0]), 24u);
    std::uint16_t seq = 65533;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(out[i].size(), 1200u);
        auto h = rtp::parse_header(out[i]);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->payload_type, 102);
        EXPECT_EQ(h->ssrc, 0x11223344u);
        EXPECT_EQ(h->timestamp, 0xCAFE0001u);
        EXPECT_EQ(h->sequence, seq++);
        // The marker is set only on the last packet of the access unit.
        EXPECT_EQ(h->marker, i + 1 == out.size());
        EXPECT_FALSE(h->extension_profile);
        if (i > 0) {
            // 0x60 | 28 = 0x7C: NRI 3 in bits 5–6 and type 28 in the low bits.
            EXPECT_EQ(h->payload[0], 0x60 | 28) << "FU indicator keeps the IDR's NRI";
            EXPECT_EQ(h->payload[1] & 0x1F, 5);
            // Packet 0 is the STAP-A, so S belongs on packet 1 and E on the last packet.
            EXPECT_EQ((h->payload[1] & 0x80) != 0, i == 1) << "S bit";
            EXPECT_EQ((h->payload[1] & 0x40) != 0, i + 1 == out.size()) << "E bit";
        }
    }
    // Six packets numbered 65533, 65534, 65535, 0, 1 and 2 leave the next number at 3.
    EXPECT_EQ(pz.next_sequence(), seq);
    EXPECT_EQ(seq, 3) << "wrapped past 65535";

    auto d = depacketize(out);
    EXPECT_EQ(d.error, "");
    // The delimiter is not sent, so the receiver recovers only the three units that carry data.
    EXPECT_EQ(d.nals, (std::vector<Bytes>{sps, pps, idr}));
}

// One packetizer through a run of units: the remembered SPS/PPS go before an IDR only where
// the unit lacks them, and only once per unit.
TEST(H264Packetizer, ParameterSetsBeforeEveryIdr) {
    // Different salts make sps1 and sps2, and pps1 and pps2, differ in content, so the test can
    // tell which remembered copy was inserted.
    const Bytes sps1 = nal(kSps, 12, 1), pps1 = nal(kPps, 4, 1), sps2 = nal(kSps, 14, 2), pps2 = nal(kPps, 5, 2);
    const Bytes idr = nal(kIdr, 3000), idr_b = nal(kIdr, 800, 9), p = nal(kSlice, 300), sei = nal(kSei, 30);
    struct Step {
        const char* what;
        std::vector<Bytes> in, out;
    };
    const std::vector<Step> steps = {
        {"an IDR before any parameter set has nothing to add", {idr}, {idr}},
        {"a unit with its own parameter sets is left as it is", {sps1, pps1, idr}, {sps1, pps1, idr}},
        {"a bare IDR gets the remembered ones", {nal(kAud, 2), idr}, {sps1, pps1, idr}},
        {"P slices get nothing", {p}, {p}},
        {"two IDR slices get them once, SEI first", {sei, idr, idr_b}, {sei, sps1, pps1, idr, idr_b}},
        {"a new SPS alone is sent with the remembered PPS", {sps2, idr}, {sps2, pps1, idr}},
        {"the new SPS is the one remembered", {idr}, {sps2, pps1, idr}},
        {"parameter sets after the IDR do not count for it", {idr, pps2}, {sps2, pps1, idr, pps2}},
        {"and are remembered for the next", {idr}, {sps2, pps2, idr}},
    };
    // One packetizer serves every step, starting at 0. Remembered parameter sets and sequence
    // numbers therefore carry from step to step, and each step's expected output depends on the
    // steps before it.
    rtp::H264Packetizer pz(config(), 0);
    std::vector<Bytes> all;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<Bytes> out;
        pz.packetize(annexb(s.in), 9000, out);
        auto d = depacketize(out);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.nals, s.out);
        all.insert(all.end(), out.begin(), out.end());
    }
    // sequence numbers run on across units
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(rtp::sequence_of(all[i]), static_cast<std::uint16_t>(i));
}

// Zero-latency aggregation: units gather into a STAP-A up to the first slice; a unit that
// fits alone is a single NAL unit packet; one that does not is fragmented.
TEST(H264Packetizer, AggregatesUpToTheFirstSlice) {
    // The payload room is the 1200 mtu less the 12-byte fixed header, since no extension is
    // configured: 1188 bytes.
    const std::size_t room = 1200 - 12;
    struct Case {
        const char* what;
        std::vector<Bytes> in;
        std::vector<unsigned> types;  // payload type of each packet
    };
    // Worked sizes. A room + 1 = 1189-byte slice drops its header byte and leaves 1188 bytes, more
    // than the 1186 one FU-A carries, so it takes two fragments. SPS + PPS + a 1168-byte SEI as
    // one STAP-A would need 1 + (2+20) + (2+5) + (2+1168) = 1200 > 1188 bytes, so the SEI goes
    // alone as type 6. A 2376-byte IDR leaves 2375 bytes, which needs three fragments.
    const std::vector<Case> cases = {
        {"SPS, PPS and a small IDR share one packet", {nal(kSps, 20), nal(kPps, 5), nal(kIdr, 400)}, {24}},
        {"a slice closes the aggregate", {nal(kSei, 20), nal(kSlice, 100), nal(kSlice, 100, 1)}, {24, 1}},
        {"a lone small slice is a single unit", {nal(kSlice, 100)}, {1}},
        {"a unit of exactly the room is a single unit", {nal(kSlice, room)}, {1}},
        {"one byte more is fragmented", {nal(kSlice, room + 1)}, {28, 28}},
        {"what does not fit with the aggregate starts another",
         {nal(kSps, 20), nal(kPps, 5), nal(kSei, room - 20)},
         {24, 6}},
        {"SPS + PPS, then a fragmented IDR", {nal(kSps, 20), nal(kPps, 5), nal(kIdr, 2 * room)}, {24, 28, 28, 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh packetizer. Otherwise parameter sets remembered from an earlier
        // case would be inserted before a later IDR and change the packet types.
        rtp::H264Packetizer pz(config(), 100);
        std::vector<Bytes> out;
        pz.packetize(annexb(c.in), 1, out);
        std::vector<unsigned> types;
        for (const auto& p : out) {
            EXPECT_LE(p.size(), 1200u);
            types.push_back(payload_type_of(p));
        }
        EXPECT_EQ(types, c.types);
        auto d = depacketize(out);
        EXPECT_EQ(d.error, "");
        // No case input contains a delimiter, so every input unit must come back, in order.
        EXPECT_EQ(d.nals, c.in);
    }
}

TEST(H264Packetizer, StapAHeaderTakesTheHighestNriAndFBit) {
    rtp::H264Packetizer pz(config(), 0);
    std::vector<Bytes> out;
    // 0x80 | 0x46 = 0xC6 has F set and NRI 2. 0x2C has NRI 1 and type 12.
    pz.packetize(annexb({nal(0x06, 10), nal(0x80 | 0x46, 10), nal(0x2C, 10)}), 0, out);
    // NRI 0, 2 and 1, one F bit set; none is a slice, so all three share the packet
    ASSERT_EQ(out.size(), 1u);
    // 0x80 | 0x40 | 24 = 0xD8: F is set because one unit has it, and NRI 2 is the largest of 0, 2
    // and 1.
    EXPECT_EQ(rtp::parse_header(out[0])->payload[0], 0x80 | 0x40 | 24);
}

TEST(H264Packetizer, NothingToSendLeavesNoTrace) {
    const std::vector<Bytes> inputs = {
        {},
        {0x65, 0x88, 0x84},                                  // no start code
        {0, 0, 0, 1, 0x09, 0xF0},                             // a delimiter alone
        {0, 0, 1, 0, 0, 0, 1, 0, 0, 0},                       // empty units
        {0, 0, 1, 0x18, 0x01, 0x02, 0, 0, 1, 0x1C, 0x01},     // types a receiver takes for STAP-A, FU-A
    };
    rtp::H264Packetizer pz(config(), 7);
    for (const auto& in : inputs) {
        // out starts non-empty, to show that packetize appends to it rather than replacing it.
        std::vector<Bytes> out{{0xAA}};
        pz.packetize(in, 0, out);
        EXPECT_EQ(out, (std::vector<Bytes>{{0xAA}})) << "appends nothing";
        // Sending no packet must not use up a sequence number, so it stays at the constructor's 7.
        EXPECT_EQ(pz.next_sequence(), 7);
    }
}

TEST(H264Packetizer, StartCodeVariantsAndTrailingZeros) {
    const Bytes sps = nal(kSps, 10), slice = nal(kSlice, 50);
    Bytes in = {0xFF, 0, 0, 1};  // junk before the first start code is not a unit
    in.insert(in.end(), sps.begin(), sps.end());
    in.insert(in.end(), {0, 0, 0, 0, 0, 1});  // trailing_zero_8bits, then a 4-byte code
    in.insert(in.end(), slice.begin(), slice.end());
    // Two zero bytes at the end of the stream must not be taken into the slice.
    in.insert(in.end(), {0, 0});
    rtp::H264Packetizer pz(config(), 0);
    std::vector<Bytes> out;
    pz.packetize(in, 0, out);
    // The junk byte, the zero run before the second start code and the trailing zeros all belong
    // to no unit.
    EXPECT_EQ(depacketize(out).nals, (std::vector<Bytes>{sps, slice}));
}

TEST(H264Packetizer, PlayoutDelayExtensionOnEveryPacket) {
    // No extension, then the lowest and highest ids of the one-byte extension form (1 and 14).
    for (std::optional<int> id : {std::optional<int>{}, std::optional<int>{1}, std::optional<int>{14}}) {
        SCOPED_TRACE(id ? *id : 0);
        rtp::H264Packetizer pz(config(id), 0);
        std::vector<Bytes> out;
        // 3 fragments of 1186 bytes fill 1200-byte packets exactly, so the extension needs a 4th
        const Bytes idr = nal(kIdr, 1 + 3 * 1186);
        pz.packetize(annexb({nal(kSps, 20), nal(kPps, 5), idr}), 0, out);
        // The STAP-A plus three fragments without the extension, or plus four with it.
        ASSERT_EQ(out.size(), id ? 5u : 4u);
        for (const auto& p : out) {
            EXPECT_LE(p.size(), 1200u);
            auto h = rtp::parse_header(p);
            ASSERT_TRUE(h);
            if (!id) {
                EXPECT_EQ(p[0] & 0x10, 0) << "no X bit";
                EXPECT_FALSE(h->extension_profile);
                continue;
            }
            EXPECT_EQ(h->extension_profile, 0xBEDE);
            // One 32-bit word: the element's id/length byte followed by three data bytes.
            EXPECT_EQ(h->extension.size(), 4u);
            auto delay = rtp::one_byte_extension(*h, *id);
            ASSERT_TRUE(delay);
            EXPECT_EQ(Bytes(delay->begin(), delay->end()), (Bytes{0, 0, 0}));
        }
        EXPECT_EQ(depacketize(out).nals.back(), idr);
    }
}

TEST(H264Packetizer, RejectsUnusableConfig) {
    // Ids 0 and 15 are outside 1–14. An mtu of 14 (12 + 2) leaves no byte for fragment data, and
    // neither does 22 (12 + 8 + 2) with the extension. 70000 is above 65535. Payload type 128 does
    // not fit in seven bits.
    const std::vector<rtp::PacketizerConfig> bad = {
        config(0), config(15), config(std::nullopt, 14), config(1, 22), config(std::nullopt, 70000),
        {.payload_type = 128, .ssrc = 1, .mtu = 1200, .playout_delay_id = std::nullopt},
    };
    for (const auto& c : bad) EXPECT_THROW(rtp::H264Packetizer{c}, std::invalid_argument);
    // the smallest that works: one byte of a unit per fragment
    rtp::H264Packetizer tiny(config(1, 12 + 8 + 3), 0);
    std::vector<Bytes> out;
    const Bytes idr = nal(kIdr, 10);
    tiny.packetize(annexb({idr}), 0, out);
    // The 10-byte IDR leaves 9 data bytes, hence 9 one-byte fragments. The fresh packetizer has no
    // parameter sets to add, so there is no STAP-A.
    EXPECT_EQ(out.size(), 9u);
    EXPECT_EQ(depacketize(out).nals, std::vector<Bytes>{idr});
}

TEST(H264Packetizer, FirstSequenceNumberIsRandom) {
    std::set<std::uint16_t> firsts;
    // The constructor without a start number picks one itself. Eight packetizers must not all
    // start at the same number.
    for (int i = 0; i < 8; ++i) firsts.insert(rtp::H264Packetizer(config()).next_sequence());
    EXPECT_GT(firsts.size(), 1u);
}

// ---------- header helpers ----------

TEST(RtpHeader, ParsesOptionalParts) {
    // V=2 P X CC=1, M + PT 96, seq 0x1234, ts, SSRC, one CSRC, 0xBEDE extension of one word
    // (id 3, two bytes, a padding byte), payload "AB", two bytes of padding
    const Bytes packet = {0xB1, 0xE0, 0x12, 0x34, 0, 0, 0x10, 0, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4,
                          0xBE, 0xDE, 0, 1, 0x31, 0x07, 0x08, 0, 'A', 'B', 0, 2};
    auto h = rtp::parse_header(packet);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->payload_type, 96);
    EXPECT_EQ(h->sequence, 0x1234);
    // Bytes 4–7 are 00 00 10 00.
    EXPECT_EQ(h->timestamp, 0x1000u);
    EXPECT_EQ(h->ssrc, 0xDEADBEEFu);
    EXPECT_EQ(h->csrc_count, 1);
    EXPECT_EQ(Bytes(h->payload.begin(), h->payload.end()), (Bytes{'A', 'B'}));
    // The extension's byte 0x31 means id 3 with length field 1, so two data bytes follow, 07 08,
    // then one zero padding byte to fill the word.
    auto ext = rtp::one_byte_extension(*h, 3);
    ASSERT_TRUE(ext);
    EXPECT_EQ(Bytes(ext->begin(), ext->end()), (Bytes{7, 8}));
    // An id that is absent from the extension block yields nothing.
    EXPECT_FALSE(rtp::one_byte_extension(*h, 4));

    // every cut, and padding longer than the payload, is refused
    for (std::size_t n = 0; n < packet.size(); ++n)
        EXPECT_FALSE(rtp::parse_header(std::span(packet).first(n))) << n;
    Bytes overpadded = packet;
    // After the headers, four bytes remain ('A', 'B', 0, count). A padding count of 5 exceeds
    // those four bytes.
    overpadded.back() = 5;
    EXPECT_FALSE(rtp::parse_header(overpadded));
}

TEST(RtpHeader, DemuxAndSequence) {
    struct Case {
        Bytes packet;
        bool rtcp;
        std::optional<std::uint16_t> seq;
    };
    // Ten zero bytes after the two given bytes make 12, the size of a fixed RTP header.
    const Bytes rest(10, 0);
    auto with = [&](std::uint8_t b0, std::uint8_t b1) {
        Bytes p = {b0, b1};
        p.insert(p.end(), rest.begin(), rest.end());
        p[2] = 0xAB;
        p[3] = 0xCD;
        return p;
    };
    // With version 2, a second byte of 192–223 demultiplexes as RTCP, and 191, 224 and marker + PT
    // 127 (byte 255) fall outside that range. Version 1 is neither. A 4-byte packet can be RTCP
    // yet is too short to give an RTP sequence.
    const std::vector<Case> cases = {
        {with(0x80, 96), false, 0xABCD},
        {with(0x80, 0x80 | 127), false, 0xABCD},  // marker + PT 127
        {with(0x80, 191), false, 0xABCD},
        {with(0x80, 192), true, std::nullopt},  // FIR's old number, the first of RTCP's range
        {with(0x81, 200), true, std::nullopt},  // SR
        {with(0x80, 223), true, std::nullopt},
        {with(0x80, 224), false, 0xABCD},
        {with(0x40, 200), false, std::nullopt},  // version 1
        {Bytes{0x81, 201, 0, 1}, true, std::nullopt},  // a short RR: RTCP, but no RTP packet
        {Bytes{0x80, 96, 0xAB}, false, std::nullopt},
        {Bytes{}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rtp::is_rtcp(cases[i].packet), cases[i].rtcp);
        EXPECT_EQ(rtp::sequence_of(cases[i].packet), cases[i].seq);
    }
}

TEST(RtpHeader, HasIdr) {
    struct Case {
        Bytes au;
        bool idr;
    };
    // A lone SPS or a bare start code has no slice, so it has no IDR.
    const std::vector<Case> cases = {
        {annexb({nal(kAud, 2), nal(kSps, 10), nal(kPps, 4), nal(kIdr, 40)}), true},
        {annexb({nal(kAud, 2), nal(kSlice, 40)}), false},
        {annexb({nal(kSlice, 40), nal(kIdr, 40)}), false},  // the first slice decides
        {annexb({nal(kSps, 10)}), false},
        {Bytes{0, 0, 1}, false},
        {Bytes{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rtp::has_idr(cases[i].au), cases[i].idr) << i;
}

// ---------- send history ----------

class SendHistoryTest : public ::testing::Test {
protected:
    static Bytes packet(std::uint16_t seq, std::size_t size = 100) {
        // Every byte is the low byte of seq except the first, which is the high byte, so copies
        // under different numbers differ.
        Bytes p(size, static_cast<std::uint8_t>(seq));
        p[0] = static_cast<std::uint8_t>(seq >> 8);
        return p;
    }
    // Every add through this helper is stamped t0.
    void add(rtp::SendHistory& h, std::uint16_t seq, std::size_t size = 100) { h.add(seq, packet(seq, size), t0); }

    // One hour past the clock's zero, which leaves room for the earlier reads the ageing test
    // makes.
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + 1h;
};

TEST_F(SendHistoryTest, FindsWhatWasAdded) {
    rtp::SendHistory h;
    add(h, 10);
    add(h, 11, 1200);
    const auto* p = h.find(11, t0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, packet(11, 1200));
    EXPECT_EQ(h.find(12, t0), nullptr);
    EXPECT_EQ(h.size(), 2u);
    // bytes() sums the stored sizes: 100 + 1200.
    EXPECT_EQ(h.bytes(), 1300u);
    h.clear();
    EXPECT_EQ(h.find(10, t0), nullptr);
    EXPECT_EQ(h.bytes(), 0u);
}

TEST_F(SendHistoryTest, GoneAfterTheWindow) {
    rtp::SendHistory h;
    add(h, 1);
    // The window is inclusive: an age of exactly 1 s is still found, while 1 s + 1 ms is not.
    EXPECT_NE(h.find(1, t0 + 1s), nullptr) << "one second old is still in";
    EXPECT_EQ(h.find(1, t0 + 1s + 1ms), nullptr);
    EXPECT_NE(h.find(1, t0 - 5ms), nullptr) << "a clock read before the add is no reason to drop it";
    // the next add lets the old copies go
    h.add(2, packet(2), t0 + 2s);
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.bytes(), 100u);
}

TEST_F(SendHistoryTest, BoundedWhenFlooded) {
    struct Case {
        std::size_t max_packets, max_bytes, packet_size, kept;
    };
    // In row 2, ten 1200-byte packets fill the 12000-byte budget exactly. In row 3, 32768 is half
    // of the 65536 sequence numbers.
    const std::vector<Case> cases = {
        {64, 1u << 20, 100, 64},           // by count
        {2048, 10 * 1200, 1200, 10},       // by bytes
        {100000, 1u << 30, 10, 32768},     // the count never passes half the sequence space
        {2048, 1000, 1001, 0},             // a packet larger than the budget is not kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_packets);
        rtp::SendHistory h(c.max_packets, c.max_bytes);
        // 100000 adds wrap the 16-bit space, so numbers are reused before the run ends.
        for (std::uint32_t i = 0; i < 100000; ++i) add(h, static_cast<std::uint16_t>(i), c.packet_size);
        EXPECT_EQ(h.size(), c.kept);
        EXPECT_LE(h.bytes(), c.max_bytes);
        const auto last = static_cast<std::uint16_t>(99999);
        EXPECT_EQ(h.find(last, t0) != nullptr, c.kept > 0);
        // The newest number is 99999 mod 65536 = 34463. The kept packets run from last − kept + 1
        // up to it, so last − kept is the first number just outside.
        EXPECT_EQ(h.find(static_cast<std::uint16_t>(last - c.kept), t0), nullptr) << "oldest gone";
        if (c.kept > 0) {
            EXPECT_NE(h.find(static_cast<std::uint16_t>(last - c.kept + 1), t0), nullptr);
        }
    }
}

TEST_F(SendHistoryTest, SequenceWrap) {
    // A history capped at eight packets.
    rtp::SendHistory h(8);
    for (std::uint16_t s : {65533, 65534, 65535, 0, 1, 2}) add(h, s);
    for (std::uint16_t s : {65533, 65534, 65535, 0, 1, 2}) {
        const auto* p = h.find(s, t0);
        ASSERT_NE(p, nullptr) << s;
        EXPECT_EQ(*p, packet(s));
    }
    // Three more adds make nine, one over the cap. Only 65533 leaves, because it was added first,
    // though it is numerically the largest.
    for (std::uint16_t s : {3, 4, 5}) add(h, s);
    EXPECT_EQ(h.find(65533, t0), nullptr) << "the oldest leave first, across the wrap";
    EXPECT_NE(h.find(65534, t0), nullptr);
}

TEST_F(SendHistoryTest, SameNumberAgainReplaces) {
    // A history capped at four packets.
    rtp::SendHistory h(4);
    add(h, 5, 100);
    add(h, 6);
    h.add(5, packet(5, 300), t0 + 500ms);
    EXPECT_EQ(h.size(), 2u);
    // 300 + 100: the first 100-byte copy of 5 is no longer counted.
    EXPECT_EQ(h.bytes(), 400u);
    ASSERT_NE(h.find(5, t0), nullptr);
    EXPECT_EQ(h.find(5, t0)->size(), 300u);
    // At t0 + 1400 ms, packet 5 is 900 ms past its second add while packet 6 is 1.4 s old.
    EXPECT_NE(h.find(5, t0 + 1400ms), nullptr) << "aged from the second add";
    EXPECT_EQ(h.find(6, t0 + 1400ms), nullptr);
    // These adds bring five distinct numbers against a cap of four.
    for (std::uint16_t s : {7, 8, 9}) add(h, s);
    EXPECT_NE(h.find(5, t0), nullptr) << "dropping the replaced copy leaves the newer one";
}
