// One signalling session: connect, "join", then serve the ping timer, the window's commands
// and the service's messages, one at a time, until the connection ends or a command quits.
// Offers are answered in tasks of their own, within the bounds of connections::Incoming.
#include <map>

#include "agent/ipc.h"
#include "agent/connections.h"
#include "agent/runtime.h"
#include "agent/transfer.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "common/net/session_loop.h"

namespace tamsic_agent::runtime {
namespace asio = common::asio;
namespace session_loop = common::session_loop;
using common::Json;
using common::Task;

namespace {

// A batch is over: its sender closes the connection; one that stays is closed after this.
constexpr auto kAfterBatch = std::chrono::seconds(5);

struct Session {
    Session(config::AgentConfig& s, const SharedState& st, signal::SignalSender tx,
            std::shared_ptr<connections::Incoming> in, connections::Tasks t)
        : settings(s), state(st), sender(std::move(tx)), incoming(std::move(in)), tasks(std::move(t)) {}
    config::AgentConfig& settings;
    const SharedState& state;
    signal::SignalSender sender;
    // Answered connections, by offerer; they outlive the session.
    std::shared_ptr<connections::Incoming> incoming;
    // This session's own tasks, and the agent's that outlive it.
    connections::Tasks tasks;
    // The connection last dialled to each peer: only that peer's answer applies to it.
    std::map<std::string, connections::Pc> dialled;
    bool warned_full = false;

    void save() { (void)settings.save(); }
    void peer_list_full() {
        if (std::exchange(warned_full, true)) return;
        common::log::warn(kLog, "peer list full", {{"max", kMaxPeers}});
    }

