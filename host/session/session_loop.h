// One signalling session: connect, log in or resume, then the ping and status timers and the
// service's messages, until the connection ends or a step fails.
#pragma once

#include <memory>
#include <vector>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "common/net/signal.h"
#include "host/app/config.h"
#include "host/desktop/capture.h"
#include "host/session/state.h"

namespace veloran {

// One signalling session to its end: success when the service ended it.
common::Task<common::Status> run_session(const HostConfig& config, const std::vector<capture::DisplayInfo>& displays);
// The same on a connection already open, with the state it shares with its viewer tasks (a state
// serves one session). When it ends, so do its call confirmations (state->calls) and the
// connection, whoever still holds them.
common::Task<common::Status> run_session(common::signal::SignalClient client, std::shared_ptr<SessionState> state);

// The first message of a session: "resume" with a stored token, else "auth".
common::Json first_message(const HostConfig& config);

}  // namespace veloran
