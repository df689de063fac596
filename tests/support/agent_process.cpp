/*
 * Gives each test agent its own folder tree under a temporary root and drives the agent process
 * through files in it. The constructor makes the folders, the settings writers fill agent.json,
 * and `start` launches the program with HOME pointed into that root. Commands go in by renaming a
 * whole file onto naredba.json and count as taken once the agent has removed it.
 */
#include "support/agent_process.h"

#include <algorithm>

#include "agent/config.h"

namespace testsupport {
namespace fs = std::filesystem;

// The folders exist from construction on, so settings can be written before `start`.
AgentProcess::AgentProcess() {
    fs::create_directories(config_dir());
    fs::create_directories(scratch());
    fs::create_directories(root_.path() / "home");
}

AgentProcess::~AgentProcess() = default;

void AgentProcess::write_text_settings(const std::string& text) { write_text(agent_json(), text); }
void AgentProcess::write_settings(const Settings& s) {
    tamsic_agent::config::AgentConfig c;
    c.name = s.name;
    c.user = s.user;
    c.token = s.token;
    c.autoAccept = s.sync;
    write_text_settings(c.to_file_text().value());
}

void AgentProcess::start(const std::optional<std::string>& signal, std::map<std::string, std::optional<std::string>> env) {
    HostProcess::Options o;
    o.program = bin_path("tamsic");
    // XDG_DOWNLOAD_DIR and TAMSIC_PASS are passed as nullopt. The caller's `env` is applied after
    // them and can override any of these entries.
    o.env = {{"HOME", (root_.path() / "home").string()}, {"XDG_DOWNLOAD_DIR", std::nullopt}, {"TAMSIC_PASS", std::nullopt}};
    if (signal) o.env["TAMSIC_SIGNAL"] = *signal;
    for (auto& [k, v] : env) o.env[k] = v;
    // Assigning here destroys any process an earlier `start` left in `proc_`.
    proc_ = std::make_unique<HostProcess>(root_.path() / "cfg", std::move(o));
}

bool AgentProcess::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return proc_ && proc_->wait_output(text, timeout);
}

void AgentProcess::kill() {
    if (proc_) proc_->kill();
}

std::string AgentProcess::state_text() const { return read_text(state_file()); }

common::Json AgentProcess::state() const {
    auto j = common::parse_json(state_text());
    return j ? *j : common::Json();
}

bool AgentProcess::command(const std::string& text, std::chrono::milliseconds timeout) {
    // The temporary file sits in scratch, under the same root as the configuration folder, so the
    // rename puts the whole text in place at once.
    fs::path tmp = scratch() / "naredba.json.new";
    write_text(tmp, text);
    fs::rename(tmp, command_file());
    // True only means the agent removed the file within the timeout, not that the command
    // succeeded.
    return eventually([&] { return !fs::exists(command_file()); }, timeout);
}

std::string send_command(const std::string& to, const std::vector<fs::path>& paths) {
    common::Json list = common::Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return common::to_message(common::Json{{"t", "send"}, {"peerUid", to}, {"paths", list}});
}

std::vector<std::string> received_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload, a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto n = e.path().filename().string();
        if (n != ".tamsic-sync" && n != "README.txt") out.push_back(n);
    }
    // The list is sorted so tests can compare it with a fixed list whatever the directory order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
