/*
 * Adapts a websocket client to the host's signalling connection. connect wraps the opened client
 * in a shared pointer. recv reads the next frame, and try_recv takes one only if it is already
 * waiting; to_received turns either one into a Received. send_shared serialises a JSON value and
 * hands the text to the shared sender.
 */
#include "host/signal.h"

namespace veloran {
using common::Task;

Task<common::Status> send_shared(const SignalSender& sender, const common::Json& value) {
    std::string text = common::to_message(value);
    co_return co_await sender->send_text(std::move(text));
}

// A frame whose data does not parse and a transport error both become Failed. Any other
// alternative keeps the default kind End, which serve_frame takes as the session's normal end.
Received to_received(common::ws::Incoming in) {
    Received r;
    if (auto* m = std::get_if<common::ws::Message>(&in)) {
        auto j = common::parse_json(m->data);
        if (j) {
            r.kind = Received::Kind::Message;
            r.value = std::move(j).value();
        } else {
            r.kind = Received::Kind::Failed;
            r.error = j.error();
        }
    } else if (auto* e = std::get_if<common::Error>(&in)) {
        r.kind = Received::Kind::Failed;
        r.error = *e;
    }
    return r;
}

Task<common::Result<SignalClient>> SignalClient::connect(const std::string& url) {
    auto c = co_await common::ws::Client::connect(url);
    if (!c) co_return c.error().context("connect " + url);
    co_return SignalClient(std::make_shared<common::ws::Client>(std::move(c).value()));
}

Task<Received> SignalClient::recv() { co_return to_received(co_await client_->read()); }

Task<void> SignalClient::wait() { return client_->receiver().wait(); }

std::optional<Received> SignalClient::try_recv() {
    auto in = client_->receiver().try_read();
    if (!in) return std::nullopt;
    return to_received(std::move(*in));
}

}  // namespace veloran
