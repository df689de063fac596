/*
 * Runs a WebSocket signalling server for tests on its own thread and single io_context: it listens
 * plainly or over TLS, serves static files over HTTP until a request asks for an upgrade, then
 * gives the socket a Session whose reader records every message on a Conn and dispatches the JSON
 * ones, and whose writer carries out actions that Conn methods queue from any thread. SignalCore
 * holds the shared registry under one mutex: peer ids to connections, new connections awaiting
 * next_connection, and, once use_agents is set, the online agents and issued tokens; one condition
 * variable wakes test threads waiting on any change. A "signal" message is relayed to its "to"
 * peer with "from" added, a "join" off the viewer path runs the agent script, and the installed
 * handler then sees every JSON message.
 */
#include "support/signal_service.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/static_files.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using common::Json;
// The awaitable type the server's coroutines return.
template <class T = void>
using Task = asio::awaitable<T>;

// Any message that is not a JSON object, including text that did not parse, has an empty type.
std::string Received::type() const { return json.is_object() ? common::get_text(json, "t") : std::string(); }

namespace detail {

// One step for a connection's writer; `code` is read only by Close.
struct ConnAction {
    enum Kind { Text, Binary, Ping, Close, Drop, Reset } kind;
    std::string data;
    std::uint16_t code = 1000;
};

// The single door through which the core and sessions reach Conn's private state.
struct ConnAccess {
    static std::string swap_peer(Conn& c, const std::string& peer) {
        std::lock_guard lk(c.mu_);
        // Swaps in the new id under the connection's lock and returns the old one, so the registry
        // can drop it.
        return std::exchange(c.peer_, peer);
    }
    static void set_session(Conn& c, std::weak_ptr<SignalSession> s) { c.session_ = std::move(s); }
    static void record(Conn& c, Received r) { c.record(std::move(r)); }
    static void mark_closed(Conn& c) { c.mark_closed(); }
};

struct SignalSession {
    virtual ~SignalSession() = default;
    virtual void push(ConnAction a) = 0;
    virtual void kill() = 0;
};

struct SignalCore : std::enable_shared_from_this<SignalCore> {
    explicit SignalCore(SignalService::Options o) : opt(std::move(o)) {}

