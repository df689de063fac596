/*
 * These tests cover how a captured picture becomes a frame message: the 12-byte header, quality
 * clamping and stepping, the idle frame rate, PNG-to-JPEG conversion with its output-size caps and
 * early refusal of oversized headers, ffmpeg screen grabs on an Xvfb display, and frame_loop
 * sending numbered frames into a fake channel. Decoded output is checked with turbojpeg and
 * compared against ffmpeg's own bilinear scaler. Many tests need ffmpeg on PATH and a working
 * Xvfb.
 */
#include "host/media/jpeg_frame.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <mutex>

#include "common/core/log.h"
#include "host/desktop/capture.h"
#include "host/desktop/grab.h"
#include "host/desktop/windows.h"
#include "host/peer/frame_task.h"
#include "host/peer/video_task.h"
#include "host/session/state.h"
#include "support/env.h"
#include "support/fake_channel.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/pattern_window.h"
#include "support/run_task.h"
#include "support/xvfb.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace veloran;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---------- helpers ----------

struct Decoded {
    int w = 0, h = 0;
    Bytes rgb;
};

// The header is read first, to size the buffer at w*h*3 bytes. A bad header records a failure and
// returns an empty 0x0 picture, so the callers' size checks fail instead of reading garbage. The
// handle is destroyed on both paths.
Decoded decode_jpeg(const Bytes& jpeg) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &subsamp, &colorspace) != 0) {
        ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(h);
        tjDestroy(h);
        return {};
    }
    d.rgb.resize(static_cast<std::size_t>(d.w) * d.h * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) != 0)
        ADD_FAILURE() << "JPEG decode: " << tjGetErrorStr2(h);
    tjDestroy(h);
    return d;
}

// Raw RGB of a lavfi source through ffmpeg's own scaler (bilinear), for comparison.
Bytes reference_rgb(unsigned src_w, unsigned src_h, unsigned w, unsigned h) {
    // Produces one frame of the testsrc2 pattern at the source size, scaled bilinearly and written
    // as raw rgb24 to stdout. It is empty when ffmpeg fails.
    std::string src = "testsrc2=size=" + std::to_string(src_w) + "x" + std::to_string(src_h) + ":rate=1";
    auto r = video::run_program(video::CommandLine{
        "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", src, "-frames:v", "1", "-vf",
         "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear", "-pix_fmt", "rgb24", "-f",
         "rawvideo", "pipe:1"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? Bytes(r->out.begin(), r->out.end()) : Bytes{};
}

// Unequal or empty buffers give 1e9, so every threshold check fails.
double mean_abs_diff(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// Average colour of a decoded picture.
std::array<double, 3> mean_rgb(const Decoded& d) {
    // Byte i belongs to channel i % 3, and each sum is divided by the pixel count.
    std::array<double, 3> m{0, 0, 0};
    for (std::size_t i = 0; i < d.rgb.size(); ++i) m[i % 3] += d.rgb[i];
    for (auto& v : m) v /= static_cast<double>(d.rgb.size() / 3);
    return m;
}

// ---------- the frame message, quality and rate ----------

TEST(Frame, PackedHeaderIsBigEndian) {
    // 5000 is 0x1388 as a 32-bit length, 1280 is 0x0500, 720 is 0x02D0 and sequence 7 is 0x0007,
    // then two zero bytes. The JPEG follows unchanged, so the size is 5000 + 12. The second
    // message shows 70000 as 0x00011170 and 65535 filling the 16-bit fields.
    Bytes jpeg(5000);
    for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 7);
    auto m = frame::pack_jpeg_frame(jpeg, 1280, 720, 7);
    ASSERT_EQ(m.size(), 5012u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 12), (Bytes{0x00, 0x00, 0x13, 0x88, 0x05, 0x00, 0x02, 0xD0, 0x00, 0x07, 0, 0}));
    EXPECT_EQ(Bytes(m.begin() + 12, m.end()), jpeg);
    auto big = frame::pack_jpeg_frame(Bytes(70000), 65535, 1, 65535);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 12), (Bytes{0x00, 0x01, 0x11, 0x70, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0, 0}));
}

