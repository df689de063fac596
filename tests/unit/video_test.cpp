/*
 * Tests the H.264 capture path. AnnexB turns an encoder's byte stream into access units.
 * CaptureSettings::from_rect derives geometry and bitrate, and encoder_command assembles ffmpeg
 * arguments. The encoder listing is parsed and cached, the probes find programs and sessions, and
 * start_and_pump runs ffmpeg and hands each whole access unit to a track. Splitter tests build
 * synthetic streams with nal, later_slice and cat and check each case under several chunkings.
 * Pump tests swap the capture input for lavfi sources through set_input_override, or put a shell
 * script named ffmpeg first on PATH, and reset the shared remembered_encoder around each test.
 */
#include "host/media/encoder.h"
#include "host/media/probes.h"

#include <gtest/gtest.h>

#include <boost/process/search_path.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/core/log.h"
#include "common/os/os.h"
#include "host/platform/platform.h"
#include "support/env.h"
#include "support/fake_platform.h"
#include "support/host_process.h"
#include "support/media.h"
#include "support/run_task.h"
#include "support/tempdir.h"

using namespace veloran;
using namespace veloran::video;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---------- splitter ----------

Bytes nal(std::uint8_t header, std::size_t payload = 6, bool four = true) {
    // Builds one NAL unit: a four-byte (00 00 00 01) or three-byte (00 00 01) start code, the
    // header byte, then payload bytes 0x80, 0x81, and so on. For example nal(AUD, 1) is 00 00 00
    // 01 09 80. A first payload byte of 0x80 has its leading bit set, which reads as
    // first_mb_in_slice 0, so each slice built here begins a new picture.
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.push_back(header);
    for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(0x80 + i));
    return b;
}
// The low five bits of each header are the NAL type: 9 delimiter, 7 SPS, 8 PPS, 5 IDR slice, 1
// non-IDR slice, 6 SEI, and 0.
const std::uint8_t AUD = 0x09, SPS = 0x67, PPS = 0x68, IDR = 0x65, SLICE = 0x41, SEI = 0x06, TYPE0 = 0x00;

// A slice that continues a picture: first_mb_in_slice is not 0 (leading bit 0).
Bytes later_slice(std::uint8_t header, std::size_t payload = 6) {
    Bytes b = nal(header, payload);
    // Byte 5 is the first payload byte after the four-byte start code and the header. 0x40 begins
    // with the bits 010, which is first_mb_in_slice 1, so the slice continues the current picture.
    b[5] = 0x40;
    return b;
}

// Concatenates the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies an access unit or a pending span into a plain vector so that gtest can compare and print
// it.
Bytes as_bytes(const AccessUnit& u) { return *u; }
Bytes as_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Feeds the stream to a fresh splitter in pieces of `chunk` bytes and gathers every unit it cuts.
// `rest` receives what is still held at the end, so units plus rest should give back the stream.
std::vector<Bytes> split_in_chunks(const Bytes& stream, std::size_t chunk, Bytes* rest = nullptr) {
    AnnexB s;
    std::vector<Bytes> units;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
        // The last piece may be short: 10 bytes in chunks of 4 arrive as 4, 4, 2.
        auto n = std::min(chunk, stream.size() - i);
        for (auto& u : s.add(std::span(stream.data() + i, n))) units.push_back(*u);
    }
    // Bytes after the last cut stay pending because no later boundary has shown where they end.
    if (rest) *rest = as_bytes(s.pending());
    return units;
}

// One add with two units cuts only the first. The second unit's end is unknown until another
// boundary arrives, so it remains pending.
TEST(AnnexB, CutsAtTheSecondDelimiterAndKeepsTheRestPending) {
    Bytes first = cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR, 40)});
    Bytes second = cat({nal(AUD, 1), nal(SLICE, 20)});
    AnnexB s;
    auto units = s.add(cat({first, second}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(as_bytes(units[0]), first);
    EXPECT_EQ(as_bytes(s.pending()), second);
    EXPECT_FALSE(s.has_slice());
}

// Feeds one byte per call. The 00 00 00 01 alone does not say what follows, so the cut must wait
// for the header byte of the second delimiter and happen exactly there.
TEST(AnnexB, ByteByByteCutsWhenTheSecondDelimiterHeaderArrives) {
    Bytes first = cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR, 40)});
    Bytes all = cat({first, nal(AUD, 1), nal(SLICE, 20)});
    // With first = 6 + 11 + 11 + 45 = 73 bytes, bytes 73..76 are the start code and byte 77 is the
    // delimiter header 09.
    const std::size_t header_at = first.size() + 4;  // 00 00 00 01 then the header byte
    AnnexB s;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto units = s.add(std::span(all.data() + i, 1));
        if (i == header_at) {
            ASSERT_EQ(units.size(), 1u) << "at byte " << i;
            EXPECT_EQ(as_bytes(units[0]), first);
        } else {
            ASSERT_TRUE(units.empty()) << "at byte " << i;
        }
    }
}

// One table row: the input stream, the units it must be cut into, the bytes left pending, and the
// expected has_slice after the last add.
struct SplitCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
    Bytes pending;
    bool has_slice;
};