    SignalService::Options opt;
    asio::io_context io{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;
    bool test_bound = false;
    std::thread thread;

    // service thread only
    std::vector<std::weak_ptr<SignalSession>> live;
    // Connections are numbered from 1 in accept order; wait_agent compares these numbers to tell a
    // newer connection.
    int next_id = 0;
    // Viewer ids are numbered separately: "viewer-1", "viewer-2", ...
    int next_viewer = 0;

    // Guards the fields below; every change to them notifies cv so waiting test threads re-check.
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<ConnPtr> fresh;
    std::map<std::string, std::weak_ptr<Conn>> peers;
    std::shared_ptr<Handler> handler;
    std::string host_id = "host";
    std::shared_ptr<const AutoAgents> agents_script;  // null: agents get no answer
    std::vector<AgentInfo> agents;                    // online, in join order
    std::map<std::string, std::string> issued;        // token -> user

    void echo(const Conn& c, const char* dir, std::string_view what) const {
        if (!opt.echo) return;
        std::string who = c.peer_id();
        // Lines read "[id name] dir text", the name left out while the connection has no peer id.
        std::cout << "[" << c.id() << (who.empty() ? "" : " " + who) << "] " << dir << " " << what << std::endl;
    }

    bool is_viewer_path(const std::string& target) const {
        // The query string is ignored: "/view?x=1" matches a viewer_path of "/view"; an empty
        // viewer_path matches nothing.
        return !opt.viewer_path.empty() && target.substr(0, target.find('?')) == opt.viewer_path;
    }

    // mu held. Lock order: core, then connection.
    void register_locked(Conn& c, const std::string& peer) {
        // The old id's entry is removed only if it still points at this connection, so a newer
        // holder of that id keeps it; the new id then takes over its entry whoever held it.
        std::string old = ConnAccess::swap_peer(c, peer);
        if (auto it = peers.find(old); it != peers.end() && it->second.lock().get() == &c) peers.erase(it);
        peers[peer] = c.weak_from_this();
        cv.notify_all();
    }

    // mu held. An id is free when no live connection other than `c` holds it.
    bool peer_taken(const std::string& id, const Conn& c) const {
        auto it = peers.find(id);
        if (it == peers.end()) return false;
        auto holder = it->second.lock();
        // A closed connection no longer holds its id, so a rejoining agent gets its plain name
        // back.
        return holder && holder.get() != &c && !holder->closed();
    }

    AgentInfo* agent_of(const Conn& c) {
        for (auto& a : agents)
            if (a.conn.get() == &c) return &a;
        return nullptr;
    }

    static Json peer_json(const AgentInfo& a) {
        Json p = {{"uid", a.uid}, {"name", a.name}, {"via", a.via}};
        if (a.user) p["user"] = *a.user;
        return p;
    }

    // Sends `msg` to every online agent but `except`. mu held, so events reach each agent in
    // the order the registry changed.
    void tell_agents(const Json& msg, const Conn* except) {
        // send_json only posts to the service thread, so sending under mu never waits on a socket.
        for (auto& a : agents)
            if (a.conn.get() != except) a.conn->send_json(msg);
    }

    struct Login {
        std::string auth;
        std::optional<std::string> token, user;
        bool valid = true;
    };

    // mu held.
    Login decide_login(const AutoAgents& s, const Json& m) {
        if (m.contains("pass")) {
            auto user = common::get_string(m, "user");
            auto pass = common::get_string(m, "pass");
            if (!user || !pass) return {"bad-input", {}, {}, false};
            if (!s.passwords.empty()) {
                auto it = s.passwords.find(*user);
                // A wrong password keeps the login valid: the agent still joins, just with
                // "bad-pass" and no user.
                if (it == s.passwords.end() || it->second != *pass) return {"bad-pass", {}, {}};
            }
            std::string token = s.token_prefix + *user;
            issued[token] = *user;
            return {"ok", token, *user};
        }
        if (m.contains("token")) {
            auto token = common::get_string(m, "token");
            if (!token) return {"bad-input", {}, {}, false};
            // Tokens issued by password logins are looked up before the script's fixed tokens.
            if (auto it = issued.find(*token); it != issued.end()) return {"ok", *token, it->second};
            if (auto it = s.tokens.find(*token); it != s.tokens.end()) return {"ok", *token, it->second};
            return {"bad-token", {}, {}};
        }
        return {s.anonymous_auth, {}, {}};
    }

    void agent_join(Conn& c, const Json& m) {
        std::lock_guard lk(mu);
        // Without use_agents a join gets no hello at all.
        if (!agents_script) return;
        const AutoAgents& s = *agents_script;
        Login login = decide_login(s, m);
        auto name = common::get_string(m, "name");
        // A missing or empty name makes the whole login invalid, whatever the credentials were.
        if (!name || name->empty()) login = {"bad-input", {}, {}, false};

        AgentInfo* self = agent_of(c);
        bool fresh_agent = false;
        if (!self && login.valid) {
            std::string uid = *name;
            // The uid is the name, or the name with "-2", "-3", ... while another live connection
            // holds it. Example: with "alpha" online, a second "alpha" joins as "alpha-2".
            for (int n = 2; peer_taken(uid, c); ++n) uid = *name + "-" + std::to_string(n);
            register_locked(c, uid);
            agents.push_back({uid, *name, {}, s.via, {}, c.shared_from_this()});
            self = &agents.back();
            fresh_agent = true;
        }
        // A repeat join on the same connection updates its user and, if the name changed, tells
        // the other agents of the rename.
        if (self && login.valid) {
            self->user = login.user;
            if (self->name != *name) {
                self->name = *name;
                tell_agents({{"t", "peer-renamed"}, {"uid", self->uid}, {"name", *name}}, &c);
            }
        }

        Json list = Json::array();
        for (const auto& a : agents)
            if (a.conn.get() != &c) list.push_back(peer_json(a));
        Json hello = {{"t", "hello"}, {"auth", login.auth}, {"peers", std::move(list)}};
        if (login.token) hello["token"] = *login.token;
        if (login.user) hello["user"] = *login.user;
        if (s.edit_hello) s.edit_hello(hello);
        // auth is read back after edit_hello, so the recorded value matches what was actually
        // sent.
        if (self) self->auth = common::get_text(hello, "auth");
        c.send_json(hello);
        // peer-joined goes out after the hello, and only for a connection's first join, so the
        // others learn of it once.
        if (fresh_agent) tell_agents({{"t", "peer-joined"}, {"peer", peer_json(*self)}}, &c);
        cv.notify_all();
    }

    // Service thread, before the connection counts as closed.
    void conn_ended(Conn& c) {
        std::lock_guard lk(mu);
        // Connections that never joined as agents return here without notifying anyone.
        auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentInfo& a) { return a.conn.get() == &c; });
        if (it == agents.end()) return;
        std::string uid = it->uid;
        agents.erase(it);
        // The id is freed only if it still belongs to this connection.
        if (auto p = peers.find(uid); p != peers.end() && p->second.lock().get() == &c) peers.erase(p);
        // peer-left goes to every agent still online.
        tell_agents({{"t", "peer-left"}, {"uid", uid}}, nullptr);
        cv.notify_all();
    }

