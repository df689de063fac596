// The video task of a viewer with a video track: the encoder run's settings from the session,
// the change watcher that restarts the encoder, and the task that feeds the track.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/async.h"
#include "common/rtc/rtc.h"
#include "host/desktop/capture.h"
#include "host/media/encoder.h"
#include "host/session/state.h"

namespace veloran::peer {

// The encoder run's geometry for the current viewport; out size, quality of the JPEG frames
// play no part.
video::CaptureSettings settings_for(const video::CaptureSource& source, const std::vector<capture::DisplayInfo>& displays,
                      const capture::Viewport& viewport);

struct Bounds {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Bounds&) const = default;
};
// Bounding box of all displays; 0, 0, 1920, 1080 for none.
Bounds desktop_bounds(const std::vector<capture::DisplayInfo>& displays);

// The bitrate of a run from the work-mode factor and the viewer's cap.
std::uint32_t kbit_for(const video::CaptureSettings& k, float mode_factor, std::optional<std::uint32_t> viewer_kbit);
// settings_for with the session's bitrate applied.
video::CaptureSettings session_settings(const SessionState& state, const video::CaptureSource& source);

// Equal for the change watcher: same rectangle, rate and 250-kbit/s step of bitrate.
bool same_target(const video::CaptureSettings& a, const video::CaptureSettings& b);

// A change must be seen at every poll for this long before the encoder restarts.
struct ChangeWatch {
    std::optional<std::chrono::steady_clock::time_point> since;
    // One poll: true once the capture differs for at least 1 s.
    bool step(bool differs, std::chrono::steady_clock::time_point now);
};

// Completes when the capture settings have differed from `running` for at least 1 s
// (looked at from 8 s after the start on); never otherwise.
common::Task<void> wait_for_change(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                  video::CaptureSettings running);
// The same, for a run that started at `start` (a run spans the encoder's start and its pump).
common::Task<void> wait_for_change_since(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                     video::CaptureSettings running, Clock::time_point start);

// The video task of a session with a video track, on a strand of its own.
void spawn_video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state);
// Its body. It races operations against each other: run it on a strand.
common::Task<void> video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state);

}  // namespace veloran::peer
