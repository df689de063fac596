// The transfer protocol's readers of what a peer sends on the "quib" channel: any text is a
// control message or an error, never a crash; what the readers take fits the protocol (ids of a
// batch unique, records that come back the same through the writer).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "agent/transfer.h"
#include "common/core/json.h"
#include "fuzz_check.h"

namespace transfer = tamsic_agent::transfer;
using common::Json;

namespace {

void read_message(const std::string& text) {
    auto v = transfer::read_control(text);
    if (!v) return;
    FUZZ_CHECK(text.size() <= transfer::kMaxText);
    const std::string t = common::get_text(*v, "t");
    if (t == "meta") {
        auto meta = transfer::read_meta(*v);
        if (!meta) return;
        std::set<std::uint32_t> ids;
        for (const auto& f : meta->files) {
            FUZZ_CHECK(ids.insert(f.id).second);
            auto back = transfer::file_meta_from_json(transfer::to_json(f));
            FUZZ_CHECK(back.ok() && *back == f);
        }
    } else if (t == "file-start") {
        auto s = transfer::read_file_start(*v);
        if (s) FUZZ_CHECK(common::as_u32(v->at("id")) == s->id);
    } else if (t == "file-end") {
        auto e = transfer::read_file_end(*v);
        if (e) FUZZ_CHECK(common::as_u32(v->at("id")) == e->id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_message(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
