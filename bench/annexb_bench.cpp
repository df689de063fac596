// Access-unit splitter throughput on a real encoder stream (made by ffmpeg at start).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "host/media/annexb.h"
#include "support/media.h"

namespace {

// The stream is made once, on first use, and shared by every benchmark run.
const std::vector<std::uint8_t>& stream() {
    static const auto s = testsupport::h264_stream(1280, 720, 300, true);
    return s;
}

void BM_AnnexB(benchmark::State& state) {
    const auto& s = stream();
    // An empty stream fails the benchmark instead of timing nothing.
    if (s.empty()) {
        state.SkipWithError("ffmpeg gave no stream");
        return;
    }
    // The stream is fed in pieces of this many bytes; the last piece may be shorter.
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t units = 0;
    for (auto _ : state) {
        // A fresh splitter for each iteration, so nothing carries over from the one before.
        veloran::video::AnnexB splitter;
        for (std::size_t i = 0; i < s.size(); i += chunk) {
            auto out = splitter.add(std::span(s.data() + i, std::min(chunk, s.size() - i)));
            units += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    // The count of units is averaged per iteration, not summed over all of them.
    state.counters["units"] = benchmark::Counter(static_cast<double>(units) / static_cast<double>(state.iterations()));
    state.counters["stream_kB"] = static_cast<double>(s.size()) / 1024.0;
}
BENCHMARK(BM_AnnexB)->Arg(65536)->Arg(4096)->Arg(188);

}  // namespace

BENCHMARK_MAIN();
