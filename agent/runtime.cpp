#include "agent/runtime.h"

#include "agent/ipc.h"
#include "common/log.h"
#include "common/os.h"

namespace tamsic_agent::runtime {
using common::Json;
using common::Task;

namespace {

std::string text_or(const Json& obj, const char* key, const char* fallback) {
    auto s = common::get_string(obj, key);
    return s ? *s : std::string(fallback);
}

}  // namespace

PeerInfo parse_peer(const Json& v) {
    PeerInfo p{"", "?", std::nullopt, "net"};
    if (!v.is_object()) return p;
    p.uid = text_or(v, "uid", "");
    p.name = text_or(v, "name", "?");
    p.user = common::get_string(v, "user");
    p.via = text_or(v, "via", "net");
    return p;
}

std::vector<PeerInfo> parse_peers(const Json* v) {
    std::vector<PeerInfo> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) out.push_back(parse_peer(e));
    return out;
}

Json join_message(const config::AgentConfig& settings, const std::optional<std::string>& slot_pass,
                  const std::optional<std::string>& env_pass) {
    Json join{{"t", "join"}, {"name", settings.name}};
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

Task<void> run_agent_loop(config::AgentConfig settings, PassSlot pass, Commands commands, SharedState state) {
    for (;;) {
        auto end = co_await run_session(settings, pass, *commands, state);
        if (end && *end == SessionEnd::Quit) break;
        if (end) {
            common::log::warn(kLog, "session ended; reconnect in 2s");
            co_await common::sleep_for(std::chrono::seconds(2));
            continue;
        }
        common::log::warn(kLog, "session error; retry in 3s", {{"e", end.error()}});
        {
            auto st = co_await state->write();
            st->greska = end.error().message();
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
    auto slot = std::make_shared<common::AsyncGuarded<std::optional<std::string>>>(std::move(pass));
    auto& io = common::Runtime::current().io();
    // the session races its sources with `||`: each task on a strand of its own
    common::spawn_detached(common::asio::make_strand(io), run_agent_loop(std::move(settings), slot, commands, state));
    ipc::spawn(state, commands);
    return AgentHandle{state, commands};
}

}  // namespace tamsic_agent::runtime
