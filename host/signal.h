// The host's signalling connection: a shared sending half and a receiving half that belongs to
// the session loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/async.h"
#include "common/error.h"
#include "common/json.h"
#include "common/ws.h"

namespace veloran {

// Handle to the shared sending half; it lives as long as the last handle.
using SignalSender = common::ws::SharedSender;

// Serialises one value and sends it as one text frame, whole frames never interleaving.
common::Task<common::Status> send_shared(const SignalSender& sender, const common::Json& value);

struct Received {
    enum class Kind { Message, End, Failed } kind = Kind::End;
    common::Json value;
    std::optional<common::Error> error;
};

// One frame as the session sees it: text and binary frames are both JSON.
Received to_received(common::ws::Incoming in);

class SignalClient {
public:
    static common::Task<common::Result<SignalClient>> connect(const std::string& url);

    common::Task<common::Status> send(const common::Json& value) const { return send_shared(sender(), value); }
    // The next message, the clean end, or an error (a read error or a frame that is not JSON).
    common::Task<Received> recv();
    // Returns once try_recv() has something; safe to cancel.
    common::Task<void> wait();
    std::optional<Received> try_recv();
    const SignalSender& sender() const { return client_->sender(); }

private:
    explicit SignalClient(std::shared_ptr<common::ws::Client> c) : client_(std::move(c)) {}
    std::shared_ptr<common::ws::Client> client_;
};

}  // namespace veloran