TEST(Frame, QualityIsClamped) {
    // Quality is clamped to the range 20 to 95.
    const std::pair<int, int> cases[] = {{0, 20}, {10, 20}, {20, 20}, {21, 21}, {65, 65}, {95, 95}, {100, 95}, {255, 95}};
    for (auto [in, out] : cases) EXPECT_EQ(frame::jpeg_quality(static_cast<std::uint8_t>(in)), out) << in;
}

TEST(Frame, IdleRateAndInterval) {
    // Up to 2000 ms of idle time keeps the rate. Above that it is fps/2 but at least 4 (30 to 15,
    // 9 to 4), and above 5000 ms it is fps/4 but at least 2 (30 to 7, 12 to 3). Intervals are
    // 1000/rate ms in integer division (12 gives 83), rates of 0 and 1 give 1000, and the interval
    // never drops below 33 ms (60 gives 33).
    struct Case {
        std::uint32_t fps, active, idle2, idle5;
    };
    const Case cases[] = {{0, 0, 4, 2},     {1, 1, 4, 2},     {3, 3, 4, 2},     {6, 6, 4, 2},     {9, 9, 4, 2},
                          {10, 10, 5, 2},   {11, 11, 5, 2},   {12, 12, 6, 3},   {24, 24, 12, 6},  {30, 30, 15, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(frame::idle_fps(c.fps, 0), c.active) << c.fps;
        EXPECT_EQ(frame::idle_fps(c.fps, 2000), c.active) << c.fps;
        EXPECT_EQ(frame::idle_fps(c.fps, 2001), c.idle2) << c.fps;
        EXPECT_EQ(frame::idle_fps(c.fps, 5000), c.idle2) << c.fps;
        EXPECT_EQ(frame::idle_fps(c.fps, 5001), c.idle5) << c.fps;
    }
    const std::pair<std::uint32_t, long> intervals[] = {{0, 1000}, {1, 1000}, {10, 100}, {12, 83}, {30, 33}, {60, 33}};
    for (auto [r, ms] : intervals) EXPECT_EQ(frame::frame_interval(r).count(), ms) << r;
}

// ---------- conversion ----------

TEST(PngToJpeg, SameSizeKeepsThePicture) {
    // Same-size conversion stays within a mean of 6 per channel byte of ffmpeg's own output.
    Bytes png = testsupport::test_png(320, 240);
    ASSERT_FALSE(png.empty());
    auto j = frame::png_to_jpeg(png, 320, 240, 90);
    ASSERT_TRUE(j.ok()) << j.error().full();
    EXPECT_EQ(j->w, 320);
    EXPECT_EQ(j->h, 240);
    auto d = decode_jpeg(j->data);
    ASSERT_EQ(d.w, 320);
    ASSERT_EQ(d.h, 240);
    EXPECT_LT(mean_abs_diff(d.rgb, reference_rgb(320, 240, 320, 240)), 6.0);
}

// The requested size is met exactly even where the aspect changes, such as 640x640 from 16:9.
TEST(PngToJpeg, ResizesToTheExactSizeWithoutKeepingTheAspect) {
    Bytes png = testsupport::test_png(1920, 1080);
    ASSERT_FALSE(png.empty());
    for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 640u}, std::pair{1920u, 200u}}) {
        auto j = frame::png_to_jpeg(png, w, h, 85);
        ASSERT_TRUE(j.ok()) << j.error().full();
        EXPECT_EQ(j->w, w);
        EXPECT_EQ(j->h, h);
        auto d = decode_jpeg(j->data);
        ASSERT_EQ(d.w, static_cast<int>(w));
        ASSERT_EQ(d.h, static_cast<int>(h));
        EXPECT_LT(mean_abs_diff(d.rgb, reference_rgb(1920, 1080, w, h)), 12.0) << w << "x" << h;
    }
}

