/*
 * Exercises the RTCP reader and writers: parse takes a buffer of one or more packets plus the SSRC
 * it speaks for, and returns a feedback record of report blocks, PLI and FIR flags with the FIR
 * sequence, NACKed sequence numbers and a BYE flag, while pli, fir, nack and sender_report build
 * packets. Canned byte arrays model a browser viewer's compound, and the tests check both decoded
 * fields and exact wire layouts. Requests aimed at another SSRC are dropped while report blocks
 * are kept. Truncated, malformed and pseudo-random input then checks that parse stops or skips
 * without reading past its bounds.
 */
#include "common/rtc/rtcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rtcp = common::rtc::rtcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// kOurs is the SSRC handed to parse as our own; kViewer is the sender SSRC at bytes 4 to 7 of
// every canned packet.
constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kViewer = 0x5F3A1B2C;

// The first byte is cast so its shift by 24 stays unsigned; the other bytes promote to int, and
// shifts of at most 16 keep them below 2^24.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// Joins packets in the given order into one compound buffer, as they would arrive in a single
// datagram.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a browser viewer sends about our video: RR + SDES + PLI + NACK in one compound, then
// REMB and transport-wide feedback, which the sender has no use for.
const Bytes kRr = {0x81, 0xC9, 0x00, 0x07, 0x5F, 0x3A, 0x1B, 0x2C,  // RR, one block, from the viewer
                   0x11, 0x22, 0x33, 0x44,                          // about our SSRC
                   0x0A, 0xFF, 0xFF, 0xFE,                          // 10/256 lost, cumulative -2
                   0x00, 0x01, 0xFF, 0xF0,                          // one cycle, highest 0xFFF0
                   0x00, 0x00, 0x00, 0x21,                          // jitter
                   0xE1, 0xF2, 0x33, 0x44,                          // LSR
                   0x00, 0x01, 0x20, 0x00};                         // DLSR
// One chunk carrying a CNAME item (type 1, 16 characters) and two zero octets: 8 + 18 + 2 = 28
// bytes, which is the length field 6 plus one word.
const Bytes kSdes = {0x81, 0xCA, 0x00, 0x06, 0x5F, 0x3A, 0x1B, 0x2C, 0x01, 0x10, 'a', 'B', 'c', 'D',
                     'e',  'F',  'g',  'H',  'i',  'J',  'k',  'L',  'm',  'N',  'o', 'P', 0x00, 0x00};
const Bytes kPli = {0x81, 0xCE, 0x00, 0x02, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44};
// PT 205 with FMT 1 is a generic NACK; BLP 0x0005 sets bits 0 and 2, which add PID + 1 and PID + 3
// to PID 0x1F40.
const Bytes kNack = {0x81, 0xCD, 0x00, 0x03, 0x5F, 0x3A, 0x1B, 0x2C,
                     0x11, 0x22, 0x33, 0x44, 0x1F, 0x40, 0x00, 0x05};  // 8000, 8001, 8003
// FMT 15 of PT 206 is application-layer feedback, so it shares the PLI's packet type but must not
// set pli or fir.
const Bytes kRemb = {0x8F, 0xCE, 0x00, 0x05, 0x5F, 0x3A, 0x1B, 0x2C, 0x00, 0x00, 0x00, 0x00,
                     'R',  'E',  'M',  'B',  0x01, 0x0B, 0x7B, 0x1E, 0x11, 0x22, 0x33, 0x44};
// This shares PT 205 with the NACK but has FMT 15; the NACK list expected below holds exactly
// three numbers, so these words must not be read as pairs.
const Bytes kTransportCc = {0x8F, 0xCD, 0x00, 0x05, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44,
                            0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x20, 0x01, 0x04, 0x00};

// Splits the FCI into (PID, BLP) words after the 12 bytes of header and two SSRCs; a trailing
// partial word is dropped.
std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs_of(const Bytes& nack) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (std::size_t i = 12; i + 4 <= nack.size(); i += 4)
        out.emplace_back(static_cast<std::uint16_t>(nack[i] << 8 | nack[i + 1]),
                         static_cast<std::uint16_t>(nack[i + 2] << 8 | nack[i + 3]));
    return out;
}

}  // namespace

