// The host's Windows calls, over the platform layer of host/win/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop/capture.h"
#include "host/platform/platform.h"
#include "host/desktop/windows.h"

namespace veloran::win {

// Every monitor in enumeration order; never empty (a 1920x1080 fallback row).
std::vector<capture::DisplayInfo> monitori();
// The per-monitor step of monitori: appends one row for a readable monitor. Always true.
bool skupi_monitor(const std::optional<MonitorRecord>& info, std::vector<capture::DisplayInfo>& list);

// Visible, titled top-level windows of at least 120x80, not minimized, in enumeration order.
std::vector<windows::WindowInfo> prozori();
// The per-window step of prozori: appends the window when it passes the tests. Always true.
bool skupi_prozor(std::int64_t hwnd, std::vector<windows::WindowInfo>& list);
// A window id as a handle: an optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> hwnd_iz(const std::string& id);
// The Yes/No consent box; true only for Yes.
bool potvrdi(const std::string& text);
// Puts the text on the clipboard; true when the tool ended with exit code 0.
bool u_medjuspremnik(const std::string& text);

}  // namespace veloran::win
