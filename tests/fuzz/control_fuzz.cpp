// One message of the viewer's "input" channel through what the host reads of it: the bytes as
// UTF-8 text, the strict reader and the control-message record in both its forms. What the
// record reader accepts reads back the same from its object form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/core/json.h"
#include "common/os/os.h"
#include "fuzz_check.h"
#include "host/desktop/input_json.h"
#include "host/peer/control.h"

using common::Json;
using veloran::input::InputMsg;
using veloran::input::Mods;

namespace {

// Writes the key only when the value is set, so absent fields stay absent in the rebuilt object.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

Json mods_json(const Mods& m) {
    Json j = Json::object();
    put(j, "ctrl", m.ctrl);
    put(j, "shift", m.shift);
    put(j, "alt", m.alt);
    put(j, "meta", m.meta);
    return j;
}

// The object form that read_input_msg must read back into an equal record. q is written through
// unsigned so it goes out as a plain number.
Json msg_json(const InputMsg& m) {
    Json j{{"t", m.t}};
    put(j, "x", m.x);
    put(j, "y", m.y);
    put(j, "buttons", m.buttons);
    put(j, "ty", m.ty);
    put(j, "dx", m.dx);
    put(j, "dy", m.dy);
    put(j, "k", m.k);
    put(j, "down", m.down);
    if (m.mods) j["mods"] = mods_json(*m.mods);
    put(j, "id", m.id);
    put(j, "w", m.w);
    put(j, "h", m.h);
    put(j, "outW", m.outW);
    put(j, "outH", m.outH);
    put(j, "fps", m.fps);
    if (m.q) j["q"] = static_cast<unsigned>(*m.q);
    put(j, "text", m.text);
    return j;
}

void read_record(const Json& value) {
    if (auto msg = veloran::input::read_input_msg(value)) {
        // Goes through to_message and parse_json, so the round trip also covers serialising. The
        // re-parse of its own output is dereferenced directly.
        auto again = veloran::input::read_input_msg(*common::parse_json(common::to_message(msg_json(*msg))));
        FUZZ_CHECK(again && *again == *msg);
    }
    // Modifiers are read from the same value on their own, whether or not it reads as a whole
    // message.
    if (auto mods = veloran::input::read_mods(value)) {
        auto again = veloran::input::read_mods(mods_json(*mods));
        FUZZ_CHECK(again && *again == *mods);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // utf8_lossy runs first, so the parser only ever sees text that passes valid_utf8, as the next
    // check requires.
    const std::string text = veloran::peer::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(common::os::valid_utf8(text));
    auto parsed = common::parse_json(text);
    if (!parsed) return 0;
    (void)common::get_string(*parsed, "t");
    for (const char* key : {"m", "id", "text"}) (void)common::get_text(*parsed, key);
    read_record(*parsed);
    // Each member value is also fed to the numeric readers and to read_record, which reaches
    // records nested one level down.
    if (parsed->is_object()) {
        for (const auto& [key, value] : parsed->items()) {
            (void)key;
            (void)common::as_u64(value);
            (void)common::as_u32(value);
            (void)common::as_u8(value);
            read_record(value);
        }
    }
    return 0;
}
