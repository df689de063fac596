// The signalling session loop: a fair poll of the status timer, the ping timer and the socket.
#include "host/session/session_loop.h"

#include "common/core/log.h"
#include "common/net/session_loop.h"
#include "host/app/status.h"
#include "host/session/dispatch.h"
#include "host/session/state.h"

namespace veloran {
namespace asio = common::asio;
namespace session_loop = common::session_loop;
using common::Json;
using common::Status;
using common::Task;

namespace {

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

// One frame from the service: a value ends the session.
Task<std::optional<Status>> serve_frame(SignalClient& client, std::shared_ptr<SessionState> state, Received msg) {
    if (msg.kind == Received::Kind::End) co_return common::ok();
    if (msg.kind == Received::Kind::Failed) co_return Status(*msg.error);
    if (auto s = co_await handle_signal(client, state, msg.value); !s) co_return s;
    co_return std::nullopt;
}

// The session after its connection is open: the first message, then the loop.
Task<Status> serve(SignalClient& client, std::shared_ptr<SessionState> state, const HostConfig& config) {
    if (auto s = co_await client.send(first_message(config)); !s) co_return s;

    auto ex = co_await asio::this_coro::executor;
    session_loop::Ticker status(ex, kStatusEvery, refresh_status);
    auto ping = session_loop::pinger(ex, client);
    session_loop::Frames frames(client, [&client, &state](Received msg) {
        return serve_frame(client, state, std::move(msg));
    });
    co_return co_await session_loop::run<Status>(session_loop::AfterWake::ServeWoken, status, ping, frames);
}

}  // namespace

Task<Status> run_session(SignalClient client, std::shared_ptr<SessionState> state) {
    Status result = common::ok();
    std::exception_ptr failure;
    try {
        result = co_await serve(client, state, state->config);
    } catch (...) {
        failure = std::current_exception();
    }
    // The session's call confirmations end with it, their boxes answered or not, though viewer
    // tasks may keep the state for longer.
    state->calls.close();
    // Viewer sessions still hold the sending half: the connection ends with the session all the
    // same, and their late sends fail instead of going to a dead socket.
    co_await client.close();
    // after the close: a confirmation that was sending its reply is not held up by the socket
    co_await state->calls.wait();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

Task<Status> run_session(const HostConfig& config, const std::vector<capture::DisplayInfo>& displays) {
    auto state = SessionState::make(config, displays);
    auto connected = co_await SignalClient::connect(config.signal);
    if (!connected) co_return connected.error();
    SignalClient client = std::move(connected).value();
    co_return co_await run_session(std::move(client), std::move(state));
}

}  // namespace veloran
