#include "common/rtc/rtcp.h"

#include <algorithm>
#include <chrono>

namespace common::rtc::rtcp {

namespace {

constexpr std::uint8_t kSr = 200;
constexpr std::uint8_t kRr = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;
constexpr std::uint8_t kFmtNack = 1;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtFir = 4;
constexpr std::size_t kReportBlockSize = 24;
// seconds from 1900 (NTP's era) to 1970 (the system clock's)
constexpr std::uint64_t kNtpUnixOffset = 2208988800u;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2); }

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}

void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, static_cast<std::uint16_t>(x >> 16));
    put16(v, static_cast<std::uint16_t>(x));
}

// A packet's common header; `words` is its length field (32-bit words after the header).
void put_header(std::vector<std::uint8_t>& v, std::uint8_t count, std::uint8_t type, std::size_t words) {
    v.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
    v.push_back(type);
    put16(v, static_cast<std::uint16_t>(words));
}

void read_blocks(std::span<const std::uint8_t> body, std::size_t count, std::uint32_t reporter, Feedback& fb) {
    count = std::min(count, body.size() / kReportBlockSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* b = body.data() + i * kReportBlockSize;
        ReceiverReport r;
        r.reporter_ssrc = reporter;
        r.ssrc = be32(b);
        r.fraction_lost = b[4];
        std::uint32_t lost = static_cast<std::uint32_t>(b[5]) << 16 | be16(b + 6);
        if (lost & 0x800000) lost |= 0xFF000000u;  // 24-bit two's complement
        r.cumulative_lost = static_cast<std::int32_t>(lost);
        r.highest_sequence = be32(b + 8);
        r.jitter = be32(b + 12);
        r.last_sr = be32(b + 16);
        r.delay_since_last_sr = be32(b + 20);
        fb.reports.push_back(r);
    }
}

// Generic NACK FCI: a PID and a bitmask of the 16 numbers after it.
class NackSet {
public:
    explicit NackSet(std::vector<std::uint16_t>& out) : out_(out) {}
    void add(std::uint16_t seq) {
        if (out_.size() >= kMaxNacks) return;
        if (seen_.empty()) seen_.resize(65536);
        if (seen_[seq]) return;
        seen_[seq] = true;
        out_.push_back(seq);
    }

private:
    std::vector<std::uint16_t>& out_;
    std::vector<bool> seen_;  // sized only once a NACK for us turns up
};

}  // namespace

Feedback parse(std::span<const std::uint8_t> compound, std::uint32_t media_ssrc) {
    Feedback fb;
    NackSet nacks(fb.nacks);
    std::size_t at = 0;
    while (compound.size() - at >= 4) {
        const std::uint8_t* h = compound.data() + at;
        if ((h[0] >> 6) != 2) break;
        const std::size_t size = 4 * (static_cast<std::size_t>(be16(h + 2)) + 1);
        if (size > compound.size() - at) break;
        std::size_t end = size;
        if (h[0] & 0x20) {
            const std::size_t pad = h[size - 1];
            if (pad == 0 || pad > size - 4) break;
            end -= pad;
        }
        const auto body = compound.subspan(at + 4, end - 4);
        const std::uint8_t count = h[0] & 0x1F;  // RC, SC or FMT
        at += size;

        switch (h[1]) {
        case kSr:
            if (body.size() >= 24) read_blocks(body.subspan(24), count, be32(body.data()), fb);
            break;
        case kRr:
            if (body.size() >= 4) read_blocks(body.subspan(4), count, be32(body.data()), fb);
            break;
        case kBye:
            fb.bye = true;
            break;
        case kRtpfb:
            // sender SSRC, media SSRC, then PID + BLP pairs
            if (count != kFmtNack || body.size() < 8 || be32(body.data() + 4) != media_ssrc) break;
            for (std::size_t i = 8; i + 4 <= body.size(); i += 4) {
                const std::uint16_t pid = be16(body.data() + i);
                const std::uint16_t blp = be16(body.data() + i + 2);
                nacks.add(pid);
                for (unsigned bit = 0; bit < 16; ++bit)
                    if (blp & (1u << bit)) nacks.add(static_cast<std::uint16_t>(pid + bit + 1));
            }
            break;
        case kPsfb:
            if (body.size() < 8) break;
            if (count == kFmtPli) {
                const std::uint32_t media = be32(body.data() + 4);
                if (media == media_ssrc || media == 0) fb.pli = true;
            } else if (count == kFmtFir) {
                // entries of SSRC, command number and 3 reserved bytes; the media SSRC field is unused
                for (std::size_t i = 8; i + 8 <= body.size(); i += 8)
                    if (be32(body.data() + i) == media_ssrc) {
                        fb.fir = true;
                        fb.fir_sequence = body[i + 4];
                    }
            }
            break;
        default:
            break;
        }
    }
    return fb;
}

