// The viewer's keyboard, pointer and wheel messages turned into INPUT records for SendInput.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/core/error.h"
#include "host/desktop/capture.h"

namespace veloran::input {

struct Mods {
    std::optional<bool> ctrl, shift, alt, meta;
    bool operator==(const Mods&) const = default;
};

// One control message; the fields after `mods` serve the other message types.
struct InputMsg {
    std::string t;
    std::optional<double> x, y;
    std::optional<std::int32_t> buttons;
    std::optional<std::string> ty;
    std::optional<double> dx, dy;
    std::optional<std::string> k;
    std::optional<bool> down;
    std::optional<Mods> mods;
    std::optional<std::string> id;
    std::optional<std::uint32_t> w, h, outW, outH, fps;
    std::optional<std::uint8_t> q;
    std::optional<std::string> text;
    bool operator==(const InputMsg&) const = default;
};

// One key event (named key, F1..F12, or one character). Always succeeds.
common::Status handle_key(const InputMsg& msg);
// A move; "down" adds a button press, "up" is a release where the pointer is.
void handle_pointer(const capture::Viewport& viewport, const InputMsg& msg);
// A move followed by a vertical wheel event.
void handle_wheel(const capture::Viewport& viewport, const InputMsg& msg);
// A desktop pixel as fractions (0..1) of the bounding box of all monitors.
std::pair<double, double> desktop_fraction(std::int32_t px, std::int32_t py);

}  // namespace veloran::input