    ConnPtr find(const std::string& peer) const {
        std::lock_guard lk(mu);
        auto it = peers.find(peer);
        // An expired connection reads as no peer.
        return it == peers.end() ? nullptr : it->second.lock();
    }

    void publish(const ConnPtr& c) {
        std::lock_guard lk(mu);
        fresh.push_back(c);
        cv.notify_all();
    }

    // Relay, agent join and handler run in that order for every JSON message, so the handler also
    // sees signal and join messages.
    void dispatch(Conn& from, const Json& msg) {
        if (msg.is_object() && common::get_text(msg, "t") == "signal") {
            if (auto to = common::get_string(msg, "to")) {
                if (auto target = find(*to)) {
                    Json out = msg;
                    // The target sees no "to" or "token"; "from" is the sender's current peer id,
                    // empty if it never got one.
                    out.erase("to");
                    out.erase("token");
                    out["from"] = from.peer_id();
                    target->send_json(out);
                } else {
                    // An unknown target is only echoed; the sender gets no reply.
                    echo(from, "!!", "no peer " + *to);
                }
            }
        }
        if (msg.is_object() && common::get_text(msg, "t") == "join" && !is_viewer_path(from.path())) agent_join(from, msg);
        // The handler is copied out under mu and called without it, so a handler may call find or
        // call_host, which lock mu again.
        std::shared_ptr<Handler> h;
        {
            std::lock_guard lk(mu);
            h = handler;
        }
        if (h && *h) (*h)(from, msg);
    }

    bool call_host(const std::string& viewer, const std::string& user, const std::string& name) {
        std::string id;
        {
            std::lock_guard lk(mu);
            id = host_id;
        }
        auto host = find(id);
        if (!host) return false;
        host->send_json({{"t", "call"}, {"from", viewer}, {"user", user}, {"name", name}});
        return true;
    }
};

namespace {

// The echo shows no secrets: passwords, tokens, device secrets.
std::string masked(const Json& j, const std::string& text) {
    if (!j.is_object()) return text;
    Json copy = j;
    bool hid = false;
    for (const char* key : {"pass", "token", "deviceSecret"}) {
        if (copy.contains(key)) {
            copy[key] = "***";
            hid = true;
        }
    }
    // The text is re-serialised only when a field was hidden; otherwise the original text is
    // echoed unchanged.
    return hid ? common::to_message(copy) : text;
}

std::string masked(const std::string& text) {
    auto j = common::parse_json(text);
    return j ? masked(*j, text) : text;
}

// Makes an awaited operation report failure through `ec` instead of throwing.
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

template <bool Tls>
struct Session final : SignalSession, std::enable_shared_from_this<Session<Tls>> {
    using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

    // The wake timer is set to the far future and serves as a signal: cancelling it ends the
    // writer's wait.
    Session(SignalCore* c, tcp::socket s)
        : core(c), ws(make_ws(c, std::move(s))), wake(c->io, Clock::time_point::max()) {}

    static websocket::stream<Next> make_ws(SignalCore* c, tcp::socket s) {
        if constexpr (Tls)
            return websocket::stream<Next>(std::move(s), *c->tls);
        else
            return websocket::stream<Next>(std::move(s));
    }

    SignalCore* core;
    websocket::stream<Next> ws;
    asio::steady_timer wake;
    std::deque<ConnAction> queue;
    bool done = false;
    ConnPtr conn;

    // Runs on the service thread, posted there by Conn::queue.
    void push(ConnAction a) override {
        queue.push_back(std::move(a));
        wake.cancel();
    }

