// What a viewer sends on the media transport, through the sender's readers: the RTCP compound
// reader, and the RTP/RTCP demux and header reader that see the same bytes first. The NACKs
// read stay bounded and distinct, and written again read back the same; the header reader's
// parts lie inside the packet.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "common/rtc/rtcp.h"
#include "common/rtc/rtp.h"
#include "fuzz_check.h"

namespace rtcp = common::rtc::rtcp;
namespace rtp = common::rtc::rtp;

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_rtp(std::span<const std::uint8_t> packet) {
    const auto seq = rtp::sequence_of(packet);
    FUZZ_CHECK(!(seq && rtp::is_rtcp(packet)));
    const auto h = rtp::parse_header(packet);
    if (!h) return;
    FUZZ_CHECK(inside(h->payload, packet) && inside(h->extension, packet));
    FUZZ_CHECK(!seq || *seq == h->sequence);
    for (int id = 1; id <= 14; ++id)
        if (auto ext = rtp::one_byte_extension(*h, id)) FUZZ_CHECK(!ext->empty() && inside(*ext, h->extension));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // the first four bytes are the SSRC the packets are read for
    const std::uint32_t ssrc = static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    const std::span<const std::uint8_t> packet(data + 4, size - 4);

    const auto fb = rtcp::parse(packet, ssrc);
    FUZZ_CHECK(fb.nacks.size() <= rtcp::kMaxNacks);
    const std::set<std::uint16_t> asked(fb.nacks.begin(), fb.nacks.end());
    FUZZ_CHECK(asked.size() == fb.nacks.size());
    FUZZ_CHECK(fb.reports.size() <= packet.size() / 24);
    if (!fb.nacks.empty()) {
        const auto again = rtcp::parse(rtcp::nack(0x5EED, ssrc, fb.nacks), ssrc);
        FUZZ_CHECK(std::set<std::uint16_t>(again.nacks.begin(), again.nacks.end()) == asked);
        FUZZ_CHECK(!again.pli && !again.fir && again.reports.empty());
    }

    check_rtp(packet);
    return 0;
}
