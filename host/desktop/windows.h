// Top-level windows of the desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/desktop/capture.h"

namespace veloran::windows {

struct WindowInfo {
    std::string id;  // the window handle as a signed decimal
    std::string title;
    std::string app;  // always empty here
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    bool minimized = false;
    bool operator==(const WindowInfo&) const = default;
};

std::vector<WindowInfo> list_windows();
std::optional<WindowInfo> refresh_window(const std::string& id);
bool activate_window(const std::string& id);
bool resize_window(const std::string& id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
// the same list as win::monitori()
std::vector<veloran::capture::DisplayInfo> monitori_kompozitora();

// Unicode lower-casing of UTF-8 text, the sort key of list_windows. Covers Latin (Basic,
// Latin-1, Extended-A/B, Extended Additional), Greek with final sigma, Cyrillic, Armenian,
// Georgian, Roman numerals, circled and fullwidth letters; other characters are kept.
std::string lowercase(std::string_view utf8);

// One PNG of the window's rectangle (defined with the JPEG frames).
common::Result<std::vector<std::uint8_t>> capture_window_png(const WindowInfo& w);

}  // namespace veloran::windows
