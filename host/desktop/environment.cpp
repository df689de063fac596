#include "host/desktop/environment.h"

namespace veloran::okolina {

Mogucnosti mogucnosti() {
    // the product's platform; the X11 build stands in for it and offers the same
    return Mogucnosti{"Windows", true, true, true, true};
}

common::Json poruka_mogucnosti(const Mogucnosti& m) {
    return common::Json{{"t", "mogucnosti"},   {"okolina", m.okolina}, {"prozori", m.prozori},
                        {"resize", m.resize}, {"monitori", m.monitori}, {"kontrola", m.kontrola}};
}

}  // namespace veloran::okolina