// A viewer may ask for any output size; the picture is never made larger than what was grabbed
// (so 20000x20000 no longer allocates 1.2 GB), nor than a display can show.
TEST(PngToJpeg, OutputIsNeverLargerThanThePictureOrADisplay) {
    // Each side is the smaller of the wanted and the grabbed size, then capped at 7680x4320. For
    // example, 4000x300 of 1920x1080 gives 1920x300, and any request of a 16384x16384 source gives
    // at most 7680 wide.
    constexpr std::uint32_t kHuge = 4294967295u;
    struct Case {
        std::uint32_t want_w, want_h, src_w, src_h;
        frame::Size out;
    } cases[] = {
        {1280, 720, 1920, 1080, {1280, 720}},      {2000, 1200, 1920, 1080, {1920, 1080}},
        {20000, 20000, 1920, 1080, {1920, 1080}},  {kHuge, kHuge, 1920, 1080, {1920, 1080}},
        {4000, 300, 1920, 1080, {1920, 300}},      {kHuge, 100, 16384, 16384, {7680, 100}},
        {9000, 9000, 9000, 9000, {7680, 4320}},    {7680, 4320, 7680, 4320, {7680, 4320}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame::output_size(c.want_w, c.want_h, c.src_w, c.src_h), c.out)
            << c.want_w << "x" << c.want_h << " of " << c.src_w << "x" << c.src_h;

    Bytes png = testsupport::test_png(1920, 1080);
    ASSERT_FALSE(png.empty());
    // png_to_jpeg applies the same caps: both huge requests give 1920x1080, and 65535x720 gives
    // 1920x720.
    for (auto [w, h] : {std::pair{20000u, 20000u}, std::pair{kHuge, kHuge}, std::pair{65535u, 720u}}) {
        auto j = frame::png_to_jpeg(png, w, h, 65);
        ASSERT_TRUE(j.ok()) << j.error().full();
        EXPECT_EQ(j->w, 1920) << w;
        EXPECT_EQ(j->h, h == 720u ? 720 : 1080) << h;
        auto d = decode_jpeg(j->data);
        EXPECT_EQ(d.w, j->w);
        EXPECT_EQ(d.h, j->h);
    }
}

TEST(Frame, LowerQualityStepsDownToTwenty) {
    // Each step takes about two thirds, then clamps at 20: 95 gives 63, 63 gives 42, 42 gives 28,
    // and 28 gives 18, raised to 20. Input is clamped first, so 255 acts as 95. At 20 or below
    // there is no lower step.
    const std::pair<int, std::optional<int>> cases[] = {{95, 63}, {255, 63}, {63, 42},          {42, 28},
                                                        {28, 20}, {21, 20},  {20, std::nullopt}, {0, std::nullopt}};
    for (auto [in, out] : cases) {
        auto got = frame::lower_quality(static_cast<std::uint8_t>(in));
        EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, out) << in;
    }
}

TEST(PngToJpeg, EncodesWithTheClampedQuality) {
    Bytes png = testsupport::test_png(320, 240);
    // Identical bytes show the quality is clamped before encoding, so 0, 10 and 20 encode alike.
    auto at = [&](std::uint8_t q) { return frame::png_to_jpeg(png, 320, 240, q)->data; };
    EXPECT_EQ(at(10), at(20));
    EXPECT_EQ(at(0), at(20));
    EXPECT_EQ(at(100), at(95));
    EXPECT_NE(at(20), at(21));
    EXPECT_NE(at(94), at(95));
    EXPECT_LT(at(20).size(), at(95).size());
}

TEST(PngToJpeg, AlphaAndGreyPicturesBecomeRgb) {
    // Alpha, grey and 16-bit PNGs of one colour decode to RGB near that colour. Grey only has to
    // have matching red and blue.
    for (const char* fmt : {"rgba", "gray", "rgb48be"}) {
        auto r = video::run_program(video::CommandLine{
            "ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=0x2060A0:size=64x48",
             "-frames:v", "1", "-pix_fmt", fmt, "-f", "image2pipe", "-vcodec", "png", "pipe:1"}});
        ASSERT_TRUE(r.ok() && r->exit_code == 0) << fmt;
        auto j = frame::png_to_jpeg(Bytes(r->out.begin(), r->out.end()), 32, 24, 90);
        ASSERT_TRUE(j.ok()) << fmt << ": " << j.error().full();
        auto d = decode_jpeg(j->data);
        ASSERT_EQ(d.w, 32);
        auto m = mean_rgb(d);
        if (std::string(fmt) == "gray") {
            EXPECT_NEAR(m[0], m[2], 3.0) << fmt;
        } else {
            EXPECT_NEAR(m[0], 0x20, 6.0) << fmt;
            EXPECT_NEAR(m[1], 0x60, 6.0) << fmt;
            EXPECT_NEAR(m[2], 0xA0, 6.0) << fmt;
        }
    }
}

