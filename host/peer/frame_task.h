// The JPEG frame task of a "frames" channel: a grab, JPEG, one frame message, at the viewer's rate.
#pragma once

#include <memory>

#include "common/async/async.h"
#include "common/rtc/rtc.h"
#include "host/session/state.h"

namespace veloran::peer {

// The JPEG frame task on a "frames" channel.
void spawn_frame_loop(std::shared_ptr<common::rtc::DataChannel> channel, std::shared_ptr<SessionState> state,
                      bool has_video);
// Its body: with a video track it runs only while the session has fallen back to JPEG.
common::Task<void> frame_loop(std::shared_ptr<common::rtc::DataChannel> channel, std::shared_ptr<SessionState> state,
                              bool has_video);

}  // namespace veloran::peer
