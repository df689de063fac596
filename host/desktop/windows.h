// Top-level windows of the desktop: the enumeration, the viewer's sorted list, activation and
// resizing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/text.h"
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

// Visible, titled top-level windows of at least 120x80, not minimized, in enumeration order.
std::vector<WindowInfo> top_level_windows();
// The per-window step of top_level_windows: appends the window when it passes the tests. Always true.
bool add_window(std::int64_t hwnd, std::vector<WindowInfo>& list);
// A window id as a handle: an optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> handle_from_id(const std::string& id);

// The windows a viewer may pick: those of top_level_windows() of at least 64x64 with a title
// or an app, sorted by their lower-cased app, then title.
std::vector<WindowInfo> list_windows();
std::optional<WindowInfo> refresh_window(const std::string& id);
bool activate_window(const std::string& id);
bool resize_window(const std::string& id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
// the same list as displays::monitors()
std::vector<veloran::capture::DisplayInfo> compositor_monitors();

// the sort key of list_windows
using common::text::lowercase;

}  // namespace veloran::windows