    void kill() override {
        done = true;
        wake.cancel();
        error_code ec;
        // Closing the socket fails the pending read, which ends serve.
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    static Task<void> run(std::shared_ptr<Session> self) {
        error_code ec;
        if constexpr (Tls) {
            co_await self->ws.next_layer().async_handshake(ssl::stream_base::server, redirect(ec));
            if (ec) co_return;
        }
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        // HTTP requests on the same connection are answered until one asks for an upgrade; that
        // request stays in `req` for the accept.
        for (;;) {
            req = {};
            co_await http::async_read(self->ws.next_layer(), buf, req, redirect(ec));
            if (ec) co_return;
            if (websocket::is_upgrade(req)) break;
            auto res = serve_static(self->core->opt.web_dir, req);
            bool keep = res.keep_alive();
            co_await http::async_write(self->ws.next_layer(), res, redirect(ec));
            // The connection ends after a write error or when the response is not keep-alive.
            if (ec || !keep) {
                self->kill();
                co_return;
            }
        }
        // Incoming WebSocket messages may be up to 64 MiB.
        self->ws.read_message_max(64u << 20);
        co_await self->ws.async_accept(req, redirect(ec));
        if (ec) co_return;
        co_await self->serve(std::string(req.target()));
    }

    Task<void> serve(std::string target) {
        auto self = this->shared_from_this();
        conn = std::make_shared<Conn>(core->weak_from_this(), ++core->next_id, target);
        ConnAccess::set_session(*conn, self);
        core->echo(*conn, "++", "connected " + target);
        // A viewer gets its id at once, and the welcome is queued before the writer starts, so it
        // is the first frame sent.
        if (core->is_viewer_path(target)) {
            std::string id = "viewer-" + std::to_string(++core->next_viewer);
            conn->set_peer_id(id);
            push({ConnAction::Text, common::to_message(Json{{"t", "welcome"}, {"id", id}})});
        }
        asio::co_spawn(core->io, writer(self), asio::detached);
        // Published only after the session is attached, so a test that takes the Conn from
        // next_connection can send on it right away.
        core->publish(conn);

        for (;;) {
            beast::flat_buffer b;
            error_code ec;
            co_await ws.async_read(b, redirect(ec));
            if (ec) break;
            Received r;
            r.text = beast::buffers_to_string(b.cdata());
            r.binary = ws.got_binary();
            r.at = Clock::now();
            if (auto j = common::parse_json(r.text)) {
                r.is_json = true;
                r.json = std::move(j).value();
            }
            core->echo(*conn, r.binary ? "<-bin" : "<-", r.is_json ? masked(r.json, r.text) : r.text);
            Json json = r.json;
            bool is_json = r.is_json;
            // The message is recorded before dispatch, so a test sees it in the log even when
            // dispatch answers it.
            ConnAccess::record(*conn, std::move(r));
            if (is_json) core->dispatch(*conn, json);
        }
        core->echo(*conn, "--", "closed");
        // Stopping the writer drops whatever actions are still queued.
        done = true;
        wake.cancel();
        // The agent is removed and peer-left sent before the connection counts as closed, so
        // wait_closed returning means the others were told.
        core->conn_ended(*conn);
        ConnAccess::mark_closed(*conn);
    }

    static Task<void> writer(std::shared_ptr<Session> self) {
        error_code ec;
        for (;;) {
            while (self->queue.empty() && !self->done) co_await self->wake.async_wait(redirect(ec));
            // Once done, queued actions are dropped unsent.
            if (self->done) co_return;
            ConnAction a = std::move(self->queue.front());
            self->queue.pop_front();
            auto& ws = self->ws;
            auto& sock = beast::get_lowest_layer(ws).socket();
            switch (a.kind) {
            case ConnAction::Text:
                // Only text frames are masked; binary and ping data are echoed as they are.
                if (self->core->opt.echo) self->core->echo(*self->conn, "->", masked(a.data));
                ws.text(true);
                co_await ws.async_write(asio::buffer(a.data), redirect(ec));
                break;
            case ConnAction::Binary:
                self->core->echo(*self->conn, "->bin", a.data);
                ws.binary(true);
                co_await ws.async_write(asio::buffer(a.data), redirect(ec));
                break;
            case ConnAction::Ping:
                self->core->echo(*self->conn, "->ping", a.data);
                co_await ws.async_ping(websocket::ping_data(a.data), redirect(ec));
                break;
            case ConnAction::Close:
                self->core->echo(*self->conn, "->close", std::to_string(a.code));
                co_await ws.async_close(websocket::close_reason(a.code), redirect(ec));
                break;
            case ConnAction::Drop:
                self->core->echo(*self->conn, "->drop", "");
                // Drop shuts the socket down and closes it without a WebSocket close frame.
                sock.shutdown(tcp::socket::shutdown_both, ec);
                sock.close(ec);
                break;
            case ConnAction::Reset:
                self->core->echo(*self->conn, "->reset", "");
                // A zero linger makes the close send a reset instead of an orderly shutdown.
                sock.set_option(asio::socket_base::linger(true, 0), ec);
                sock.close(ec);
                break;
            }
        }
    }
};

Task<void> accept_loop(SignalCore* core, tcp::acceptor* acc) {
    for (;;) {
        tcp::socket sock(core->io);
        error_code ec;
        co_await acc->async_accept(sock, redirect(ec));
        if (ec) {
            // A closed acceptor, as the destructor leaves it, ends the loop; other accept errors
            // are retried.
            if (!acc->is_open()) co_return;
            continue;
        }
        std::shared_ptr<SignalSession> s;
        if (core->tls) {
            auto t = std::make_shared<Session<true>>(core, std::move(sock));
            asio::co_spawn(core->io, Session<true>::run(t), asio::detached);
            s = t;
        } else {
            auto t = std::make_shared<Session<false>>(core, std::move(sock));
            asio::co_spawn(core->io, Session<false>::run(t), asio::detached);
            s = t;
        }
        // Expired sessions are pruned on each accept; `live` is what the destructor kills.
        std::erase_if(core->live, [](const auto& w) { return w.expired(); });
        core->live.push_back(s);
    }
}

Handler auto_host_handler(SignalCore* core, AutoHost s) {
    return [core, s = std::move(s)](Conn& c, const Json& m) {
        if (!m.is_object()) return;
        std::string t = common::get_text(m, "t");
        // Viewer connections may only "call"; when the host is not connected the viewer gets error
        // "no-host".
        if (core->is_viewer_path(c.path())) {
            if (t == "call" && !core->call_host(c.peer_id(), common::get_text(m, "user"), common::get_text(m, "name")))
                c.send_json({{"t", "error"}, {"reason", "no-host"}});
            return;
        }
        auto tell_viewer = [&](const char* what) {
            // The viewer is looked up by the message's viewerUid; an unknown one is skipped.
            if (auto v = core->find(common::get_text(m, "viewerUid"))) v->send_json({{"t", what}, {"host", s.host_id}});
        };
        auto auth_ok = [&](const std::string& token) {
            c.send_json({{"t", "auth"}, {"rez", "ok"}, {"token", token}, {"user", s.user}});
        };
        if (t == "auth") {
            auth_ok(s.token);
        } else if (t == "resume") {
            // Auth answers with the message's token, or the script's when it is empty; Hello
            // answers as a host; any other setting sends nothing.
            if (s.resume == AutoHost::Resume::Auth) {
                std::string token = common::get_text(m, "token");
                auth_ok(token.empty() ? s.token : token);
            } else if (s.resume == AutoHost::Resume::Hello) {
                c.send_json({{"t", "hello"}, {"role", "host"}});
            }
        } else if (t == "device-register") {
            c.send_json({{"t", "device-register"}, {"deviceId", s.device_id}, {"deviceSecret", s.device_secret}});
        } else if (t == "host-hello") {
            // Registers this connection under host_id, the id call_host looks for.
            c.set_peer_id(s.host_id);
            c.send_json({{"t", "hello"}, {"role", "host"}});
        } else if (t == "turn") {
            c.send_json({{"t", "turn"}, {"kred", s.kred}});
        } else if (t == "call-accept") {
            // The host gets call-ok, and the viewer named in the message is told as well.
            c.send_json({{"t", "call-ok"}, {"viewerUid", common::get_text(m, "viewerUid")}});
            tell_viewer("call-ok");
        } else if (t == "call-reject") {
            tell_viewer("call-reject");
        }
    };
}

}  // namespace
}  // namespace detail

