// JSON messages over the WebSocket client: each text frame read as one strict JSON value (or the reason it is not), each value sent as one frame.
#include "common/net/json_socket.h"

namespace common {

Task<Status> send_shared(const SignalSender& sender, const Json& value) {
    std::string text = to_message(value);
    co_return co_await sender->send_text(std::move(text));
}

Received to_received(ws::Incoming in) {
    Received r;
    if (auto* m = std::get_if<ws::Message>(&in)) {
        auto j = parse_json(m->data);
        if (j) {
            r.kind = Received::Kind::Message;
            r.value = std::move(j).value();
        } else {
            r.kind = Received::Kind::Failed;
            r.error = j.error();
            r.unparsed = std::move(m->data);
        }
    } else if (auto* e = std::get_if<Error>(&in)) {
        r.kind = Received::Kind::Failed;
        r.error = *e;
    }
    return r;
}

Task<Result<JsonSocket>> JsonSocket::connect(const std::string& url, std::chrono::milliseconds bound) {
    auto c = co_await ws::Client::connect(url, bound);
    if (!c) co_return c.error().context("connect " + url);
    co_return JsonSocket(std::make_shared<ws::Client>(std::move(c).value()));
}

Task<Received> JsonSocket::recv() { co_return to_received(co_await client_->read()); }

Task<void> JsonSocket::wait() { return client_->receiver().wait(); }

std::optional<Received> JsonSocket::try_recv() {
    auto in = client_->receiver().try_read();
    if (!in) return std::nullopt;
    return to_received(std::move(*in));
}

}  // namespace common
