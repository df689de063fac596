// The desktop's clipboard, written by the viewer's "clipboard" message.
#pragma once

#include <string>

namespace veloran::clipboard {

// Puts the text on the clipboard; true when the tool ended with exit code 0.
bool put_text(const std::string& text);

}  // namespace veloran::clipboard
