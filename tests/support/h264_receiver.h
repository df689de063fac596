// The receiving end of the host's H.264 track, for test viewers and benchmarks: a receive-only
// transceiver on a webrtcbin connection whose stream is decoded, frame by frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/rtc/rtc.h"

namespace testsupport {

// A decoded frame: its size, when its access unit arrived (left the depayloader) and was
// decoded, and a brightness thumbnail: the luma of every 8th pixel of every 8th row, row by row
// (empty when the frame is not I420 or NV12).
struct VideoFrameInfo {
    int width = 0;
    int height = 0;
    std::chrono::steady_clock::time_point received_at{};
    std::chrono::steady_clock::time_point decoded_at{};
    static constexpr int kLumaStep = 8;
    int luma_w = 0, luma_h = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> luma;
    // The thumbnail's value at picture pixel (x, y); -1 outside it.
    int luma_at(int x, int y) const {
        const int lx = x / kLumaStep, ly = y / kLumaStep;
        if (!luma || x < 0 || y < 0 || lx >= luma_w || ly >= luma_h) return -1;
        return (*luma)[static_cast<std::size_t>(ly) * static_cast<std::size_t>(luma_w) + static_cast<std::size_t>(lx)];
    }
};

// Offerer: a receive-only H.264 transceiver that decodes what arrives; `on_frame` runs on the io
// side once per decoded frame, until the connection ends. An error on a connection that is not
// webrtcbin's (the data-only one carries no media) or is closed.
// `nack`: lost packets are asked for again (as browsers do); webrtcbin's jitter buffer then
// drops a picture whose packets do not all come, where it would otherwise decode what it has.
common::Status add_h264_receiver(common::rtc::PeerConnection& pc, std::function<void(VideoFrameInfo)> on_frame,
                                 bool nack = false);

}  // namespace testsupport
