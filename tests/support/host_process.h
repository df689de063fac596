// Runs build/bin/veloran (or another program of the build) as a child process with its own
// configuration folder, capturing its output.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace testsupport {

std::filesystem::path bin_path(const std::string& program);

class HostProcess {
public:
    struct Options {
        std::vector<std::string> args;
        // added to (or, with a nullopt value, removed from) the test's own environment
        std::map<std::string, std::optional<std::string>> env;
        std::string stdin_text;  // fed on standard input, then closed
        std::filesystem::path program = bin_path("veloran");
    };

    // The config folder: XDG_CONFIG_HOME points at `config_home`.
    HostProcess(const std::filesystem::path& config_home, Options options);
    ~HostProcess();  // kills the process if it still runs
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    void interrupt();  // SIGINT
    void kill();
    // Exit code, or nullopt on time-out (or when it died of a signal: then -signal).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

    std::string out() const;  // standard output so far
    std::string err() const;
    // Waits until standard output holds `text`.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    TempDir logs_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `pred` every 20 ms until it holds or the time runs out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        ::usleep(20000);
    }
    return pred();
}

}  // namespace testsupport