// Fraction 0x0A reads as 10; cumulative 0xFFFFFE is a signed 24-bit field, so it comes back as -2;
// highest 0x0001FFF0 keeps the cycle count of 1 in its upper 16 bits.
TEST(Rtcp, BrowserCompound) {
    const Bytes compound = cat({kRr, kSdes, kPli, kNack, kRemb, kTransportCc});
    const auto fb = rtcp::parse(compound, kOurs);
    EXPECT_TRUE(fb.pli);
    EXPECT_FALSE(fb.fir);
    EXPECT_FALSE(fb.bye);
    EXPECT_EQ(fb.nacks, (std::vector<std::uint16_t>{8000, 8001, 8003}));
    ASSERT_EQ(fb.reports.size(), 1u);
    const auto& r = fb.reports[0];
    EXPECT_EQ(r.reporter_ssrc, kViewer);
    EXPECT_EQ(r.ssrc, kOurs);
    EXPECT_EQ(r.fraction_lost, 10);
    EXPECT_EQ(r.cumulative_lost, -2);
    EXPECT_EQ(r.highest_sequence, 0x0001FFF0u);
    EXPECT_EQ(r.jitter, 0x21u);
    EXPECT_EQ(r.last_sr, 0xE1F23344u);
    EXPECT_EQ(r.delay_since_last_sr, 0x00012000u);

    // the same viewer's packets for another sender: the reports are kept, the requests are not
    const auto other = rtcp::parse(compound, 0x99999999);
    // With another SSRC passed as ours, PLI and NACK fall away, yet the RR block is still returned
    // even though it describes kOurs.
    EXPECT_FALSE(other.pli);
    EXPECT_TRUE(other.nacks.empty());
    EXPECT_EQ(other.reports.size(), 1u);
}

TEST(Rtcp, ReportBlocksOfSenderReportAndBye) {
    // RC is 2 and the length is 0x12 = 18 words = 76 bytes: 8 of header, 20 of sender info and two
    // 24-byte blocks.
    const Bytes sr = {0x82, 0xC8, 0x00, 0x12, 0x5F, 0x3A, 0x1B, 0x2C,  // SR, two blocks
                      1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11,  // sender info
                      0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
                      0x11, 0x22, 0x33, 0x44, 0x00, 0x80, 0x00, 0x00, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8};
    const Bytes bye = {0x81, 0xCB, 0x00, 0x01, 0x5F, 0x3A, 0x1B, 0x2C};
    const auto fb = rtcp::parse(cat({sr, bye}), kOurs);
    ASSERT_EQ(fb.reports.size(), 2u);
    EXPECT_EQ(fb.reports[0].ssrc, 0xAAAAAAAAu);
    EXPECT_EQ(fb.reports[0].fraction_lost, 0x80);
    EXPECT_EQ(fb.reports[0].cumulative_lost, 5);
    EXPECT_EQ(fb.reports[1].ssrc, kOurs);
    // Bytes 0x80 0x00 0x00 sign-extend to -8388608; the block about 0xAAAAAAAA shows that blocks
    // about other SSRCs are kept too.
    EXPECT_EQ(fb.reports[1].cumulative_lost, 0x800000 - 0x1000000) << "the most negative 24-bit count";
    EXPECT_EQ(fb.reports[1].highest_sequence, 5u);
    EXPECT_EQ(fb.reports[1].delay_since_last_sr, 8u);
    EXPECT_TRUE(fb.bye);
}