TEST(PngToJpeg, Errors) {
    Bytes png = testsupport::test_png(64, 48);
    // Garbage, a truncated PNG and a zero side fail, a 1x1 output works, and a width above the
    // source is reduced to the source's 64.
    EXPECT_FALSE(frame::png_to_jpeg(Bytes{1, 2, 3, 4}, 64, 48, 65).ok());
    EXPECT_FALSE(frame::png_to_jpeg(Bytes(png.begin(), png.begin() + png.size() / 2), 64, 48, 65).ok());
    EXPECT_FALSE(frame::png_to_jpeg(png, 0, 48, 65).ok());
    EXPECT_FALSE(frame::png_to_jpeg(png, 64, 0, 65).ok());
    EXPECT_TRUE(frame::png_to_jpeg(png, 1, 1, 65).ok());
    EXPECT_EQ(frame::png_to_jpeg(png, 70000, 48, 65)->w, 64);
}

namespace {

// A PNG made by hand: 8-bit RGB of the given header size, rows of `rows` zero pixels (stored,
// uncompressed deflate blocks), each chunk with its CRC.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    // Reflected CRC-32 with polynomial 0xEDB88320. 0u - (crc & 1u) is all ones when the low bit is
    // set and zero otherwise, which applies the XOR without a branch.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes big-endian, as PNG lengths and CRCs require.
void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC covers the type and data but not the length, so it starts at the position after the
// length.
void chunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(png.data() + at, png.size() - at));
}

// A zlib stream with header 0x78 0x01 holds stored deflate blocks of at most 65535 bytes. Each
// block has a final flag, then LEN and its complement NLEN little-endian, then the raw bytes. Each
// row is filter byte 0 plus w*3 zero bytes: for w=1 and rows=1, one block of LEN 4. A PNG with
// rows 0 has no IDAT chunk at all.
Bytes hand_made_png(std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);
    if (rows > 0) {
        const Bytes raw(static_cast<std::size_t>(rows) * (1 + std::size_t{w} * 3), 0);
        Bytes z = {0x78, 0x01};
        for (std::size_t at = 0; at < raw.size();) {
            const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
            z.push_back(at + n == raw.size() ? 1 : 0);
            z.insert(z.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
            z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        // Adler-32 over the raw data, modulo 65521, appended big-endian after the blocks.
        std::uint32_t a = 1, b = 0;
        for (auto c : raw) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        put32(z, (b << 16) | a);
        chunk(png, "IDAT", z);
    }
    chunk(png, "IEND", {});
    return png;
}

}  // namespace

