// GStreamer's webrtcbin behind the common::rtc::PeerConnection interface: an independent WebRTC
// peer for tests, beside Chromium. Its connections take the same calls as the stack's own, so a
// test can put either on each side of the data channels; it sends no video (add_h264_track
// fails), but as an offerer it can receive H.264 (common::rtc::detail::PcImpl::add_receiver).
#pragma once

#include <memory>
#include <vector>

#include "common/rtc/rtc.h"

namespace testsupport::webrtcbin {

// Initialises GStreamer once per process (and warms up its DTLS key generation).
void init();

common::Result<std::shared_ptr<common::rtc::PeerConnection>> create(const std::vector<common::rtc::IceServer>& servers);

}  // namespace testsupport::webrtcbin
