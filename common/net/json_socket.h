// A signalling connection that carries one JSON value per WebSocket frame: a shared sending
// half (serialised sends, one whole frame each) and a receiving half that belongs to one loop.
// Both programs talk to their services through it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "common/net/ws.h"

namespace common {

// Handle to the shared sending half; it lives as long as the last handle.
using SignalSender = ws::SharedSender;

// Serialises one value (compact, sorted keys) and sends it as one text frame.
Task<Status> send_shared(const SignalSender& sender, const Json& value);

struct Received {
    enum class Kind { Message, End, Failed } kind = Kind::End;
    Json value;
    std::optional<Error> error;
    // A frame that did not parse: its text, for a caller that judges such frames itself.
    std::string unparsed;
};

// One frame as a session sees it: text and binary frames are both read as JSON; a close frame
// or the end of the stream is the clean end.
Received to_received(ws::Incoming in);

class JsonSocket {
public:
    // The error is "connect {url}" with the WebSocket layer's failure as its cause.
    static Task<Result<JsonSocket>> connect(const std::string& url,
                                            std::chrono::milliseconds bound = ws::kConnectBound);

    Task<Status> send(const Json& value) const { return send_shared(sender(), value); }
    // The next message, the clean end, or an error (a read error or a frame that is not JSON).
    Task<Received> recv();
    // Returns once try_recv() has something; safe to cancel.
    Task<void> wait();
    std::optional<Received> try_recv();
    const SignalSender& sender() const { return client_->sender(); }
    // Ends the connection for every holder of its sending half too (Sender::shutdown): a session
    // that is over must not keep a socket that is read into an inbox nobody takes from.
    Task<void> close() const { return client_->sender()->shutdown(); }

private:
    explicit JsonSocket(std::shared_ptr<ws::Client> c) : client_(std::move(c)) {}
    std::shared_ptr<ws::Client> client_;
};

}  // namespace common
