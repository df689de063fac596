// A peer of the file agents that the test scripts: it joins the test signalling service like an
// agent, dials a real `tamsic` (offer, answer, the "quib" channel opened) or answers its dial, and
// hands the test the open channel to speak the transfer protocol on, honestly or not. It can also
// send offers that it never follows up.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/async.h"
#include "common/json_socket.h"
#include "common/rtc.h"

namespace testsupport {

class HostilePeer : public std::enable_shared_from_this<HostilePeer> {
public:
    struct Link {
        std::shared_ptr<common::rtc::PeerConnection> pc;
        std::shared_ptr<common::rtc::DataChannel> channel;  // open
    };

    // Joins the service at `url` under `name`; returns once its "hello" came. Runs on the
    // current common::Runtime.
    static common::Task<common::Result<std::shared_ptr<HostilePeer>>> join(std::string url, std::string name);
    ~HostilePeer();

    // Dials agent `to` and returns once the "quib" channel is open. One dial to a peer at a time;
    // answers to offers sent by offer_only are dropped, so flood from another HostilePeer when a
    // dial to the same agent may be under way.
    common::Task<common::Result<Link>> dial(std::string to, std::chrono::seconds bound = std::chrono::seconds(30));
    // Sends an offer to `to` (a real one, with a "quib" channel in it) and lets its connection go
    // at once: the agent answers a connection that never comes up.
    common::Task<common::Status> offer_only(std::string to);
    // Waits for an agent's offer, answers it and returns once its "quib" channel is open.
    common::Task<common::Result<Link>> answer_next(std::chrono::seconds bound = std::chrono::seconds(30));
    // Leaves the service (the agents see "peer-left").
    common::Task<void> leave();

private:
    explicit HostilePeer(common::JsonSocket socket) : socket_(std::move(socket)) {}
    common::Task<void> read_loop();
    common::Task<common::Result<common::rtc::Description>> describe(common::rtc::PeerConnection& pc, bool offer);
    common::Task<common::Status> send_description(const std::string& to, const common::rtc::Description& d);

    common::JsonSocket socket_;
    // Answers for the dial waiting on each peer, and the offers that came.
    struct Inbox {
        std::map<std::string, std::shared_ptr<common::AsyncQueue<common::Json>>> answers;
        std::shared_ptr<common::AsyncQueue<common::Json>> offers = std::make_shared<common::AsyncQueue<common::Json>>();
    };
    std::shared_ptr<common::AsyncGuarded<Inbox>> inbox_ = std::make_shared<common::AsyncGuarded<Inbox>>();
    std::shared_ptr<common::AsyncQueue<common::Json>> hello_ = std::make_shared<common::AsyncQueue<common::Json>>();
};

}  // namespace testsupport
