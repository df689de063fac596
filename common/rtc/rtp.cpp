#include "common/rtc/rtp.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace common::rtc::rtp {

namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint16_t kOneByteProfile = 0xBEDE;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}

void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, static_cast<std::uint16_t>(x >> 16));
    put16(v, static_cast<std::uint16_t>(x));
}

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Where the next 00 00 01 begins, from `from` on.
std::size_t find_start_code(std::span<const std::uint8_t> d, std::size_t from) {
    for (std::size_t i = from; i + 3 <= d.size();) {
        // a third byte over 1 rules out a start code at i, i + 1 and i + 2
        if (d[i + 2] > 1) {
            i += 3;
        } else if (d[i + 2] == 1 && d[i + 1] == 0 && d[i] == 0) {
            return i;
        } else {
            ++i;
        }
    }
    return npos;
}

// The NAL units between start codes. A NAL unit never ends in a zero byte, so trailing zeros
// are the leading zero of a 4-byte start code or trailing_zero_8bits.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> au) {
    std::vector<std::span<const std::uint8_t>> nals;
    std::size_t sc = find_start_code(au, 0);
    while (sc != npos) {
        const std::size_t begin = sc + 3;
        const std::size_t next = find_start_code(au, begin);
        std::size_t end = next == npos ? au.size() : next;
        while (end > begin && au[end - 1] == 0) --end;
        if (end > begin) nals.push_back(au.subspan(begin, end - begin));
        sc = next;
    }
    return nals;
}

std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }

}  // namespace

std::optional<Header> parse_header(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize || (packet[0] >> 6) != 2) return std::nullopt;
    const std::uint8_t* p = packet.data();
    Header h;
    h.marker = (p[1] & 0x80) != 0;
    h.payload_type = p[1] & 0x7F;
    h.sequence = be16(p + 2);
    h.timestamp = static_cast<std::uint32_t>(be16(p + 4)) << 16 | be16(p + 6);
    h.ssrc = static_cast<std::uint32_t>(be16(p + 8)) << 16 | be16(p + 10);
    h.csrc_count = p[0] & 0x0F;
    std::size_t off = kHeaderSize + 4u * h.csrc_count;
    if (packet.size() < off) return std::nullopt;
    if (p[0] & 0x10) {
        if (packet.size() - off < 4) return std::nullopt;
        h.extension_profile = be16(p + off);
        const std::size_t len = 4u * be16(p + off + 2);
        off += 4;
        if (packet.size() - off < len) return std::nullopt;
        h.extension = packet.subspan(off, len);
        off += len;
    }
    std::size_t end = packet.size();
    if (p[0] & 0x20) {
        const std::size_t pad = packet.back();
        if (pad == 0 || pad > end - off) return std::nullopt;
        end -= pad;
    }
    h.payload = packet.subspan(off, end - off);
    return h;
}

std::optional<std::span<const std::uint8_t>> one_byte_extension(const Header& header, int id) {
    if (header.extension_profile != kOneByteProfile || id < 1 || id > 14) return std::nullopt;
    const auto ext = header.extension;
    for (std::size_t i = 0; i < ext.size();) {
        const std::uint8_t b = ext[i];
        if (b == 0) {  // padding between elements
            ++i;
            continue;
        }
        if ((b >> 4) == 15) break;  // reserved: the rest is not to be read
        const std::size_t len = (b & 0x0F) + 1u;
        if (ext.size() - i - 1 < len) break;
        if ((b >> 4) == id) return ext.subspan(i + 1, len);
        i += 1 + len;
    }
    return std::nullopt;
}

bool is_rtcp(std::span<const std::uint8_t> packet) {
    return packet.size() >= 4 && (packet[0] >> 6) == 2 && packet[1] >= 192 && packet[1] <= 223;
}

std::optional<std::uint16_t> sequence_of(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize || (packet[0] >> 6) != 2 || is_rtcp(packet)) return std::nullopt;
    return be16(packet.data() + 2);
}

