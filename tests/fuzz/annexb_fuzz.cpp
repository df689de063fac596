// The Annex B splitter of the encoder's stream, fed in pieces as pipe reads come, with the
// whole-unit check after some of them as after a short read: every byte given comes out
// again, in order, as access units followed by what is still pending.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "host/media/annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // the first two bytes choose the sizes of the reads, the third after which ones a whole
    // unit is asked for
    const std::size_t piece = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 8192;
    const std::uint8_t ask = data[2];
    data += 3;
    size -= 3;
    veloran::video::AnnexB splitter;
    std::vector<std::uint8_t> out;
    auto take = [&](const veloran::video::AccessUnit& unit) {
        FUZZ_CHECK(unit && !unit->empty());
        out.insert(out.end(), unit->begin(), unit->end());
    };
    unsigned k = 0;
    for (std::size_t at = 0, n = piece; at < size; at += n, n = n * 7 % 8191 + 1, ++k) {
        const std::size_t len = std::min(n, size - at);
        for (const auto& unit : splitter.add(std::span<const std::uint8_t>(data + at, len))) take(unit);
        if ((ask >> (k % 8)) & 1) {
            if (auto unit = splitter.finish()) {
                take(*unit);
                FUZZ_CHECK(splitter.pending().empty());
            }
        }
    }
    auto rest = splitter.pending();
    out.insert(out.end(), rest.begin(), rest.end());
    FUZZ_CHECK(out.size() == size);
    FUZZ_CHECK(size == 0 || std::equal(out.begin(), out.end(), data));
    return 0;
}
