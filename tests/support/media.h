// Real media made by ffmpeg for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/rtc/rtc.h"

namespace testsupport {

// A raw H.264 Annex B stream of `frames` pictures of a moving test pattern, encoded the way the
// host's encoder runs are (baseline, one slice, no B-frames), with or without access unit
// delimiters. Fails the calling test (and returns empty) when ffmpeg does not run.
std::vector<std::uint8_t> h264_stream(unsigned w, unsigned h, unsigned frames, bool aud = true);

// One PNG image of a test pattern, w x h pixels, RGB.
std::vector<std::uint8_t> test_png(unsigned w, unsigned h, const std::string& pattern = "testsrc2");

// ffmpeg processes that are children of this process (zombies included).
int ffmpeg_children();

// A video track that keeps every sample; the write with index `fail_at` is refused.
class FakeTrack : public common::rtc::VideoTrack {
public:
    explicit FakeTrack(int fail_at = -1) : fail_at_(fail_at) {}
    common::Status write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds d) override;
    common::Task<common::Result<std::size_t>> read_rtcp(std::span<std::uint8_t>) override;
    std::vector<std::vector<std::uint8_t>> samples() const;
    std::vector<std::chrono::nanoseconds> durations() const;

private:
    mutable std::mutex mu_;
    int fail_at_;
    std::vector<std::vector<std::uint8_t>> samples_;
    std::vector<std::chrono::nanoseconds> durations_;
};

}  // namespace testsupport
