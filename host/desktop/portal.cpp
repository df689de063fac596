// The desktop-portal stub: every call fails with "portal ne postoji na Windowsu".
#include "host/desktop/portal.h"

namespace veloran::portal {

const char* const kNoPortal = "portal ne postoji na Windowsu";

common::Status PortalSession::key(const input::InputMsg&) { return common::Error(kNoPortal); }

common::Status PortalSession::pointer(const capture::Viewport&, const input::InputMsg&) {
    return common::Error(kNoPortal);
}

common::Status PortalSession::wheel(const capture::Viewport&, const input::InputMsg&) {
    return common::Error(kNoPortal);
}

common::Result<std::shared_ptr<PortalSession>> open_session(std::optional<std::string>) { return common::Error(kNoPortal); }

}  // namespace veloran::portal
