#include "support/fake_peer.h"

namespace testsupport {

using common::Json;
using common::Task;
namespace asio = common::asio;

namespace {

Task<std::optional<common::ws::Incoming>> read_within(common::ws::Receiver& r, Clock::duration within) {
    using namespace asio::experimental::awaitable_operators;
    if (auto in = r.try_read()) co_return in;
    asio::steady_timer timer(co_await asio::this_coro::executor, within);
    co_await (r.wait() || timer.async_wait(asio::use_awaitable));
    co_return r.try_read();
}

}  // namespace

FakePeer::FakePeer(TestRuntime& rt, const std::string& url, const std::string& name) : rt_(rt) {
    auto c = rt.run(common::ws::Client::connect(url));
    if (!c) {
        error_ = c.error().full();
        return;
    }
    client_.emplace(std::move(c).value());
    if (!send({{"t", "join"}, {"name", name}})) {
        error_ = "join not sent";
        return;
    }
    for (auto m = next(kSignalWait); m; m = next(kSignalWait))
        if (common::get_text(*m, "t") == "hello") {
            joined_ = true;
            return;
        }
    error_ = "no hello";
}

FakePeer::~FakePeer() { client_.reset(); }

bool FakePeer::send(const Json& msg) { return client_ && rt_.run(client_->send_text(common::to_message(msg))); }

bool FakePeer::signal(const std::string& to, Json payload) {
    return send({{"t", "signal"}, {"to", to}, {"data", {{"t", "rtc"}, {"payload", std::move(payload)}}}});
}

std::optional<Json> FakePeer::next(Clock::duration within) {
    if (!client_) return std::nullopt;
    auto in = asio::co_spawn(asio::make_strand(rt_.rt().io()), read_within(client_->receiver(), within),
                             asio::use_future)
                  .get();
    auto* m = in ? std::get_if<common::ws::Message>(&*in) : nullptr;
    if (!m) return std::nullopt;
    auto j = common::parse_json(m->data);
    return j ? std::optional<Json>(std::move(*j)) : Json();
}

std::optional<Json> FakePeer::wait_signal(const std::string& kind, Clock::duration within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        auto m = next(end - Clock::now());
        if (!m) return std::nullopt;
        if (common::get_text(*m, "t") != "signal") continue;
        const Json* data = common::member(*m, "data");
        const Json* payload = data ? common::member(*data, "payload") : nullptr;
        if (payload && common::get_text(*payload, "kind") == kind) return *payload;
    }
    return std::nullopt;
}

Json description_payload(const std::string& kind, const std::string& sdp) {
    return Json{{"kind", kind}, {"sdp", {{"type", kind}, {"sdp", sdp}}}};
}

Task<common::Status> Offerer::apply(const Json& answer_payload) {
    const Json* sdp = common::member(answer_payload, "sdp");
    auto text = sdp ? common::get_string(*sdp, "sdp") : std::nullopt;
    if (!text) co_return common::Error("answer without sdp");
    // named before it is awaited: GCC 12 destroys a temporary inside co_await twice
    const common::rtc::Description answer{"answer", *text};
    auto setting = pc->set_remote_description(answer);
    co_return co_await std::move(setting);
}

Task<common::Result<Offerer>> make_offerer() {
    common::rtc::init();
    auto made = common::rtc::PeerConnection::create({});
    if (!made) co_return made.error();
    Offerer o;
    o.pc = *made;
    auto ch = o.pc->create_data_channel("quib");
    if (!ch) co_return ch.error();
    o.channel = *ch;
    auto offer = co_await o.pc->create_offer();
    if (!offer) co_return offer.error();
    if (auto s = co_await o.pc->set_local_description(*offer); !s) co_return s.error();
    co_await o.pc->wait_gathering_complete();
    auto full = o.pc->local_description();
    if (!full) co_return common::Error("no local description");
    o.sdp = full->sdp;
    co_return o;
}

}  // namespace testsupport
