// Errors with their causes: the full text joins each message with the one beneath it.
#include "common/core/error.h"

namespace common {

std::string Error::full() const {
    std::string out = message_;
    for (const Error* c = cause(); c; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

std::string Error::report() const {
    std::string out = message_;
    const Error* c = cause();
    if (c) out += "\n\nCaused by:";
    for (; c; c = c->cause()) {
        out += "\n    ";
        out += c->message();
    }
    return out;
}

}  // namespace common
