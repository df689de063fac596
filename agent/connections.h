// The agent's peer connections: the sender dials and opens the "quib" channel, the receiver
// answers and takes it; descriptions and candidates travel through the signalling service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc/rtc.h"
#include "common/net/signal.h"

namespace tamsic_agent {
namespace signal = common::signal;
}

namespace tamsic_agent::connections {

inline constexpr const char* kLog = "tamsic_agent::rtc";

using Pc = std::shared_ptr<common::rtc::PeerConnection>;
using common::rtc::IceServer;

// The public STUN host: TAMSIC_STUN, else the built-in one; always on port 3478.
std::string stun_host();

std::vector<IceServer> ice_from_turn(const std::optional<common::Json>& turn);
common::Result<Pc> new_pc(std::vector<IceServer> servers);
// Where a connection's tasks go: `session` ends with the signalling session whose sender they
// use (the candidates sent), `agent` outlives the sessions as the connections do (a batch's
// send and receive, the watch of an answered connection).
struct Tasks {
    std::shared_ptr<common::TaskGroup> session;
    std::shared_ptr<common::TaskGroup> agent;
};

void wire_ice(const Pc& pc, const signal::SignalSender& sender, const std::string& to,
              std::shared_ptr<common::TaskGroup> tasks);
common::Result<common::rtc::Description> parse_offer(const common::Json& sdp);
common::Result<common::rtc::Description> parse_answer(const common::Json& sdp);

// How long a dialled connection may take to open its channel before the send task gives up.
inline constexpr std::chrono::seconds kChannelOpenBound{120};

common::Task<common::Result<Pc>> dial_and_send(Tasks tasks, std::vector<IceServer> servers,
                                               signal::SignalSender sender, std::string uid, std::string label,
                                               std::vector<std::filesystem::path> paths,
                                               std::chrono::steady_clock::duration open_bound = kChannelOpenBound);
// Signs of life of an answered connection, kept by the handlers of its "quib" channels: the
// channel opened, a message came or is being handled, a receiver has ended (the batch is over).
class Liveness {
public:
    Liveness() { touch(); }
    void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point last() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
    }
    std::atomic<int> busy{0};  // messages being handled now
    std::atomic<bool> done{false};

private:
    std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// `live` (optional) is kept up to date by the receiving side of the connection.
common::Task<common::Result<Pc>> answer_offer(Tasks tasks, std::vector<IceServer> servers,
                                              signal::SignalSender sender, std::string from, common::Json sdp, std::filesystem::path dir,
                                              std::shared_ptr<Liveness> live = nullptr);

// Returns once an answered connection is over: its batch ended (`live.done`), it failed or
// closed, or it showed no sign of life for `idle` (then it is closed here, with a WARN).
common::Task<void> watch_incoming(Pc pc, std::shared_ptr<Liveness> live, std::chrono::steady_clock::duration idle,
                                  std::string peer);

// Bounds on the connections that peers open to this agent.
struct IncomingLimits {
    // a peer sending batches one after another may have the next offer out before the last
    // connection has been let go
    std::size_t per_peer = 4;
    std::size_t total = 16;
    // An answered connection whose channel has not opened, or has carried no message, for this
    // long is closed.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
    // The defaults, with `idle` from TAMSIC_IDLE_SECS when that is a positive whole number.
    static IncomingLimits from_env();
};

// The answered connections that are not over yet, by offerer. Shared by the sessions and the
// tasks that answer and watch them: a slot is taken before an offer is answered and given back
// when its connection is over, so the bounds hold across sessions too.
class Incoming {
public:
    explicit Incoming(IncomingLimits limits) : limits_(limits) {}
    const IncomingLimits& limits() const { return limits_; }
    // False when `peer` or the agent holds as many slots as the bounds allow.
    bool take(const std::string& peer);
    // The answer went out: candidates of `peer` may go to `pc` from now on.
    void attach(const std::string& peer, const Pc& pc);
    // Gives the slot back (and forgets `pc`, which may be null).
    void give_back(const std::string& peer, const Pc& pc);
    std::vector<Pc> of(const std::string& peer) const;
    std::size_t taken() const;

private:
    struct Slots {
        std::size_t taken = 0;
        std::vector<Pc> pcs;
    };
    const IncomingLimits limits_;
    mutable std::mutex mu_;
    std::map<std::string, Slots> peers_;
    std::size_t taken_ = 0;
};
common::Task<common::Status> add_ice(const Pc& pc, const common::Json& cand);

// Once a connection has ended: after its threads and buffers have been freed (on threads of their
// own), the memory goes back to the system instead of staying in malloc's arenas.
void give_back_later();

// The "signal" envelope around an "rtc" payload.
common::Json rtc_signal(const std::string& to, common::Json payload);

}  // namespace tamsic_agent::connections
