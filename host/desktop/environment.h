// What the platform the host runs on can do.
#pragma once

#include <string>

#include "common/json.h"

namespace veloran::okolina {

struct Mogucnosti {
    std::string okolina;
    bool prozori = false;
    bool resize = false;
    bool monitori = false;
    bool kontrola = false;
};

Mogucnosti mogucnosti();
// The capability message of the "input" channel.
common::Json poruka_mogucnosti(const Mogucnosti& m);

}  // namespace veloran::okolina
