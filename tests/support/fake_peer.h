// A stand-in for a file agent on the test signalling service: a plain WebSocket client that
// joins under a name and sends and reads "signal" messages as it likes, and a webrtcbin offerer
// whose real offer it can send.
//
//   TestRuntime rt;
//   FakePeer mallory(rt, svc.url("/ws"), "mallory");      // joined once the service said hello
//   auto offerer = rt.run(make_offerer());                 // offer SDP after gathering
//   mallory.signal("alpha", offer_payload(offerer->sdp));
//   auto answer = mallory.wait_signal("answer");
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/rtc.h"
#include "common/ws.h"
#include "support/runtime.h"
#include "support/signal_service.h"

namespace testsupport {

class FakePeer {
public:
    FakePeer(TestRuntime& rt, const std::string& url, const std::string& name);
    ~FakePeer();

    bool ok() const { return joined_; }
    const std::string& error() const { return error_; }
    bool send(const common::Json& msg);
    // {"t":"signal","to":to,"data":{"t":"rtc","payload":payload}}
    bool signal(const std::string& to, common::Json payload);
    // The "data"."payload" of the next relayed "signal" whose kind is `kind`, skipping other frames.
    std::optional<common::Json> wait_signal(const std::string& kind, Clock::duration within = kSignalWait);

private:
    std::optional<common::Json> next(Clock::duration within);

    TestRuntime& rt_;
    std::optional<common::ws::Client> client_;
    std::string error_;
    bool joined_ = false;
};

// The payload of an offer or answer as the agents send it.
common::Json description_payload(const std::string& kind, const std::string& sdp);

// A webrtcbin connection that offers a "quib" channel.
struct Offerer {
    std::shared_ptr<common::rtc::PeerConnection> pc;
    std::shared_ptr<common::rtc::DataChannel> channel;
    std::string sdp;  // the offer, with every candidate
    // Sets the "sdp" of an answer payload as the remote description.
    common::Task<common::Status> apply(const common::Json& answer_payload);
};
common::Task<common::Result<Offerer>> make_offerer();

}  // namespace testsupport
