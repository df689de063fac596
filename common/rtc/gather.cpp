// The wait for ICE gathering, and the probes of ICE servers that let it end early.
//
// libnice declares gathering complete only when every server-reflexive and relay request has
// been answered or has timed out; a STUN server that does not answer (refused with ICMP, which
// libnice ignores) costs about 2 s after the host candidates, which all come at once. Knowing
// from a probe of our own that no server can still add a candidate, the wait ends right after
// the host candidates.
#include <random>

#include "common/core/log.h"
#include "common/rtc/detail/stack.h"

namespace common::rtc::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Host candidates of every interface come in one burst; the wait ends this long after the last.
constexpr auto kHostBurst = 30ms;
// A server that has not answered (nor been refused) yet, after the last candidate.
constexpr auto kSilentStun = 500ms;
constexpr auto kSilentTurn = 1000ms;
constexpr auto kGatherBound = 5s;
// Our own request is resent after these pauses, then the server counts as silent.
constexpr std::chrono::milliseconds kProbeResend[] = {100ms, 200ms, 400ms, 800ms};

}  // namespace

Task<void> wait_ticket_until(Bell& bell, Bell::Ticket t, Clock::time_point until) {
    // The timer rings the ticket instead of racing it; a late ring into a dropped ticket is harmless.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, until);
    timer->async_wait([t, timer](boost::system::error_code) { t->try_send(boost::system::error_code{}); });
    co_await bell.wait(std::move(t));
}

std::optional<Clock::time_point> early_gathering_end(const GatherProgress& g, const ServerProbes& probes) {
    if (!g.local_set_at || g.candidates_run == 0 || g.candidates_posted != g.candidates_run) return std::nullopt;
    Clock::duration extra = Clock::duration::zero();
    for (const auto& [url, probe] : probes) {
        const bool turn = url->kind != IceUrl::Kind::Stun;
        Clock::duration e = turn ? kSilentTurn : kSilentStun;
        if (probe) {
            switch (probe->outcome()) {
                case ServerProbe::Outcome::Refused: e = Clock::duration::zero(); break;
                // its candidate takes one round trip (STUN) or a few (TURN allocation with
                // authentication), measured from the stack's request, which we did not see
                case ServerProbe::Outcome::Answered: e = 100ms + probe->rtt() * (turn ? 8 : 4); break;
                default: break;
            }
        }
        extra = std::max(extra, e);
    }
    return std::max(g.last_candidate, *g.local_set_at) + kHostBurst + extra;
}

Task<void> wait_gathering(Bell& bell, std::mutex& mu, std::function<bool()> finished,
                          std::function<std::optional<Clock::time_point>()> early_end) {
    auto ex = co_await asio::this_coro::executor;
    const auto bound = Clock::now() + kGatherBound;
    for (;;) {
        Bell::Ticket t;
        auto until = bound;
        {
            std::lock_guard lk(mu);
            if (finished()) co_return;
            if (auto early = early_end()) {
                if (*early <= Clock::now()) {
                    log::debug(kLog, "gathering: no more candidates expected soon");
                    co_return;
                }
                until = std::min(until, *early);
            }
            t = bell.ticket(ex);
        }
        if (Clock::now() >= bound) {
            log::debug(kLog, "ICE gathering not complete after 5 s; going on with what there is");
            co_return;
        }
        co_await wait_ticket_until(bell, std::move(t), until);
    }
}

ServerProbes probe_servers(asio::io_context& io, const std::vector<ChosenServer>& servers, const std::function<void()>& changed) {
    ServerProbes out;
    for (const auto& s : servers) {
        bool udp = s.url->kind == IceUrl::Kind::Stun || (s.url->kind == IceUrl::Kind::Turn && s.url->transport == "udp");
        out.emplace_back(s.url, udp ? ServerProbe::start(io, s.addr, s.url->port, changed) : nullptr);
    }
    return out;
}

// ---- probes ----

std::shared_ptr<ServerProbe> ServerProbe::start(asio::io_context& io, const std::string& addr, std::uint16_t port,
                                                std::function<void()> changed) {
    auto p = std::make_shared<ServerProbe>();
    p->changed_ = std::move(changed);
    // on a strand of its own: the reply and the resend timer race each other
    asio::co_spawn(asio::make_strand(io), run(p, addr, port), asio::detached);
    return p;
}

ServerProbe::Outcome ServerProbe::outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
}

Clock::duration ServerProbe::rtt() const {
    std::lock_guard lk(mu_);
    return rtt_;
}

void ServerProbe::finish(Outcome o, Clock::duration rtt) {
    std::function<void()> changed;
    {
        std::lock_guard lk(mu_);
        outcome_ = o;
        rtt_ = rtt;
        changed = std::move(changed_);
        changed_ = nullptr;
    }
    if (changed) changed();
}

Task<void> ServerProbe::run(std::shared_ptr<ServerProbe> self, std::string addr, std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    using asio::ip::udp;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (ec) {
        self->finish(Outcome::Refused, {});
        co_return;
    }
    udp::socket sock(co_await asio::this_coro::executor);
    // connected, so that an ICMP refusal comes back as an error on the socket
    sock.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) sock.connect(udp::endpoint(ip, port), ec);
    if (ec) {
        log::debug(kLog, "ICE server unreachable", {{"addr", addr}, {"e", ec.message()}});
        self->finish(Outcome::Refused, {});
        co_return;
    }
    // Binding request (RFC 5389): type, length 0, magic cookie, 96-bit transaction id.
    std::array<std::uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::random_device rd;
    for (std::size_t i = 8; i < req.size(); ++i) req[i] = static_cast<std::uint8_t>(rd());
    std::array<std::uint8_t, 1500> buf{};
    const auto start = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto pause : kProbeResend) {
        auto [sec, sent] = co_await sock.async_send(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
        (void)sent;
        if (sec == asio::error::connection_refused || sec == asio::error::host_unreachable ||
            sec == asio::error::network_unreachable) {
            self->finish(Outcome::Refused, {});
            co_return;
        }
        timer.expires_after(pause);
        for (;;) {
            auto r = co_await (sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) break;  // resend
            auto [rec, n] = std::get<0>(r);
            if (rec == asio::error::connection_refused || rec == asio::error::host_unreachable ||
                rec == asio::error::network_unreachable) {
                log::debug(kLog, "ICE server refused our request", {{"addr", addr}});
                self->finish(Outcome::Refused, {});
                co_return;
            }
            if (rec) break;
            // a success or error response to our transaction: somebody answers there
            bool response = n >= 20 && (buf[0] & 0x01) == 0x01 && std::equal(req.begin() + 4, req.end(), buf.begin() + 4);
            if (response) {
                log::debug(kLog, "ICE server answers",
                           {{"addr", addr}, {"ms", std::chrono::duration<double, std::milli>(Clock::now() - start).count()}});
                self->finish(Outcome::Answered, Clock::now() - start);
                co_return;
            }
        }
    }
    self->finish(Outcome::Silent, {});
}

}  // namespace common::rtc::detail
