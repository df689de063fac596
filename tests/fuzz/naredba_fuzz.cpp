// naredba.json as the window-file task reads it: any text is a command or an error, never a
// crash; a command always names itself and keeps every path it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/ipc.h"
#include "common/core/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto n = tamsic_agent::ipc::parse_command(text);
    if (!n) {
        FUZZ_CHECK(!n.error().message().empty());
        return 0;
    }
    // "t" is required, so a command read without one cannot be
    auto v = common::parse_json_ordered(text);
    FUZZ_CHECK(v.ok());
    if (v->is_object()) {
        FUZZ_CHECK(v->contains("t"));
        if (auto p = v->find("paths"); p != v->end()) FUZZ_CHECK(p->size() == n->paths.size());
    } else {
        FUZZ_CHECK(v->is_array() && !v->empty() && v->size() <= 4);
    }
    return 0;
}