// Cases taken from the rows: a type 7 after a slice cuts, and so does a new-picture slice after a
// slice. SEI and type 0 never cut. A zero just before 00 00 01 goes with the following unit. Bytes
// before the first start code either form their own unit or join the first one. Input that is too
// short or lacks a start code stays pending.
std::vector<SplitCase> split_cases() {
    Bytes sps = nal(SPS), pps = nal(PPS), idr = nal(IDR, 30), sl = nal(SLICE, 12);
    Bytes three_aud = nal(AUD, 1, false), three_slice = nal(SLICE, 9, false);
    Bytes garbage = {0x12, 0x34, 0x56};
    return {
        {"type 7 after a slice", cat({sps, pps, idr, sps, pps, idr}), {cat({sps, pps, idr})}, cat({sps, pps, idr}),
         false},
        {"slice after slice", cat({sl, sl}), {sl}, sl, true},
        {"three-byte start codes", cat({three_aud, three_slice, three_aud, three_slice}), {cat({three_aud, three_slice})},
         cat({three_aud, three_slice}), false},
        // the zero before 00 00 01 goes with the unit that follows
        {"zero before a three-byte code", cat({three_aud, three_slice, Bytes{0}, three_aud}),
         {cat({three_aud, three_slice})}, cat({Bytes{0}, three_aud}), false},
        {"type 0 never sets the flag", cat({sps, nal(TYPE0), sps, pps}), {}, cat({sps, nal(TYPE0), sps, pps}), false},
        {"type 0 never cuts", cat({sl, nal(TYPE0), sl}), {cat({sl, nal(TYPE0)})}, sl, true},
        {"SEI after a slice does not cut", cat({sl, nal(SEI), sl}), {cat({sl, nal(SEI)})}, sl, true},
        {"fewer than three bytes", Bytes{0, 0}, {}, Bytes{0, 0}, false},
        {"no start code", Bytes{1, 2, 3, 4, 0, 0, 2, 0, 1}, {}, Bytes{1, 2, 3, 4, 0, 0, 2, 0, 1}, false},
        // leading bytes become a unit of their own when the first unit cuts
        {"bytes before the first start code", cat({garbage, nal(AUD, 1), sl, nal(AUD, 1)}),
         {garbage, cat({nal(AUD, 1), sl})}, nal(AUD, 1), false},
        {"bytes before a first unit that does not cut", cat({garbage, sl, sl}), {cat({garbage, sl})}, sl, true},
        // several slices of one picture stay together, with or without delimiters
        {"slices of one picture", cat({nal(AUD, 1), nal(IDR), later_slice(IDR), later_slice(IDR), nal(AUD, 1), sl}),
         {cat({nal(AUD, 1), nal(IDR), later_slice(IDR), later_slice(IDR)})}, cat({nal(AUD, 1), sl}), false},
        {"slices of one picture, no delimiters", cat({sl, later_slice(SLICE), sl, later_slice(SLICE)}),
         {cat({sl, later_slice(SLICE)})}, cat({sl, later_slice(SLICE)}), true},
        {"slice whose first byte is still missing", cat({sl, Bytes{0, 0, 0, 1, SLICE}}), {},
         cat({sl, Bytes{0, 0, 0, 1, SLICE}}), false},
        {"incomplete header waits", cat({sl, Bytes{0, 0, 0, 1}}), {}, cat({sl, Bytes{0, 0, 0, 1}}), false},
    };
}

TEST(AnnexB, SplittingRulesInOneCallAndInEveryChunking) {
    for (const auto& c : split_cases()) {
        // Each case is fed whole, then in pieces of 1, 2, 3, 5 and 7 bytes, so start codes and
        // headers land on every kind of boundary. An empty stream uses 1 because a zero chunk
        // would never advance i.
        for (std::size_t chunk : {c.stream.size() ? c.stream.size() : 1, std::size_t{1}, std::size_t{2},
                                  std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
            Bytes rest;
            AnnexB s;
            std::vector<Bytes> units;
            for (std::size_t i = 0; i < c.stream.size(); i += chunk) {
                auto n = std::min(chunk, c.stream.size() - i);
                for (auto& u : s.add(std::span(c.stream.data() + i, n))) units.push_back(*u);
            }
            // Units, leftover and flag must be identical for every chunking, so the splitter may
            // not depend on how reads were sized.
            EXPECT_EQ(units, c.units) << c.name << ", chunk " << chunk;
            EXPECT_EQ(as_bytes(s.pending()), c.pending) << c.name << ", chunk " << chunk;
            EXPECT_EQ(s.has_slice(), c.has_slice) << c.name << ", chunk " << chunk;
        }
    }
}

// Splits the stream into two adds at every possible offset. The trailing delimiter closes au3, and
// au3's slice uses a three-byte start code, so mixed code lengths are covered too.
TEST(AnnexB, StartCodesSplitAcrossEveryChunkBoundary) {
    Bytes au1 = cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR, 50)});
    Bytes au2 = cat({nal(AUD, 1), nal(SLICE, 17)});
    Bytes au3 = cat({nal(AUD, 1), nal(SLICE, 3, false)});
    Bytes all = cat({au1, au2, au3, nal(AUD, 1)});
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        AnnexB s;
        std::vector<Bytes> units;
        for (auto& u : s.add(std::span(all.data(), cut))) units.push_back(*u);
        for (auto& u : s.add(std::span(all.data() + cut, all.size() - cut))) units.push_back(*u);
        ASSERT_EQ(units, (std::vector<Bytes>{au1, au2, au3})) << "split at " << cut;
    }
}

// True for a four-byte start code followed by header 09 and at least one payload byte.
bool starts_with_aud(const Bytes& b) { return b.size() > 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && b[4] == 9; }

// Uses a real encoded stream of 25 pictures at 320x240, once with delimiters and once without,
// read in various chunk sizes down to single bytes.
TEST(AnnexB, RealEncoderStreamGivesOneUnitPerPictureButTheLast) {
    for (bool aud : {true, false}) {
        Bytes stream = testsupport::h264_stream(320, 240, 25, aud);
        ASSERT_FALSE(stream.empty());
        for (std::size_t chunk : {std::size_t{65536}, std::size_t{4096}, std::size_t{1000}, std::size_t{1}}) {
            Bytes rest;
            auto units = split_in_chunks(stream, chunk, &rest);
            // 24 units for 25 pictures: the last picture has no following boundary and stays in
            // `rest`.
            ASSERT_EQ(units.size(), 24u) << "aud " << aud << ", chunk " << chunk;
            Bytes joined;
            for (const auto& u : units) {
                if (aud) {
                    EXPECT_TRUE(starts_with_aud(u));
                }
                joined.insert(joined.end(), u.begin(), u.end());
            }
            // Units plus leftover must rebuild the stream exactly, so no byte is dropped or
            // doubled at a cut.
            joined.insert(joined.end(), rest.begin(), rest.end());
            EXPECT_EQ(joined, stream) << "no byte lost or repeated";
        }
    }
}

