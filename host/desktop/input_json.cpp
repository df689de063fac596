// Reading InputMsg and Mods from JSON, field by field from a table.
#include "host/desktop/input_json.h"

#include <array>
#include <string_view>

namespace veloran::input {
namespace {

using common::Json;

// Each setter takes a non-null value and reports whether its kind and range fit.
bool set_text(std::optional<std::string>& out, const Json& v) {
    // A value of another kind returns false and leaves `out` as it was; this holds for each
    // setter.
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
bool set_bool(std::optional<bool>& out, const Json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
bool set_float(std::optional<double>& out, const Json& v) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}
// The converter checks both the kind and the range, so one template serves the i32, u32 and u8
// fields. A falsy result rejects the field.
template <class T, class F>
bool set_int(std::optional<T>& out, const Json& v, F convert) {
    auto r = convert(v);
    if (!r) return false;
    out = *r;
    return true;
}

using ModsField = bool (*)(Mods&, const Json&);
// The array form of Mods uses this order, so [true, null, null, false] sets ctrl and meta and
// leaves shift and alt absent.
constexpr std::array<std::pair<std::string_view, ModsField>, 4> kModsFields{{
    {"ctrl", [](Mods& m, const Json& v) { return set_bool(m.ctrl, v); }},
    {"shift", [](Mods& m, const Json& v) { return set_bool(m.shift, v); }},
    {"alt", [](Mods& m, const Json& v) { return set_bool(m.alt, v); }},
    {"meta", [](Mods& m, const Json& v) { return set_bool(m.meta, v); }},
}};

// A nested Mods may itself be in object or array form. When it fails, `out` becomes nullopt and
// the whole message is rejected.
bool set_mods(std::optional<Mods>& out, const Json& v) {
    out = read_mods(v);
    return out.has_value();
}

using MsgField = bool (*)(InputMsg&, const Json&);
// The entry order gives each field's position in the array form, which must have 18 elements.
// Index 0 is "t", which read_input_msg requires through seen[0].
constexpr std::array<std::pair<std::string_view, MsgField>, 18> kMsgFields{{
    {"t", [](InputMsg& m, const Json& v) {
         // `t` is a plain string, not an optional, so it is read into a temporary and moved in
         // only after the kind check.
         std::optional<std::string> t;
         if (!set_text(t, v)) return false;
         m.t = std::move(*t);
         return true;
     }},
    {"x", [](InputMsg& m, const Json& v) { return set_float(m.x, v); }},
    {"y", [](InputMsg& m, const Json& v) { return set_float(m.y, v); }},
    {"buttons", [](InputMsg& m, const Json& v) { return set_int(m.buttons, v, [](const Json& j) { return common::as_i32(j); }); }},
    {"ty", [](InputMsg& m, const Json& v) { return set_text(m.ty, v); }},
    {"dx", [](InputMsg& m, const Json& v) { return set_float(m.dx, v); }},
    {"dy", [](InputMsg& m, const Json& v) { return set_float(m.dy, v); }},
    {"k", [](InputMsg& m, const Json& v) { return set_text(m.k, v); }},
    {"down", [](InputMsg& m, const Json& v) { return set_bool(m.down, v); }},
    {"mods", [](InputMsg& m, const Json& v) { return set_mods(m.mods, v); }},
    {"id", [](InputMsg& m, const Json& v) { return set_text(m.id, v); }},
    {"w", [](InputMsg& m, const Json& v) { return set_int(m.w, v, [](const Json& j) { return common::as_u32(j); }); }},
    {"h", [](InputMsg& m, const Json& v) { return set_int(m.h, v, [](const Json& j) { return common::as_u32(j); }); }},
    {"outW", [](InputMsg& m, const Json& v) { return set_int(m.outW, v, [](const Json& j) { return common::as_u32(j); }); }},
    {"outH", [](InputMsg& m, const Json& v) { return set_int(m.outH, v, [](const Json& j) { return common::as_u32(j); }); }},
    {"fps", [](InputMsg& m, const Json& v) { return set_int(m.fps, v, [](const Json& j) { return common::as_u32(j); }); }},
    {"q", [](InputMsg& m, const Json& v) { return set_int(m.q, v, [](const Json& j) { return common::as_u8(j); }); }},
    {"text", [](InputMsg& m, const Json& v) { return set_text(m.text, v); }},
}};

// Reads a record in object or array form; `seen[i]` tells which fields had a non-null value.
template <class R, std::size_t N>
bool read_record(R& rec, const Json& value, const std::array<std::pair<std::string_view, bool (*)(R&, const Json&)>, N>& fields,
                 std::array<bool, N>& seen) {
    seen.fill(false);
    // A null counts as absent: it is not marked seen and its setter is not called, so {"x": null}
    // leaves x empty.
    auto take = [&](std::size_t i, const Json& v) {
        if (v.is_null()) return true;
        seen[i] = true;
        return fields[i].second(rec, v);
    };
    if (value.is_object()) {
        // The key is compared against each table entry in turn. A key that matches no entry is
        // passed over without error.
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].first == it.key()) {
                    // One bad value for a known key rejects the whole record. Fields set before it
                    // stay in `rec`, but the callers discard `rec` on false.
                    if (!take(i, it.value())) return false;
                    break;
                }
            }
        }
        return true;
    }
    if (value.is_array()) {
        if (value.size() != N) return false;
        for (std::size_t i = 0; i < N; ++i)
            if (!take(i, value[i])) return false;
        return true;
    }
    // Any other JSON kind, such as a number or a string, is not a record.
    return false;
}

}  // namespace

std::optional<Mods> read_mods(const Json& value) {
    Mods m;
    std::array<bool, 4> seen{};
    if (!read_record(m, value, kModsFields, seen)) return std::nullopt;
    return m;
}

std::optional<InputMsg> read_input_msg(const Json& value) {
    InputMsg m;
    std::array<bool, 18> seen{};
    // A record that passes but lacks "t", or has "t": null, is still rejected. For example, {} and
    // {"t": null} both give nullopt.
    if (!read_record(m, value, kMsgFields, seen) || !seen[0]) return std::nullopt;
    return m;
}

}  // namespace veloran::input
