// The desktop-portal module. There is no desktop portal on this platform: a session can never
// be opened, and the input operations of a session fail the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "host/desktop/capture.h"
#include "host/desktop/input.h"

namespace veloran::portal {

// "portal ne postoji na Windowsu"
extern const char* const kNoPortal;

class PortalSession {
public:
    common::Status key(const input::InputMsg& msg);
    common::Status pointer(const capture::Viewport& viewport, const input::InputMsg& msg);
    common::Status wheel(const capture::Viewport& viewport, const input::InputMsg& msg);
};

// Opens a portal session, restoring the one of `token` when given. Fails at once.
common::Result<std::shared_ptr<PortalSession>> open_session(std::optional<std::string> token = std::nullopt);

}  // namespace veloran::portal