// A unit is whole at a read boundary only when ffmpeg's write of it can have ended there.
TEST(AnnexB, FinishTakesOnlyWhatCanBeAWholeUnit) {
    // Pads with 0x5A, which is never zero, so the padding cannot create a start code.
    auto padded_to = [](Bytes b, std::size_t size) {
        while (b.size() < size) b.push_back(0x5A);
        return b;
    };
    struct Case {
        const char* what;
        Bytes pending;
        bool whole;
    };
    // finish accepts pending bytes only when they start with a delimiter, end in a slice that has
    // payload, and do not end in a zero. Sizes of 32768 and 8192 are both multiples of 4096 and
    // are refused, while 32769 is accepted.
    const Case cases[] = {
        {"delimiter, parameter sets, IDR", cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR)}), true},
        {"delimiter and one slice, three-byte start codes", cat({nal(AUD, 1, false), nal(SLICE, 6, false)}), true},
        {"several slices of one picture", cat({nal(AUD, 1), nal(SLICE), later_slice(SLICE)}), true},
        {"no delimiter in front", cat({nal(SPS), nal(PPS), nal(IDR)}), false},
        {"no slice yet", cat({nal(AUD, 1), nal(SPS), nal(PPS)}), false},
        {"a slice header without payload", cat({nal(AUD, 1), nal(SLICE, 0)}), false},
        {"something else after the slice", cat({nal(AUD, 1), nal(SLICE), nal(SEI)}), false},
        {"ends in a zero byte (a start code may follow)", cat({nal(AUD, 1), nal(SLICE), Bytes{0}}), false},
        {"one of ffmpeg's 32768-byte pieces", padded_to(cat({nal(AUD, 1), nal(IDR)}), 32768), false},
        {"a multiple of 4096", padded_to(cat({nal(AUD, 1), nal(IDR)}), 8192), false},
        {"one byte past a piece", padded_to(cat({nal(AUD, 1), nal(IDR)}), 32769), true},
        {"nothing", Bytes{}, false},
    };
    // Each case arrives in one add, which yields nothing because no second delimiter follows;
    // finish then decides.
    for (const auto& c : cases) {
        AnnexB s;
        EXPECT_TRUE(s.add(c.pending).empty()) << c.what;
        auto u = s.finish();
        EXPECT_EQ(u.has_value(), c.whole) << c.what;
        // A taken unit empties the splitter and clears the flag. A refused one leaves the pending
        // bytes untouched for later reads.
        if (u) {
            EXPECT_EQ(as_bytes(*u), c.pending) << c.what;
            EXPECT_TRUE(s.pending().empty()) << c.what;
            EXPECT_FALSE(s.has_slice()) << c.what;
        } else {
            EXPECT_EQ(as_bytes(s.pending()), c.pending) << c.what;
        }
    }
}

// After a unit taken whole, the splitter goes on with the next one as if it had just begun.
TEST(AnnexB, FinishThenTheNextUnitSplitsAsBefore) {
    // After finish takes a unit, the splitter must behave as freshly made for the units that
    // follow.
    AnnexB s;
    Bytes first = cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR)});
    EXPECT_TRUE(s.add(first).empty());
    ASSERT_TRUE(s.finish());
    // With nothing pending, finish returns no unit.
    EXPECT_FALSE(s.finish());  // nothing left
    Bytes second = cat({nal(AUD, 1), nal(SLICE)});
    Bytes third = cat({nal(AUD, 1), nal(SLICE, 9)});
    // The cut comes at third's delimiter exactly as in a new splitter. finish then takes third: 21
    // bytes, delimiter first, ending in a slice.
    auto units = s.add(cat({second, third}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(as_bytes(units[0]), second);
    auto last = s.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(as_bytes(*last), third);
}

// ---------- geometry ----------

TEST(CaptureSettings, FromRect) {
    // Field order, as the failure message prints them: x, y, w, h, out_w, out_h, fps, kbit.
    struct Case {
        std::int32_t x, y;
        std::uint32_t w, h, fps;
        CaptureSettings want;
    };
    // The rows show these rules. Positions round toward zero to even numbers (-3 → -2, -1 → 0, 7 →
    // 6). Sizes round down to even with a floor of 16 (15x9 → 16x16). Output shrinks to fit
    // 1920x1080 keeping the aspect ratio (5120x1000 → 1920x375 → 374). fps is clamped to 1..30.
    // kbit follows output pixels: 1280x720 (921600) gives 1200, while 1282x720 (923040) gives
    // 2000.
    const Case cases[] = {
        {0, 0, 2560, 1440, 10, {0, 0, 2560, 1440, 1920, 1080, 10, 2000}},
        {0, 0, 1366, 768, 10, {0, 0, 1366, 768, 1366, 768, 10, 2000}},
        {0, 0, 15, 9, 10, {0, 0, 16, 16, 16, 16, 10, 600}},
        {0, 0, 17, 18, 10, {0, 0, 16, 18, 16, 18, 10, 600}},
        {0, 0, 3840, 2160, 0, {0, 0, 3840, 2160, 1920, 1080, 1, 2000}},
        {0, 0, 5120, 1000, 60, {0, 0, 5120, 1000, 1920, 374, 30, 1200}},
        {-1, 5, 1280, 720, 30, {0, 4, 1280, 720, 1280, 720, 30, 1200}},
        {-3, -1920, 640, 640, 12, {-2, -1920, 640, 640, 640, 640, 12, 600}},
        {7, 0, 1921, 1081, 24, {6, 0, 1920, 1080, 1920, 1080, 24, 2000}},
        {0, 0, 1280, 721, 10, {0, 0, 1280, 720, 1280, 720, 10, 1200}},
        {0, 0, 1282, 720, 10, {0, 0, 1282, 720, 1282, 720, 10, 2000}},
        {0, 0, 7680, 1081, 10, {0, 0, 7680, 1080, 1920, 270, 10, 1200}},
    };
    for (const auto& c : cases) {
        CaptureSettings k = CaptureSettings::from_rect(c.x, c.y, c.w, c.h, c.fps);
        EXPECT_EQ(k, c.want) << c.w << "x" << c.h << "+" << c.x << "+" << c.y << " @" << c.fps << " gave " << k.w << "x"
                             << k.h << "+" << k.x << "+" << k.y << " out " << k.out_w << "x" << k.out_h << " fps "
                             << k.fps << " kbit " << k.kbit;
    }
}

// ---------- commands ----------

std::vector<std::string> words(const std::string& line) {
    // Splits on single spaces. Empty pieces from repeated spaces are skipped, so "a  b" gives two
    // words.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        auto j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        // Stepping past the space also ends the loop after the last word, where j equals the
        // length.
        i = j + 1;
    }
    return out;
}

// Drops the leading "ffmpeg" and uses ffmpeg_path() as the program, so expected lines do not
// depend on where ffmpeg is found.
CommandLine cmd(const std::string& line) {
    auto w = words(line);
    return CommandLine{ffmpeg_path(), std::vector<std::string>(w.begin() + 1, w.end())};
}

TEST(CommandLine, GdigrabDesktopWithLibx264) {
    // In the expected line, -g 20 is twice the 10 fps, and -bufsize 1000k is half the 2000k
    // bitrate.
    CaptureSettings k{0, 0, 1920, 1080, 1920, 1080, 10, 2000};
    EXPECT_EQ(encoder_command("libx264", Desktop{}, k, Grabber::Gdigrab),
              cmd("ffmpeg -hide_banner -loglevel error -nostdin -f gdigrab -draw_mouse 0 -framerate 10 -offset_x 0 "
                  "-offset_y 0 -video_size 1920x1080 -i desktop -vf scale=1920:1080,format=yuv420p -c:v libx264 "
                  "-preset ultrafast -tune zerolatency -b:v 2000k -maxrate 2000k -bufsize 1000k -profile:v baseline "
                  "-level 3.1 -g 20 -bf 0 -slices 1 -pix_fmt yuv420p -r 10 -bsf:v h264_metadata=aud=insert "
                  "-flush_packets 1 -f h264 -"));
}

