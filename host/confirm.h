// Asking and telling the local user.
#pragma once

#include <string>

#include "common/async.h"

namespace veloran::confirm {

// A notification: one INFO line "{title}: {body}".
void notify(const std::string& title, const std::string& body);

// The question shown for a call from `who`.
std::string pitanje(const std::string& who);
// Asks in the Yes/No box, shown from the blocking pool; true on Yes.
common::Task<bool> pitaj_korisnika(std::string who);

}  // namespace veloran::confirm