// A header may claim any size: one larger than a capture gives is refused before anything is
// allocated for it, whether the pixel data is there or not. The child runs with its address
// space limited, so a buffer sized by the header fails the test instead of the machine.
TEST(PngToJpeg, HeadersLargerThanACaptureAreRefusedBeforeDecoding) {
    // A header of exactly the largest side is accepted, and its width is reduced to the output
    // cap. A full 1 x kMaxPngSide picture decodes too.
    const Bytes edge = hand_made_png(frame::kMaxPngSide, 1, 1);
    auto ok = frame::png_to_jpeg(edge, frame::kMaxPngSide, 1, 65);
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->w, frame::kMaxOutW);
    EXPECT_EQ(ok->h, 1);
    auto tall = frame::png_to_jpeg(hand_made_png(1, frame::kMaxPngSide, frame::kMaxPngSide), 1, 100, 65);
    ASSERT_TRUE(tall.ok()) << tall.error().full();

    struct Case {
        std::uint32_t w, h, rows;
    } const refused[] = {
        {9, 1233518351, 0},  // 33 GB as RGB
        {9, 1233518351, 4},
        {16385, 16, 16},  // whole and valid, one column too wide
        {16, 16385, 16385},
        {16384, 16385, 0},
        {1u << 20, 1u << 20, 0},
    };
    // The child caps its address space at 2 GiB (2 << 30), so a header-sized allocation fails
    // inside the child. It exits with the count of headers that were not refused with both error
    // phrases. _exit skips atexit handlers and stdio flushing, hence the explicit fflush. The
    // parent requires a normal exit with status 0.
    pid_t child = ::fork();
    if (child == 0) {
        rlimit lim{std::size_t{2} << 30, std::size_t{2} << 30};
        ::setrlimit(RLIMIT_AS, &lim);
        int bad = 0;
        for (const auto& c : refused) {
            auto r = frame::png_to_jpeg(hand_made_png(c.w, c.h, c.rows), 640, 480, 65);
            if (r.ok() || r.error().full().find("image too large") == std::string::npos ||
                r.error().full().find("at most 16384x16384") == std::string::npos) {
                std::fprintf(stderr, "%ux%u: %s\n", c.w, c.h, r.ok() ? "decoded" : r.error().full().c_str());
                ++bad;
            }
        }
        std::fflush(stderr);
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << "the child died of signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "headers that were not refused";
}

// ---------- grabs ----------

TEST(Grab, CommandLines) {
    // gdigrab takes its offset as flags with the fixed input "desktop" and ignores the display
    // argument. x11grab puts display and offset into the input ":5+3,10" and has no offset flags.
    EXPECT_EQ(grab::grab_args(0, 10, 16, 17, video::Grabber::Gdigrab, ":5"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "gdigrab", "-draw_mouse", "0",
                                        "-offset_x", "0", "-offset_y", "10", "-video_size", "16x17", "-i", "desktop",
                                        "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "pipe:1"}));
    EXPECT_EQ(grab::grab_args(3, 10, 16, 17, video::Grabber::X11grab, ":5"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                                        "-video_size", "16x17", "-i", ":5+3,10", "-frames:v", "1", "-f", "image2pipe",
                                        "-vcodec", "png", "pipe:1"}));
}

class Grabs : public ::testing::Test {
protected:
    testsupport::Xvfb x{false, "640x480x24"};
    testsupport::UseDisplay use{x};
};

// Grabs until the server shows the painted colour (a fresh window may take a moment).
std::array<double, 3> grabbed_colour(const capture::Viewport& v) {
    // Tries up to 50 times, 100 ms apart, and stops once red averages above 200. If that never
    // happens, it returns the last mean, and the caller's checks fail.
    std::array<double, 3> m{};
    for (int i = 0; i < 50; ++i) {
        auto g = grab::viewport_png(v);
        if (!g) continue;
        auto j = frame::png_to_jpeg(g->png, g->w, g->h, 95);
        if (!j) continue;
        m = mean_rgb(decode_jpeg(j->data));
        if (m[0] > 200) break;
        std::this_thread::sleep_for(100ms);
    }
    return m;
}

TEST_F(Grabs, RectangleOfTheDesktop) {
    ASSERT_TRUE(x.ok());
    testsupport::PatternWindow red(x.display(), 100, 50, 200, 100, "red", 0xFF0000);
    ASSERT_TRUE(red.ok());
    // Source 110,60 at 100x50 lies inside the red window's 100..300 by 50..150, so the whole grab
    // is red.
    capture::Viewport v{110, 60, 100, 50, 100, 50, 10, 65};
    auto m = grabbed_colour(v);
    EXPECT_GT(m[0], 200);
    EXPECT_LT(m[1], 40);
    EXPECT_LT(m[2], 40);

    auto g = grab::viewport_png(v);
    ASSERT_TRUE(g.ok()) << g.error().full();
    EXPECT_EQ(g->w, 100u);
    EXPECT_EQ(g->h, 50u);
    auto same = frame::png_to_jpeg(g->png, 100, 50, 65);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->w, 100);
    EXPECT_EQ(same->h, 50);
}

