// One signalling session: connect, log in or resume, then the ping and status timers and the
// service's messages, until the connection ends or a step fails.
#pragma once

#include <vector>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "host/app/config.h"
#include "host/desktop/capture.h"

namespace veloran {

// One signalling session to its end: success when the service ended it.
common::Task<common::Status> run_session(const HostConfig& config, const std::vector<capture::DisplayInfo>& displays);

// The first message of a session: "resume" with a stored token, else "auth".
common::Json first_message(const HostConfig& config);

}  // namespace veloran
