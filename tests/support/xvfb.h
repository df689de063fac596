// An X server of the test's own: `Xvfb -displayfd` picks a free display number, so tests can
// run in parallel. Optionally with openbox as window manager (EWMH: _NET_CLIENT_LIST,
// _NET_ACTIVE_WINDOW, _NET_MOVERESIZE_WINDOW).
//
//   testsupport::Xvfb x(/*with_wm=*/true);
//   testsupport::UseDisplay use(x);   // DISPLAY=:N for this scope (child processes inherit it)
//
// The constructor fails the test (ADD_FAILURE) and leaves ok() false when the server does not
// come up within 30 s. The server runs with -noreset, so it keeps its state (windows, RandR
// monitors) when its last client goes. The destructor ends openbox and the server.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/env.h"

namespace testsupport {

class Xvfb {
public:
    explicit Xvfb(bool with_wm = false, const std::string& screen = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    bool wait_for_wm();

    std::string display_;
    pid_t server_ = -1;
    pid_t wm_ = -1;
};

// Sets DISPLAY to the server's display for its lifetime.
class UseDisplay {
public:
    explicit UseDisplay(const Xvfb& x) : env_("DISPLAY", x.display()) {}

private:
    ScopedEnv env_;
};

}  // namespace testsupport
