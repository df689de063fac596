// The test signalling service: a WebSocket server on 127.0.0.1 (port 0 picks a free one) that
// runs on a thread of its own, records every frame a client sends, relays "signal" messages
// between registered peers and answers with a script.
//
//   SignalService svc;                        // or SignalService svc({.echo = true});
//   svc.use_auto_host();                      // the host's normal login flow, see AutoHost
//   ... start the host with svc.url() ...
//   ConnPtr host = svc.wait_peer("host");     // registered once it sent "host-hello"
//   svc.call_host("viewer-1", "ana", "Ana");  // the host receives "call"
//   auto m = host->wait_for("call-accept");   // skips pings and the like
//
// Sending on a connection (send_*, close, drop, reset) only queues the action: it never blocks,
// keeps the order of the calls and may be used from a handler. The waits (next_connection,
// next_message, wait_for, wait_peer, wait_closed) block the calling thread up to their
// time-out and must not be called from a handler, which runs on the service's thread.
//
// Relaying: {"t":"signal","to":X,...} from any connection goes to the connection registered as
// X, with "from" set to the sender's peer id (empty when it has none) and "to" and "token"
// removed. A message for an unknown peer is dropped. Relayed messages still reach the handler.
//
// Viewers (used by the browser page and by test viewers), on a connection to path "/viewer":
//   - the service names it "viewer-1", "viewer-2", ... and sends {"t":"welcome","id":<its id>};
//   - with the auto host script:
//       {"t":"call","user":U,"name":N}  -> the host gets {"t":"call","from":<id>,"name":N,"user":U}
//                                          (no host yet: {"t":"error","reason":"no-host"} back);
//       host accepts                   -> {"t":"call-ok","host":"host"} to the viewer;
//       host rejects                   -> {"t":"call-reject","host":"host"} to the viewer;
//   - {"t":"signal","to":"host","data":{...}} reaches the host as
//     {"t":"signal","from":<id>,"data":{...}}; the host's replies arrive as
//     {"t":"signal","from":"host","data":{...}}.
//
// File agents, with use_agents() (see AutoAgents; the host script may be on at the same time):
//   svc.use_agents();
//   ... start two agents named "alpha" and "beta" with svc.url() ...
//   ConnPtr a = svc.wait_agent("alpha");      // online once its "join" got "hello"
//   svc.rename_agent("alpha", "Alpha");       // the others get "peer-renamed"
//   a->close();                               // the others get "peer-left"
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
// Default time-out of the waits: generous, for loaded machines.
inline constexpr Clock::duration kSignalWait = std::chrono::seconds(30);

namespace detail {
struct SignalCore;
struct SignalSession;
struct ConnAction;
struct ConnAccess;
}  // namespace detail

// One frame that a client sent.
struct Received {
    std::string text;  // payload as sent
    bool binary = false;
    bool is_json = false;
    common::Json json;  // the parsed payload; null when it is not JSON
    Clock::time_point at;
    // "t" as text ("" when missing or not a string).
    std::string type() const;
};

// One client connection. Thread-safe.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    int id() const { return id_; }                 // 1, 2, ... in accept order
    const std::string& path() const { return path_; }  // request target, e.g. "/" or "/viewer"

    // Registers the connection under `peer` for relaying, replacing an earlier holder of that id.
    void set_peer_id(const std::string& peer);
    std::string peer_id() const;

    void send_json(const common::Json& msg);  // compact text, sorted keys
    void send_text(std::string text);         // any text, JSON or not
    void send_binary(std::string bytes);
    void send_ping(std::string payload = {});
    void close(std::uint16_t code = 1000);  // close frame; the socket ends after the client answers
    void drop();                            // TCP close (FIN) without a close frame
    void reset();                           // TCP reset (RST)

    // The next frame not yet taken by next_message or wait_for.
    std::optional<Received> next_message(Clock::duration timeout = kSignalWait);
    // The next frame whose "t" is `type`, skipping (and taking) the frames before it.
    std::optional<Received> wait_for(std::string_view type, Clock::duration timeout = kSignalWait);
    // Every frame so far, taken or not.
    std::vector<Received> messages() const;
    // True once the connection has ended (either side).
    bool wait_closed(Clock::duration timeout = kSignalWait);
    bool closed() const;

    // Internal: built by the service.
    Conn(std::weak_ptr<detail::SignalCore> core, int id, std::string path);

private:
    friend struct detail::ConnAccess;
    void queue(detail::ConnAction a);
    void record(Received r);
    void mark_closed();

    std::weak_ptr<detail::SignalCore> core_;
    std::weak_ptr<detail::SignalSession> session_;  // used on the service thread only
    const int id_;
    const std::string path_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string peer_;
    std::vector<Received> log_;
    std::size_t cursor_ = 0;
    bool closed_ = false;
};
using ConnPtr = std::shared_ptr<Conn>;

// Called on the service thread for every frame that parses as JSON, after relaying.
using Handler = std::function<void(Conn&, const common::Json&)>;

