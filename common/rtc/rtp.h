// RTP for the H.264 video track: the fixed header, the packetizer that turns an encoder's
// access units into packets, and the copies kept for retransmission. No I/O, no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace common::rtc::rtp {

inline constexpr std::size_t kHeaderSize = 12;
// 0xBEDE, one 32-bit word of length, the element's id/length byte and its 3 zero bytes.
inline constexpr std::size_t kPlayoutDelaySize = 8;

// What the fixed header and its optional parts say. The spans point into the parsed packet.
struct Header {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t csrc_count = 0;
    std::optional<std::uint16_t> extension_profile;  // 0xBEDE for one-byte elements
    std::span<const std::uint8_t> extension;          // the extension's words, after its own header
    std::span<const std::uint8_t> payload;            // without padding
};

// The header of an RTP packet (version 2), or nothing when the packet is too short for what
// its header claims (CSRCs, extension, padding).
std::optional<Header> parse_header(std::span<const std::uint8_t> packet);

// The data of the one-byte extension element with this id (1..14), if the packet carries one.
std::optional<std::span<const std::uint8_t>> one_byte_extension(const Header& header, int id);

// Whether a packet on a muxed transport is RTCP: version 2 and a second byte of 192..223.
bool is_rtcp(std::span<const std::uint8_t> packet);

// The sequence number of an RTP packet; nothing for RTCP or a packet shorter than a header.
std::optional<std::uint16_t> sequence_of(std::span<const std::uint8_t> packet);

// Whether an Annex B access unit holds an IDR slice (the first slice decides).
bool has_idr(std::span<const std::uint8_t> annexb);

struct PacketizerConfig {
    std::uint8_t payload_type = 0;  // 0..127
    std::uint32_t ssrc = 0;
    std::size_t mtu = 1200;  // the whole packet, header and extension included
    // 1..14: a one-byte header extension with min = max = 0 (3 zero bytes) on every packet.
    std::optional<int> playout_delay_id;
};

// H.264 over RTP in packetization mode 1 (non-interleaved), as rtph264pay sends it with
// config-interval -1 and aggregate-mode zero-latency:
// - AUD and empty NAL units are dropped, and so are types 0 and 24..31, which a receiver would
//   take for its own aggregation and fragmentation units;
// - the latest SPS and PPS are sent again before any IDR slice that the unit does not already
//   precede with them;
// - NAL units that fit together go out as one STAP-A, up to and including the first slice that
//   fits (so SPS + PPS always share a packet); a lone unit that fits goes out as a single NAL
//   unit packet; a unit larger than a packet goes out as FU-A fragments of near-equal size;
// - the last packet of the access unit has the marker bit.
class H264Packetizer {
public:
    // Throws std::invalid_argument for a payload type over 127, a playout-delay id outside 1..14,
    // or an MTU too small for a fragment of one byte or over 65535.
    explicit H264Packetizer(PacketizerConfig config);
    // With a chosen first sequence number instead of a random one.
    H264Packetizer(PacketizerConfig config, std::uint16_t first_sequence);

    // The sequence number the next packet gets.
    std::uint16_t next_sequence() const { return sequence_; }
    const PacketizerConfig& config() const { return config_; }

    // Appends the packets of one access unit to out, all with this timestamp.
    void packetize(std::span<const std::uint8_t> annexb_access_unit, std::uint32_t rtp_timestamp,
                   std::vector<std::vector<std::uint8_t>>& out);

private:
    std::vector<std::uint8_t> start_packet(std::uint32_t timestamp);

    PacketizerConfig config_;
    std::size_t room_;  // payload bytes per packet
    std::uint16_t sequence_;
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
};

// Copies of the packets sent (plain RTP, before encryption) for answering NACKs. A packet is
// found while it is among the newest max_packets, their bytes stay within max_bytes, and it is
// at most max_age old. Lookup is a hash of the 16-bit sequence number, so the wrap from 65535
// to 0 is a step like any other; a sequence number added again replaces the older copy.
class SendHistory {
public:
    static constexpr std::size_t kDefaultMaxPackets = 2048;
    static constexpr std::size_t kDefaultMaxBytes = 2u << 20;
    // Keeping more than half the sequence space would let one number stand for two packets.
    static constexpr std::size_t kMaxPacketsLimit = 32768;

    explicit SendHistory(std::size_t max_packets = kDefaultMaxPackets, std::size_t max_bytes = kDefaultMaxBytes,
                         std::chrono::steady_clock::duration max_age = std::chrono::seconds(1));

    // A packet larger than max_bytes is not kept.
    void add(std::uint16_t seq, std::span<const std::uint8_t> packet, std::chrono::steady_clock::time_point now);
    // The packet sent with this sequence number, or null when it is gone or older than max_age.
    // The pointer is valid until the next add() or clear().
    const std::vector<std::uint8_t>* find(std::uint16_t seq, std::chrono::steady_clock::time_point now) const;

    std::size_t size() const { return index_.size(); }
    std::size_t bytes() const { return bytes_; }
    void clear();

private:
    struct Entry {
        std::uint16_t seq = 0;
        bool live = false;  // false once replaced by a newer copy with the same number
        std::chrono::steady_clock::time_point sent;
        std::vector<std::uint8_t> packet;
    };

    bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const;
    void drop_front();

    std::size_t max_packets_;
    std::size_t max_bytes_;
    std::chrono::steady_clock::duration max_age_;
    std::deque<Entry> entries_;  // oldest first
    std::uint64_t first_serial_ = 0;  // serial of entries_.front()
    std::unordered_map<std::uint16_t, std::uint64_t> index_;  // live entries only
    std::size_t bytes_ = 0;
};

}  // namespace common::rtc::rtp
