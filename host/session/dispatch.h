// What the host does with each message of its signalling service, and the host's announcement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "common/net/signal.h"
#include "host/app/config.h"
#include "host/desktop/capture.h"
#include "host/session/state.h"

namespace veloran {

using namespace common::signal;  // SignalClient, SignalSender, send_shared, Received

// Handles one message of the service to its end; an error ends the session. A call's
// confirmation goes on in `state->calls` while the messages after it are served.
common::Task<common::Status> handle_signal(SignalClient& client, std::shared_ptr<SessionState> state,
                                           const common::Json& message);

// "host-hello" with the device and its displays, then "set-unattended".
common::Task<common::Status> host_hello(const SignalSender& sender, const HostConfig& config,
                                        const std::vector<capture::DisplayInfo>& displays,
                                        const std::optional<std::string>& token);

}  // namespace veloran
