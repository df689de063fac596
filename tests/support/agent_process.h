// One `tamsic` agent for tests: its own configuration and home folders (so its sync folder is
// home/Downloads/Tamsic), its settings written before start, and access to its window files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/json.h"
#include "support/host_process.h"
#include "support/tempdir.h"

namespace testsupport {

class AgentProcess {
public:
    AgentProcess();
    ~AgentProcess();

    std::filesystem::path config_dir() const { return root_.path() / "cfg" / "tamsic"; }
    std::filesystem::path agent_json() const { return config_dir() / "agent.json"; }
    std::filesystem::path state_file() const { return config_dir() / "stanje.json"; }
    std::filesystem::path command_file() const { return config_dir() / "naredba.json"; }
    std::filesystem::path sync_dir() const { return root_.path() / "home" / "Downloads" / "Tamsic"; }
    std::filesystem::path scratch() const { return root_.path() / "scratch"; }

    // agent.json as given, or in the agent's own format with an empty signal address (so that
    // TAMSIC_SIGNAL names the service).
    void write_text_settings(const std::string& text);
    struct Settings {
        std::string name;
        std::optional<std::string> user = {}, token = {};
        bool sync = true;
    };
    void write_settings(const Settings& settings);

    // Starts build/bin/tamsic with TAMSIC_SIGNAL = signal (when given) and `env` on top.
    void start(const std::optional<std::string>& signal, std::map<std::string, std::optional<std::string>> env = {});
    HostProcess& process() { return *proc_; }
    std::string out() const { return proc_ ? proc_->out() : std::string(); }
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void kill();

    // stanje.json as it stands (empty while there is none) and parsed (null while it is not JSON).
    std::string state_text() const;
    common::Json state() const;
    // Polls stanje.json until `pred` holds for its parsed content.
    template <class Pred>
    bool wait_state(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return eventually([&] {
            auto s = state();
            return s.is_object() && pred(s);
        }, timeout);
    }
    // Writes naredba.json whole (through a rename, so the agent never reads half of it) and waits
    // until the agent has taken it.
    bool command(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    TempDir root_;
    std::unique_ptr<HostProcess> proc_;
};

// A "send" command for naredba.json.
std::string send_command(const std::string& to, const std::vector<std::filesystem::path>& paths);
// What a sync folder holds besides its own two files (hidden entries too), sorted.
std::vector<std::string> received_files(const std::filesystem::path& dir);

}  // namespace testsupport