TEST(Rtcp, PictureRequests) {
    Bytes fir_second_entry = rtcp::fir(kViewer, 0x77777777, 3);
    fir_second_entry.insert(fir_second_entry.end(), {0x11, 0x22, 0x33, 0x44, 9, 0, 0, 0});
    // The added 8-byte FCI entry is two words, so the length byte goes from 4 to 6 and the parser
    // reads both entries.
    fir_second_entry[3] = 6;
    struct Case {
        const char* what;
        Bytes packet;
        bool pli, fir;
        std::uint8_t fir_sequence;
    };
    // A PLI whose media SSRC is 0 counts as ours. A FIR is matched only by the SSRCs in its FCI
    // entries; its media SSRC field, which rtcp::fir leaves zero, does not count. fir_sequence
    // stays 0 unless a FIR entry names us.
    const std::vector<Case> cases = {
        {"PLI for us", rtcp::pli(kViewer, kOurs), true, false, 0},
        {"PLI for another", rtcp::pli(kViewer, 0x77777777), false, false, 0},
        {"PLI for 0", rtcp::pli(kViewer, 0), true, false, 0},
        {"FIR for us", rtcp::fir(kViewer, kOurs, 7), false, true, 7},
        {"FIR for another", rtcp::fir(kViewer, 0x77777777, 7), false, false, 0},
        {"FIR with us second", fir_second_entry, false, true, 9},
        {"FIR with us in its media SSRC only", {0x84, 0xCE, 0, 4, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44,
                                                0x77, 0x77, 0x77, 0x77, 1, 0, 0, 0}, false, false, 0},
        {"both in one compound", cat({rtcp::pli(kViewer, kOurs), rtcp::fir(kViewer, kOurs, 200)}), true, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fb = rtcp::parse(c.packet, kOurs);
        EXPECT_EQ(fb.pli, c.pli);
        EXPECT_EQ(fb.fir, c.fir);
        EXPECT_EQ(fb.fir_sequence, c.fir_sequence);
        EXPECT_TRUE(fb.nacks.empty());
    }
    const Bytes f = rtcp::fir(kViewer, kOurs, 7);
    // 0x84 is version 2 with FMT 4; the four words after the header are the sender, a zero media
    // SSRC, the target SSRC, and the sequence followed by three zero bytes.
    EXPECT_EQ(f, (Bytes{0x84, 0xCE, 0, 4, 0x5F, 0x3A, 0x1B, 0x2C, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 7, 0, 0, 0}));
    EXPECT_EQ(rtcp::pli(kViewer, kOurs), (Bytes{0x81, 0xCE, 0, 2, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44}));
}

// A pair covers its PID and the 16 numbers after it, bit k-1 of the BLP standing for PID + k. For
// {5, 6, 21}, 6 sets bit 0 and 21 sets bit 15, giving 0x8001. 22 would need bit 16, so it starts a
// new pair. Only the last pair is ever extended: in {10, 40, 11}, 11 gets a pair of its own. Parse
// expands pairs in order and drops repeats.
TEST(Rtcp, NackPacking) {
    using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    struct Case {
        const char* what;
        std::vector<std::uint16_t> seqs;
        Pairs pairs;
        std::vector<std::uint16_t> expanded;
    };
    std::vector<std::uint16_t> across_wrap;
    // Values 65530 to 65546 truncate to 65530..65535 and then 0..10: 17 numbers that fill one
    // pair's BLP.
    for (std::uint32_t s = 65530; s <= 65536 + 10; ++s) across_wrap.push_back(static_cast<std::uint16_t>(s));
    const std::vector<Case> cases = {
        {"one", {5}, {{5, 0}}, {5}},
        {"the next and the 16th after", {5, 6, 21}, {{5, 0x8001}}, {5, 6, 21}},
        {"the 17th after needs a pair of its own", {5, 22}, {{5, 0}, {22, 0}}, {5, 22}},
        {"wrap", {65535, 0, 1}, {{65535, 0x0003}}, {65535, 0, 1}},
        {"17 across the wrap in one pair", across_wrap, {{65530, 0xFFFF}}, across_wrap},
        {"duplicates", {100, 100, 101, 100}, {{100, 0x0001}}, {100, 101}},
        {"out of order", {30, 10, 12}, {{30, 0}, {10, 0x0002}}, {30, 10, 12}},
        {"a later number again", {10, 40, 11}, {{10, 0}, {40, 0}, {11, 0}}, {10, 40, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packet = rtcp::nack(kViewer, kOurs, c.seqs);
        ASSERT_GE(packet.size(), 16u);
        EXPECT_EQ(packet[0], 0x81) << "FMT 1";
        EXPECT_EQ(packet[1], 205);
        // The length field counts 32-bit words minus one.
        EXPECT_EQ(static_cast<std::size_t>(packet[2] << 8 | packet[3]) + 1, packet.size() / 4);
        EXPECT_EQ(be32(packet, 4), kViewer);
        EXPECT_EQ(be32(packet, 8), kOurs);
        EXPECT_EQ(pairs_of(packet), c.pairs);
        EXPECT_EQ(rtcp::parse(packet, kOurs).nacks, c.expanded);
    }
    // An empty list yields no bytes at all rather than a header without pairs.
    EXPECT_TRUE(rtcp::nack(kViewer, kOurs, {}).empty());
}

TEST(Rtcp, NacksAreBounded) {
    // 100 pairs of 17 numbers each, all different
    Bytes packet = {0x81, 0xCD, 0, 2 + 100, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44};
    std::vector<std::uint16_t> expected;
    for (std::uint16_t i = 0; i < 100; ++i) {
        const auto pid = static_cast<std::uint16_t>(i * 17);
        packet.insert(packet.end(), {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid), 0xFF, 0xFF});
        for (std::uint16_t k = 0; k < 17; ++k) expected.push_back(static_cast<std::uint16_t>(pid + k));
    }
    // Parse keeps the first kMaxNacks numbers in packet order and cuts the rest.
    expected.resize(rtcp::kMaxNacks);
    EXPECT_EQ(rtcp::parse(packet, kOurs).nacks, expected);
    // the same pair many times over costs one entry
    Bytes repeated = {0x81, 0xCD, 0, 2 + 200, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44};
    // 200 copies of PID 7 with BLP 1 expand only to 7 and 8, because repeats are removed before
    // the bound applies.
    for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), {0x00, 0x07, 0x00, 0x01});
    EXPECT_EQ(rtcp::parse(repeated, kOurs).nacks, (std::vector<std::uint16_t>{7, 8}));
}

