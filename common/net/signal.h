// A signalling connection: a shared sending half and a receiving half that belongs to the
// session loop. Frames carry one JSON value each.
#pragma once

#include "common/net/json_socket.h"

namespace common::signal {

using common::Received;
using common::send_shared;
using common::SignalSender;
using SignalClient = common::JsonSocket;

}  // namespace common::signal