// ---- Conn

Conn::Conn(std::weak_ptr<detail::SignalCore> core, int id, std::string path)
    : core_(std::move(core)), id_(id), path_(std::move(path)) {}

void Conn::set_peer_id(const std::string& peer) {
    auto core = core_.lock();
    // With the service gone only the connection's own id changes.
    if (!core) {
        detail::ConnAccess::swap_peer(*this, peer);
        return;
    }
    // Core lock first, then the connection's inside register_locked, the order register_locked
    // requires.
    std::lock_guard lk(core->mu);
    core->register_locked(*this, peer);
}

std::string Conn::peer_id() const {
    std::lock_guard lk(mu_);
    return peer_;
}

void Conn::queue(detail::ConnAction a) {
    auto core = core_.lock();
    if (!core) return;
    // Carried out on the service thread; once the service or the session is gone the action is
    // dropped.
    asio::post(core->io, [w = session_, a = std::move(a)]() mutable {
        if (auto s = w.lock()) s->push(std::move(a));
    });
}

void Conn::send_json(const Json& msg) { send_text(common::to_message(msg)); }
using detail::ConnAction;
void Conn::send_text(std::string text) { queue({ConnAction::Text, std::move(text)}); }
void Conn::send_binary(std::string bytes) { queue({ConnAction::Binary, std::move(bytes)}); }
void Conn::send_ping(std::string payload) { queue({ConnAction::Ping, std::move(payload)}); }
void Conn::close(std::uint16_t code) { queue({ConnAction::Close, {}, code}); }
void Conn::drop() { queue({ConnAction::Drop, {}}); }
void Conn::reset() { queue({ConnAction::Reset, {}}); }

