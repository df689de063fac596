// The Yes/No consent box shown to the local user.
#pragma once

#include <string>

namespace veloran::consent_box {

// The Yes/No consent box; true only for Yes. Blocks until answered.
bool ask(const std::string& text);

}  // namespace veloran::consent_box