    Task<std::optional<SessionEnd>> command(AgentCmd cmd);
    // A value ends the session.
    Task<std::optional<common::Result<SessionEnd>>> command_or_quit(std::optional<AgentCmd> cmd);
    Task<std::optional<common::Result<SessionEnd>>> frame(common::Received msg);
    Task<void> message(const Json& m);
    Task<void> hello(const Json& m);
    Task<void> relayed(const Json& m);
    void offer(const std::string& from, const Json& payload);
    Task<void> answer(const std::string& from, const Json& payload);
    Task<void> ice(const std::string& from, const Json& payload);
};

// One answered offer, on its own: the answer (after gathering), then the connection's watch
// until it is over, when its slot goes back.
Task<void> serve_offer(connections::Tasks tasks, std::shared_ptr<connections::Incoming> incoming, signal::SignalSender sender,
                       std::string from, Json sdp, std::filesystem::path dir) {
    auto live = std::make_shared<connections::Liveness>();
    auto answering = connections::answer_offer(std::move(tasks), connections::ice_from_turn(std::nullopt), std::move(sender), from,
                                       std::move(sdp), std::move(dir), live);
    auto pc = co_await std::move(answering);
    if (!pc) {
        common::log::warn(kLog, "answer_offer", {{"e", pc.error()}});
        incoming->give_back(from, nullptr);
        co_return;
    }
    incoming->attach(from, *pc);
    live->touch();
    co_await connections::watch_incoming(*pc, live, incoming->limits().idle, from);
    incoming->give_back(from, *pc);
    if (live->done) co_await common::sleep_for(kAfterBatch);
    (*pc)->close();
    connections::give_back_later();
}

const Json& member_or_empty(const Json& obj, const char* key) {
    static const Json empty = Json::object();
    const Json* m = common::member(obj, key);
    return m ? *m : empty;
}

Task<std::optional<SessionEnd>> Session::command(AgentCmd cmd) {
    if (auto* send = std::get_if<AgentCmd::Send>(&cmd.v)) {
        std::string label = send->uid;
        {
            auto st = co_await state->read();
            if (const PeerInfo* p = st->peers.find(send->uid)) label = p->name;
        }
        auto dial =
            connections::dial_and_send(tasks, connections::ice_from_turn(std::nullopt), sender, send->uid, label, std::move(send->paths));
        auto pc = co_await std::move(dial);
        if (pc) {
            ipc::set_status("Veza otvorena, prijenos ide.");
            // connections whose batch is over need no answer any more
            std::erase_if(dialled, [](const auto& d) {
                auto s = d.second->connection_state();
                return s == common::rtc::ConnectionState::Closed || s == common::rtc::ConnectionState::Failed;
            });
            dialled[send->uid] = std::move(*pc);
        } else {
            common::log::warn(kLog, "dial", {{"e", pc.error()}});
            ipc::set_status("Slanje nije uspjelo: " + pc.error().message());
            transfer::notify("Tamsic", pc.error().message());
        }
    } else if (auto* aa = std::get_if<AgentCmd::AutoAccept>(&cmd.v)) {
        settings.autoAccept = aa->enabled;
        save();
    } else {
        co_return SessionEnd::Quit;
    }
    co_return std::nullopt;
}

Task<void> Session::hello(const Json& m) {
    std::string auth = common::get_text(m, "auth");
    if (auto token = common::get_string(m, "token"); token && !token->empty()) {
        settings.token = *token;
        save();
    }
    if (auto user = common::get_string(m, "user")) {
        settings.user = *user;
        save();
    }
    bool full = false;
    auto peers = parse_peers(common::member(m, "peers"), &full);
    if (full) peer_list_full();
    {
        auto st = co_await state->write();
        st->online = true;
        st->auth = auth;
        st->user = settings.user.value_or("");
        st->peers = std::move(peers);
        st->error.clear();
    }
    common::log::info(kLog, "joined", {{"auth", auth}});
    if (auth == "bad-pass" || auth == "bad-input" || auth == "bad-token") transfer::notify("Tamsic — prijava", auth);
}

void Session::offer(const std::string& from, const Json& payload) {
    if (!settings.autoAccept) {
        transfer::notify("Tamsic sync isključen", "Uključi Sync u trayu da primiš datoteke.");
        return;
    }
    if (!incoming->take(from)) {
        common::log::warn(kLog, "too many incoming connections; offer ignored", {{"peer", from}});
        return;
    }
    std::filesystem::path dir;
    if (auto d = settings.ensure_sync_dir()) {
        dir = *d;
    } else {
        common::log::warn(kLog, "sync dir", {{"e", d.error()}});
        dir = settings.downloads();
    }
    // answered on its own, so that one peer's offers never hold up another's; the connection
    // outlives the session
    tasks.agent->spawn("serve offer",
                       serve_offer(tasks, incoming, sender, from, member_or_empty(payload, "sdp"), std::move(dir)));
}

Task<void> Session::answer(const std::string& from, const Json& payload) {
    auto it = dialled.find(from);
    if (it == dialled.end()) co_return;
    connections::Pc pc = it->second;
    auto desc = connections::parse_answer(member_or_empty(payload, "sdp"));
    if (!desc) {
        common::log::warn(kLog, "apply_answer", {{"e", desc.error()}});
        co_return;
    }
    // named before it is awaited: GCC 12 mishandles co_await inside a conditional expression
    auto set = pc->set_remote_description(*desc);
    if (auto s = co_await std::move(set); !s) common::log::warn(kLog, "apply_answer", {{"e", s.error()}});
}

Task<void> Session::ice(const std::string& from, const Json& payload) {
    const Json* cand = common::member(payload, "cand");
    if (!cand) co_return;
    // the peer's candidates belong to the connection dialled to it or to one it opened
    std::vector<connections::Pc> targets = incoming->of(from);
    if (auto it = dialled.find(from); it != dialled.end()) targets.push_back(it->second);
    for (const auto& pc : targets) {
        auto adding = connections::add_ice(pc, *cand);
        (void)co_await std::move(adding);
    }
}

Task<void> Session::relayed(const Json& m) {
    std::string from = common::get_text(m, "from");
    const Json& data = member_or_empty(m, "data");
    if (common::get_string(data, "t") != std::optional<std::string>("rtc")) co_return;
    const Json& payload = member_or_empty(data, "payload");
    auto kind = common::get_string(payload, "kind");
    if (!kind) co_return;
    if (*kind == "offer") offer(from, payload);
    else if (*kind == "answer") co_await answer(from, payload);
    else if (*kind == "ice") co_await ice(from, payload);
}

Task<void> Session::message(const Json& m) {
    auto t = common::get_string(m, "t");
    if (!t) co_return;
    if (*t == "hello") {
        co_await hello(m);
    } else if (*t == "error") {
        auto r = common::get_string(m, "reason");
        std::string reason = r ? *r : "error";
        common::log::warn(kLog, "server error", {{"reason", reason}});
        auto st = co_await state->write();
        st->error = reason;
    } else if (*t == "peer-joined") {
        const Json* p = common::member(m, "peer");
        if (!p) co_return;
        PeerInfo peer = parse_peer(*p);
        auto st = co_await state->write();
        if (!st->peers.push_back(std::move(peer))) peer_list_full();
    } else if (*t == "peer-left") {
        auto uid = common::get_string(m, "uid");
        if (!uid) co_return;
        auto st = co_await state->write();
        st->peers.erase(*uid);
    } else if (*t == "peer-renamed") {
        auto uid = common::get_string(m, "uid");
        auto name = common::get_string(m, "name");
        if (!uid || !name) co_return;
        auto st = co_await state->write();
        if (PeerInfo* p = st->peers.find(*uid)) p->name = *name;
    } else if (*t == "signal") {
        co_await relayed(m);
    }
    // "qr-ok" and everything else: nothing to do
}

// No command means the window's side of the queue is gone: the agent quits.
Task<std::optional<common::Result<SessionEnd>>> Session::command_or_quit(std::optional<AgentCmd> cmd) {
    if (!cmd) co_return SessionEnd::Quit;
    if (auto end = co_await command(std::move(*cmd))) co_return *end;
    co_return std::nullopt;
}

Task<std::optional<common::Result<SessionEnd>>> Session::frame(common::Received msg) {
    if (msg.kind == common::Received::Kind::End) co_return SessionEnd::Reconnect;
    if (msg.kind == common::Received::Kind::Failed) {
        // valid JSON that the strict reader refuses only for what a peer put in its
        // relayed "data": that peer's frame goes, the session stays
        if (msg.unparsed.empty() || !common::refused_only_inside(msg.unparsed, "data"))
            co_return common::Result<SessionEnd>(*msg.error);
        common::log::warn(kLog, "unreadable frame dropped", {{"e", *msg.error}});
        co_return std::nullopt;
    }
    co_await message(msg.value);
    co_return std::nullopt;
}

// The window's commands as a source of the session loop.
struct CommandSource {
    CommandQueue& commands;
    Session& session;
    std::optional<AgentCmd> cmd;

