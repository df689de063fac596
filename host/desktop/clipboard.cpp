// The clipboard: the text handed to the platform's clipboard tool.
#include "host/desktop/clipboard.h"

#include "host/platform/platform.h"

namespace veloran::clipboard {

bool put_text(const std::string& text) { return platform::current().clip(text); }

}  // namespace veloran::clipboard