TEST(CommandLine, X11grabTakesTheSameRectangleFromTheDisplay) {
    testsupport::ScopedEnv env("DISPLAY", ":77");
    // x11grab reads DISPLAY into the input (":77+0,40"). The negative x shows as offset 0, and
    // width 17 becomes 16. The nvenc options use -preset p1 -tune ull and add no maxrate or
    // bufsize.
    CaptureSettings k{-1920, 40, 17, 1080, 1280, 1080, 4, 2001};
    EXPECT_EQ(encoder_command("h264_nvenc", Desktop{}, k, Grabber::X11grab),
              cmd("ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 0 -framerate 4 -video_size "
                  "16x1080 -i :77+0,40 -vf scale=1280:1080,format=yuv420p -c:v h264_nvenc -preset p1 -tune ull -b:v "
                  "2001k -profile:v baseline -level 3.1 -g 32 -bf 0 -slices 1 -pix_fmt yuv420p -r 4 -bsf:v "
                  "h264_metadata=aud=insert -flush_packets 1 -f h264 -"));
    // Leaving out the grabber must give the same command as default_grabber().
    EXPECT_EQ(encoder_command("libx264", Desktop{}, k), encoder_command("libx264", Desktop{}, k, default_grabber()));
#ifndef _WIN32
    EXPECT_EQ(default_grabber(), Grabber::X11grab);
#endif
}

// Builders take the settings as given, without from_rect. x -2 still becomes offset 0, and width
// 801 becomes 800.
TEST(CommandLine, InputBuilders) {
    CaptureSettings k{-2, 100, 801, 600, 800, 600, 9, 600};
    EXPECT_EQ(gdigrab_input(k), words("-f gdigrab -draw_mouse 0 -framerate 9 -offset_x 0 -offset_y 100 -video_size "
                                     "800x600 -i desktop"));
    EXPECT_EQ(x11grab_input(k, ":0.0"),
              words("-f x11grab -draw_mouse 0 -framerate 9 -video_size 800x600 -i :0.0+0,100"));
}

// Returns the flag and up to `count` following arguments, cut off at the end of the list. It
// returns empty when the flag is missing.
std::vector<std::string> after(const CommandLine& n, const std::string& flag, std::size_t count) {
    auto it = std::find(n.args.begin(), n.args.end(), flag);
    if (it == n.args.end()) return {};
    return std::vector<std::string>(it, std::min(it + 1 + static_cast<std::ptrdiff_t>(count), n.args.end()));
}

// h264_qsv and an unknown name both get the libx264 option set. With 1 kbit, the bufsize is 1/2
// rounded down, giving 0k.
TEST(CommandLine, EncoderOptionSets) {
    CaptureSettings k{0, 0, 1280, 720, 1280, 720, 30, 1};
    auto qsv = encoder_command("h264_qsv", Desktop{}, k, Grabber::Gdigrab);
    EXPECT_EQ(after(qsv, "-c:v", 1), (std::vector<std::string>{"-c:v", "libx264"}));
    EXPECT_EQ(after(qsv, "-b:v", 5), words("-b:v 1k -maxrate 1k -bufsize 0k"));
    EXPECT_EQ(after(qsv, "-g", 1), words("-g 60"));
    EXPECT_EQ(encoder_command("nesto_drugo", Desktop{}, k, Grabber::Gdigrab).args, qsv.args);

    // With 1x1 output, vaapi scales to 2:2, uploads nv12 frames, uses constant-qp rate control,
    // and sends no -pix_fmt.
    auto vaapi = encoder_command("h264_vaapi", Desktop{}, CaptureSettings{0, 0, 1, 1, 1, 1, 1, 1000}, Grabber::Gdigrab);
    EXPECT_EQ(after(vaapi, "-vf", 9),
              words("-vf scale=2:2,format=nv12,hwupload -c:v h264_vaapi -rc_mode CQP -qp 22 -profile:v "
                    "constrained_baseline"));
    EXPECT_EQ(std::count(vaapi.args.begin(), vaapi.args.end(), "-pix_fmt"), 0);
    EXPECT_EQ(after(vaapi, "-g", 1), words("-g 16"));
}

// For 640x640 the rows set qp 22 from 960 kbit up, 26 for 600 to 959, 30 for 360 to 599, and 34
// below 360. A larger picture needs more kbit for the same qp: 1920x1080 at 3200 gives 22, but
// 1920x1082 at 3500 gives 26.
TEST(CommandLine, VaapiQpFollowsTheBitrateRatio) {
    struct Case {
        std::uint32_t out_w, out_h, kbit;
        const char* qp;
    };
    const Case cases[] = {
        {640, 640, 960, "22"},   {640, 640, 959, "26"},    {640, 640, 600, "26"},  {640, 640, 599, "30"},
        {640, 640, 360, "30"},   {640, 640, 359, "34"},    {1280, 720, 1200, "26"}, {1920, 1080, 3200, "22"},
        {1920, 1082, 3500, "26"}, {1920, 1082, 2100, "30"},
    };
    for (const auto& c : cases) {
        auto n = encoder_command("h264_vaapi", Desktop{}, CaptureSettings{0, 0, c.out_w, c.out_h, c.out_w, c.out_h, 10, c.kbit},
                         Grabber::Gdigrab);
        EXPECT_EQ(after(n, "-qp", 1), (std::vector<std::string>{"-qp", c.qp})) << c.out_w << "x" << c.out_h << " "
                                                                               << c.kbit;
    }
}

// From 8 fps upward the interval is twice the rate (9 → 18, 30 → 60). The lower rates are set case
// by case in the table.
TEST(CommandLine, KeyFrameInterval) {
    const std::pair<std::uint32_t, const char*> cases[] = {{1, "16"}, {3, "24"}, {4, "32"}, {5, "16"},
                                                          {8, "16"}, {9, "18"}, {10, "20"}, {30, "60"}};
    for (auto [fps, g] : cases) {
        auto n = encoder_command("libx264", Desktop{}, CaptureSettings{0, 0, 640, 480, 640, 480, fps, 600}, Grabber::Gdigrab);
        EXPECT_EQ(after(n, "-g", 1), (std::vector<std::string>{"-g", g})) << fps;
    }
}

