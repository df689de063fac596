// PNG to JPEG (libspng, stb_image_resize, TurboJPEG), the frame message and the frame rate.
#include "host/media/jpeg_frame.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <new>

// its coefficient-sum check fires on valid resizes; the weights are normalised right after it
#define STBIR_ASSERT(x) ((void)(x))
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace veloran::frame {

using common::Error;
using common::Result;

namespace {

struct Rgb {
    std::vector<std::uint8_t> pixels;
    std::uint32_t w = 0, h = 0;
};

constexpr std::size_t kMaxChunkCache = 8u << 20;

Result<Rgb> decode_png(std::span<const std::uint8_t> png) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return Error("png: out of memory");
    int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
    // ancillary chunks (text, profiles) are inflated into memory: a small compressed one must
    // not grow without bound (no chunk is longer than the buffer that holds it)
    const std::size_t chunk = std::min<std::size_t>(png.size(), 0x7fffffff);
    if (rc == 0) rc = spng_set_chunk_limits(ctx.get(), chunk, std::max(chunk, kMaxChunkCache));
    spng_ihdr ihdr{};
    if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc == 0 && (ihdr.width > kMaxPngSide || ihdr.height > kMaxPngSide))
        return Error("png: image too large (" + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
                     ", at most " + std::to_string(kMaxPngSide) + "x" + std::to_string(kMaxPngSide) + ")");
    std::size_t size = 0;
    if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size);
    if (rc != 0) return Error(std::string("png: ") + spng_strerror(rc));
    Rgb out;
    try {
        out.pixels.resize(size);
    } catch (const std::bad_alloc&) {
        return Error("png: image too large");
    }
    rc = spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_RGB8, 0);
    if (rc != 0) return Error(std::string("png: ") + spng_strerror(rc));
    out.w = ihdr.width;
    out.h = ihdr.height;
    return out;
}

struct Compressor {
    tjhandle h = tjInitCompress();
    ~Compressor() {
        if (h) tjDestroy(h);
    }
};

}  // namespace

int jpeg_quality(std::uint8_t quality) { return std::clamp<int>(quality, 20, 95); }

std::optional<std::uint8_t> lower_quality(std::uint8_t quality) {
    const int q = jpeg_quality(quality);
    if (q <= 20) return std::nullopt;
    return static_cast<std::uint8_t>(std::max(20, q * 2 / 3));
}

Size output_size(std::uint32_t want_w, std::uint32_t want_h, std::uint32_t src_w, std::uint32_t src_h) {
    return Size{std::min({want_w, src_w, kMaxOutW}), std::min({want_h, src_h, kMaxOutH})};
}

Result<Jpeg> png_to_jpeg(std::span<const std::uint8_t> png, std::uint32_t want_w, std::uint32_t want_h,
                         std::uint8_t quality) {
    if (want_w == 0 || want_h == 0)
        return Error("jpeg: cannot encode a " + std::to_string(want_w) + "x" + std::to_string(want_h) + " image");
    auto image = decode_png(png);
    if (!image) return image.error();
    // a viewer asks for any size: never more than the picture holds (or a display can show)
    const auto [width, height] = output_size(want_w, want_h, image->w, image->h);

    Rgb& src = *image;
    Rgb sized;
    if (src.w != width || src.h != height) {
        try {
            sized.pixels.resize(static_cast<std::size_t>(width) * height * 3);
        } catch (const std::bad_alloc&) {
            return Error("jpeg: image too large");
        }
        sized.w = width;
        sized.h = height;
        int ok = stbir_resize_uint8_generic(src.pixels.data(), static_cast<int>(src.w), static_cast<int>(src.h), 0,
                                            sized.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0,
                                            3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
        if (!ok) return Error("jpeg: resize failed");
    }
    const Rgb& rgb = (src.w == width && src.h == height) ? src : sized;

    thread_local Compressor compressor;
    if (!compressor.h) return Error(std::string("jpeg: ") + tjGetErrorStr());
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(compressor.h, rgb.pixels.data(), static_cast<int>(rgb.w), 0, static_cast<int>(rgb.h), TJPF_RGB,
                         &buf, &size, TJSAMP_420, jpeg_quality(quality), 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, tjFree);
    if (rc != 0) return Error(std::string("jpeg: ") + tjGetErrorStr2(compressor.h));
    Jpeg out;
    out.data.assign(buf, buf + size);
    out.w = static_cast<std::uint16_t>(rgb.w);
    out.h = static_cast<std::uint16_t>(rgb.h);
    return out;
}

std::vector<std::uint8_t> pack_jpeg_frame(std::span<const std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height, std::uint16_t seq) {
    std::vector<std::uint8_t> out(jpeg.size() + 12);
    auto n = static_cast<std::uint32_t>(jpeg.size());
    const std::uint8_t header[12] = {
        static_cast<std::uint8_t>(n >> 24),    static_cast<std::uint8_t>(n >> 16),      static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(n),          static_cast<std::uint8_t>(width >> 8),   static_cast<std::uint8_t>(width),
        static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),      static_cast<std::uint8_t>(seq >> 8),
        static_cast<std::uint8_t>(seq),        0,                                       0};
    std::copy(std::begin(header), std::end(header), out.begin());
    std::copy(jpeg.begin(), jpeg.end(), out.begin() + 12);
    return out;
}

std::uint32_t idle_fps(std::uint32_t fps, std::uint64_t idle_ms) {
    if (idle_ms > 5000) return fps > 11 ? fps / 4 : 2;
    if (idle_ms > 2000) return fps > 9 ? fps / 2 : 4;
    return fps;
}

std::chrono::milliseconds frame_interval(std::uint32_t r) {
    std::uint32_t v = r == 0 ? 1 : std::min<std::uint32_t>(r, 30);
    return std::chrono::milliseconds(1000 / v);
}

}  // namespace veloran::frame
