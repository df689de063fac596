// The monitors of the desktop, as the platform layer enumerates them.
#pragma once

#include <optional>
#include <vector>

#include "host/desktop/capture.h"
#include "host/platform/platform.h"

namespace veloran::displays {

// Every monitor in enumeration order; never empty (a 1920x1080 fallback row).
std::vector<capture::DisplayInfo> monitors();
// The per-monitor step of monitors: appends one row for a readable monitor. Always true.
bool add_monitor(const std::optional<platform::MonitorRecord>& info, std::vector<capture::DisplayInfo>& list);

}  // namespace veloran::displays