TEST(CommandLine, PortalSourceReadsStandardInput) {
    auto n = encoder_command("libx264", Portal{1920, 1080}, CaptureSettings{0, 0, 640, 480, 640, 480, 10, 600}, Grabber::Gdigrab);
    // Arguments 0..3 are the four common flags, so 4..7 are the input. A portal source reads
    // yuv4mpeg frames from standard input instead of grabbing the screen.
    EXPECT_EQ(std::vector<std::string>(n.args.begin() + 4, n.args.begin() + 8), words("-f yuv4mpegpipe -i pipe:0"));
}

// ---------- encoders ----------

TEST(Encoders, ParsedFromTheRealListing) {
    // Runs the ffmpeg found on PATH and checks both the parser and list_encoders against its real
    // listing.
    auto r = run_program(CommandLine{"ffmpeg", {"-hide_banner", "-encoders"}});
    ASSERT_TRUE(r.ok()) << r.error().full();
    // this machine's ffmpeg lists all three
    EXPECT_EQ(encoders_in(r->out), (std::vector<std::string>{"h264_qsv", "h264_nvenc", "libx264"}));
    EXPECT_EQ(list_encoders(), encoders_in(r->out));
}

// The list is read once per program file: asked again it runs nothing; an ffmpeg replaced in
// place is listed afresh, and a listing whose run failed is not kept.
TEST(Encoders, ListedOncePerProgramFile) {
    // A script named ffmpeg appends an x to `runs` each time it is started, so the test can count
    // how often the listing was actually run.
    testsupport::TempDir dir;
    const auto runs_file = dir.path() / "runs";
    auto install = [&](const std::string& listing, int exit_code) {
        // The C++ "\\n" reaches printf as \n, which printf turns into a newline.
        testsupport::write_text(dir.path() / "ffmpeg", "#!/bin/sh\necho x >> '" + runs_file.string() + "'\nprintf '" +
                                                           listing + "'\nexit " + std::to_string(exit_code) + "\n");
        // Without execute permission the script could not be run as a program.
        std::filesystem::permissions(dir.path() / "ffmpeg", std::filesystem::perms::owner_all);
    };
    auto runs = [&] {
        auto t = testsupport::read_text(runs_file);
        return std::count(t.begin(), t.end(), 'x');
    };
    // The temp dir goes first on PATH so this script is found before any real ffmpeg.
    testsupport::ScopedEnv path("PATH", dir.path().string() + ":" + common::os::env("PATH").value_or("/usr/bin:/bin"));
    const std::vector<std::string> x264{"libx264"}, both{"h264_nvenc", "libx264"};
    struct Step {
        const char* what;
        const char* listing;  // nullptr: the program stays as it is
        int exit_code;
        std::vector<std::string> list;
        long runs;
    };
    // Rewriting the same file forces a new run. A listing from a run that exited with 1 is still
    // parsed but not kept, so the next call (runs 4) starts the program again even with nothing
    // rewritten.
    const Step steps[] = {
        {"first listing", " V....D libx264  x264\\n", 0, x264, 1},
        {"asked again", nullptr, 0, x264, 1},
        {"replaced in place", " V....D h264_nvenc  NVENC\\n V....D libx264  x264\\n", 0, both, 2},
        {"asked again after the change", nullptr, 0, both, 2},
        {"a failed run still lists", " V....D libx264  x264 \\n", 1, x264, 3},
        {"and is asked again", nullptr, 0, x264, 4},
    };
    // Steps run in order and share the cache, so each expected count depends on the steps before
    // it.
    for (const auto& st : steps) {
        if (st.listing) install(st.listing, st.exit_code);
        EXPECT_EQ(list_encoders(), st.list) << st.what;
        EXPECT_EQ(runs(), st.runs) << st.what;
    }
}

// Matching is by substring, so "libx264rgb" counts as libx264. Results come in a fixed order
// whatever the listing order. h264_vaapi and libopenh264 are not picked up.
TEST(Encoders, SubstringMatchInFixedOrder) {
    EXPECT_EQ(encoders_in(" V....D libx264rgb   x\n V....D h264_nvenc  y\n"),
              (std::vector<std::string>{"h264_nvenc", "libx264"}));
    EXPECT_TRUE(encoders_in("V..... h264_vaapi\nV..... libopenh264").empty());
    EXPECT_TRUE(encoders_in("").empty());
}

