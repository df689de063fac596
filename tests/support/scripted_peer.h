// A peer of the file agents that the test scripts: it joins the test signalling service like an
// agent, dials a real `tamsic` (offer, answer, the "quib" channel opened) or answers its dial, and
// hands the test the open channel to speak the transfer protocol on, honestly or not. It can also
// send offers that it never follows up, any "signal" payload, and wait for what agents relay to it.
//
//   TestRuntime rt;
//   auto mallory = rt.run(ScriptedPeer::join(svc.url("/ws"), "mallory"));  // once "hello" came
//   auto link = rt.run((*mallory)->dial("alpha"));                         // "quib" open
//   rt.run((*mallory)->signal("alpha", description_payload("offer", sdp)));
//   auto answer = rt.run((*mallory)->wait_signal("answer"));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async.h"
#include "common/net/json_socket.h"
#include "common/rtc/rtc.h"

namespace testsupport {

class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
public:
    struct Link {
        std::shared_ptr<common::rtc::PeerConnection> pc;
        std::shared_ptr<common::rtc::DataChannel> channel;  // open
    };

    // Joins the service at `url` under `name`; returns once its "hello" came. Runs on the
    // current common::Runtime.
    static common::Task<common::Result<std::shared_ptr<ScriptedPeer>>> join(std::string url, std::string name);
    ~ScriptedPeer();

    // Dials agent `to` and returns once the "quib" channel is open. One dial to a peer at a time;
    // answers to offers sent by offer_only are not taken for its answer, so flood from another
    // ScriptedPeer when a dial to the same agent may be under way.
    common::Task<common::Result<Link>> dial(std::string to, std::chrono::seconds bound = std::chrono::seconds(30));
    // Sends an offer to `to` (a real one, with a "quib" channel in it) and lets its connection go
    // at once: the agent answers a connection that never comes up.
    common::Task<common::Status> offer_only(std::string to);
    // Waits for an agent's offer, answers it and returns once its "quib" channel is open.
    common::Task<common::Result<Link>> answer_next(std::chrono::seconds bound = std::chrono::seconds(30));
    // Sends {"t":"signal","to":to,"data":{"t":"rtc","payload":payload}}.
    common::Task<common::Status> signal(std::string to, common::Json payload);
    // The payload of the next relayed "signal" whose kind is `kind` (a dial's answer excepted),
    // skipping the others; nullopt after `within`.
    common::Task<std::optional<common::Json>> wait_signal(std::string kind,
                                                          std::chrono::seconds within = std::chrono::seconds(30));
    // Leaves the service (the agents see "peer-left").
    common::Task<void> leave();

private:
    explicit ScriptedPeer(common::JsonSocket socket) : socket_(std::move(socket)) {}
    common::Task<void> read_loop();
    common::Task<common::Status> send_description(const std::string& to, const common::rtc::Description& d);

    common::JsonSocket socket_;
    // Answers for the dial waiting on each peer, and every other relayed payload, its sender in
    // "from".
    struct Inbox {
        std::map<std::string, std::shared_ptr<common::AsyncQueue<common::Json>>> answers;
        std::shared_ptr<common::AsyncQueue<common::Json>> relayed = std::make_shared<common::AsyncQueue<common::Json>>();
    };
    std::shared_ptr<common::AsyncGuarded<Inbox>> inbox_ = std::make_shared<common::AsyncGuarded<Inbox>>();
    std::shared_ptr<common::AsyncQueue<common::Json>> hello_ = std::make_shared<common::AsyncQueue<common::Json>>();
};

// The payload of an offer or answer as the agents send it.
common::Json description_payload(const std::string& kind, const std::string& sdp);

// A webrtcbin connection that offers a "quib" channel, made ahead of its use.
struct Offerer {
    std::shared_ptr<common::rtc::PeerConnection> pc;
    std::shared_ptr<common::rtc::DataChannel> channel;
    std::string sdp;  // the offer, with every candidate
    // Sets the "sdp" of an answer payload as the remote description.
    common::Task<common::Status> apply(const common::Json& answer_payload);
};
common::Task<common::Result<Offerer>> make_offerer();

}  // namespace testsupport
