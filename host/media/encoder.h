// The encoder run: the encoders tried in turn until one gives output, and the pump that feeds
// its access units into a video track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/process/async_pipe.hpp>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/rtc/rtc.h"
#include "host/media/annexb.h"
#include "host/media/capture_settings.h"
#include "host/media/encoder_command.h"
#include "host/media/process_guard.h"

namespace veloran::video {

// Reads the encoder's standard error to its end and logs it once, trimmed, when not empty.
void log_stderr(bp::async_pipe stderr_pipe, std::string encoder);

// One access unit as one sample on the track.
common::Status send_sample(common::rtc::VideoTrack& track, std::span<const std::uint8_t> data,
                              std::chrono::microseconds duration);

// The position in the encoder list of the encoder that last gave a picture, -1 for none.
extern std::atomic<std::int32_t> remembered_encoder;

// The list with the remembered entry moved to the front.
std::vector<std::string> encoder_order(const std::vector<std::string>& list, std::int32_t remembered);

std::chrono::microseconds sample_duration(std::uint32_t fps);

// An encoder process that has given its first output, with what it has written so far.
class Encoder {
public:
    Encoder(std::string name, CaptureSettings k, ProcessGuard guard, bp::async_pipe out, std::vector<std::uint8_t> first,
            bool whole_writes);
    const std::string& name() const { return name_; }
    const CaptureSettings& settings() const { return settings_; }
    // Feeds its stream into the track, one access unit per sample, until the stream ends (ok)
    // or a read or write fails. Can be cancelled at any await and called again afterwards.
    common::Task<common::Status> pump(common::rtc::VideoTrack& track);

private:
    common::Status send(common::rtc::VideoTrack& track, const std::vector<AccessUnit>& units);

    std::string name_;
    CaptureSettings settings_;
    ProcessGuard guard_;
    bp::async_pipe out_;
    std::vector<std::uint8_t> buf_;
    std::size_t first_;  // bytes of the first read not yet handed on
    // Reads end where ffmpeg's writes end: a short read that leaves a whole unit sends it at
    // once instead of when the next one begins.
    bool whole_writes_;
    AnnexB splitter_;
};

// Tries the encoders in turn: the first that gives output within 10 s, or an error.
common::Task<common::Result<std::unique_ptr<Encoder>>> start_encoder(CaptureSource source, CaptureSettings k);

// Tries the encoders in turn and feeds the first that gives a picture into the track until
// its stream ends (ok: the encoder's name) or fails.
common::Task<common::Result<std::string>> start_and_pump(std::shared_ptr<common::rtc::VideoTrack> track,
                                                           CaptureSource source, CaptureSettings k);

}  // namespace veloran::video