TEST_F(Grabs, SmallAndNegativeRectangles) {
    ASSERT_TRUE(x.ok());
    struct Case {
        capture::Viewport v;
        std::uint32_t w, h;
    };
    // A 10x5 source comes back as a 16x16 PNG, while 17x33 keeps its size, even at negative
    // coordinates.
    const Case cases[] = {
        {{-1920, -5, 10, 5, 10, 5, 10, 65}, 16, 16},
        {{0, 0, 17, 33, 17, 33, 10, 65}, 17, 33},
    };
    for (const auto& c : cases) {
        auto g = grab::viewport_png(c.v);
        ASSERT_TRUE(g.ok()) << g.error().full();
        EXPECT_EQ(g->w, c.w);
        EXPECT_EQ(g->h, c.h);
        auto j = frame::png_to_jpeg(g->png, c.w, c.h, 65);
        ASSERT_TRUE(j.ok()) << j.error().full();
        auto d = decode_jpeg(j->data);
        EXPECT_EQ(d.w, static_cast<int>(c.w));  // the PNG has the grabbed size
        EXPECT_EQ(d.h, static_cast<int>(c.h));
    }
}

TEST_F(Grabs, WindowRectangle) {
    ASSERT_TRUE(x.ok());
    testsupport::PatternWindow blue(x.display(), 20, 30, 120, 90, "blue", 0x0000FF);
    ASSERT_TRUE(blue.ok());
    windows::WindowInfo w{"1", "t", "", 20, 30, 120, 90, false};
    Bytes png;
    // Repeats until blue shows, because the window may not be painted yet. A failed grab ends the
    // test at once.
    for (int i = 0; i < 50; ++i) {
        auto r = grab::window_png(w);
        ASSERT_TRUE(r.ok()) << r.error().full();
        auto d = decode_jpeg(frame::png_to_jpeg(*r, 120, 90, 95)->data);
        if (mean_rgb(d)[2] > 200) {
            png = *r;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(png.empty()) << "the blue window never showed";
    // The 1x1 window at x=-3 still gives a PNG that converts at 2x2.
    windows::WindowInfo thin{"2", "t", "", -3, 0, 1, 1, false};
    auto r = grab::window_png(thin);
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto d = decode_jpeg(frame::png_to_jpeg(*r, 2, 2, 65)->data);
    EXPECT_EQ(d.w, 2);
    auto native = frame::png_to_jpeg(*r, 3, 3, 65);  // resized: the PNG itself is 2x2
    ASSERT_TRUE(native.ok());
}

TEST(GrabErrors, NoDisplayGivesTheGrabErrors) {
    // An unreachable display gives these fixed texts. With ffmpeg absent from PATH, the error
    // instead comes from starting the program.
    testsupport::ScopedEnv env("DISPLAY", ":987654");
    auto g = grab::viewport_png(capture::Viewport{0, 0, 100, 100, 100, 100, 10, 65});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "gdigrab nije dao sliku");
    auto w = grab::window_png(windows::WindowInfo{"1", "t", "", 0, 0, 100, 100, false});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "gdigrab nije dao sliku prozora");
    testsupport::ScopedEnv path("PATH", "/nonexistent");
    auto missing = grab::viewport_png(capture::Viewport{0, 0, 100, 100, 100, 100, 10, 65});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message(), "gdigrab nije dao sliku");  // the system error
}

// ---------- the frame task ----------

// A frames channel that closes itself after `open_for` frames, or at its look after
// `open_checks` when that is given; the send with index `fail_at` is refused, and so is a
// message above `limit` bytes, as a peer's negotiated maximum does.
std::shared_ptr<testsupport::FakeChannel> frames_channel(int open_for, int fail_at = -1, int open_checks = -1,
                                                         std::size_t limit = SIZE_MAX) {
    // The channel counts as open while fewer than open_for frames were taken and, when open_checks
    // is given, for that many looks. Sends are refused for text, for the attempt numbered fail_at,
    // and for data above limit.
    auto ch = std::make_shared<testsupport::FakeChannel>("frames");
    ch->open_when([open_for, open_checks](int checks, std::size_t taken) {
        if (open_checks >= 0 && checks > open_checks) return false;
        return static_cast<int>(taken) < open_for;
    });
    ch->judge_sends([fail_at, limit](std::string_view data, bool binary, int attempt) -> common::Status {
        if (!binary) return common::Error("text not expected");
        if (attempt == fail_at) return common::Error("channel refused");
        if (data.size() > limit) return common::Error("message larger than the limit");
        return common::ok();
    });
    return ch;
}