std::uint64_t ntp_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto since = static_cast<std::uint64_t>(ns > 0 ? ns : 0);
    const std::uint64_t seconds = since / 1'000'000'000u + kNtpUnixOffset;
    const std::uint64_t fraction = ((since % 1'000'000'000u) << 32) / 1'000'000'000u;
    return seconds << 32 | fraction;
}

std::vector<std::uint8_t> sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp,
                                        std::uint32_t packets, std::uint32_t octets, std::string_view cname) {
    cname = cname.substr(0, 255);
    // SSRC, CNAME type and length, the text, then a zero octet ending the list, to a word boundary
    const std::size_t chunk = (4 + 2 + cname.size() + 1 + 3) / 4 * 4;
    std::vector<std::uint8_t> v;
    v.reserve(28 + 4 + chunk);
    put_header(v, 0, kSr, 6);
    put32(v, ssrc);
    put32(v, static_cast<std::uint32_t>(ntp >> 32));
    put32(v, static_cast<std::uint32_t>(ntp));
    put32(v, rtp_timestamp);
    put32(v, packets);
    put32(v, octets);
    put_header(v, 1, kSdes, chunk / 4);
    put32(v, ssrc);
    v.push_back(1);  // CNAME
    v.push_back(static_cast<std::uint8_t>(cname.size()));
    v.insert(v.end(), cname.begin(), cname.end());
    v.resize(28 + 4 + chunk, 0);
    return v;
}

std::vector<std::uint8_t> pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
    std::vector<std::uint8_t> v;
    put_header(v, kFmtPli, kPsfb, 2);
    put32(v, sender_ssrc);
    put32(v, media_ssrc);
    return v;
}

std::vector<std::uint8_t> fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence) {
    std::vector<std::uint8_t> v;
    put_header(v, kFmtFir, kPsfb, 4);
    put32(v, sender_ssrc);
    put32(v, 0);  // media SSRC: unused, the entry names it
    put32(v, media_ssrc);
    v.insert(v.end(), {sequence, 0, 0, 0});
    return v;
}

std::vector<std::uint8_t> nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                               std::span<const std::uint16_t> sequences) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
    for (std::uint16_t s : sequences) {
        if (!pairs.empty()) {
            auto& [pid, blp] = pairs.back();
            const auto d = static_cast<std::uint16_t>(s - pid);
            if (d == 0) continue;
            if (d <= 16) {
                blp = static_cast<std::uint16_t>(blp | 1u << (d - 1));
                continue;
            }
        }
        pairs.emplace_back(s, 0);
    }
    if (pairs.empty()) return {};
    // the length field counts 32-bit words after the header in 16 bits
    pairs.resize(std::min<std::size_t>(pairs.size(), 0xFFFF - 2));
    std::vector<std::uint8_t> v;
    v.reserve(12 + 4 * pairs.size());
    put_header(v, kFmtNack, kRtpfb, 2 + pairs.size());
    put32(v, sender_ssrc);
    put32(v, media_ssrc);
    for (auto [pid, blp] : pairs) {
        put16(v, pid);
        put16(v, blp);
    }
    return v;
}

}  // namespace common::rtc::rtcp