// A valid index moves that entry to the front and keeps the rest in order. Index 0, negative
// indexes and indexes past the end leave the list as it is.
TEST(Encoders, RememberedEncoderGoesFirst) {
    std::vector<std::string> list = {"a", "b", "c"};
    EXPECT_EQ(encoder_order(list, 2), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(encoder_order(list, 1), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(encoder_order(list, 0), list);
    EXPECT_EQ(encoder_order(list, -1), list);
    EXPECT_EQ(encoder_order(list, 3), list);
}

// One second divided by fps, truncated to microseconds (3 → 333333). Rates of 0 and 1 both give a
// full second.
TEST(Encoders, SampleDuration) {
    const std::pair<std::uint32_t, std::int64_t> cases[] = {
        {0, 1000000}, {1, 1000000}, {2, 500000}, {3, 333333}, {10, 100000}, {12, 83333}, {30, 33333}};
    for (auto [fps, us] : cases) EXPECT_EQ(sample_duration(fps).count(), us) << fps;
}

// ---------- probes ----------

class Probes : public ::testing::Test {
protected:
    // The fake platform is installed for the test's lifetime and records every `where` lookup.
    testsupport::FakePlatform fake;
    testsupport::UsePlatform use{fake};
};

// With no file beside the test program the bare name is used. has_ffmpeg and x11_available each
// look it up once, which gives the two recorded calls.
TEST_F(Probes, FfmpegOnTheSearchPathIsAskedOfWhere) {
    ASSERT_EQ(ffmpeg_path(), "ffmpeg");  // nothing beside the test program
    EXPECT_FALSE(has_ffmpeg());
    EXPECT_FALSE(x11_available());
    EXPECT_EQ(fake.where_calls(), (std::vector<std::string>{"ffmpeg", "ffmpeg"}));
    fake.set_found({"ffmpeg"});
    EXPECT_TRUE(has_ffmpeg());
    EXPECT_TRUE(program_exists("ffmpeg"));
    EXPECT_FALSE(program_exists("gst-launch-1.0"));
}

// Without ffmpeg, pipewire_available stops after one lookup. With ffmpeg found it goes on to look
// up gst-launch-1.0.
TEST_F(Probes, PipewireWithoutFfmpegRunsNothingElse) {
    EXPECT_FALSE(pipewire_available());
    EXPECT_EQ(fake.where_calls(), (std::vector<std::string>{"ffmpeg"}));
    fake.clear_records();
    fake.set_found({"ffmpeg"});
    EXPECT_FALSE(pipewire_available());
    EXPECT_EQ(fake.where_calls(), (std::vector<std::string>{"ffmpeg", "gst-launch-1.0"}));
}

TEST_F(Probes, PipewireAsksGstInspectForPipewiresrc) {
    fake.set_found({"ffmpeg", "gst-launch-1.0"});
    auto inspect = run_quiet(CommandLine{"gst-inspect-1.0", {"pipewiresrc"}});
    // The expectation comes from running gst-inspect-1.0 directly, so the test holds whether or
    // not the plugin is installed.
    bool expected = inspect.ok() && *inspect == 0;
    EXPECT_EQ(pipewire_available(), expected);
    // With no usable PATH, gst-inspect-1.0 cannot start, and that counts as unavailable.
    testsupport::ScopedEnv env("PATH", "/nonexistent");
    EXPECT_FALSE(pipewire_available());  // gst-inspect-1.0 cannot be started
}

// Lookups on the real system: ffmpeg must be installed and the made-up name must not be found.
TEST(ProbesNative, WhereFindsRealPrograms) {
    EXPECT_TRUE(program_exists("ffmpeg"));
    EXPECT_TRUE(has_ffmpeg());
    EXPECT_FALSE(program_exists("no-such-program-veloran-test"));
}

TEST(ProbesNative, WaylandSession) {
    struct Case {
        std::optional<std::string> type, display;
        bool want;
    };
    // XDG_SESSION_TYPE must equal "wayland" ignoring case ("waylandx" fails). Any non-empty
    // WAYLAND_DISPLAY makes it true, but an empty one does not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false}, {"wayland", std::nullopt, true}, {"WayLand", std::nullopt, true},
        {"x11", std::nullopt, false},        {"waylandx", std::nullopt, false}, {"waylandx", "wayland-0", true},
        {"x11", "", false},                  {std::nullopt, "wayland-1", true},
    };
    // ScopedEnv restores both variables after each case, and setting nullopt unsets the variable.
    for (const auto& c : cases) {
        testsupport::ScopedEnv env;
        env.set("XDG_SESSION_TYPE", c.type);
        env.set("WAYLAND_DISPLAY", c.display);
        EXPECT_EQ(wayland_session(), c.want) << c.type.value_or("(unset)") << " / " << c.display.value_or("(unset)");
    }
}

// Run in a copy of this program that has a file named ffmpeg beside it.
TEST(ProbesNative, DISABLED_PrintFfmpegPath) { std::printf("FFMPEG_PUT=%s\n", ffmpeg_path().c_str()); }

// Copies the test binary into a temp dir and runs only the disabled print test there, so the
// ffmpeg lookup happens beside the copy.
TEST(ProbesNative, FfmpegBesideTheProgramIsPreferred) {
    testsupport::TempDir dir;
    auto self = common::os::own_exe_path();
    ASSERT_TRUE(self);
    auto copy = dir.path() / "veloran-copy";
    std::filesystem::copy_file(*self, copy);
    auto run = [&] {
        auto r = run_program(CommandLine{copy.string(),
                                {"--gtest_filter=ProbesNative.DISABLED_PrintFfmpegPath", "--gtest_also_run_disabled_tests"}});
        EXPECT_TRUE(r.ok());
        auto at = r->out.find("FFMPEG_PUT=");
        EXPECT_NE(at, std::string::npos) << r->out;
        // 11 is the length of "FFMPEG_PUT=". The path runs from there to the next newline.
        return r->out.substr(at + 11, r->out.find('\n', at) - at - 11);
    };
    EXPECT_EQ(run(), "ffmpeg");
    // A directory named ffmpeg is ignored. Only the regular file created below makes the full path
    // come back.
    std::filesystem::create_directory(dir.path() / "ffmpeg");  // a folder is not the program
    EXPECT_EQ(run(), "ffmpeg");
    std::filesystem::remove(dir.path() / "ffmpeg");
    testsupport::write_text(dir.path() / "ffmpeg", "#!/bin/sh\n");
    EXPECT_EQ(run(), (dir.path() / "ffmpeg").string());
}

// ---------- processes and the pump ----------

using testsupport::FakeTrack;
using testsupport::ffmpeg_children;

class Pump : public ::testing::Test {
protected:
    // -1 means no remembered encoder, so each test starts from the listing order.
    void SetUp() override { remembered_encoder = -1; }
    // Clearing the override keeps a lavfi source from leaking into later tests.
    void TearDown() override {
        set_input_override(std::nullopt);
        remembered_encoder = -1;
    }
    // Replaces the capture input with a lavfi source. -re makes ffmpeg read at the source's own
    // rate, so an endless source behaves like live capture instead of running flat out.
    static void lavfi(const std::string& source, bool realtime = false) {
        std::vector<std::string> in;
        if (realtime) in.push_back("-re");
        for (const auto& a : {std::string("-f"), std::string("lavfi"), std::string("-i"), source}) in.push_back(a);
        set_input_override(in);
    }
    // 320x240 at 10 fps passes through from_rect unscaled.
    CaptureSettings k = CaptureSettings::from_rect(0, 0, 320, 240, 10);
};

// 3 s at 10 fps gives 30 pictures of 100 ms each. The pump returns the encoder it used, the first
// listed, and remembers its index 0.
TEST_F(Pump, FeedsEveryAccessUnitUntilTheStreamEnds) {
    lavfi("testsrc2=size=320x240:rate=10:duration=3");
    auto track = std::make_shared<FakeTrack>();
    auto r = testsupport::run_task(start_and_pump(track, Desktop{}, k));
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto list = list_encoders();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(*r, list.front());
    EXPECT_EQ(remembered_encoder.load(), 0);
    auto samples = track->samples();
    // the last one too: it was whole when the stream ended
    EXPECT_EQ(samples.size(), 30u);
    for (const auto& s : samples) EXPECT_TRUE(starts_with_aud(s));
    for (auto d : track->durations()) EXPECT_EQ(d, 100ms);
    // After the pump returns, no ffmpeg child may remain.
    EXPECT_TRUE(testsupport::eventually([] { return ffmpeg_children() == 0; }));
}

// A source that does not exist makes every encoder fail without output.
TEST_F(Pump, EveryEncoderWithoutOutputFailsAndForgetsTheRememberedOne) {
    lavfi("no_such_source_for_veloran");
    auto list = list_encoders();
    ASSERT_EQ(list.size(), 3u);
    // Index 2 is a real entry and is reset to -1 on failure. Index 7 is out of range for three
    // encoders and stays as it was.
    for (std::int32_t remembered : {2, 7}) {
        remembered_encoder = remembered;
        auto track = std::make_shared<FakeTrack>();
        auto r = testsupport::run_task(start_and_pump(track, Desktop{}, k));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "nijedan enkoder nije dao sliku");
        EXPECT_EQ(remembered_encoder.load(), remembered == 2 ? -1 : 7);
        EXPECT_TRUE(track->samples().empty());
    }
}

