// ICE server URLs: checked, host names resolved with a bounded wait, rendered for webrtcbin.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>
#include <thread>

#include "common/core/log.h"
#include "common/rtc/detail/lookup.h"
#include "common/os/os.h"
#include "common/rtc/detail/stack.h"

namespace common::rtc::detail {

namespace {

std::string lower(std::string s) {
    // Each byte goes through unsigned char first, because std::tolower on a negative char value is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Only the unreserved characters pass as they are; every other byte becomes %XX in upper-case hex,
// so ':' gives "%3A" and '@' gives "%40". A username or credential can then never split the
// userinfo part of the URI built in stack_uri.
std::string percent_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The scheme is matched without regard to case, and an optional "//" may follow it. The host is
// either a bracketed address or the text before the last colon. For example,
// "TURN:h:3479?transport=TCP" gives kind Turn, host "h", port 3479 and transport "tcp".
Result<IceUrl> parse_url(const std::string& url, const IceServer& server) {
    auto bad = [&](const std::string& why) { return Error("invalid ICE server URL \"" + url + "\"", Error(why)); };
    auto colon = url.find(':');
    if (colon == std::string::npos) return bad("no scheme");
    std::string scheme = lower(url.substr(0, colon));
    IceUrl u{};
    if (scheme == "stun") u.kind = IceUrl::Kind::Stun;
    else if (scheme == "turn") u.kind = IceUrl::Kind::Turn;
    else if (scheme == "turns") u.kind = IceUrl::Kind::Turns;
    else return bad("unsupported scheme \"" + scheme + "\"");

    std::string rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest = rest.substr(2);
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string port_text;
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string::npos) return bad("unclosed '['");
        u.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad("text after the address");
            port_text = after.substr(1);
            if (port_text.empty()) return bad("empty port");
        }
    } else {
        // Only the last colon separates the port, so a host that holds colons has to be written in
        // brackets.
        auto c = rest.rfind(':');
        if (c != std::string::npos) {
            u.host = rest.substr(0, c);
            port_text = rest.substr(c + 1);
            if (port_text.empty()) return bad("empty port");
        } else {
            u.host = rest;
        }
    }
    if (u.host.empty() || u.host.find_first_of(" @/[]") != std::string::npos) return bad("bad host");
    // When no port is given, TURNS takes 5349 and the other schemes take 3478.
    u.port = u.kind == IceUrl::Kind::Turns ? 5349 : 3478;
    if (!port_text.empty()) {
        unsigned p = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        // from_chars has to consume the whole text, so "34x" and "+1" fail, and ports 0 and 65536
        // are refused as well.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || p == 0 || p > 65535)
            return bad("bad port");
        u.port = static_cast<std::uint16_t>(p);
    }
    if (u.kind == IceUrl::Kind::Stun) {
        if (!query.empty()) return bad("a STUN URL takes no query");
    } else {
        // A TURN URL without a query means udp. The query, compared in lower case, has to be
        // exactly "transport=udp" or "transport=tcp".
        u.transport = "udp";
        if (!query.empty()) {
            std::string q = lower(query);
            if (q == "transport=udp") u.transport = "udp";
            else if (q == "transport=tcp") u.transport = "tcp";
            else return bad("unsupported query \"" + query + "\"");
        }
        // Every TURN or TURNS url of one server shares that server's credentials, and a missing
        // one fails the whole url.
        if (server.username.empty() || server.credential.empty())
            return Error("TURN server \"" + url + "\" needs a username and a credential");
        u.username = server.username;
        u.credential = server.credential;
    }
    return u;
}

// Used whenever set_lookup has installed no function.
std::optional<std::string> resolve_now(const std::string& host) { return os::resolve_host(host); }

// One name to look up for a resolution that may have gone meanwhile.
struct LookupJob {
    std::string host;
    // When this has expired, nobody waits for the answer any more, so a queued job is dropped
    // without a lookup.
    std::weak_ptr<const void> owner;
    std::function<void(std::optional<std::string>)> done;
    // Set only when the job is queued; it is compared against kQueuedLookupLife.
    std::chrono::steady_clock::time_point queued{};
};

