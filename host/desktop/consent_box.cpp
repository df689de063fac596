// The consent box: a system-modal Yes/No question box captioned "Veloran".
#include "host/desktop/consent_box.h"

#include "host/platform/platform.h"

namespace veloran::consent_box {

bool ask(const std::string& text) {
    using namespace platform;
    return current().message_box(utf8_to_utf16(text), u"Veloran", MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) ==
           IDYES;
}

}  // namespace veloran::consent_box
