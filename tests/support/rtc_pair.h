// Two in-process webrtcbin peers joined by one data channel, negotiated the way the programs do
// it (each side's description after its gathering is complete, candidates carried in it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/rtc/rtc.h"

namespace testsupport {

struct ChannelPair {
    std::shared_ptr<common::rtc::PeerConnection> offerer, answerer;
    // The offerer's channel and the answerer's, both open.
    std::shared_ptr<common::rtc::DataChannel> local, remote;
};

// Offer and answer, each sent once its gathering is complete; `edit_offer` and `edit_answer`
// may change their SDP text on the way. With `complete`, each is sent once it says the SDP holds
// what the test needs (at most 10 s more): a slow server's candidates may come after the stack
// has ended its gathering early.
common::Task<common::Status> exchange(common::rtc::PeerConnection& offerer, common::rtc::PeerConnection& answerer,
                                      std::function<void(std::string&)> edit_offer = {},
                                      std::function<void(std::string&)> edit_answer = {},
                                      std::function<bool(const std::string&)> complete = {});

using PcFactory = std::function<common::Result<std::shared_ptr<common::rtc::PeerConnection>>()>;

// PeerConnection::create, or the data-only connection with TEST_RTC_STACK=lean in the
// environment (to run a test of the programs' protocols on either stack).
PcFactory default_factory();

// Runs on the current common::Runtime; gives up after `bound`. `make` makes both peers
// (default_factory() when empty).
common::Task<common::Result<ChannelPair>> connect_pair(std::string label,
                                                       std::chrono::seconds bound = std::chrono::seconds(30),
                                                       PcFactory make = {});

}  // namespace testsupport
