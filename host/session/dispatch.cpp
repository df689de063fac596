// What the host does with each message of its signalling service.
#include "host/session/dispatch.h"

#include "common/core/log.h"
#include "host/app/status.h"
#include "host/peer/peer_session.h"
#include "host/session/consent.h"

namespace veloran {
namespace log = common::log;
using common::Error;
using common::Json;
using common::Status;
using common::Task;

namespace {

constexpr const char* T = "veloran";

// A token that a step requires; fails with "token" when none is stored.
common::Result<std::string> stored_token() {
    auto cfg = HostConfig::load();
    if (!cfg) return cfg.error();
    if (!cfg->token) return Error("token");
    return *cfg->token;
}

bool sender_allowed(SessionState& state, const std::string& from) {
    if (state.config.unattended) return true;
    auto viewer = state.viewer_id.get();
    return viewer && *viewer == from;
}

// Runs in the session's group: when the session ends, the wait for the box ends with
// operation_aborted, which the group that cancelled it keeps out of the log, and nothing is sent.
Task<void> call_confirmation(std::string from, std::string user, std::string name, std::string token,
                             bool unattended, SignalSender sender) {
    const std::string who = !user.empty() ? user : name;
    const bool yes = co_await consent::ask_user(who);
    Json reply = yes ? Json{{"t", "call-accept"}, {"token", token}, {"viewerUid", from}, {"trust", unattended}}
                     : Json{{"t", "call-reject"}, {"token", token}, {"viewerUid", from}};
    if (auto s = co_await send_shared(sender, reply); !s)
        log::warn(T, "odgovor na poziv nije poslan", {{"e", s.error()}});
    if (yes)
        consent::notify("Veloran", "Sesija odobrena: " + who);
    else
        log::info(T, "poziv odbijen");
}

Task<Status> on_auth(SignalClient& client, SessionState& state, const Json& msg) {
    const std::string outcome = common::get_text(msg, "rez");
    if (outcome != "ok" && outcome != "created") {
        const std::string text = "auth failed: " + outcome;
        set_phase("error", false, text, std::nullopt, std::nullopt, std::nullopt);
        co_return Error(text);
    }
    auto token = common::get_string(msg, "token");
    if (!token) co_return Error("token");
    const std::string user = common::get_text(msg, "user");

    HostConfig copy = state.config;
    copy.token = *token;
    copy.user = user;
    copy.pass.reset();
    if (auto s = copy.save(); !s) co_return s;
    set_phase("auth", false, std::nullopt, user, copy.deviceId, copy.name);

    auto cfg = HostConfig::load();
    if (!cfg) co_return cfg.error();
    if (!cfg->deviceId) {
        set_phase("register", false, std::nullopt, user, std::nullopt, cfg->name);
        const Json reg{{"t", "device-register"}, {"token", *token}, {"name", cfg->name}};
        co_return co_await client.send(reg);
    }
    co_return co_await host_hello(client.sender(), *cfg, state.displays, token);
}

Task<Status> on_device_register(SignalClient& client, SessionState& state, const Json& msg) {
    auto loaded = HostConfig::load();
    if (!loaded) co_return loaded.error();
    HostConfig cfg = std::move(loaded).value();
    auto id = common::get_string(msg, "deviceId");
    if (!id) co_return Error("deviceId");
    cfg.deviceId = *id;
    auto secret = common::get_string(msg, "deviceSecret");
    if (!secret) co_return Error("deviceSecret");
    cfg.deviceSecret = *secret;

    std::optional<std::string> token = state.config.token;
    if (!token) {
        auto again = HostConfig::load();
        if (!again) co_return again.error();
        token = again->token;
    }
    cfg.token = token;
    if (auto s = cfg.save(); !s) co_return s;
    log::info(T, "device registered", {{"device", *id}});
    set_phase("register", false, std::nullopt, cfg.user, cfg.deviceId, cfg.name);
    if (!cfg.token) co_return Error("token after device");
    co_return co_await host_hello(client.sender(), cfg, state.displays, cfg.token);
}

Task<Status> on_error(SignalClient& client, const Json& msg) {
    const std::string reason = common::get_text(msg, "reason");
    log::warn(T, "server javlja gresku", {{"razlog", reason}});
    if (reason != "bad-device" && reason != "device-required") co_return common::ok();
    auto loaded = HostConfig::load();
    if (!loaded) co_return loaded.error();
    HostConfig cfg = std::move(loaded).value();
    log::warn(T, "uredaj ne odgovara racunu, registriram novi", {{"uredaj", cfg.deviceId}});
    cfg.deviceId.reset();
    cfg.deviceSecret.reset();
    if (auto s = cfg.save(); !s) co_return s;
    if (!cfg.token) co_return Error("token");
    set_phase("register", false, std::nullopt, cfg.user, std::nullopt, cfg.name);
    const Json reg{{"t", "device-register"}, {"token", *cfg.token}, {"name", cfg.name}};
    co_return co_await client.send(reg);
}

Task<Status> on_offer(SignalClient& client, std::shared_ptr<SessionState> state, const std::string& from,
                      const Json& data) {
    if (!sender_allowed(*state, from)) co_return common::ok();
    const Json* sdp = common::member(data, "sdp");
    if (!sdp) co_return Error("sdp");
    auto records = state->ice_servers.get();
    auto made = co_await PeerSession::answer_offer(state, client.sender(), from, *sdp, std::move(records));
    if (!made) co_return made.error();
    std::shared_ptr<PeerSession> session = std::move(made).value();
    auto desc = co_await session->local_description();
    if (!desc) co_return Error("no local description");
    std::string type = desc->type;
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto token = stored_token();
    if (!token) co_return token.error();
    Json answer{{"t", "signal"},
                {"token", *token},
                {"to", from},
                {"data", Json{{"kind", "answer"}, {"sdp", Json{{"type", type}, {"sdp", desc->sdp}}}}}};
    if (auto s = co_await client.send(answer); !s) co_return s;
    // the previous viewer's connection is left running
    co_await state->peer.set(std::move(session));
    co_return common::ok();
}

Task<Status> on_ice(std::shared_ptr<SessionState> state, const std::string& from, const Json& data) {
    if (!sender_allowed(*state, from)) co_return common::ok();
    const Json* cand = common::member(data, "candidate");
    if (!cand) co_return common::ok();
    auto peer = co_await state->peer.lock();
    if (!*peer) co_return common::ok();
    auto init = common::rtc::candidate_from_json(*cand);
    if (!init) co_return init.error();
    co_return co_await (*peer)->add_ice_candidate(*init);
}

}  // namespace

Task<Status> host_hello(const SignalSender& sender, const HostConfig& config,
                        const std::vector<capture::DisplayInfo>& displays, const std::optional<std::string>& token) {
    Json list = Json::array();
    for (const auto& d : displays)
        list.push_back(Json{{"id", d.id}, {"name", d.name}, {"w", d.w}, {"h", d.h}, {"primary", d.primary}});
    Json hello{{"t", "host-hello"},
               {"token", common::opt_to_json<Json>(token)},
               {"deviceId", common::opt_to_json<Json>(config.deviceId)},
               {"deviceSecret", common::opt_to_json<Json>(config.deviceSecret)},
               {"name", config.name},
               {"displays", list},
               {"unattended", config.unattended}};
    if (auto s = co_await send_shared(sender, hello); !s) co_return s;
    Json unattended{{"t", "set-unattended"}, {"token", common::opt_to_json<Json>(token)}, {"enabled", config.unattended}};
    if (auto s = co_await send_shared(sender, unattended); !s) co_return s;
    common::log::info("veloran", "host-hello poslan", {{"device", config.deviceId}});
    co_return common::ok();
}

Task<Status> handle_signal(SignalClient& client, std::shared_ptr<SessionState> state, const Json& message) {
    auto t = common::get_string(message, "t");
    if (!t) co_return common::ok();

    if (*t == "auth") co_return co_await on_auth(client, *state, message);
    if (*t == "device-register") co_return co_await on_device_register(client, *state, message);
    if (*t == "hello") {
        if (common::get_string(message, "role") != std::optional<std::string>("host")) co_return common::ok();
        auto cfg = HostConfig::load();
        if (!cfg) co_return cfg.error();
        set_phase("host", true, std::nullopt, cfg->user, cfg->deviceId, cfg->name);
        log::info(T, "host prihvacen na serveru", {{"device", cfg->deviceId}});
        co_return common::ok();
    }
    if (*t == "error") co_return co_await on_error(client, message);
    if (*t == "audit") {
        if (auto line = common::get_string(message, "line")) log::info(T, "audit", {{"line", *line}});
        co_return common::ok();
    }
    if (*t == "call") {
        std::string from = common::get_text(message, "from");
        std::string user = common::get_text(message, "user");
        std::string name = common::get_text(message, "name");
        log::info(T, "dolazni poziv - pitam korisnika", {{"from", from}, {"user", user}});
        auto token = stored_token();
        if (!token) co_return token.error();
        state->calls.spawn("call", call_confirmation(std::move(from), std::move(user), std::move(name), *token,
                                                     state->config.unattended, client.sender()));
        co_return common::ok();
    }
    if (*t == "call-ok") {
        if (auto viewer = common::get_string(message, "viewerUid")) state->viewer_id.set(*viewer);
        auto token = stored_token();
        if (!token) co_return token.error();
        const Json turn{{"t", "turn"}, {"token", *token}};
        co_return co_await client.send(turn);
    }
    if (*t == "turn") {
        const Json* credentials = common::member(message, "kred");
        if (credentials && !credentials->is_null()) state->ice_servers.set(std::vector<Json>{*credentials});
        co_return common::ok();
    }
    if (*t == "signal") {
        const std::string from = common::get_text(message, "from");
        const Json* d = common::member(message, "data");
        const Json data = d ? *d : Json::object();
        const std::string kind = common::get_text(data, "kind");
        if (kind == "offer") co_return co_await on_offer(client, state, from, data);
        if (kind == "ice") co_return co_await on_ice(state, from, data);
        co_return common::ok();
    }
    co_return common::ok();
}

}  // namespace veloran
