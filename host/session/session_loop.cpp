// The signalling session loop: a fair poll of the status timer, the ping timer and the socket.
#include "host/session/session_loop.h"

#include <random>

#include "common/log.h"
#include "host/app/status.h"
#include "host/session/dispatch.h"
#include "host/session/state.h"

namespace veloran {
namespace asio = common::asio;
using namespace common::asio::experimental::awaitable_operators;
using common::Json;
using common::Status;
using common::Task;

namespace {

constexpr auto kPingEvery = std::chrono::seconds(25);
constexpr auto kStatusEvery = std::chrono::seconds(5);

void refresh_status() {
    HostStatus st = HostStatus::load();
    if (st.online) set_phase(st.phase, true, std::nullopt, st.user, st.deviceId, st.name);
}

}  // namespace

Json first_message(const HostConfig& config) {
    if (config.token) return Json{{"t", "resume"}, {"token", *config.token}};
    return Json{{"t", "auth"}, {"user", config.user.value_or("")}, {"pass", config.pass.value_or("")}};
}

namespace {

// The session after its connection is open: the first message, then the loop.
Task<Status> serve(SignalClient& client, std::shared_ptr<SessionState> state, const HostConfig& config) {
    if (auto s = co_await client.send(first_message(config)); !s) co_return s;

    auto ex = co_await asio::this_coro::executor;
    auto next_status = Clock::now();
    auto next_ping = Clock::now();
    asio::steady_timer status_timer(ex), ping_timer(ex);
    std::mt19937 rng(std::random_device{}());
    const Json ping{{"t", "ping"}};

    for (;;) {
        int chosen = -1;
        Received msg;
        // try the sources from a random one, so none can starve the others
        const auto now = Clock::now();
        const int start = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3 && chosen < 0; ++k) {
            const int src = (start + k) % 3;
            if (src == 0 && next_status <= now) {
                chosen = 0;
            } else if (src == 1 && next_ping <= now) {
                chosen = 1;
            } else if (src == 2) {
                if (auto r = client.try_recv()) {
                    msg = std::move(*r);
                    chosen = 2;
                }
            }
        }
        if (chosen < 0) {
            status_timer.expires_at(next_status);
            ping_timer.expires_at(next_ping);
            auto res = co_await (status_timer.async_wait(asio::use_awaitable) ||
                                 ping_timer.async_wait(asio::use_awaitable) || client.wait());
            chosen = static_cast<int>(res.index());
            if (chosen == 2) {
                auto r = client.try_recv();
                if (!r) continue;
                msg = std::move(*r);
            }
        }
        switch (chosen) {
            case 0:
                // missed ticks are not lost: the deadline only moves one period at a time
                next_status += kStatusEvery;
                refresh_status();
                break;
            case 1:
                next_ping += kPingEvery;
                (void)co_await client.send(ping);
                break;
            default:
                if (msg.kind == Received::Kind::End) co_return common::ok();
                if (msg.kind == Received::Kind::Failed) co_return *msg.error;
                if (auto s = co_await handle_signal(client, state, msg.value); !s) co_return s;
        }
    }
}

}  // namespace

Task<Status> run_session(const HostConfig& config, const std::vector<capture::DisplayInfo>& displays) {
    auto state = SessionState::make(config, displays);

    auto connected = co_await SignalClient::connect(config.signal);
    if (!connected) co_return connected.error();
    SignalClient client = std::move(connected).value();

    Status result = common::ok();
    std::exception_ptr failure;
    try {
        result = co_await serve(client, std::move(state), config);
    } catch (...) {
        failure = std::current_exception();
    }
    // Call confirmations and viewer sessions still hold the sending half: the connection ends
    // with the session all the same, and their late sends fail instead of going to a dead socket.
    co_await client.close();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace veloran