    bool poll() {
        if ((cmd = commands.try_pop())) return true;
        return commands.closed();
    }
    Task<void> wait() { return commands.wait(); }
    auto serve() { return session.command_or_quit(std::exchange(cmd, std::nullopt)); }
};

}  // namespace

Task<common::Result<SessionEnd>> run_session(config::AgentConfig& settings, const PassSlot& pass,
                                             CommandQueue& commands, const SharedState& state,
                                             const std::shared_ptr<connections::Incoming>& incoming,
                                             const std::shared_ptr<common::TaskGroup>& agent_tasks) {
    (void)settings.ensure_sync_dir();
    common::log::info(kLog, "tamsic sync folder", {{"dir", settings.downloads().string()}, {"sync", settings.autoAccept}});

    auto connected = co_await signal::SignalClient::connect(settings.signal);
    if (!connected) co_return connected.error();
    signal::SignalClient client = std::move(connected).value();

    std::optional<std::string> slot_pass;
    {
        auto slot = co_await pass->lock();
        slot_pass = std::exchange(*slot, std::nullopt);
    }
    std::optional<std::string> env_pass;
    if (!slot_pass && !settings.token) env_pass = common::os::env("TAMSIC_PASS");
    const Json join = join_message(settings, slot_pass, env_pass);
    if (auto s = co_await client.send(join); !s) co_return s.error();

    // the session's own tasks end with it, however it ends
    struct EndTasks {
        std::shared_ptr<common::TaskGroup> group;
        ~EndTasks() { group->close(); }
    } session_tasks{std::make_shared<common::TaskGroup>(kLog)};
    Session session(settings, state, client.sender(), incoming, connections::Tasks{session_tasks.group, agent_tasks});
    auto ex = co_await asio::this_coro::executor;
    auto ping = session_loop::pinger(ex, client);
    CommandSource command_source{commands, session, std::nullopt};
    session_loop::Frames frames(client, [&session](common::Received msg) { return session.frame(std::move(msg)); });
    co_return co_await session_loop::run<common::Result<SessionEnd>>(session_loop::AfterWake::PollAgain, ping,
                                                                      command_source, frames);
}

}  // namespace tamsic_agent::runtime
