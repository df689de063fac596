// The video task of a viewer with a video track: the encoder run's settings from the session,
// the change watcher that restarts the encoder, and the task that feeds the track.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/rtc.h"
#include "host/desktop/capture.h"
#include "host/media/encoder.h"
#include "host/session/state.h"

namespace veloran::peer {

// The encoder run's geometry for the current viewport; out size, quality of the JPEG frames
// play no part.
video::Kadar kadar_za(const video::CaptureSource& source, const std::vector<capture::DisplayInfo>& displays,
                      const capture::Viewport& viewport);

struct Opseg {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Opseg&) const = default;
};
// Bounding box of all displays; 0, 0, 1920, 1080 for none.
Opseg opseg_desktopa(const std::vector<capture::DisplayInfo>& displays);

// The bitrate of a run from the work-mode factor and the viewer's cap.
std::uint32_t kbit_za(const video::Kadar& k, float mode_factor, std::optional<std::uint32_t> viewer_kbit);
// kadar_za with the session's bitrate applied.
video::Kadar kadar_sesije(const SessionState& state, const video::CaptureSource& source);

// Equal for the change watcher: same rectangle, rate and 250-kbit/s step of bitrate.
bool ista_meta(const video::Kadar& a, const video::Kadar& b);

// A change must be seen at every poll for this long before the encoder restarts.
struct Promjena {
    std::optional<std::chrono::steady_clock::time_point> since;
    // One poll: true once the capture differs for at least 1 s.
    bool korak(bool differs, std::chrono::steady_clock::time_point now);
};

// Completes when the capture settings have differed from `running` for at least 1 s
// (looked at from 8 s after the start on); never otherwise.
common::Task<void> cekaj_promjenu(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                  video::Kadar running);
// The same, for a run that started at `start` (a run spans the encoder's start and its pump).
common::Task<void> cekaj_promjenu_od(std::shared_ptr<SessionState> state, video::CaptureSource source,
                                     video::Kadar running, Clock::time_point start);

// The video task of a session with a video track, on a strand of its own.
void spawn_video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state);
// Its body. It races operations against each other: run it on a strand.
common::Task<void> video_loop(std::shared_ptr<common::rtc::VideoTrack> track, std::shared_ptr<SessionState> state);

}  // namespace veloran::peer
