// RTCP for a send-only video track: what a viewer's compound packets ask of the sender (loss
// reports, picture-loss and full-intra requests, NACKs, BYE), and the packets the sender and,
// in tests, a viewer write. No I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace common::rtc::rtcp {

// NACKed sequence numbers taken from one compound packet; a viewer asks for far fewer.
inline constexpr std::size_t kMaxNacks = 1024;

// One report block of an RR or SR.
struct ReceiverReport {
    std::uint32_t reporter_ssrc = 0;        // who sent the report
    std::uint32_t ssrc = 0;                 // the source it is about
    std::uint8_t fraction_lost = 0;         // in 1/256, since the previous report
    std::int32_t cumulative_lost = 0;       // 24-bit signed
    std::uint32_t highest_sequence = 0;     // extended: cycles << 16 | highest
    std::uint32_t jitter = 0;               // in timestamp units
    std::uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
    std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

struct Feedback {
    bool pli = false;               // a PLI for media_ssrc (or for 0)
    bool fir = false;               // a FIR with an entry for media_ssrc
    std::uint8_t fir_sequence = 0;  // that entry's command number: a repeated one asks nothing new
    std::vector<std::uint16_t> nacks;  // for media_ssrc, first-asked first, no duplicates
    std::vector<ReceiverReport> reports;  // every block, whatever source it is about
    bool bye = false;
};

// Reads a compound packet (or a reduced-size one) as sent to media_ssrc: RR and the report
// blocks of SR, PSFB PLI and FIR, RTPFB generic NACK, BYE. Other packets and feedback types
// (SDES, APP, XR, REMB, transport-wide feedback) are skipped. Reading stops at the first header
// that is malformed (wrong version, length or padding past the end), keeping what came before.
Feedback parse(std::span<const std::uint8_t> compound, std::uint32_t media_ssrc);

// The system clock as 64-bit NTP time: seconds since 1900 in the high 32 bits, fraction below.
std::uint64_t ntp_now();

// SR (no report blocks) + SDES with a CNAME item (cut to 255 bytes), as one compound packet.
std::vector<std::uint8_t> sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp,
                                        std::uint32_t packets, std::uint32_t octets, std::string_view cname);

// The requests a viewer sends; sender_ssrc is the viewer's own.
std::vector<std::uint8_t> pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
std::vector<std::uint8_t> fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence);
// Sequence numbers packed into PID + BLP pairs in the order given, a pair covering a PID and the
// 16 numbers after it (mod 2^16); ascending order (wrap included) packs tightest. Nothing for an
// empty list, as a NACK needs at least one pair.
std::vector<std::uint8_t> nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                               std::span<const std::uint16_t> sequences);

}  // namespace common::rtc::rtcp
