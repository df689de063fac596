// The agent task: one signalling session after another, the peer list, the window's commands,
// and the shared state that the window-file task publishes.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/config.h"
#include "agent/connections.h"
#include "common/async/async.h"
#include "common/core/json.h"

namespace tamsic_agent::runtime {

inline constexpr const char* kLog = "tamsic_agent::runtime";

struct PeerInfo {
    std::string uid;
    std::string name;
    std::optional<std::string> user;
    std::string via;
    bool operator==(const PeerInfo&) const = default;
};

// The most peers the agent keeps; the service may report more.
inline constexpr std::size_t kMaxPeers = 10000;

// The peers that the service reports: one entry per uid, in order of arrival, at most kMaxPeers.
class PeerList {
public:
    using const_iterator = std::list<PeerInfo>::const_iterator;

    PeerList() = default;
    PeerList(const PeerList& o) { *this = o; }
    PeerList& operator=(const PeerList& o);
    PeerList(PeerList&&) noexcept = default;
    PeerList& operator=(PeerList&&) noexcept = default;

    // Appends `p` at the end, dropping the entry of its uid. A new uid while the list is full is
    // ignored: false.
    bool push_back(PeerInfo p);
    void erase(const std::string& uid);
    PeerInfo* find(const std::string& uid);
    const PeerInfo* find(const std::string& uid) const;
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

private:
    std::list<PeerInfo> order_;
    std::unordered_map<std::string, std::list<PeerInfo>::iterator> by_uid_;
};

PeerInfo parse_peer(const common::Json& v);
// `full` (optional) is set when peers were ignored because the list was full.
PeerList parse_peers(const common::Json* v, bool* full = nullptr);

struct AgentState {
    PeerList peers;
    std::string user;
    std::string auth;
    std::string error;  // the last error text, "greska" in stanje.json
    bool online = false;
};
using SharedState = std::shared_ptr<common::RwGuarded<AgentState>>;

struct AgentCmd {
    struct Send {
        std::string uid;
        std::vector<std::filesystem::path> paths;
    };
    struct AutoAccept {
        bool enabled;
    };
    struct Quit {};
    std::variant<Send, AutoAccept, Quit> v;
};
// Unbounded; closed once the agent task has ended, so later pushes fail.
using CommandQueue = common::AsyncQueue<AgentCmd>;
using Commands = std::shared_ptr<CommandQueue>;
// The one-time password of the next "join".
using PassSlot = std::shared_ptr<common::AsyncGuarded<std::optional<std::string>>>;

struct AgentHandle {
    SharedState state;
    Commands commands;
    // The tasks of the agent's connections, which outlive its sessions (a batch goes on through
    // a reconnect and after "quit"): held for the life of the handle.
    std::shared_ptr<common::TaskGroup> tasks;
};

// The bounds on incoming connections come from connections::IncomingLimits::from_env().
AgentHandle spawn_agent(config::AgentConfig settings, std::optional<std::string> pass);

// `incoming` and `tasks` outlive the sessions: connections that peers opened live on after a
// session ends.
common::Task<void> run_agent_loop(config::AgentConfig settings, PassSlot pass, Commands commands, SharedState state,
                                  std::shared_ptr<connections::Incoming> incoming, std::shared_ptr<common::TaskGroup> tasks);

enum class SessionEnd { Reconnect, Quit };
common::Task<common::Result<SessionEnd>> run_session(config::AgentConfig& settings, const PassSlot& pass,
                                                     CommandQueue& commands, const SharedState& state,
                                                     const std::shared_ptr<connections::Incoming>& incoming,
                                                     const std::shared_ptr<common::TaskGroup>& agent_tasks);

// The login message: the slot's password with a stored user; else the stored token; else
// `env_pass` (TAMSIC_PASS, read at this login) with a stored user; else anonymous.
common::Json join_message(const config::AgentConfig& settings, const std::optional<std::string>& slot_pass,
                          const std::optional<std::string>& env_pass);

}  // namespace tamsic_agent::runtime