// Default config, one 640x480 display, and the viewport under test.
std::shared_ptr<SessionState> session(capture::Viewport v) {
    auto st = SessionState::make(HostConfig::defaults(), {capture::DisplayInfo{"0", "Monitor 1", 640, 480, 0, 0, true}});
    st->viewport.set(v);
    return st;
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

class FrameTask : public ::testing::Test {
protected:
    testsupport::Xvfb x{false, "640x480x24"};
    testsupport::UseDisplay use{x};
    // A 320x240 source scaled to 160x120 at 30 fps and quality 65.
    capture::Viewport vp{0, 0, 320, 240, 160, 120, 30, 65};
};

TEST_F(FrameTask, SendsNumberedFramesUntilTheChannelCloses) {
    ASSERT_TRUE(x.ok());
    auto st = session(vp);
    auto ch = frames_channel(3);
    testsupport::run_task(peer::frame_loop(ch, st, false));  // ends by itself
    auto sent = ch->binaries();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& m = sent[i];
        ASSERT_GT(m.size(), 12u);
        // The first four bytes hold the JPEG length, so length + 12 is the message size. The
        // sequence starts at 1, and bytes 10 and 11 stay zero.
        std::uint32_t n = std::uint32_t(m[0]) << 24 | std::uint32_t(m[1]) << 16 | std::uint32_t(m[2]) << 8 | m[3];
        EXPECT_EQ(n + 12, m.size());
        EXPECT_EQ(be16(m, 4), 160);
        EXPECT_EQ(be16(m, 6), 120);
        EXPECT_EQ(be16(m, 8), i + 1);
        EXPECT_EQ(be16(m, 10), 0);
        auto d = decode_jpeg(Bytes(m.begin() + 12, m.end()));
        EXPECT_EQ(d.w, 160);
        EXPECT_EQ(d.h, 120);
    }
}

TEST_F(FrameTask, WithVideoItRunsOnlyInJpegMode) {
    ASSERT_TRUE(x.ok());
    auto st = session(vp);
    auto off = frames_channel(5);
    // With video on and JPEG mode off, the task looks once at the channel and ends having sent
    // nothing. With JPEG mode set, it sends like the plain task.
    testsupport::run_task(peer::frame_loop(off, st, true));
    EXPECT_TRUE(off->binaries().empty());
    EXPECT_EQ(off->open_checks(), 1);

    st->jpeg_active.set(true);
    auto on = frames_channel(2);
    testsupport::run_task(peer::frame_loop(on, st, true));
    EXPECT_EQ(on->binaries().size(), 2u);
}

// One refused send used to stop the picture for good; now that frame goes again at a lower
// quality and the task goes on, numbering only the frames that went out.
TEST_F(FrameTask, RefusedSendRetriesThatFrameAndGoesOn) {
    ASSERT_TRUE(x.ok());
    auto st = session(vp);
    // Attempt 1 is refused and sent again, so 4 attempts carry 3 frames numbered 1, 2, 3 with no
    // gap.
    auto ch = frames_channel(3, 1);
    testsupport::run_task(peer::frame_loop(ch, st, false));
    auto sent = ch->binaries();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(ch->send_attempts(), 4);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(be16(sent[i], 8), i + 1);
}

