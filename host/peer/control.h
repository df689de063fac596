// The control messages of the viewer's "input" channel, one handler run per message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/async/async.h"
#include "common/core/json.h"
#include "common/rtc/rtc.h"
#include "common/core/text.h"
#include "host/desktop/windows.h"
#include "host/session/state.h"

namespace veloran::peer {

// Handles one control message to its end: input injection, capture and window changes, and
// the "windows" / "optimized" replies on `reply_channel` (dropped when it is null or refuses).
common::Task<void> handle_control(std::shared_ptr<SessionState> state,
                                  std::shared_ptr<common::rtc::DataChannel> reply_channel, std::string bytes);

// A window as the viewer sees it in the window list.
common::Json windows_json(const windows::WindowInfo& w);

// Attaches the control-message dispatcher to an "input" channel.
void wire_input(std::shared_ptr<SessionState> state, std::shared_ptr<common::rtc::DataChannel> channel);

// a control message's bytes are read as text with invalid sequences replaced
using common::text::utf8_lossy;

}  // namespace veloran::peer
