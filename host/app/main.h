// The host program: start-up, the session loop and the message dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/json.h"
#include "host/desktop/capture.h"
#include "host/app/config.h"
#include "host/session/state.h"
#include "host/session/signal.h"

namespace veloran {

struct Cli {
    bool unattended = false;
    bool attended = false;
    bool saver = false;
    bool yes = false;
    bool provjera = false;
};

// Process entry: builds the runtime and runs the start-up and the session loop.
int main_entry(int argc, char** argv);

// Prints `text`, reads a console line (without echo when `hidden`) and trims it.
common::Result<std::string> prompt(const std::string& text, bool hidden = false);

// The check report; prints on standard output.
common::Status provjera();

// Applies the flags that are applied at every session start.
void apply_session_flags(AgentConfig& cfg, const Cli& cli);
// Fills in missing login data from the environment or the console.
common::Status complete_login(AgentConfig& cfg, const Cli& cli);

// One signalling session to its end: success when the service ended it.
common::Task<common::Status> run_session(const AgentConfig& config, const std::vector<capture::DisplayInfo>& displays);

common::Task<common::Status> host_hello(const SignalSender& sender, const AgentConfig& config,
                                        const std::vector<capture::DisplayInfo>& displays,
                                        const std::optional<std::string>& token);

// Handles one message of the service to its end; an error ends the session.
common::Task<common::Status> handle_signal(SignalClient& client, std::shared_ptr<SessionState> state,
                                           const common::Json& message);

// The first message of a session: "resume" with a stored token, else "auth".
common::Json first_message(const AgentConfig& config);

}  // namespace veloran