// Frames larger than one message may be: sent at a quality that fits, or skipped while none
// does, and the task goes on either way.
TEST_F(FrameTask, TooLargeFramesGoAtLowerQualityOrAreSkipped) {
    ASSERT_TRUE(x.ok());
    // The painted root gives a picture whose size differs clearly between quality 95 and quality
    // 20.
    ASSERT_TRUE(testsupport::paint_root(x.display()));
    capture::Viewport busy{0, 0, 640, 480, 640, 480, 30, 95};
    auto png = grab::viewport_png(busy);
    ASSERT_TRUE(png.ok()) << png.error().full();
    const std::size_t best = frame::png_to_jpeg(png->png, 640, 480, 95)->data.size() + 12;
    const std::size_t worst = frame::png_to_jpeg(png->png, 640, 480, 20)->data.size() + 12;
    ASSERT_LT(worst + 200, best) << "the picture shows too little for the qualities to differ";

    auto st = session(busy);
    // A limit halfway between those sizes forces the quality down until each frame fits.
    const std::size_t limit = (best + worst) / 2;
    auto fits = frames_channel(3, -1, -1, limit);
    testsupport::run_task(peer::frame_loop(fits, st, false));
    auto sent = fits->binaries();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_LE(sent[i].size(), limit);
        EXPECT_EQ(be16(sent[i], 8), i + 1);
        auto d = decode_jpeg(Bytes(sent[i].begin() + 12, sent[i].end()));
        EXPECT_EQ(d.w, 640);
        EXPECT_EQ(d.h, 480);
    }

    // Half the quality-20 size fits no quality, so each frame is skipped. The task keeps trying
    // until the channel closes at its 13th look.
    auto never = frames_channel(100, -1, 12, worst / 2);  // closes at its 13th look
    testsupport::run_task(peer::frame_loop(never, st, false));
    EXPECT_TRUE(never->binaries().empty());
    EXPECT_GT(never->send_attempts(), 2);  // more than one frame was tried
    EXPECT_EQ(never->open_checks(), 13);
}

TEST(FrameTaskErrors, GrabErrorsDoNotEndTheTask) {
    testsupport::ScopedEnv env("DISPLAY", ":987654");
    auto st = session(capture::Viewport{0, 0, 64, 64, 64, 64, 30, 65});
    // Every grab fails on the missing display, yet the loop keeps looking until the channel closes
    // at its fifth look.
    auto ch = frames_channel(100, -1, 4);  // closes at its fifth look
    testsupport::run_task(peer::frame_loop(ch, st, false));
    EXPECT_TRUE(ch->binaries().empty());
    EXPECT_EQ(ch->open_checks(), 5);
}

TEST_F(FrameTask, FollowsTheSelectedWindow) {
    ASSERT_TRUE(x.ok());
    testsupport::FakePlatform fake;
    testsupport::UsePlatform use_fake(fake);
    // The window at 100,50 to 300,200 is 200x150.
    fake.set_windows({{42, u"moved", veloran::platform::Rect{100, 50, 300, 200}}});
    auto listed = windows::list_windows();
    ASSERT_EQ(listed.size(), 1u);

    auto st = session(vp);
    st->window.set(windows::WindowInfo{"42", "old", "", 0, 0, 200, 200, false});
    auto ch = frames_channel(1);
    // Selected window "42" is refreshed from the list, and the viewport source becomes its
    // rectangle, while the output size, rate and quality stay those of vp.
    testsupport::run_task(peer::frame_loop(ch, st, false));
    ASSERT_EQ(ch->binaries().size(), 1u);
    EXPECT_EQ(st->window.get(), listed.front());
    EXPECT_EQ(st->viewport.get(), (capture::Viewport{100, 50, 200, 150, 160, 120, 30, 65}));

    // a window that is gone keeps its selection and last rectangle
    windows::WindowInfo gone{"43", "gone", "", 10, 20, 300, 300, false};
    st->window.set(gone);
    auto ch2 = frames_channel(1);
    // Window "43" is not in the list, so the selection and the earlier viewport stay unchanged.
    testsupport::run_task(peer::frame_loop(ch2, st, false));
    ASSERT_EQ(ch2->binaries().size(), 1u);
    EXPECT_EQ(st->window.get(), gone);
    EXPECT_EQ(st->viewport.get(), (capture::Viewport{100, 50, 200, 150, 160, 120, 30, 65}));
}

}  // namespace