bool has_idr(std::span<const std::uint8_t> au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const unsigned t = au[i + 3] & 0x1F;
            if (t == 5) return true;
            if (t == 1) return false;
            i += 2;
        }
    return false;
}

// ---------- H264Packetizer ----------

namespace {

std::uint16_t random_sequence() {
    std::random_device rd;
    return static_cast<std::uint16_t>(rd());
}

}  // namespace

H264Packetizer::H264Packetizer(PacketizerConfig config) : H264Packetizer(config, random_sequence()) {}

H264Packetizer::H264Packetizer(PacketizerConfig config, std::uint16_t first_sequence)
    : config_(config), sequence_(first_sequence) {
    if (config_.payload_type > 127) throw std::invalid_argument("RTP payload type over 127");
    if (config_.playout_delay_id && (*config_.playout_delay_id < 1 || *config_.playout_delay_id > 14))
        throw std::invalid_argument("playout-delay extension id outside 1..14");
    const std::size_t overhead = kHeaderSize + (config_.playout_delay_id ? kPlayoutDelaySize : 0);
    // a fragment needs its two FU bytes and one of the unit's; STAP-A sizes are 16 bits
    if (config_.mtu < overhead + 3 || config_.mtu > 65535) throw std::invalid_argument("RTP MTU out of range");
    room_ = config_.mtu - overhead;
}

std::vector<std::uint8_t> H264Packetizer::start_packet(std::uint32_t timestamp) {
    std::vector<std::uint8_t> p;
    p.reserve(config_.mtu);
    p.push_back(config_.playout_delay_id ? 0x90 : 0x80);  // version 2, extension bit
    p.push_back(config_.payload_type);
    put16(p, sequence_++);
    put32(p, timestamp);
    put32(p, config_.ssrc);
    if (config_.playout_delay_id) {
        put16(p, kOneByteProfile);
        put16(p, 1);  // one 32-bit word follows
        p.push_back(static_cast<std::uint8_t>(*config_.playout_delay_id << 4 | 2));  // 3 bytes
        p.insert(p.end(), {0, 0, 0});  // min 0, max 0: show each picture once decoded
    }
    return p;
}

