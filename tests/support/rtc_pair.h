// Two in-process webrtcbin peers joined by one data channel, negotiated the way the programs do
// it (each side's description after its gathering is complete, candidates carried in it).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/rtc.h"

namespace testsupport {

struct ChannelPair {
    std::shared_ptr<common::rtc::PeerConnection> offerer, answerer;
    // The offerer's channel and the answerer's, both open.
    std::shared_ptr<common::rtc::DataChannel> local, remote;
};

// Runs on the current common::Runtime; gives up after `bound`.
common::Task<common::Result<ChannelPair>> connect_pair(std::string label,
                                                       std::chrono::seconds bound = std::chrono::seconds(30));

}  // namespace testsupport
