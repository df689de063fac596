// JSON reading and writing with the rules both programs share:
//  - a key given twice, anything but whitespace after the value, or arrays and objects nested
//    deeper than kMaxJsonDepth levels reject the input;
//  - messages go out compact with sorted keys at every level (`Json` is map-backed);
//  - files are pretty-printed with a two-space indent in field order, without a final newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/error.h"

namespace common {

using Json = nlohmann::json;                 // sorted keys: messages
using OrderedJson = nlohmann::ordered_json;  // field order: files

// Deepest nesting of arrays and objects that the strict reader accepts (a bare scalar is depth 0).
inline constexpr std::size_t kMaxJsonDepth = 64;

// Strict parse. The error carries the reader's message.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_json_ordered(std::string_view text);

// For a text that the strict reader refused: true when it is JSON all the same, its top level is
// an object, and every refusal (a key given twice, nesting too deep) lies inside that object's
// member `key`. Reads any depth without building anything.
bool refused_only_inside(std::string_view text, std::string_view key);

// Compact text, keys sorted at every level.
std::string to_message(const Json& value);
// Pretty text for files: two-space indent, no trailing newline.
std::string to_file_text(const OrderedJson& value);

// Integer kinds. An unsigned integer is a JSON number that is a non-negative integer written
// without fraction or exponent; a signed integer is a JSON integer in the signed 64-bit range.
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::uint32_t> as_u32(const Json& v);
std::optional<std::int32_t> as_i32(const Json& v);
std::optional<std::uint16_t> as_u16(const Json& v);
std::optional<std::uint8_t> as_u8(const Json& v);
std::optional<std::uint64_t> as_u64(const OrderedJson& v);
std::optional<std::uint32_t> as_u32(const OrderedJson& v);

// Object members by key; nullopt when absent or of another kind.
const Json* member(const Json& obj, std::string_view key);
std::optional<std::string> get_string(const Json& obj, std::string_view key);
// "as text": missing or not a string reads as the empty text.
std::string get_text(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);

// Reader for records in object form: required and optional fields with typed access.
// Any mismatch records the first error; `error()` then explains it.
class RecordReader {
public:
    explicit RecordReader(const OrderedJson& obj);

    bool ok() const { return !error_; }
    const std::optional<Error>& error() const { return error_; }

    // null counts as none for optional fields; required fields reject null and absence.
    std::optional<std::string> opt_string(const char* key);
    std::string req_string(const char* key);
    bool req_bool(const char* key);
    bool bool_or(const char* key, bool fallback);
    std::uint64_t req_u64(const char* key);
    std::uint32_t req_u32(const char* key);

private:
    const OrderedJson* find(const char* key);
    void fail(const std::string& msg);

    const OrderedJson& obj_;
    std::optional<Error> error_;
};

// Optional text to JSON: none becomes null.
template <class J>
J opt_to_json(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

}  // namespace common
