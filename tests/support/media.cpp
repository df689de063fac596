/*
 * Makes test media by running ffmpeg on lavfi test sources and capturing its standard output,
 * counts this process's ffmpeg children through /proc, and implements FakeTrack, which records
 * written samples under a mutex. run_ffmpeg is the shared path: a failure to run, a nonzero exit
 * or empty output fails the current test and yields an empty vector.
 */
#include "media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/media/command.h"

namespace testsupport {

namespace {
std::vector<std::uint8_t> run_ffmpeg(std::vector<std::string> args) {
    auto r = veloran::video::run_program(veloran::video::CommandLine{"ffmpeg", std::move(args)});
    if (!r) {
        ADD_FAILURE() << "ffmpeg: " << r.error().full();
        return {};
    }
    if (r->exit_code != 0 || r->out.empty()) {
        ADD_FAILURE() << "ffmpeg exited " << r->exit_code << ": " << r->err;
        return {};
    }
    return std::vector<std::uint8_t>(r->out.begin(), r->out.end());
}
}  // namespace

std::vector<std::uint8_t> h264_stream(unsigned w, unsigned h, unsigned frames, bool aud) {
    // At rate=10 with -g 20, a keyframe comes every 20 frames, that is every 2 s of stream time.
    std::string src = "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=10";
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", src,
                                     "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                                     "-tune", "zerolatency", "-profile:v", "baseline", "-g", "20", "-bf", "0",
                                     "-slices", "1", "-pix_fmt", "yuv420p"};
    if (aud) {
        args.push_back("-bsf:v");
        // The h264_metadata bitstream filter with aud=insert puts an access unit delimiter before
        // each access unit.
        args.push_back("h264_metadata=aud=insert");
    }
    // Raw Annex B H.264 is written to standard output, which run_program captures.
    for (const char* a : {"-f", "h264", "-"}) args.push_back(a);
    return run_ffmpeg(std::move(args));
}

std::vector<std::uint8_t> test_png(unsigned w, unsigned h, const std::string& pattern) {
    std::string src = pattern + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1";
    return run_ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", src, "-frames:v", "1",
                       "-pix_fmt", "rgb24", "-f", "image2pipe", "-vcodec", "png", "pipe:1"});
}

int ffmpeg_children() {
    int count = 0;
    pid_t self = ::getpid();
    std::error_code ec;
    // The error_code overload makes an unreadable /proc give 0 instead of throwing; entries
    // without a readable stat line, such as non-process files or processes that have exited, are
    // skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream f(e.path() / "stat");
        std::string stat;
        if (!std::getline(f, stat)) continue;
        // The command name sits in parentheses and may itself contain ')' or spaces, so the last
        // ')' ends it and the state and parent pid follow; "1234 (ffmpeg) S 1000 ..." gives state
        // 'S' and ppid 1000.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && stat.compare(open + 1, close - open - 1, "ffmpeg") == 0) ++count;
    }
    return count;
}

common::Status FakeTrack::write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    // The check uses the count of stored samples and a refused write stores nothing, so with
    // fail_at = 2 the third write fails and so does every write after it.
    if (fail_at_ >= 0 && static_cast<int>(samples_.size()) == fail_at_) return common::Error("connection closed");
    samples_.emplace_back(au.begin(), au.end());
    durations_.push_back(d);
    return common::ok();
}

common::Task<common::Result<std::size_t>> FakeTrack::read_rtcp(std::span<std::uint8_t>) {
    // Always fails, so a reader of this track never gets RTCP data.
    co_return common::Error("no rtcp");
}

std::vector<std::vector<std::uint8_t>> FakeTrack::samples() const {
    std::lock_guard lk(mu_);
    return samples_;
}

std::vector<std::chrono::nanoseconds> FakeTrack::durations() const {
    std::lock_guard lk(mu_);
    return durations_;
}

}  // namespace testsupport