// Cut anywhere, the packets wholly before the cut are read and nothing after.
TEST(Rtcp, TruncatedCompoundKeepsWhatCameBefore) {
    const Bytes compound = cat({kRr, kSdes, kPli, kNack});
    const std::size_t rr_end = kRr.size(), pli_end = rr_end + kSdes.size() + kPli.size(),
                      nack_end = pli_end + kNack.size();
    // Each prefix from empty to whole goes through parse via std::span. An RR, PLI or NACK counts
    // only once all of its bytes are present.
    for (std::size_t n = 0; n <= compound.size(); ++n) {
        SCOPED_TRACE(n);
        const auto fb = rtcp::parse(std::span(compound).first(n), kOurs);
        EXPECT_EQ(fb.reports.size(), n >= rr_end ? 1u : 0u);
        EXPECT_EQ(fb.pli, n >= pli_end);
        EXPECT_EQ(fb.nacks.size(), n >= nack_end ? 3u : 0u);
    }
}

TEST(Rtcp, MalformedHeaders) {
    auto with = [](Bytes p, std::size_t at, std::uint8_t value) {
        p[at] = value;
        return p;
    };
    // a PLI with one word of padding; then the same with 8 bytes of it, too short to read
    const Bytes padded_pli = {0xA1, 0xCE, 0, 3, 0x5F, 0x3A, 0x1B, 0x2C, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 4};
    // The P bit (0xA1) makes the last octet a padding count: 4 leaves the 12-byte PLI, while 8
    // leaves 8 bytes with no room for a media SSRC.
    const Bytes short_pli = with(padded_pli, 15, 8);
    struct Case {
        const char* what;
        Bytes packet;
        std::size_t reports;
        bool pli;
    };
    // A version other than 2, or a length past the buffer, ends parsing there and keeps the
    // earlier packets. Padding of zero or longer than its packet also ends it, so the following RR
    // is lost. A PLI too short after its padding, a short or empty RR, and an unknown PT are
    // skipped and parsing goes on. An RR claiming three blocks yields only the one its length
    // holds.
    const std::vector<Case> cases = {
        {"version 1 after the RR", cat({kRr, with(kPli, 0, 0x41)}), 1, false},
        {"version 3 first", cat({with(kRr, 0, 0xC1), kPli}), 0, false},
        {"length past the end", cat({kRr, with(kPli, 3, 3)}), 1, false},
        {"length past the end of a first packet", cat({with(kRr, 3, 0x20), kPli}), 0, false},
        {"padding as written", cat({padded_pli, kRr}), 1, true},
        {"padding of zero", cat({with(padded_pli, 15, 0), kRr}), 0, false},
        {"padding longer than the packet", cat({with(padded_pli, 15, 13), kRr}), 0, false},
        {"a PLI too short once its padding is off is skipped", cat({short_pli, kRr}), 1, false},
        {"an RR claiming more blocks than it holds", cat({with(kRr, 0, 0x83), kPli}), 1, true},
        {"a short RR", cat({Bytes{0x81, 0xC9, 0, 0}, kPli}), 0, true},
        {"an RR of zero blocks", cat({Bytes{0x80, 0xC9, 0, 1, 1, 2, 3, 4}, kPli}), 0, true},
        {"unknown types are skipped", cat({Bytes{0x80, 0xD0, 0, 1, 1, 2, 3, 4}, kPli}), 0, true},
        {"a tail shorter than a header", cat({kRr, Bytes{0x81, 0xCE}}), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fb = rtcp::parse(c.packet, kOurs);
        EXPECT_EQ(fb.reports.size(), c.reports);
        EXPECT_EQ(fb.pli, c.pli);
    }
}

TEST(Rtcp, GarbageNeverBreaksTheBounds) {
    // A fixed seed for the linear congruential generator replays the same 2000 inputs on every
    // run; each buffer is 0 to 255 bytes long.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    };
    for (int round = 0; round < 2000; ++round) {
        Bytes b(next() % 256);
        for (auto& x : b) x = next();
        // often a plausible first byte and a feedback type, so the readers behind them run
        if (!b.empty() && round % 2) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3F));
        if (b.size() > 1 && round % 4 == 1) b[1] = static_cast<std::uint8_t>(200 + b[1] % 8);
        const auto fb = rtcp::parse(b, kOurs);
        EXPECT_LE(fb.nacks.size(), rtcp::kMaxNacks);
        EXPECT_EQ(std::set<std::uint16_t>(fb.nacks.begin(), fb.nacks.end()).size(), fb.nacks.size());
        // Each report block takes 24 bytes, so a buffer cannot honestly yield more than size / 24
        // of them.
        EXPECT_LE(fb.reports.size(), b.size() / 24);
    }
}

