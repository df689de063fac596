// Reading InputMsg and Mods from JSON: object form (unknown keys skipped, null = absent) or
// array form (exactly one element per field, in field order). Kept apart from input.h so
// that the input module builds without the JSON library.
#pragma once

#include <optional>

#include "common/core/json.h"
#include "host/desktop/input.h"

namespace veloran::input {

// nullopt when the value is not a valid record: wrong shape, wrong kind, out of range, no `t`.
std::optional<InputMsg> read_input_msg(const common::Json& value);
std::optional<Mods> read_mods(const common::Json& value);

}  // namespace veloran::input
