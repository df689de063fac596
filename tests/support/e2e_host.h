// A veloran host under test, end to end: an Xvfb of its own, the test signalling service with
// the auto-host script, and build/bin/veloran as a child process on that display with its own
// configuration folder.
//
//   E2eHost h({.unattended = true});
//   ASSERT_TRUE(h.start()) << h.output();     // waits until the host has registered
//   ... viewers connect to h.svc.url("/viewer") ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/signal_service.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace testsupport {

class E2eHost {
public:
    struct Options {
        bool unattended = true;
        bool with_wm = false;                // openbox, for window lists and the consent box
        std::string screen = "1280x1024x24";
        bool paint_root = true;              // striped root window instead of plain black
        std::string web_dir;                 // served over plain HTTP by the service
        // added to (nullopt: removed from) the host's environment
        std::map<std::string, std::optional<std::string>> env;
    };

    explicit E2eHost(Options options);
    E2eHost() : E2eHost(Options{}) {}
    ~E2eHost();
    E2eHost(const E2eHost&) = delete;
    E2eHost& operator=(const E2eHost&) = delete;

    // Starts the host and waits until it announced itself ("host-hello"); false on time-out.
    bool start();
    // The host's standard output and error so far, for failure messages.
    std::string output() const;
    // Waits until the host's log holds `text`.
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Waits for the host's consent box on the test's display (needs with_wm) and presses Return
    // (Yes) or Escape (No) in it with xdotool until it closes; false when no box showed up or
    // it stayed open.
    bool answer_consent(bool yes, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    const Options opt;
    Xvfb x;
    SignalService svc;
    TempDir home;
    std::unique_ptr<HostProcess> host;
    ConnPtr host_conn;  // the host's signalling connection, once registered
};

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& cmd);

// A folder with a stand-in ffmpeg for PATH: "-encoders" lists libx264 and every encoder run
// fails at once, while single-frame grabs are handed to the real ffmpeg.
class FailingFfmpeg {
public:
    FailingFfmpeg();
    std::string dir() const { return dir_.path().string(); }
    // PATH with the stand-in first.
    std::string path_env() const;

private:
    TempDir dir_;
    std::string real_;
};

}  // namespace testsupport
