// One JPEG frame: a 1920x1080 PNG to 1280x720 at quality 65, by png_to_jpeg and, for
// comparison, by the ffmpeg command line (process start included).
#include <benchmark/benchmark.h>

#include "host/media/command.h"
#include "host/media/jpeg_frame.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace {

const std::vector<std::uint8_t>& png() {
    static const auto p = testsupport::test_png(1920, 1080);
    return p;
}

void BM_PngToJpeg(benchmark::State& state) {
    if (png().empty()) {
        state.SkipWithError("ffmpeg gave no PNG");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto j = veloran::frame::png_to_jpeg(png(), 1280, 720, 65);
        if (!j) {
            state.SkipWithError(j.error().full().c_str());
            return;
        }
        bytes = j->data.size();
    }
    state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_PngToJpeg)->Unit(benchmark::kMillisecond);

void BM_FfmpegCommandLine(benchmark::State& state) {
    testsupport::TempDir dir;
    auto in = dir.path() / "in.png";
    testsupport::write_text(in, std::string(png().begin(), png().end()));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // ffmpeg's JPEG scale is qscale, not quality: -q:v 8 gives a file of similar size
        auto r = veloran::video::run_program(veloran::video::CommandLine{
            "ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", in.string(), "-vf",
             "scale=1280:720:flags=bilinear", "-frames:v", "1", "-q:v", "8", "-f", "mjpeg", "pipe:1"}});
        if (!r || r->exit_code != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        bytes = r->out.size();
    }
    state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FfmpegCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