void Conn::record(Received r) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(r));
    cv_.notify_all();
}

void Conn::mark_closed() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<Received> Conn::next_message(Clock::duration timeout) {
    std::unique_lock lk(mu_);
    // next_message and wait_for share one cursor and each consume what they read; messages()
    // ignores the cursor.
    if (!cv_.wait_for(lk, timeout, [&] { return cursor_ < log_.size(); })) return std::nullopt;
    return log_[cursor_++];
}

std::optional<Received> Conn::wait_for(std::string_view type, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lk(mu_);
    for (;;) {
        // One deadline for the whole search; non-matching messages are consumed on the way.
        // Example: waiting for "hello" when "ping" then "hello" arrive skips "ping" for good.
        if (!cv_.wait_until(lk, deadline, [&] { return cursor_ < log_.size(); })) return std::nullopt;
        const Received& r = log_[cursor_++];
        if (r.type() == type) return r;
    }
}

std::vector<Received> Conn::messages() const {
    std::lock_guard lk(mu_);
    return log_;
}

bool Conn::wait_closed(Clock::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

bool Conn::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// ---- SignalService

SignalService::SignalService() : SignalService(Options{}) {}

SignalService::SignalService(Options options) : core_(std::make_shared<detail::SignalCore>(std::move(options))) {
    auto& c = *core_;
    if (!c.opt.cert_pem.empty() || !c.opt.key_pem.empty()) {
        c.tls.emplace(ssl::context::tls_server);
        c.tls->use_certificate_chain(asio::buffer(c.opt.cert_pem));
        c.tls->use_private_key(asio::buffer(c.opt.key_pem), ssl::context::pem);
    }
    auto listen = [&](const std::string& host, std::uint16_t port, error_code& ec) {
        auto acc = std::make_unique<tcp::acceptor>(c.io);
        tcp::endpoint ep(asio::ip::make_address(host, ec), port);
        if (ec) return std::uint16_t(0);
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::uint16_t(0);
        // The port is read back, so port 0 in the options means the system picks one.
        std::uint16_t bound = acc->local_endpoint().port();
        c.acceptors.push_back(std::move(acc));
        return bound;
    };
    error_code ec;
    c.port = listen(c.opt.host, c.opt.port, ec);
    if (ec) throw std::runtime_error("signal service: cannot listen on " + c.opt.host + ": " + ec.message());
    if (c.opt.test_addr && c.opt.host != "198.18.0.1") {
        error_code ec2;
        listen("198.18.0.1", c.port, ec2);
        c.test_bound = !ec2;
    }
    for (auto& acc : c.acceptors) asio::co_spawn(c.io, detail::accept_loop(&c, acc.get()), asio::detached);
    // The thread holds a reference to the core, which core_ keeps alive until the destructor has
    // joined it.
    c.thread = std::thread([&c] { c.io.run(); });
}

SignalService::~SignalService() {
    auto& c = *core_;
    // Closing the acceptors ends the accept loops and killing the sessions ends their reads and
    // writers; io.run then returns for lack of work and the join below finishes.
    asio::post(c.io, [&c] {
        for (auto& acc : c.acceptors) {
            error_code ec;
            acc->close(ec);
        }
        for (auto& w : c.live)
            if (auto s = w.lock()) s->kill();
    });
    c.thread.join();
}

std::uint16_t SignalService::port() const { return core_->port; }

std::string SignalService::url(std::string_view path, std::string_view host) const {
    std::string h = host.empty() ? core_->opt.host : std::string(host);
    return std::string(core_->tls ? "wss://" : "ws://") + h + ":" + std::to_string(core_->port) + std::string(path);
}

bool SignalService::test_addr_bound() const { return core_->test_bound; }

ConnPtr SignalService::next_connection(Clock::duration timeout) {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    // Each connection is handed out once, in the order the sessions published them; nullptr on
    // timeout.
    if (!c.cv.wait_for(lk, timeout, [&] { return !c.fresh.empty(); })) return nullptr;
    ConnPtr p = c.fresh.front();
    c.fresh.pop_front();
    return p;
}

ConnPtr SignalService::wait_peer(const std::string& peer, Clock::duration timeout) {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    ConnPtr p;
    // nullptr on timeout; an id whose connection has expired does not count.
    c.cv.wait_for(lk, timeout, [&] {
        auto it = c.peers.find(peer);
        p = it == c.peers.end() ? nullptr : it->second.lock();
        return p != nullptr;
    });
    return p;
}

ConnPtr SignalService::find(const std::string& peer) const { return core_->find(peer); }

void SignalService::set_handler(Handler handler) {
    std::lock_guard lk(core_->mu);
    // Held by shared_ptr so a dispatch already running keeps the handler it copied while this
    // replaces it.
    core_->handler = std::make_shared<Handler>(std::move(handler));
}

void SignalService::use_auto_host(AutoHost script) {
    {
        std::lock_guard lk(core_->mu);
        // host_id is set before the handler is installed, so call_host finds the right id as soon
        // as the handler runs.
        core_->host_id = script.host_id;
    }
    set_handler(detail::auto_host_handler(core_.get(), std::move(script)));
}

bool SignalService::call_host(const std::string& viewer, const std::string& user, const std::string& name) {
    return core_->call_host(viewer, user, name);
}

void SignalService::use_agents(AutoAgents script) {
    std::lock_guard lk(core_->mu);
    core_->agents_script = std::make_shared<const AutoAgents>(std::move(script));
}

std::vector<AgentInfo> SignalService::agents() const {
    std::lock_guard lk(core_->mu);
    return core_->agents;
}

ConnPtr SignalService::wait_agent(const std::string& uid, Clock::duration timeout, const ConnPtr& after) {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    ConnPtr p;
    c.cv.wait_for(lk, timeout, [&] {
        for (const auto& a : c.agents)
            if (a.uid == uid && (!after || a.conn->id() > after->id())) p = a.conn;
        return p != nullptr;
    });
    return p;
}

bool SignalService::wait_agent_gone(const std::string& uid, Clock::duration timeout) {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    return c.cv.wait_for(lk, timeout, [&] {
        return std::none_of(c.agents.begin(), c.agents.end(), [&](const AgentInfo& a) { return a.uid == uid; });
    });
}

bool SignalService::rename_agent(const std::string& uid, const std::string& name) {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    auto it = std::find_if(c.agents.begin(), c.agents.end(), [&](const AgentInfo& a) { return a.uid == uid; });
    if (it == c.agents.end()) return false;
    it->name = name;
    // The other agents hear of the rename; the renamed agent itself is not told.
    c.tell_agents({{"t", "peer-renamed"}, {"uid", uid}, {"name", name}}, it->conn.get());
    return true;
}

bool SignalService::send_error(const std::string& peer, const std::string& reason) {
    auto conn = find(peer);
    if (!conn) return false;
    conn->send_json({{"t", "error"}, {"reason", reason}});
    return true;
}

}  // namespace testsupport
