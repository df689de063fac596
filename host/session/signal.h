// The host's signalling connection: a shared sending half and a receiving half that belongs to
// the session loop.
#pragma once

#include "common/json_socket.h"

namespace veloran {

using common::Received;
using common::send_shared;
using common::SignalSender;
using SignalClient = common::JsonSocket;

}  // namespace veloran
