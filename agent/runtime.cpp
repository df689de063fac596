// The agent's state and peer list, the login message, and the loop of signalling sessions.
#include "agent/runtime.h"

#include "agent/ipc.h"
#include "common/core/log.h"
#include "common/os/os.h"

namespace tamsic_agent::runtime {
using common::Json;
using common::Task;

namespace {

// The key's string value, or `fallback` when get_string yields none (missing key or not a string).
std::string text_or(const Json& obj, const char* key, const char* fallback) {
    auto s = common::get_string(obj, key);
    return s ? *s : std::string(fallback);
}

}  // namespace

PeerInfo parse_peer(const Json& v) {
    // A value that is not an object gives this entry as it stands; in an object, each missing key
    // falls back on its own, so {"uid":"a"} gives uid "a", name "?", no user, via "net".
    PeerInfo p{"", "?", std::nullopt, "net"};
    if (!v.is_object()) return p;
    p.uid = text_or(v, "uid", "");
    p.name = text_or(v, "name", "?");
    p.user = common::get_string(v, "user");
    p.via = text_or(v, "via", "net");
    return p;
}

PeerList& PeerList::operator=(const PeerList& o) {
    // Without this check, the clears below would empty `o` itself before it is copied.
    if (this == &o) return *this;
    order_.clear();
    by_uid_.clear();
    // The index is rebuilt through push_back instead of copied, because by_uid_'s iterators point
    // into the list they were made for; copied ones would still point into `o`.
    for (const auto& p : o) push_back(p);
    return *this;
}

bool PeerList::push_back(PeerInfo p) {
    // A known uid is removed and appended again, so it moves to the end and the size stays the
    // same; only a new uid is checked against kMaxPeers, so a list of 10000 still takes updates
    // for its own uids.
    if (auto it = by_uid_.find(p.uid); it != by_uid_.end()) {
        order_.erase(it->second);
        by_uid_.erase(it);
    } else if (order_.size() >= kMaxPeers) {
        return false;
    }
    order_.push_back(std::move(p));
    // Keyed by the list's copy, since `p` has been moved from; std::list iterators stay valid
    // through later inserts and erases of other nodes.
    by_uid_.emplace(order_.back().uid, std::prev(order_.end()));
    return true;
}

void PeerList::erase(const std::string& uid) {
    if (auto it = by_uid_.find(uid); it != by_uid_.end()) {
        order_.erase(it->second);
        by_uid_.erase(it);
    }
}

PeerInfo* PeerList::find(const std::string& uid) {
    auto it = by_uid_.find(uid);
    // The pointer stays valid until that uid is erased, pushed again or the list is reassigned.
    return it == by_uid_.end() ? nullptr : &*it->second;
}

const PeerInfo* PeerList::find(const std::string& uid) const {
    auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? nullptr : &*it->second;
}

PeerList parse_peers(const Json* v, bool* full) {
    PeerList out;
    // Null or non-array input gives an empty list; `*full` is only ever set to true, never
    // cleared.
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (!out.push_back(parse_peer(e)) && full) *full = true;
    return out;
}

Json join_message(const config::AgentConfig& settings, const std::optional<std::string>& slot_pass,
                  const std::optional<std::string>& env_pass) {
    Json join{{"t", "join"}, {"name", settings.name}};
    // A slot password takes precedence even without a stored user: then neither token nor pass is
    // sent and the join is anonymous.
    if (slot_pass) {
        // a one-time password goes with the stored user only; the token stays home either way
        if (settings.user) {
            join["user"] = *settings.user;
            join["pass"] = *slot_pass;
        }
    } else if (settings.token) {
        join["token"] = *settings.token;
    } else if (env_pass && settings.user) {
        join["user"] = *settings.user;
        join["pass"] = *env_pass;
    }
    return join;
}

Task<void> run_agent_loop(config::AgentConfig settings, PassSlot pass, Commands commands, SharedState state,
                          std::shared_ptr<connections::Incoming> incoming, std::shared_ptr<common::TaskGroup> tasks) {
    for (;;) {
        // Quit stops the loop, any other end retries after 2 s, and an error retries after 3 s.
        auto end = co_await run_session(settings, pass, *commands, state, incoming, tasks);
        if (end && *end == SessionEnd::Quit) break;
        if (end) {
            common::log::warn(kLog, "session ended; reconnect in 2s");
            co_await common::sleep_for(std::chrono::seconds(2));
            continue;
        }
        common::log::warn(kLog, "session error; retry in 3s", {{"e", end.error()}});
        {
            auto st = co_await state->write();
            // with its causes: "connect {}" alone would not say why
            st->error = end.error().full();
            st->online = false;
        }
        co_await common::sleep_for(std::chrono::seconds(3));
    }
    // nobody takes commands any more: the window's later pushes fail
    commands->close();
}

AgentHandle spawn_agent(config::AgentConfig settings, std::optional<std::string> pass) {
    AgentState start;
    start.user = settings.user.value_or("");
    auto state = std::make_shared<common::RwGuarded<AgentState>>(std::move(start));
    auto commands = std::make_shared<CommandQueue>();
    // The password waits here for the next session's join.
    auto slot = std::make_shared<common::AsyncGuarded<std::optional<std::string>>>(std::move(pass));
    auto& io = common::Runtime::current().io();
    auto tasks = std::make_shared<common::TaskGroup>(kLog);
    // the session races its sources with `||`: each task on a strand of its own. Detached: the
    // loop is the agent itself, for the life of the process.
    common::spawn_detached(common::asio::make_strand(io),
                           run_agent_loop(std::move(settings), slot, commands, state,
                                          std::make_shared<connections::Incoming>(connections::IncomingLimits::from_env()), tasks));
    // The window-file task shares this state and queue with the loop.
    ipc::spawn(state, commands);
    // Holding `tasks` in the handle keeps the connections' task group alive beyond each session.
    return AgentHandle{state, commands, tasks};
}

}  // namespace tamsic_agent::runtime
