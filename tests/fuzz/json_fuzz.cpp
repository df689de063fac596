// The strict JSON reader: any input is read or refused, never crashes; what it accepts is
// within the depth bound and comes back the same through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/core/json.h"
#include "fuzz_check.h"

namespace {

template <class J>
std::size_t depth(const J& v) {
    if (!v.is_structured()) return 0;
    std::size_t d = 0;
    for (const auto& e : v) d = std::max(d, depth(e));
    return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = common::parse_json(text);
    auto o = common::parse_json_ordered(text);
    FUZZ_CHECK(v.ok() == o.ok());
    if (!v) return 0;
    FUZZ_CHECK(depth(*v) <= common::kMaxJsonDepth);
    const std::string out = common::to_message(*v);
    auto again = common::parse_json(out);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(common::to_message(*again) == out);
    const std::string file = common::to_file_text(*o);
    auto file_again = common::parse_json_ordered(file);
    FUZZ_CHECK(file_again.ok());
    FUZZ_CHECK(common::to_file_text(*file_again) == file);
    // the integer readers on every top-level member
    if (v->is_object()) {
        for (const auto& [key, value] : v->items()) {
            (void)key;
            auto u = common::as_u64(value);
            auto i = common::as_i64(value);
            if (u && i) FUZZ_CHECK(static_cast<std::uint64_t>(*i) == *u);
            if (auto u32 = common::as_u32(value)) FUZZ_CHECK(u && *u == *u32);
            if (auto i32 = common::as_i32(value)) FUZZ_CHECK(i && *i == *i32);
            if (auto u16 = common::as_u16(value)) FUZZ_CHECK(u && *u == *u16);
            if (auto u8 = common::as_u8(value)) FUZZ_CHECK(u && *u == *u8);
        }
    }
    return 0;
}
