// The session state's start: the display the session starts on and its viewport.
#include "host/session/state.h"

namespace veloran {

capture::DisplayInfo choose_display(const std::vector<capture::DisplayInfo>& list) {
    for (const auto& d : list)
        if (d.primary) return d;
    if (!list.empty()) return list.front();
    return capture::fallback_display();
}

SessionState::SessionState(HostConfig cfg, std::vector<capture::DisplayInfo> list)
    : config(std::move(cfg)),
      displays(std::move(list)),
      viewport(capture::Viewport::from_display(choose_display(displays), config.saver)),
      display(choose_display(displays)),
      last_input(Clock::now()),
      last_activation(Clock::now() - std::chrono::seconds(10)),
      last_move(Clock::now()) {}

}  // namespace veloran
