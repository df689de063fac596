// What the WebRTC stack shares across its protocols: ICE server URLs and their look-ups, the
// probes that let gathering end early, the wait for gathering, and the end of an unheld connection.
#pragma once

#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "common/async/async.h"
#include "common/core/log.h"
#include "common/rtc/rtc.h"
#include "common/rtc/detail/core.h"

namespace common::rtc::detail {

inline constexpr const char* kLog = "common::rtc";

// Whether a candidate text ("candidate:..." or bare) has the RFC 8839 form.
bool candidate_parses(std::string_view text);

// ICE server URLs, parsed and checked.
struct IceUrl {
    enum class Kind { Stun, Turn, Turns } kind;
    std::string host;  // name or literal, without brackets
    std::uint16_t port;
    std::string transport;  // turn(s): "udp" or "tcp"
    std::string username;
    std::string credential;
};
Result<std::vector<IceUrl>> parse_ice_servers(const std::vector<IceServer>& servers);
bool is_ip_literal(const std::string& host);
// The form webrtcbin takes, with `addr` (an IP literal) in place of the host.
std::string stack_uri(const IceUrl& u, const std::string& addr);

// Resolves host names on threads of their own; waits are bounded by a deadline.
class HostResolution {
public:
    // `life` (may be null) guards the wake-up of async waiters.
    static std::shared_ptr<HostResolution> start(const std::vector<IceUrl>& urls, Life life = nullptr);
    // Host to address; names that did not resolve are absent.
    Task<std::map<std::string, std::string>> wait_async(std::chrono::steady_clock::time_point deadline);
    std::map<std::string, std::string> wait_blocking(std::chrono::steady_clock::time_point deadline);

private:
    void finish(const std::string& host, std::optional<std::string> addr);
    std::map<std::string, std::string> snapshot();
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned pending_ = 0;
    std::map<std::string, std::string> resolved_;
    Life life_;
    Event done_;
};
StackIce build_stack_ice(const std::vector<IceUrl>& urls, const std::map<std::string, std::string>& resolved);

// Waits until the ticket is rung or `until` has passed, whichever comes first. Never races two
// operations, so it is safe on any executor.
Task<void> wait_ticket_until(Bell& bell, Bell::Ticket t, std::chrono::steady_clock::time_point until);

// One STUN Binding request of our own to an ICE server, over a connected UDP socket, resent a
// few times: whether the server answers (and how fast) or is refused (ICMP), which tells how
// long a server-reflexive or relay candidate from it can still take. libnice ignores the ICMP
// error and keeps retrying for about 2 s.
class ServerProbe {
public:
    enum class Outcome { Pending, Answered, Refused, Silent };
    // `changed` runs (on an io thread) when the outcome is known.
    static std::shared_ptr<ServerProbe> start(asio::io_context& io, const std::string& addr, std::uint16_t port,
                                              std::function<void()> changed);
    Outcome outcome() const;
    std::chrono::steady_clock::duration rtt() const;

private:
    static Task<void> run(std::shared_ptr<ServerProbe> self, std::string addr, std::uint16_t port);
    void finish(Outcome o, std::chrono::steady_clock::duration rtt);
    mutable std::mutex mu_;
    Outcome outcome_ = Outcome::Pending;
    std::chrono::steady_clock::duration rtt_{};
    std::function<void()> changed_;
};

// An ICE server as handed to webrtcbin, with what a probe needs.
struct ChosenServer {
    const IceUrl* url;
    std::string addr;
    std::string uri;
};
// The servers webrtcbin gets, in order: the first STUN server, every TURN server; host names
// that did not resolve are left out.
std::vector<ChosenServer> choose_servers(const std::vector<IceUrl>& urls, const std::map<std::string, std::string>& resolved);

// The probes of the servers a stack was given (TURN over TCP or TLS cannot be asked: a null
// probe); `changed` runs when an outcome is known.
using ServerProbes = std::vector<std::pair<const IceUrl*, std::shared_ptr<ServerProbe>>>;
ServerProbes probe_servers(asio::io_context& io, const std::vector<ChosenServer>& servers, const std::function<void()>& changed);

// Where a connection's gathering stands, for the wait of wait_gathering_complete.
struct GatherProgress {
    std::optional<std::chrono::steady_clock::time_point> local_set_at;
    int candidates_posted = 0;  // announced by the stack
    int candidates_run = 0;     // their callbacks have run
    std::chrono::steady_clock::time_point last_candidate{};
};
// When the wait may end short of "complete"; nullopt: not yet known.
std::optional<std::chrono::steady_clock::time_point> early_gathering_end(const GatherProgress& g, const ServerProbes& probes);
// The wait itself (a coroutine: it keeps its own copies): `finished` (gathering complete or the connection ended) and `early_end` are
// read under `mu`, and `bell` rings when either may have changed.
Task<void> wait_gathering(Bell& bell, std::mutex& mu, std::function<bool()> finished,
                          std::function<std::optional<std::chrono::steady_clock::time_point>()> early_end);

// The last handle of a connection went (`pc` has ended(), connected_once() and close()): one
// that has connected stays, one without a remote description is closed at once, any other
// unless it connects within 5 s.
template <class Pc, class Strand>
void close_unheld(const std::shared_ptr<Pc>& pc, bool have_remote, asio::io_context& io, const Strand& strand) {
    if (pc->ended() || pc->connected_once()) return;
    if (!have_remote) {
        pc->close();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(5));
    timer->async_wait(asio::bind_executor(strand, [pc, timer](boost::system::error_code) {
        if (pc->ended() || pc->connected_once()) return;
        log::debug(kLog, "connection dropped before it connected");
        pc->close();
    }));
}

}  // namespace common::rtc::detail