void H264Packetizer::packetize(std::span<const std::uint8_t> au, std::uint32_t timestamp,
                               std::vector<std::vector<std::uint8_t>>& out) {
    // The parameter sets are taken in only after the unit is sent: the units inserted below
    // point into the remembered ones.
    std::span<const std::uint8_t> latest_sps = sps_, latest_pps = pps_;
    bool sps_seen = false, pps_seen = false;
    std::vector<std::span<const std::uint8_t>> units;
    for (auto nal : split_annexb(au)) {
        const std::uint8_t t = nal_type(nal);
        if (t == 0 || t == 9 || t >= 24) continue;
        if (t == 7) {
            latest_sps = nal;
            sps_seen = true;
        } else if (t == 8) {
            latest_pps = nal;
            pps_seen = true;
        } else if (t == 5) {
            if (!sps_seen && !latest_sps.empty()) units.push_back(latest_sps);
            if (!pps_seen && !latest_pps.empty()) units.push_back(latest_pps);
            sps_seen = pps_seen = true;
        }
        units.push_back(nal);
    }

    const std::size_t first = out.size();
    std::vector<std::span<const std::uint8_t>> group;
    std::size_t group_size = 1;  // the STAP-A header
    auto flush = [&] {
        if (group.size() == 1) {
            auto p = start_packet(timestamp);
            p.insert(p.end(), group[0].begin(), group[0].end());
            out.push_back(std::move(p));
        } else if (group.size() > 1) {
            auto p = start_packet(timestamp);
            std::uint8_t f = 0, nri = 0;
            for (auto u : group) {
                f |= u[0] & 0x80;
                nri = std::max<std::uint8_t>(nri, u[0] & 0x60);
            }
            p.push_back(static_cast<std::uint8_t>(f | nri | kStapA));
            for (auto u : group) {
                put16(p, static_cast<std::uint16_t>(u.size()));
                p.insert(p.end(), u.begin(), u.end());
            }
            out.push_back(std::move(p));
        }
        group.clear();
        group_size = 1;
    };
    for (auto u : units) {
        const std::uint8_t t = nal_type(u);
        if (u.size() > room_) {
            flush();
            // near-equal fragments: none is left as a tiny tail
            const auto body = u.subspan(1);
            const std::size_t max_chunk = room_ - 2;
            const std::size_t n = (body.size() + max_chunk - 1) / max_chunk;
            const std::size_t base = body.size() / n, extra = body.size() % n;
            std::size_t at = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t len = base + (k < extra ? 1 : 0);
                auto p = start_packet(timestamp);
                p.push_back(static_cast<std::uint8_t>((u[0] & 0xE0) | kFuA));
                p.push_back(static_cast<std::uint8_t>((k == 0 ? 0x80 : 0) | (k + 1 == n ? 0x40 : 0) | t));
                p.insert(p.end(), body.begin() + at, body.begin() + at + len);
                at += len;
                out.push_back(std::move(p));
            }
            continue;
        }
        if (!group.empty() && group_size + 2 + u.size() > room_) flush();
        group.push_back(u);
        group_size += 2 + u.size();
        // zero-latency: a slice closes the aggregate instead of waiting for more
        if (t >= 1 && t <= 5) flush();
    }
    flush();
    if (out.size() > first) out.back()[1] |= 0x80;

    if (latest_sps.data() != sps_.data()) sps_.assign(latest_sps.begin(), latest_sps.end());
    if (latest_pps.data() != pps_.data()) pps_.assign(latest_pps.begin(), latest_pps.end());
}

// ---------- SendHistory ----------

SendHistory::SendHistory(std::size_t max_packets, std::size_t max_bytes, std::chrono::steady_clock::duration max_age)
    : max_packets_(std::clamp<std::size_t>(max_packets, 1, kMaxPacketsLimit)), max_bytes_(max_bytes), max_age_(max_age) {}

bool SendHistory::expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
    return now > e.sent && now - e.sent > max_age_;
}

void SendHistory::drop_front() {
    Entry& e = entries_.front();
    if (e.live) {
        index_.erase(e.seq);
        bytes_ -= e.packet.size();
    }
    entries_.pop_front();
    ++first_serial_;
}

void SendHistory::add(std::uint16_t seq, std::span<const std::uint8_t> packet,
                      std::chrono::steady_clock::time_point now) {
    while (!entries_.empty() && (!entries_.front().live || expired(entries_.front(), now))) drop_front();
    if (auto it = index_.find(seq); it != index_.end()) {
        Entry& old = entries_[it->second - first_serial_];
        bytes_ -= old.packet.size();
        old.live = false;
        old.packet = {};
        index_.erase(it);
    }
    if (packet.size() > max_bytes_) return;
    entries_.push_back(Entry{seq, true, now, std::vector<std::uint8_t>(packet.begin(), packet.end())});
    index_[seq] = first_serial_ + entries_.size() - 1;
    bytes_ += packet.size();
    while (entries_.size() > max_packets_ || bytes_ > max_bytes_) drop_front();
}

const std::vector<std::uint8_t>* SendHistory::find(std::uint16_t seq, std::chrono::steady_clock::time_point now) const {
    auto it = index_.find(seq);
    if (it == index_.end()) return nullptr;
    const Entry& e = entries_[it->second - first_serial_];
    return expired(e, now) ? nullptr : &e.packet;
}

void SendHistory::clear() {
    entries_.clear();
    index_.clear();
    first_serial_ = 0;
    bytes_ = 0;
}

}  // namespace common::rtc::rtp
