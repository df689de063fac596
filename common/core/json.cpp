// The strict JSON reader (a duplicate key is an error, and errors are cut short so that no log line carries a message) and the typed field look-ups.
#include "common/core/json.h"

#include <limits>
#include <set>
#include <vector>

namespace common {
namespace {

// The reader's messages quote the input (nlohmann's parse error the last token read, which can
// be all of it; a duplicate key in full): they are cut so that no log line carries a message.
constexpr std::size_t kMaxErrorText = 300;

std::string shortened(std::string text) {
    if (text.size() <= kMaxErrorText) return text;
    // The cut point starts at kMaxErrorText bytes, and text[n] is the first byte to be dropped.
    // While that byte is a UTF-8 continuation byte (10xxxxxx), n steps back, so a multibyte
    // character is dropped whole rather than split. For example, if byte 300 is the second byte of
    // a two-byte character, n becomes 299 and the ellipsis follows the previous character.
    std::size_t n = kMaxErrorText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text + "…";
}

// SAX handler that builds the DOM like nlohmann's own, but refuses a key given twice
// within one object and nesting beyond kMaxJsonDepth.
template <class J>
class StrictSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // Receives the top-level value. Every pointer in stack_ points into this tree.
    J root;
    // Filled only by the refusals in this class and by parse_error. When it is empty after a
    // failed parse, parse_strict falls back to "invalid JSON".
    std::string error;

    // Each scalar event stores its value as the root or into the innermost open container;
    // returning false stops the parse.
    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

    // The depth check runs before the container exists, so a refused level is never built. The
    // container's address is pushed so that the values that follow land inside it.
    bool start_object(std::size_t) {
        if (too_deep()) return false;
        J* p = put_ref(J::object());
        if (!p) return false;
        stack_.push_back(p);
        return true;
    }
    // Only members already built in the innermost object are checked, so {"a":1,"a":2} fails at
    // the second "a" with "duplicate field `a`". The same key in sibling objects is allowed. The
    // key is held in key_ until its value arrives in put_ref.
    bool key(string_t& k) {
        J& obj = *stack_.back();
        if (obj.contains(k)) {
            error = shortened("duplicate field `" + k + "`");
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    // Pops the container that start_object pushed; from now on values go to its parent.
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        J* p = put_ref(J::array());
        if (!p) return false;
        stack_.push_back(p);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // The library's message can quote much of the input, so it is shortened before being stored.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = shortened(ex.what());
        return false;
    }

private:
    // nlohmann copies, compares and prints values recursively: a deep value must never exist
    bool too_deep() {
        // stack_.size() is the number of open containers. Opening is refused once 64 are open, so
        // 64 nested '[' are accepted and the 65th fails.
        if (stack_.size() < kMaxJsonDepth) return false;
        error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return true;
    }

    bool put(J&& v) { return put_ref(std::move(v)) != nullptr; }

    // Returns the stored value's address so that start_object and start_array can push it. An
    // array's address stays valid because nothing more is added to a parent while a child
    // container is open.
    J* put_ref(J&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        J& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // key() has already refused a key that the object holds, so this emplace always inserts a
        // new member.
        auto [it, inserted] = top.emplace(key_, std::move(v));
        return &it.value();
    }

    std::vector<J*> stack_;
    string_t key_;
};

template <class J>
Result<J> parse_strict(std::string_view text) {
    StrictSax<J> sax;
    // The final true asks for strict parsing, so anything but whitespace after the value fails.
    bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (!ok) return Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return std::move(sax.root);
}

// Walks a text the way the strict reader would, but lets anything pass inside the member `key`
// of the top-level object; stops at the first refusal elsewhere.
class FaultSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Only a view of the key is kept; the caller's text must outlive the walk.
    explicit FaultSax(std::string_view key) : key_(key) {}

