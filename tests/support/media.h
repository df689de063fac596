// Real media made by ffmpeg for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A raw H.264 Annex B stream of `frames` pictures of a moving test pattern, encoded the way the
// host's encoder runs are (baseline, one slice, no B-frames), with or without access unit
// delimiters. Fails the calling test (and returns empty) when ffmpeg does not run.
std::vector<std::uint8_t> h264_stream(unsigned w, unsigned h, unsigned frames, bool aud = true);

// One PNG image of a test pattern, w x h pixels, RGB.
std::vector<std::uint8_t> test_png(unsigned w, unsigned h, const std::string& pattern = "testsrc2");

}  // namespace testsupport
