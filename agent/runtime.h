// The agent task: one signalling session after another, the peer list, the window's commands,
// and the shared state that the window-file task publishes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/config.h"
#include "common/async.h"
#include "common/json.h"

namespace tamsic_agent::runtime {

inline constexpr const char* kLog = "tamsic_agent::runtime";

struct PeerInfo {
    std::string uid;
    std::string name;
    std::optional<std::string> user;
    std::string via;
    bool operator==(const PeerInfo&) const = default;
};
PeerInfo parse_peer(const common::Json& v);
std::vector<PeerInfo> parse_peers(const common::Json* v);

struct AgentState {
    std::vector<PeerInfo> peers;
    std::string user;
    std::string auth;
    std::string greska;
    bool online = false;
};
using SharedState = std::shared_ptr<common::RwGuarded<AgentState>>;

struct AgentCmd {
    struct Send {
        std::string uid;
        std::vector<std::filesystem::path> paths;
    };
    struct Login {
        std::string user;
        std::string pass;
    };
    struct AutoAccept {
        bool enabled;
    };
    struct Quit {};
    std::variant<Send, Login, AutoAccept, Quit> v;
};
// Unbounded; closed once the agent task has ended, so later pushes fail.
using CommandQueue = common::AsyncQueue<AgentCmd>;
using Commands = std::shared_ptr<CommandQueue>;
// The one-time password of the next "join".
using PassSlot = std::shared_ptr<common::AsyncGuarded<std::optional<std::string>>>;

struct AgentHandle {
    SharedState state;
    Commands commands;
};

AgentHandle spawn_agent(config::AgentConfig settings, std::optional<std::string> pass);

common::Task<void> run_agent_loop(config::AgentConfig settings, PassSlot pass, Commands commands, SharedState state);

enum class SessionEnd { Reconnect, Quit };
common::Task<common::Result<SessionEnd>> run_session(config::AgentConfig& settings, const PassSlot& pass,
                                                     CommandQueue& commands, const SharedState& state);

// The login message: the slot's password with a stored user; else the stored token; else
// `env_pass` (TAMSIC_PASS, read at this login) with a stored user; else anonymous.
common::Json join_message(const config::AgentConfig& settings, const std::optional<std::string>& slot_pass,
                          const std::optional<std::string>& env_pass);

}  // namespace tamsic_agent::runtime