    // Stays false when the top-level value is a scalar, which makes refused_only_inside return
    // false.
    bool top_is_object = false;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool string(string_t&) { return scalar(); }
    bool binary(binary_t&) { return scalar(); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Keys inside `key` go unchecked, so duplicates there pass. Outside, a repeated key refuses.
    // Only a member of the top-level object (one open level) named `key` arms next_inside_.
    bool key(string_t& k) {
        if (inside_ > 0) return true;
        if (!outside_.back().insert(k).second) return false;
        next_inside_ = outside_.size() == 1 && k == key_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // A scalar value consumes the flag, so it stays tied to the value that directly follows the
    // key.
    bool scalar() {
        next_inside_ = false;
        return true;
    }
    // Levels inside `key` are only counted, with no depth limit. Outside levels get the strict
    // reader's limit, because outside_.size() counts open levels just as stack_ does. For
    // {"a":{"x":1,"x":2}} with key "a", the inner object raises inside_ to 1 and the duplicate "x"
    // is ignored.
    bool open(bool object) {
        if (inside_ > 0 || next_inside_) {
            next_inside_ = false;
            ++inside_;
            return true;
        }
        if (outside_.empty()) top_is_object = object;
        if (outside_.size() >= kMaxJsonDepth) return false;
        outside_.emplace_back();  // an array's set stays empty
        return true;
    }
    // Inside levels always nest within outside ones, so they are closed first.
    bool close() {
        if (inside_ > 0) --inside_;
        else outside_.pop_back();
        return true;
    }

    std::string_view key_;
    std::vector<std::set<std::string>> outside_;  // the keys of each open level outside `key`
    std::size_t inside_ = 0;                      // open levels inside `key`
    bool next_inside_ = false;
};

// Only integers pass: a float such as 1.0 fails is_number_integer, and a negative signed value
// falls through to nullopt.
template <class J>
std::optional<std::uint64_t> u64_of(const J& v) {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.template get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// A value above To's maximum is refused rather than wrapped; 4294967296 gives nullopt for
// uint32_t.
template <class To, class J>
std::optional<To> narrow_u(const J& v) {
    auto u = u64_of(v);
    if (!u || *u > std::numeric_limits<To>::max()) return std::nullopt;
    return static_cast<To>(*u);
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_strict<Json>(text); }
Result<OrderedJson> parse_json_ordered(std::string_view text) { return parse_strict<OrderedJson>(text); }

// A text that the strict reader would accept also returns true. A syntax error makes parse_error
// return false, which gives false here.
bool refused_only_inside(std::string_view text, std::string_view key) {
    FaultSax sax(key);
    // nlohmann's SAX parser keeps its nesting in a vector, not on the call stack: any depth is safe
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    return ok && sax.top_is_object;
}

std::string to_message(const Json& value) {
    // An indent of -1 gives the compact form. The replace handler writes invalid UTF-8 as U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_file_text(const OrderedJson& value) {
    // dump adds no newline, hence no final newline in the file.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> as_u64(const Json& v) { return u64_of(v); }
std::optional<std::uint64_t> as_u64(const OrderedJson& v) { return u64_of(v); }
std::optional<std::uint32_t> as_u32(const Json& v) { return narrow_u<std::uint32_t>(v); }
std::optional<std::uint32_t> as_u32(const OrderedJson& v) { return narrow_u<std::uint32_t>(v); }
std::optional<std::uint16_t> as_u16(const Json& v) { return narrow_u<std::uint16_t>(v); }
std::optional<std::uint8_t> as_u8(const Json& v) { return narrow_u<std::uint8_t>(v); }

std::optional<std::int64_t> as_i64(const Json& v) {
    // is_number_integer is true for unsigned values too, so those are excluded here and
    // range-checked below. For example, 9223372036854775808 gives nullopt.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<std::int32_t> as_i32(const Json& v) {
    auto i = as_i64(v);
    // Narrows via the 64-bit reading, so an unsigned value within range is accepted too.
    if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*i);
}

const Json* member(const Json& obj, std::string_view key) {
    // Any non-object, including null, has no members.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string get_text(const Json& obj, std::string_view key) { return get_string(obj, key).value_or(""); }

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

// After this failure, find returns nullptr for every key, so no lookup touches a non-object.
RecordReader::RecordReader(const OrderedJson& obj) : obj_(obj) {
    if (!obj_.is_object()) fail("invalid type: expected a JSON object");
}

void RecordReader::fail(const std::string& msg) {
    // Only the first failure is kept; later mismatches leave that message as it is.
    if (!error_) error_ = Error(msg);
}

const OrderedJson* RecordReader::find(const char* key) {
    // Once an error is recorded, every accessor below returns its fallback without looking.
    if (error_) return nullptr;
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
}

std::optional<std::string> RecordReader::opt_string(const char* key) {
    const OrderedJson* v = find(key);
    // For optional fields, absence and null both read as none without an error. Any other
    // non-string type records an error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        fail(std::string("invalid type for `") + key + "`: expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::string RecordReader::req_string(const char* key) {
    const OrderedJson* v = find(key);
    // find returns nullptr both for absence and after an error. Checking error_ first keeps an
    // earlier failure from turning into a "missing field" report.
    if (error_) return {};
    if (!v) {
        fail(std::string("missing field `") + key + "`");
        return {};
    }
    if (!v->is_string()) {
        fail(std::string("invalid type for `") + key + "`: expected a string");
        return {};
    }
    return v->get<std::string>();
}

bool RecordReader::req_bool(const char* key) {
    const OrderedJson* v = find(key);
    if (error_) return false;
    if (!v) {
        fail(std::string("missing field `") + key + "`");
        return false;
    }
    if (!v->is_boolean()) {
        fail(std::string("invalid type for `") + key + "`: expected a boolean");
        return false;
    }
    return v->get<bool>();
}

bool RecordReader::bool_or(const char* key, bool fallback) {
    const OrderedJson* v = find(key);
    // Only absence takes the fallback; null is not checked and fails as "expected a boolean".
    if (error_ || !v) return fallback;
    if (!v->is_boolean()) {
        fail(std::string("invalid type for `") + key + "`: expected a boolean");
        return fallback;
    }
    return v->get<bool>();
}

std::uint64_t RecordReader::req_u64(const char* key) {
    const OrderedJson* v = find(key);
    if (error_) return 0;
    if (!v) {
        fail(std::string("missing field `") + key + "`");
        return 0;
    }
    auto u = as_u64(*v);
    // Negative, fractional and non-number values all fail here as "expected u64".
    if (!u) {
        fail(std::string("invalid type for `") + key + "`: expected u64");
        return 0;
    }
    return *u;
}

std::uint32_t RecordReader::req_u32(const char* key) {
    const OrderedJson* v = find(key);
    if (error_) return 0;
    if (!v) {
        fail(std::string("missing field `") + key + "`");
        return 0;
    }
    auto u = as_u32(*v);
    // A value above 4294967295 fails like a wrong type.
    if (!u) {
        fail(std::string("invalid type for `") + key + "`: expected u32");
        return 0;
    }
    return *u;
}

}  // namespace common
