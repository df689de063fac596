#include "host/desktop/portal.h"

namespace veloran::wayland {

const char* const kNoPortal = "portal ne postoji na Windowsu";

common::Status PortalSesija::key(const input::InputMsg&) { return common::Error(kNoPortal); }

common::Status PortalSesija::pointer(const capture::Viewport&, const input::InputMsg&) {
    return common::Error(kNoPortal);
}

common::Status PortalSesija::wheel(const capture::Viewport&, const input::InputMsg&) {
    return common::Error(kNoPortal);
}

common::Result<std::shared_ptr<PortalSesija>> sesija(std::optional<std::string>) { return common::Error(kNoPortal); }

}  // namespace veloran::wayland
