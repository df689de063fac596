// Asking and telling the local user.
#pragma once

#include <string>

#include "common/async/async.h"

namespace veloran::consent {

// A notification: one INFO line "{title}: {body}".
void notify(const std::string& title, const std::string& body);

// The question shown for a call from `who`.
std::string question(const std::string& who);
// Asks in the Yes/No box; true on Yes. Each box waits on a thread of its own, so open boxes never
// hold the blocking pool; with kMaxOpenBoxes open already, the call counts as No at once.
// Cancelling the wait ends it at once with operation_aborted: the box stays on screen (its thread
// cannot be stopped) and its answer, when it comes, is dropped.
common::Task<bool> ask_user(std::string who);

inline constexpr int kMaxOpenBoxes = 8;
// Boxes open now, those whose wait was cancelled included.
int open_boxes();

}  // namespace veloran::consent