// An encoder that starts but never writes gets 10 s, is killed, and the next one is tried; once
// the next one has given a picture it is tried first.
TEST_F(Pump, SilentEncoderIsAbandonedAfterTenSeconds) {
    // The script passes everything except the h264_nvenc run to the real ffmpeg, so its path is
    // needed.
    const std::string real = bp::search_path("ffmpeg").string();
    ASSERT_FALSE(real.empty());
    testsupport::TempDir dir;
    const auto pidfile = dir.path() / "silent.pid";
    // Spaces around $* let ' -encoders ' match as a whole word at either end. The h264_nvenc run
    // writes its pid and sleeps without output.
    testsupport::write_text(dir.path() / "ffmpeg",
                            "#!/bin/sh\n"
                            "case \" $* \" in\n"
                            "  *' -encoders '*) echo ' V....D h264_nvenc  NVENC'; echo ' V....D libx264  x264'; exit 0;;\n"
                            "  *' h264_nvenc '*) echo $$ > '" + pidfile.string() + "'; exec sleep 60;;\n"
                            "esac\n"
                            "exec '" + real + "' \"$@\"\n");
    std::filesystem::permissions(dir.path() / "ffmpeg", std::filesystem::perms::owner_all);
    testsupport::ScopedEnv path("PATH", dir.path().string() + ":" + common::os::env("PATH").value_or("/usr/bin:/bin"));
    ASSERT_EQ(list_encoders(), (std::vector<std::string>{"h264_nvenc", "libx264"}));
    lavfi("testsrc2=size=320x240:rate=10:duration=1");
    // Info level lets the WARN and INFO lines reach the captured stdout.
    common::log::set_filter(*common::log::Filter::parse("veloran=info"));

    auto run = [this](std::chrono::steady_clock::duration& took) {
        testing::internal::CaptureStdout();
        auto t0 = std::chrono::steady_clock::now();
        auto track = std::make_shared<FakeTrack>();
        auto r = testsupport::run_task(start_and_pump(track, Desktop{}, k));
        took = std::chrono::steady_clock::now() - t0;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full()) << log;
        EXPECT_EQ(r.ok() ? *r : "", "libx264");
        EXPECT_FALSE(track->samples().empty());
        return log;
    };

    // Remembering index 0 makes h264_nvenc, the silent one, go first.
    remembered_encoder = 0;
    std::chrono::steady_clock::duration took{};
    auto log = run(took);
    // The switch to libx264 happens only after the 10 s wait for output.
    EXPECT_GE(took, 10s);
    EXPECT_NE(log.find("WARN veloran::video: nema izlaza u 10 s, idem na sljedeci enkoder=\"h264_nvenc\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO veloran::video: video enkoder radi enkoder=\"libx264\""), std::string::npos) << log;
    // libx264 gave a picture, so its index 1 is now remembered.
    EXPECT_EQ(remembered_encoder.load(), 1);
    // The pid file shows which sleeping process must be gone after the kill.
    auto pid = static_cast<std::uint32_t>(std::stoul(testsupport::read_text(pidfile)));
    EXPECT_TRUE(testsupport::eventually([pid] { return !common::os::process_alive(pid); }));

    // With libx264 remembered, the second run starts with it. A new pid file would show that
    // h264_nvenc was started.
    std::filesystem::remove(pidfile);
    log = run(took);
    EXPECT_EQ(log.find("nema izlaza"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(pidfile));  // the silent encoder was not started
    EXPECT_EQ(remembered_encoder.load(), 1);
}

// The endless real-time source means only the track's refusal can end the pump.
TEST_F(Pump, RefusedSampleEndsThePumpAndKillsTheEncoder) {
    lavfi("testsrc2=size=320x240:rate=10", true);  // endless
    // Per the checks below, this track accepts 3 samples and refuses the next with a "connection
    // closed" error, which the pump wraps as its cause.
    auto track = std::make_shared<FakeTrack>(3);
    auto r = testsupport::run_task(start_and_pump(track, Desktop{}, k));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "track je zatvoren");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "connection closed");
    EXPECT_EQ(track->samples().size(), 3u);
    EXPECT_TRUE(testsupport::eventually([] { return ffmpeg_children() == 0; }));
}

TEST_F(Pump, LosingARaceKillsTheEncoder) {
    lavfi("testsrc2=size=320x240:rate=10", true);
    auto track = std::make_shared<FakeTrack>();
    // Finishes once the track holds 3 samples, polling every 50 ms.
    auto until_samples = [](std::shared_ptr<FakeTrack> t) -> common::Task<void> {
        while (t->samples().size() < 3) co_await common::sleep_for(50ms);
    };
    auto winner = testsupport::run_task([&]() -> common::Task<std::size_t> {
        // The || operator ends the other branch when one finishes. Index 1 means until_samples won
        // and the pump was cancelled.
        auto v = co_await (start_and_pump(track, Desktop{}, k) || until_samples(track));
        co_return v.index();
    }());
    // Cancelling the pump must also stop its ffmpeg, as the child count checks.
    EXPECT_EQ(winner, 1u);
    EXPECT_GE(track->samples().size(), 3u);
    EXPECT_TRUE(testsupport::eventually([] { return ffmpeg_children() == 0; }));
}