TEST(Rtcp, SenderReportLayout) {
    const std::uint64_t ntp = 0xE1F2A3B4C5D6E7F8ull;
    // The arguments are SSRC, NTP time, RTP timestamp, packet count, octet count and CNAME, and
    // they land at offsets 4, 8, 16, 20 and 24.
    const Bytes sr = rtcp::sender_report(kOurs, ntp, 0x01020304, 1000, 1200000, "host-7f3a");
    // A 28-byte SR, a 4-byte SDES header and a 16-byte chunk: SSRC, item type, length, 9
    // characters and one zero octet.
    ASSERT_EQ(sr.size(), 28u + 4 + 16);
    // SR: V=2, no padding, RC=0, PT 200, length 6 words after the header
    EXPECT_EQ(sr[0], 0x80);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(sr[2] << 8 | sr[3], 6);
    EXPECT_EQ(be32(sr, 4), kOurs);
    EXPECT_EQ(be32(sr, 8), 0xE1F2A3B4u) << "NTP seconds";
    EXPECT_EQ(be32(sr, 12), 0xC5D6E7F8u) << "NTP fraction";
    EXPECT_EQ(be32(sr, 16), 0x01020304u);
    EXPECT_EQ(be32(sr, 20), 1000u) << "packet count";
    EXPECT_EQ(be32(sr, 24), 1200000u) << "octet count";
    // SDES: one chunk, PT 202; CNAME item (type 1), its length, the text, then a zero octet
    EXPECT_EQ(sr[28], 0x81);
    EXPECT_EQ(sr[29], 202);
    EXPECT_EQ(sr[30] << 8 | sr[31], 4);
    EXPECT_EQ(be32(sr, 32), kOurs);
    EXPECT_EQ(sr[36], 1);
    EXPECT_EQ(sr[37], 9);
    EXPECT_EQ(std::string(sr.begin() + 38, sr.begin() + 47), "host-7f3a");
    EXPECT_EQ(sr[47], 0);

    // a viewer reading it finds nothing to act on
    const auto fb = rtcp::parse(sr, kOurs);
    // RC is 0, so there are no blocks, and SDES sets no flag.
    EXPECT_TRUE(fb.reports.empty());
    EXPECT_FALSE(fb.pli || fb.fir || fb.bye);
}

TEST(Rtcp, SenderReportCnamePadding) {
    // the item list ends with at least one zero octet, on a 32-bit boundary
    for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 16u, 254u, 255u, 300u}) {
        SCOPED_TRACE(len);
        const std::string cname(len, 'c');
        const Bytes sr = rtcp::sender_report(1, 0, 0, 0, 0, cname);
        const std::size_t kept = std::min<std::size_t>(len, 255);
        ASSERT_EQ(sr.size() % 4, 0u);
        EXPECT_EQ(static_cast<std::size_t>(sr[30] << 8 | sr[31]) + 1, (sr.size() - 28) / 4);
        EXPECT_EQ(static_cast<std::size_t>(sr[37]), kept);
        const std::size_t end = 38 + kept;
        ASSERT_LT(end, sr.size());
        EXPECT_LE(sr.size() - end, 4u) << "no more than the padding needs";
        for (std::size_t i = end; i < sr.size(); ++i) EXPECT_EQ(sr[i], 0);
    }
}

TEST(Rtcp, NtpNowIsTheSystemClockFrom1900) {
    const auto before = std::chrono::system_clock::now();
    const std::uint64_t ntp = rtcp::ntp_now();
    const auto after = std::chrono::system_clock::now();
    const auto secs = [](std::chrono::system_clock::time_point t) {
        // 2208988800 is the number of seconds from the NTP epoch of 1900 to the Unix epoch of
        // 1970. Both sides truncate to whole seconds, so the upper 32 bits of ntp_now fall between
        // the two readings.
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + 2208988800ll;
    };
    const auto ntp_seconds = static_cast<long long>(ntp >> 32);
    EXPECT_GE(ntp_seconds, secs(before));
    EXPECT_LE(ntp_seconds, secs(after));
}
