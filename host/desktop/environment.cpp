// The capabilities this platform offers and their "input"-channel message.
#include "host/desktop/environment.h"

namespace veloran::environment {

Capabilities capabilities() {
    // the product's platform; the X11 build stands in for it and offers the same
    return Capabilities{"Windows", true, true, true, true};
}

common::Json capability_message(const Capabilities& m) {
    return common::Json{{"t", "mogucnosti"},   {"okolina", m.platform_name}, {"prozori", m.windows},
                        {"resize", m.resize}, {"monitori", m.monitors}, {"kontrola", m.control}};
}

}  // namespace veloran::environment