// The host's normal flow, answered by use_auto_host():
//   "auth"            -> {"t":"auth","rez":"ok","token":token,"user":user}
//   "resume"          -> as `resume` says (default: the same "auth" reply, carrying the token
//                        that came with "resume", so the host goes on as after a login)
//   "device-register" -> {"t":"device-register","deviceId":device_id,"deviceSecret":device_secret}
//   "host-hello"      -> registers the connection as `host_id`, then {"t":"hello","role":"host"}
//   "turn"            -> {"t":"turn","kred":kred}
//   "call-accept"     -> {"t":"call-ok","viewerUid":<its viewerUid>}, and tells the viewer
//   "call-reject"     -> tells the viewer
// plus the viewer rules of the header comment. Anything else gets no answer.
struct AutoHost {
    enum class Resume { Auth, Hello, None };
    std::string user = "user-1";
    std::string token = "tok-1";
    std::string device_id = "dev-1";
    std::string device_secret = "sec-1";
    std::string host_id = "host";
    common::Json kred = {{"urls", common::Json::array({"turn:127.0.0.1:3478"})},
                         {"username", "turn-user"},
                         {"credential", "turn-pass"}};
    Resume resume = Resume::Auth;
};

// The file agents' flow, answered by use_agents(), on any path but the viewer path:
//   {"t":"join","name":N,...} -> {"t":"hello","auth":A,["token":T,]["user":U,]"peers":[...]}
//     with "user"+"pass": "bad-pass" when `passwords` is not empty and does not hold that pair,
//                         else "ok", token `token_prefix`+user (remembered), "user" = user;
//     with "token":       "ok" with its user for a token issued here or listed in `tokens`,
//                         else "bad-token";
//     with neither:       `anonymous_auth`, no token, no user;
//     without a string "name", "pass" without a string "user", or a "pass" or "token" that
//     is not a string: "bad-input", and the connection is not registered.
//   "peers" lists the other agents online, in the order they joined, as
//   {"name","uid","user" (when logged in),"via"}. The connection is registered under its uid:
//   the name when no live peer holds it, else name-2, name-3, ...; so an agent that comes back
//   after its old connection ended gets its uid again. Every other agent gets
//   {"t":"peer-joined","peer":{...}}, and {"t":"peer-left","uid":uid} when the connection ends
//   (however it ends). Whatever the login result, the agent is online (as the service it stands
//   in for does). A second "join" on the same connection gets a new "hello" and keeps its uid.
//   "ping" and everything else get no answer; "signal" is relayed as for everyone.
struct AutoAgents {
    std::map<std::string, std::string> passwords = {};  // user -> password; empty: any password will do
    std::map<std::string, std::string> tokens = {};  // token -> user, valid besides the issued ones
    std::string token_prefix = "tok-";
    std::string anonymous_auth = "ok";
    std::string via = "net";
    // Changes each "hello" just before it goes out, e.g. h["token"] = "" or h.erase("user").
    // Runs on the service thread under the service's lock: it must not call the service.
    std::function<void(common::Json& hello)> edit_hello = {};
};

// An agent online on the service.
struct AgentInfo {
    std::string uid;
    std::string name;
    std::optional<std::string> user;  // set by a login that was "ok"
    std::string via;
    std::string auth;  // as sent in its last "hello"
    ConnPtr conn;
};

class SignalService {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        bool test_addr = false;          // also listen on 198.18.0.1, same port, when possible
        std::string cert_pem = {}, key_pem = {};  // both given: TLS (wss); cert_pem may hold a chain
        std::string web_dir = {};        // plain HTTP GET is served from this folder
        std::string viewer_path = "/viewer";
        bool echo = false;               // print every frame in and out on standard output
    };

    SignalService();
    explicit SignalService(Options options);
    ~SignalService();
    SignalService(const SignalService&) = delete;
    SignalService& operator=(const SignalService&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT/path" ("wss://" with TLS); `host` replaces 127.0.0.1.
    std::string url(std::string_view path = "/", std::string_view host = {}) const;
    bool test_addr_bound() const;

    // Connections in accept order, each returned once; nullptr on time-out.
    ConnPtr next_connection(Clock::duration timeout = kSignalWait);
    // The connection registered as `peer`, waiting for it; nullptr on time-out.
    ConnPtr wait_peer(const std::string& peer, Clock::duration timeout = kSignalWait);
    ConnPtr find(const std::string& peer) const;

    void set_handler(Handler handler);
    void use_auto_host(AutoHost script = {});
    // Sends {"t":"call","from":viewer,"name":name,"user":user} to the connection registered as
    // the auto host's id ("host" by default). False when there is none.
    bool call_host(const std::string& viewer, const std::string& user, const std::string& name);

    // Answers file agents (see AutoAgents). Calling it again replaces the script and keeps the
    // agents online and the tokens issued.
    void use_agents(AutoAgents script = {});
    // The agents online, in the order they joined.
    std::vector<AgentInfo> agents() const;
    // The connection online as agent `uid`, waiting for it; with `after`, only one accepted
    // after that connection (an agent that came back). nullptr on time-out.
    ConnPtr wait_agent(const std::string& uid, Clock::duration timeout = kSignalWait, const ConnPtr& after = nullptr);
    // True once no agent is online as `uid` (its "peer-left" has gone out).
    bool wait_agent_gone(const std::string& uid, Clock::duration timeout = kSignalWait);
    // Gives agent `uid` a new name; the other agents get "peer-renamed". False when it is not online.
    bool rename_agent(const std::string& uid, const std::string& name);
    // Sends {"t":"error","reason":reason} to the connection registered as `peer`. False when none.
    bool send_error(const std::string& peer, const std::string& reason);

private:
    std::shared_ptr<detail::SignalCore> core_;
};

}  // namespace testsupport