// The threads in flight and the names waiting for one. Never destroyed: detached threads may
// still finish after main has returned.
struct Lookups {
    std::mutex mu;
    // Lookup threads alive right now; peak is the highest count seen.
    unsigned running = 0;
    unsigned peak = 0;
    std::deque<LookupJob> queue;
    Lookup lookup;
};
Lookups& lookups() {
    // Deliberately leaked, so it is never destroyed.
    static auto* l = new Lookups;
    return *l;
}

// Each thread serves its own job and then keeps taking queued ones. Because of this, no more than
// kMaxLookups threads exist, and running drops only when a thread finds nothing left to do, while
// it holds the lock that submit_lookup checks.
void lookup_thread(LookupJob job) {
    auto& l = lookups();
    for (;;) {
        Lookup fn;
        {
            std::lock_guard lk(l.mu);
            // The function is copied under the lock and called outside it, so a slow name never
            // blocks the queue or set_lookup.
            fn = l.lookup;
        }
        auto addr = fn ? fn(job.host) : resolve_now(job.host);
        job.done(std::move(addr));
        // Cleared here so that an empty queue leaves job.done empty, which ends the loop.
        job = {};
        // the next name somebody still waits for; the others count as unresolved
        std::vector<LookupJob> given_up;
        {
            std::lock_guard lk(l.mu);
            const auto now = std::chrono::steady_clock::now();
            while (!l.queue.empty()) {
                LookupJob next = std::move(l.queue.front());
                l.queue.pop_front();
                if (next.owner.expired()) continue;
                if (now - next.queued > kQueuedLookupLife) {
                    given_up.push_back(std::move(next));
                    continue;
                }
                job = std::move(next);
                break;
            }
            if (!job.done) --l.running;
        }
        for (auto& g : given_up) {
            log::debug(kLog, "ICE server host lookup given up: no thread free in time", {{"host", g.host}});
            // Called outside the lock, because done takes the resolution's own mutex.
            g.done(std::nullopt);
        }
        if (!job.done) return;
    }
}

// getaddrinfo cannot be cancelled: each lookup gets a thread that may outlive the wait, at
// most kMaxLookups of them at once; the names beyond wait for one.
void submit_lookup(LookupJob job) {
    auto& l = lookups();
    {
        std::lock_guard lk(l.mu);
        // When the queue is full as well, control falls through and the host is reported as
        // unresolved straight away.
        if (l.running >= kMaxLookups) {
            if (l.queue.size() < kMaxQueuedLookups) {
                job.queued = std::chrono::steady_clock::now();
                l.queue.push_back(std::move(job));
                return;
            }
        } else {
            l.peak = std::max(l.peak, ++l.running);
            try {
                std::thread(lookup_thread, std::move(job)).detach();
                return;
            } catch (const std::system_error&) {
                // If the thread cannot be created, the count is undone and the host counts as
                // unresolved.
                --l.running;
            }
        }
    }
    log::debug(kLog, "ICE server host lookups busy: the host counts as unresolved", {{"host", job.host}});
    job.done(std::nullopt);
}

}  // namespace

LookupCounts lookup_counts() {
    auto& l = lookups();
    std::lock_guard lk(l.mu);
    return LookupCounts{l.running, l.peak, l.queue.size()};
}

void set_lookup(Lookup lookup) {
    auto& l = lookups();
    std::lock_guard lk(l.mu);
    l.lookup = std::move(lookup);
}

// The first bad url fails the whole list; otherwise the urls keep the order of servers and urls.
Result<std::vector<IceUrl>> parse_ice_servers(const std::vector<IceServer>& servers) {
    std::vector<IceUrl> out;
    for (const auto& s : servers) {
        for (const auto& url : s.urls) {
            auto u = parse_url(url, s);
            if (!u) return u.error();
            out.push_back(std::move(*u));
        }
    }
    return out;
}

// True for an IPv4 or IPv6 literal; anything else is a name that needs a lookup.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::string stack_uri(const IceUrl& u, const std::string& addr) {
    std::string hostport = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(u.port);
    if (u.kind == IceUrl::Kind::Stun) return "stun://" + hostport;
    std::string scheme = u.kind == IceUrl::Kind::Turns ? "turns://" : "turn://";
    return scheme + percent_escape(u.username) + ":" + percent_escape(u.credential) + "@" + hostport +
           "?transport=" + u.transport;
}

