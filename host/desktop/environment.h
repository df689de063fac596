// What the platform the host runs on can do.
#pragma once

#include <string>

#include "common/core/json.h"

namespace veloran::environment {

struct Capabilities {
    std::string platform_name;
    bool windows = false;
    bool resize = false;
    bool monitors = false;
    bool control = false;
};

Capabilities capabilities();
// The capability message of the "input" channel.
common::Json capability_message(const Capabilities& m);

}  // namespace veloran::environment