TEST(ProcessGuard, DroppingTheGuardKillsItsProcess) {
    boost::asio::io_context io;
    bp::async_pipe out(io), err(io);
    std::error_code ec;
    auto child = start_process(CommandLine{"sleep", {"60"}}, out, err, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto pid = static_cast<std::uint32_t>(child.id());
    {
        // Destroying the guard at the end of this scope must kill the sleep.
        ProcessGuard guard(std::move(child));
        EXPECT_TRUE(common::os::process_alive(pid));
    }
    // eventually polls, because the exit may be seen shortly after the kill.
    EXPECT_TRUE(testsupport::eventually([pid] { return !common::os::process_alive(pid); }));
}

// A missing program is reported through ec and not by an exception. run_program reports a failure
// for a path that does not exist.
TEST(ProcessGuard, ProgramThatCannotStart) {
    boost::asio::io_context io;
    bp::async_pipe out(io), err(io);
    std::error_code ec;
    auto child = start_process(CommandLine{"no-such-program-veloran-test", {}}, out, err, ec);
    EXPECT_TRUE(ec);
    auto r = run_program(CommandLine{"/nonexistent/ffmpeg", {}});
    EXPECT_FALSE(r.ok());
}

TEST(StderrLog, LogsTheTrimmedErrorOutputOnceAtTheEnd) {
    common::log::set_filter(*common::log::Filter::parse("veloran=info"));
    testing::internal::CaptureStdout();
    testsupport::run_task([]() -> common::Task<void> {
        auto& io = common::Runtime::current().io();
        std::vector<std::pair<bp::child, std::string>> runs;
        // The first script writes two lines with surrounding spaces and a blank line. The second
        // writes only whitespace.
        for (auto [script, name] : {std::pair{"printf '  first line\\nsecond line \\n\\n' >&2", "libx264"},
                                    std::pair{"printf ' \\n\\t ' >&2", "h264_nvenc"}}) {
            bp::async_pipe out(io), err(io);
            std::error_code ec;
            auto c = start_process(CommandLine{"sh", {"-c", script}}, out, err, ec);
            EXPECT_FALSE(ec);
            // The reader takes over the stderr pipe and logs under the encoder name.
            log_stderr(std::move(err), name);
            runs.emplace_back(std::move(c), name);
        }
        // Waits for both scripts to exit; the pause after that gives the readers time to reach end
        // of pipe and log.
        for (auto& [c, name] : runs)
            while (c.running()) co_await common::sleep_for(20ms);
        // the readers see the end of their pipes right after the exits
        co_await common::sleep_for(2s);
    }());
    std::string out = testing::internal::GetCapturedStdout();
    // Output is logged once, trimmed at both ends, with the inner newline escaped. Whitespace-only
    // output is not logged at all.
    EXPECT_NE(out.find("WARN veloran::video: ffmpeg javlja enkoder=\"libx264\" ffmpeg=\"first line\\nsecond line\""),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("h264_nvenc"), std::string::npos) << out;
}

}  // namespace

namespace {

// Counts 00 00 01 followed by a header of the given type. This covers four-byte codes too, since
// they end in 00 00 01.
std::size_t count_nal(const Bytes& b, unsigned type) {
    std::size_t n = 0;
    // i + 3 < size keeps the header byte inside the buffer.
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == type) ++n;
    return n;
}

// A real-time encoder whose pictures are large (noise) and small (a still part): every sample
// is one whole access unit, and the last one of the stream is sent too.
TEST_F(Pump, RealTimeUnitsLeaveWholeAndAtOnce) {
    // 2 s at 30 fps gives 60 pictures. Pictures where N mod 7 is 0 or 1 are noise and so are
    // large; the rest are flat gray and small.
    lavfi("nullsrc=size=640x480:rate=30:duration=2,geq=lum='if(lt(mod(N,7),2),random(1)*255,128)':cb=128:cr=128",
          true);
    auto track = std::make_shared<FakeTrack>();
    // Settings come from from_rect, so fps 30 and the 640x480 size pass through unchanged.
    auto r = testsupport::run_task(start_and_pump(track, Desktop{}, CaptureSettings::from_rect(0, 0, 640, 480, 30)));
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto samples = track->samples();
    EXPECT_EQ(samples.size(), 60u);
    std::size_t large = 0;
    for (const auto& s : samples) {
        EXPECT_TRUE(starts_with_aud(s));
        EXPECT_EQ(count_nal(s, 9), 1u);
        // Samples over 32768 bytes are bigger than one ffmpeg write piece, so the pump had to join
        // several reads into one unit.
        large += s.size() > 32768;
    }
    EXPECT_GT(large, 0u);
}

}  // namespace

namespace {

// An ffmpeg stand-in on PATH: it lists libx264 and, as the encoder, writes the file "a", waits
// for the file "go", writes the file "b" and ends.
class ScriptedFfmpeg {
public:
    // Writes both payloads and a script that answers the listing with libx264 alone. As the
    // encoder it prints a, waits for the file go, prints b and exits.
    ScriptedFfmpeg(const Bytes& a, const Bytes& b) {
        write(dir_.path() / "a", a);
        write(dir_.path() / "b", b);
        const std::string d = dir_.path().string();
        testsupport::write_text(dir_.path() / "ffmpeg",
                                "#!/bin/sh\n"
                                "case \" $* \" in *' -encoders '*) echo ' V....D libx264  x264'; exit 0;; esac\n"
                                "cat '" + d + "/a'\n"
                                "while [ ! -e '" + d + "/go' ]; do sleep 0.02; done\n"
                                "cat '" + d + "/b'\n");
        std::filesystem::permissions(dir_.path() / "ffmpeg", std::filesystem::perms::owner_all);
        // path_ is declared after dir_, so it is destroyed first and PATH is restored before the
        // directory goes away.
        path_.emplace("PATH", d + ":" + common::os::env("PATH").value_or("/usr/bin:/bin"));
    }
    // Creating the file releases the script's wait loop.
    void go() { testsupport::write_text(dir_.path() / "go", ""); }

private:
    // The bytes go into a string unchanged, so they are written as they are.
    static void write(const std::filesystem::path& p, const Bytes& b) {
        testsupport::write_text(p, std::string(b.begin(), b.end()));
    }
    testsupport::TempDir dir_;
    std::optional<testsupport::ScopedEnv> path_;
};

// The first unit goes to the track while the encoder is still quiet, long before the next one
// begins; the next one, cut off by the end of the stream (one of ffmpeg's 32768-byte pieces,
// so more of it was due), is not written.
TEST_F(Pump, WholeUnitLeavesBeforeTheNextBeginsAndACutOffOneNever) {
    // cut is padded to exactly 32768 bytes, a size finish refuses. It is a delimiter plus a slice
    // followed by 0x5A filler.
    const Bytes first = cat({nal(AUD, 1), nal(SPS), nal(PPS), nal(IDR, 300)});
    Bytes cut = cat({nal(AUD, 1), nal(SLICE, 100)});
    cut.resize(32768, 0x5A);
    ScriptedFfmpeg ffmpeg(first, cut);
    auto track = std::make_shared<FakeTrack>();
    bool first_alone = false;
    auto r = testsupport::run_task([&]() -> common::Task<common::Result<std::string>> {
        auto driver = [&]() -> common::Task<void> {
            // Waits up to 1500 × 20 ms = 30 s for the first sample, then records whether it
            // arrived alone before go.
            for (int i = 0; i < 1500 && track->samples().empty(); ++i) co_await common::sleep_for(20ms);
            first_alone = track->samples().size() == 1;
            ffmpeg.go();
        };
        // && runs both together and completes only when both have finished; the pump's result
        // comes back from the task.
        auto both = co_await (start_and_pump(track, Desktop{}, k) && driver());
        co_return both;
    }());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(first_alone);
    ASSERT_EQ(track->samples().size(), 1u);
    EXPECT_EQ(track->samples()[0], first);
}

}  // namespace
