// The data-only flavour of the connection, for the file agent: the same stack as
// PeerConnection::create, but descriptions with media lines, without a fingerprint or with a
// protocol other than UDP/DTLS/SCTP are refused, and it takes no track. The channel is open
// once the peer has acknowledged it.
#pragma once

#include <memory>
#include <vector>

#include "common/rtc/rtc.h"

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
