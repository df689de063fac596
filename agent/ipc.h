// The window files: stanje.json (the agent's state, rewritten every 700 ms) and naredba.json
// (one command from the desktop window, taken and deleted).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.h"
#include "common/core/error.h"

namespace tamsic_agent::ipc {

inline constexpr const char* kLog = "tamsic_agent::ipc";

// The agent's folder (that of agent.json), and stanje.json and naredba.json in it.
std::filesystem::path folder();
std::filesystem::path state_path();
std::filesystem::path command_path();

// The status line ("poruka" in stanje.json): one text that either task may replace.
void set_status(std::string_view text);
std::string status_text();

struct Peer {
    std::string uid;
    std::string name;
    std::string via;
};

// The content of stanje.json; its keys, in this order: online, poruka (status), user, auth,
// greska (error), pid, azurirano (updated: seconds since 1970), peers.
struct StateFile {
    bool online = false;
    std::string status;
    std::string user;
    std::string auth;
    std::string error;
    std::uint32_t pid = 0;
    std::uint64_t updated = 0;
    std::vector<Peer> peers;
};
std::string state_text(const StateFile& s);

// The content of naredba.json; the keys are the field names.
struct WindowCommand {
    std::string t;
    std::string peerUid;
    std::vector<std::string> paths;
    bool enabled = false;
};
common::Result<WindowCommand> parse_command(std::string_view text);

// Starts the window-file task: every 700 ms it publishes stanje.json and takes naredba.json.
void spawn(runtime::SharedState state, runtime::Commands commands);
// One publication of stanje.json; errors are swallowed.
common::Task<void> publish(const runtime::SharedState& state);
// Takes one command from naredba.json, if there is one, onto the command queue.
void take_command(runtime::CommandQueue& commands);

// Larger command files are not read.
inline constexpr std::size_t kMaxCommandFile = 1 << 20;

}  // namespace tamsic_agent::ipc
