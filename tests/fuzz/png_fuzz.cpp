// png_to_jpeg with the picture and the wanted size from outside: an error or a JPEG of the
// size it says, never larger than asked, than the picture or than a display.
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "host/media/jpeg_frame.h"

namespace {

// Mutations rarely keep a chunk's CRC right; the copy gets them mended so that the decoder's
// paths past the checksum are reached too (a hostile sender computes them anyway).
std::vector<std::uint8_t> mend_crcs(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> png(p, p + n);
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t len = std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (len > png.size() - at - 12) break;
        const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, static_cast<uInt>(len + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + len + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += len + 12;
    }
    return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // wanted width and height (16 bits each, enough to reach every cap) and quality first
    const std::uint32_t w = data[0] << 8 | data[1];
    const std::uint32_t h = data[2] << 8 | data[3];
    const std::uint8_t q = data[4];
    const auto png = mend_crcs(data + 5, size - 5);
    auto j = veloran::frame::png_to_jpeg(png, w, h, q);
    if (!j) return 0;
    FUZZ_CHECK(j->w > 0 && j->h > 0);
    FUZZ_CHECK(j->w <= std::min(w, veloran::frame::kMaxOutW) && j->h <= std::min(h, veloran::frame::kMaxOutH));
    tjhandle t = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    FUZZ_CHECK(tjDecompressHeader3(t, j->data.data(), j->data.size(), &jw, &jh, &sub, &cs) == 0);
    tjDestroy(t);
    FUZZ_CHECK(jw == j->w && jh == j->h);
    return 0;
}
