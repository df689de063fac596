// A data-only peer connection: libnice for ICE, OpenSSL DTLS 1.2, usrsctp with DCEP, behind the
// common/rtc.h interface. It takes what the webrtcbin wrapper takes (trickled candidates, SDP
// offer/answer as text) and talks to webrtcbin and browsers, at a fraction of its CPU cost.
// It carries no media: add_h264_track is an error.
//
// Differences from the wrapper: a message of up to 1 MiB (a=max-message-size:1048576) arrives
// whole, and a larger one from the peer closes its channel; the channel is open once the peer
// has acknowledged it; descriptions with media lines, without a fingerprint or with a protocol
// other than UDP/DTLS/SCTP are refused.
#pragma once

#include <memory>
#include <vector>

#include "common/rtc.h"

namespace common::rtc {

// Host names in the URLs are resolved with a bounded wait (as PeerConnection::create does).
Result<std::shared_ptr<PeerConnection>> create_data_connection(const std::vector<IceServer>& servers);

// Makes the process's DTLS certificate now rather than inside the first connection (a few
// milliseconds; a program that will connect soon calls it at start-up, off its workers).
void prepare_data_connections();

// What set_remote_description of a data-only connection would refuse in `sdp`, found without
// making a connection.
Status check_data_description(const std::string& sdp);

}  // namespace common::rtc