// An IP literal resolves to itself at once. Each name is looked up only once, and names beyond
// kMaxLookupNames are never looked up, so they count as unresolved. pending_ is set before the
// first submit, because a callback can run before the loop ends, even inside submit_lookup when it
// refuses the job.
std::shared_ptr<HostResolution> HostResolution::start(const std::vector<IceUrl>& urls, Life life) {
    auto r = std::make_shared<HostResolution>();
    r->life_ = std::move(life);
    std::vector<std::string> names;
    std::set<std::string> ignored;
    for (const auto& u : urls) {
        if (is_ip_literal(u.host)) {
            r->resolved_[u.host] = u.host;
        } else if (std::find(names.begin(), names.end(), u.host) == names.end()) {
            if (names.size() < kMaxLookupNames) names.push_back(u.host);
            else ignored.insert(u.host);
        }
    }
    if (!ignored.empty())
        log::debug(kLog, "ICE server hosts ignored: too many names in the list",
                   {{"hosts", static_cast<std::uint64_t>(ignored.size())}, {"example", *ignored.begin()}});
    r->pending_ = static_cast<unsigned>(names.size());
    if (names.empty()) r->done_.set();
    const std::weak_ptr<HostResolution> weak = r;
    for (const auto& n : names) {
        // The callback holds only a weak pointer, so a resolution that nobody keeps any more is
        // freed, and its queued jobs are skipped.
        submit_lookup(LookupJob{n, weak, [weak, n](std::optional<std::string> addr) {
                                    if (auto self = weak.lock()) self->finish(n, std::move(addr));
                                }});
    }
    return r;
}

// A host that fails is simply left out of resolved_. The call that brings pending_ to zero sets
// done_, through life_ when a life was given.
void HostResolution::finish(const std::string& host, std::optional<std::string> addr) {
    bool last;
    {
        std::lock_guard lk(mu_);
        if (addr) resolved_[host] = *addr;
        else log::debug(kLog, "ICE server host does not resolve", {{"host", host}});
        last = --pending_ == 0;
    }
    // Wakes wait_blocking, which tests pending_ under mu_.
    cv_.notify_all();
    if (!last) return;
    if (life_) life_->run([&] { done_.set(); });
    else done_.set();
}

Task<std::map<std::string, std::string>> HostResolution::wait_async(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    // A deadline already past gives a zero wait. The map returned can be partial when the names
    // are slower than the deadline.
    co_await done_.wait(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
    co_return snapshot();
}

std::map<std::string, std::string> HostResolution::snapshot() {
    std::lock_guard lk(mu_);
    return resolved_;
}

std::map<std::string, std::string> HostResolution::wait_blocking(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // On timeout this returns whatever has resolved so far.
    cv_.wait_until(lk, deadline, [&] { return pending_ == 0; });
    return resolved_;
}

// A url whose host did not resolve is left out, and only the first STUN url that resolved is kept.
// Each ChosenServer points into urls, so urls must outlive the result.
std::vector<ChosenServer> choose_servers(const std::vector<IceUrl>& urls, const std::map<std::string, std::string>& resolved) {
    std::vector<ChosenServer> out;
    bool have_stun = false;
    for (const auto& u : urls) {
        auto it = resolved.find(u.host);
        if (it == resolved.end()) {
            log::debug(kLog, "ICE server left out: host not resolved", {{"host", u.host}});
            continue;
        }
        std::string uri = stack_uri(u, it->second);
        if (u.kind == IceUrl::Kind::Stun) {
            if (have_stun) {
                log::debug(kLog, "second STUN server left out: webrtcbin takes one", {{"uri", uri}});
                continue;
            }
            have_stun = true;
        }
        out.push_back(ChosenServer{&u, it->second, std::move(uri)});
    }
    return out;
}

StackIce build_stack_ice(const std::vector<IceUrl>& urls, const std::map<std::string, std::string>& resolved) {
    StackIce out;
    // The pointers into urls are read only inside this loop, while urls is still alive.
    for (auto& s : choose_servers(urls, resolved)) {
        if (s.url->kind == IceUrl::Kind::Stun) out.stun_server = std::move(s.uri);
        else out.turn_servers.push_back(std::move(s.uri));
    }
    return out;
}

}  // namespace common::rtc::detail
