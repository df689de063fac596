// The agent's peer connections: dialling and sending, answering and receiving, the watch of an
// answered connection and the bounds on incoming ones.
#include "agent/connections.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "agent/ipc.h"
#include "agent/transfer.h"
#include "common/rtc/ice_servers.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "common/rtc/data.h"

namespace tamsic_agent::connections {
namespace asio = common::asio;
using namespace common::asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::Task;
using Channel = std::shared_ptr<common::rtc::DataChannel>;

namespace {

// The one-shot that carries the opened channel to the send task. Dropping the slot's last
// holder without a channel (the connection ended first) closes it, so the task stops waiting.
using OneShot = common::AsyncQueue<Channel>;
// Move-only owner of the sending end: moving leaves the source empty, and move assignment swaps,
// so the replaced sender ends up in the source and is closed when that object is destroyed.
struct OpenSlot {
    std::shared_ptr<OneShot> tx;
    explicit OpenSlot(std::shared_ptr<OneShot> q = nullptr) : tx(std::move(q)) {}
    OpenSlot(OpenSlot&& o) noexcept : tx(std::exchange(o.tx, nullptr)) {}
    OpenSlot& operator=(OpenSlot&& o) noexcept {
        std::swap(tx, o.tx);
        return *this;
    }
    // Closing wakes wait_channel with an empty queue, which it reports as the open being
    // cancelled.
    ~OpenSlot() {
        if (tx) tx->close();
    }
};

Json description_payload(const char* kind, const common::rtc::Description& d) {
    return Json{{"kind", kind}, {"sdp", Json{{"type", d.type}, {"sdp", d.sdp}}}};
}

// The channel, or nullopt when the bound ran out or the connection ended first.
Task<std::optional<Channel>> wait_channel(std::shared_ptr<OneShot> rx, Pc pc, std::chrono::steady_clock::duration bound) {
    // Whichever of the three finishes first ends the wait and cancels the other two.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, bound);
    auto r = co_await (rx->wait() || timer.async_wait(asio::use_awaitable) || pc->wait_ended());
    // The queue is checked whatever won, so a channel pushed just as the timer fired is still
    // used.
    if (auto ch = rx->try_pop()) co_return *ch;
    // Index 0 with nothing to pop means the queue was closed because the open handler was dropped
    // before the channel opened; a timeout or an ended connection return without a log line.
    if (r.index() == 0) common::log::warn(kLog, "dc open cancelled");
    co_return std::nullopt;
}


Task<void> send_task(std::shared_ptr<OneShot> rx, Pc pc, std::vector<std::filesystem::path> paths, std::string label,
                     std::chrono::steady_clock::duration bound) {
    auto ch = co_await wait_channel(rx, pc, bound);
    // Closed once the wait is over, so the one-shot takes nothing more after this task has its
    // answer.
    rx->close();
    // Remains the result when no channel came, for a timeout and for an ended connection alike.
    common::Status result = Error("timeout waiting channel");
    if (ch) {
        auto sending = transfer::send_files(*ch, std::move(paths), label);
        result = co_await std::move(sending);
    }
    // the status line tells how the batch ended, not only that the connection opened
    if (!result) {
        common::log::warn(kLog, "send_files", {{"e", result.error()}});
        transfer::notify("Tamsic — greška", result.error().message());
        ipc::set_status("Slanje nije uspjelo: " + result.error().message());
    } else {
        ipc::set_status("Poslano → " + label);
    }
    // the batch is over either way: nothing may keep this connection
    pc->close();
    give_back_later();
}

Task<void> receive_task(Channel ch, std::filesystem::path dir, std::string peer, std::shared_ptr<Liveness> live) {
    auto receiving = transfer::receive_auto(std::move(ch), std::move(dir), std::move(peer));
    auto s = co_await std::move(receiving);
    if (!s) {
        common::log::warn(kLog, "receive_auto", {{"e", s.error()}});
        ipc::set_status("Primanje nije uspjelo: " + s.error().message());
        transfer::notify("Tamsic — greška", s.error().message());
    }
    // Marks the batch over whether it succeeded or failed, so watch_incoming returns at its next
    // look without closing anything.
    if (live) live->done = true;
    give_back_later();
}

// Counts the message as busy for as long as its handler runs, so a slow handler is never taken for
// an idle connection.
Task<void> live_message(std::shared_ptr<Liveness> live,
                        std::shared_ptr<std::function<Task<void>(std::string, bool)>> handler, std::string data,
                        bool binary) {
    live->touch();
    ++live->busy;
    // The guard runs when the coroutine frame ends, by completion, exception or destruction, so
    // busy always goes back down and the end time also counts as a sign of life.
    struct Idle {
        Liveness& l;
        ~Idle() {
            l.touch();
            --l.busy;
        }
    } idle{*live};
    co_await (*handler)(std::move(data), binary);
}

// An incoming "quib" channel as its receiver sees it: every message it carries counts as a
// sign of life of its connection.
class LiveChannel final : public common::rtc::DataChannel {
public:
    // Every call goes straight to the wrapped channel; only on_message adds the liveness
    // bookkeeping.
    LiveChannel(Channel inner, std::shared_ptr<Liveness> live) : inner_(std::move(inner)), live_(std::move(live)) {}
    std::string label() const override { return inner_->label(); }
    bool is_open() const override { return inner_->is_open(); }
    void on_open(std::function<void()> cb) override { inner_->on_open(std::move(cb)); }
    void on_message(std::function<Task<void>(std::string data, bool binary)> cb) override {
        // The handler is held by a shared pointer, so every message task started from it keeps it
        // alive while it runs.
        auto handler = std::make_shared<std::function<Task<void>(std::string, bool)>>(std::move(cb));
        inner_->on_message([live = live_, handler](std::string data, bool binary) {
            return live_message(live, handler, std::move(data), binary);
        });
    }
    common::Status send_text(std::string_view text) override { return inner_->send_text(text); }
    common::Status send_binary(std::span<const std::uint8_t> data) override { return inner_->send_binary(data); }
    std::uint64_t buffered_amount() const override { return inner_->buffered_amount(); }
    void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
        inner_->set_buffered_amount_low_threshold(bytes);
    }
    void on_buffered_amount_low(std::function<void()> cb) override { inner_->on_buffered_amount_low(std::move(cb)); }
    Task<void> wait_buffered_amount_low() override { return inner_->wait_buffered_amount_low(); }
    Task<void> wait_closed() override { return inner_->wait_closed(); }
    void close() override { inner_->close(); }

private:
    Channel inner_;
    std::shared_ptr<Liveness> live_;
};

// Sets `d` as the local description, waits until gathering is complete, and returns the
// description with every candidate.
Task<common::Result<common::rtc::Description>> gather(const Pc& pc, const common::rtc::Description& d) {
    // Setting the local description starts candidate gathering.
    if (auto s = co_await pc->set_local_description(d); !s) co_return s.error();
    // Waiting for gathering to end puts every candidate into the returned description, so the peer
    // can connect from the description alone; candidates also go out one by one through wire_ice.
    co_await pc->wait_gathering_complete();
    auto full = pc->local_description();
    if (!full) co_return Error("no local description");
    co_return *full;
}

}  // namespace

// A connection's threads and buffers are freed on threads of their own; once they are, give the
// memory back, or every thread's malloc arena keeps what a batch once used. Detached: it belongs
// to the process, not to any session or connection.
void give_back_later() {
    // The one-second pause gives the connection's own threads time to release their memory before
    // the trim runs off the workers.
    auto trim = []() -> Task<void> {
        co_await common::sleep_for(std::chrono::seconds(1));
        co_await common::run_blocking([] { (void)common::os::give_memory_back(); });
    };
    common::spawn_detached(trim());
}

std::string stun_host() { return common::ice::stun_host("TAMSIC_STUN"); }

// With no TURN record only the STUN host is used.
std::vector<IceServer> ice_from_turn(const std::optional<Json>& turn) {
    return common::ice::from_records(stun_host(), turn ? std::vector<Json>{*turn} : std::vector<Json>{},
                                     common::ice::RecordUrls::StunTurnApart);
}

// The agent carries one data channel and no media: the data-only connection, not webrtcbin.
common::Result<Pc> new_pc(std::vector<IceServer> servers) { return common::rtc::create_data_connection(servers); }

// For to "u1" and payload {kind: ice} the message is {t: signal, to: u1, data: {t: rtc, payload:
// {kind: ice}}}.
Json rtc_signal(const std::string& to, Json payload) {
    return Json{{"t", "signal"}, {"to", to}, {"data", Json{{"t", "rtc"}, {"payload", std::move(payload)}}}};
}

void wire_ice(const Pc& pc, const signal::SignalSender& sender, const std::string& to,
              std::shared_ptr<common::TaskGroup> tasks) {
    // The callback captures copies of the sender, peer id and task group, so it does not depend on
    // the caller's objects.
    pc->on_local_candidate([sender, to, tasks](std::optional<common::rtc::CandidateInit> c) {
        // A null or empty candidate marks the end of gathering and is not sent.
        if (!c || c->candidate.empty()) return;
        // A bare "1 1 udp ..." becomes "candidate:1 1 udp ..."; a candidate that already has the
        // prefix is kept as is.
        std::string text = c->candidate.starts_with("candidate:") ? c->candidate : "candidate:" + c->candidate;
        // one data m-line only: the dictionary names it by index
        Json cand{{"candidate", text}, {"sdpMid", ""}, {"sdpMLineIndex", 0}, {"usernameFragment", nullptr}};
        Json msg = rtc_signal(to, Json{{"kind", "ice"}, {"cand", std::move(cand)}});
        auto send = [](signal::SignalSender s, Json m) -> Task<void> { (void)co_await signal::send_shared(s, m); };
        // Spawned in the session's group, so pending sends stop when that session ends.
        tasks->spawn("send candidate", send(sender, std::move(msg)));
    });
}

namespace {
// When `v` has no string under "sdp", the error text is the field name, for example offer.sdp.
common::Result<common::rtc::Description> parse_description(const Json& v, const char* type, const char* what) {
    auto sdp = common::get_string(v, "sdp");
    if (!sdp) return Error(what);
    // the stack reads the text now, so a bad one fails here rather than when it is applied
    if (auto s = common::rtc::check_data_description(*sdp); !s) return s.error();
    return common::rtc::Description{type, *sdp};
}
}  // namespace

common::Result<common::rtc::Description> parse_offer(const Json& sdp) { return parse_description(sdp, "offer", "offer.sdp"); }
common::Result<common::rtc::Description> parse_answer(const Json& sdp) {
    return parse_description(sdp, "answer", "answer.sdp");
}

Task<common::Result<Pc>> dial_and_send(Tasks tasks, std::vector<IceServer> servers, signal::SignalSender sender,
                                       std::string uid, std::string label, std::vector<std::filesystem::path> paths,
                                       std::chrono::steady_clock::duration open_bound) {
    auto made = new_pc(std::move(servers));
    if (!made) co_return made.error();
    Pc pc = *made;
    // Wired before the offer is made, so no candidate gathered from then on is missed.
    wire_ice(pc, sender, uid, tasks.session);
    // Created before the offer, so the offer carries the data section the peer answers.
    auto ch = pc->create_data_channel("quib");
    if (!ch) {
        pc->close();
        co_return Error("create quib dc", ch.error());
    }
    // Room for one channel, since the only push is made on the first open.
    auto oneshot = std::make_shared<OneShot>(1);
    auto slot = std::make_shared<common::AsyncGuarded<OpenSlot>>(OpenSlot(oneshot));
    // A weak reference: the channel holds its own open handler, and a strong one would keep the
    // channel alive through itself.
    std::weak_ptr<common::rtc::DataChannel> weak = *ch;
    (*ch)->on_open([slot, weak, agent = tasks.agent] {
        auto hand_over = [](std::shared_ptr<common::AsyncGuarded<OpenSlot>> slot, Channel ch) -> Task<void> {
            auto s = co_await slot->lock();
            // Taking tx under the lock leaves the slot empty, so its destructor closes nothing and
            // a second open pushes nothing.
            if (auto tx = std::exchange(s->tx, nullptr); tx && ch) (void)tx->try_push(std::move(ch));
        };
        agent->spawn("hand over the open channel", hand_over(slot, weak.lock()));
    });
    // From here the handler's copy is the last holder; when the connection drops the handler, the
    // slot's destructor closes the one-shot.
    slot.reset();  // the open handler holds it now

    // Every failure after the connection was made closes it before the error is returned.
    auto fail = [&](Error e) -> common::Result<Pc> {
        pc->close();
        return e;
    };
    auto offer = co_await pc->create_offer();
    if (!offer) co_return fail(offer.error());
    auto full = co_await gather(pc, *offer);
    if (!full) co_return fail(full.error());
    const Json offer_msg = rtc_signal(uid, description_payload("offer", *full));
    if (auto s = co_await signal::send_shared(sender, offer_msg); !s) co_return fail(s.error());
    // The send task starts only once the offer is out, and waits in the agent's group for the
    // channel or the bound.
    tasks.agent->spawn("send", send_task(oneshot, pc, std::move(paths), std::move(label), open_bound));
    // Returned with the send task already waiting on the channel.
    co_return pc;
}

Task<common::Result<Pc>> answer_offer(Tasks tasks, std::vector<IceServer> servers, signal::SignalSender sender,
                                      std::string from, Json sdp, std::filesystem::path dir,
                                      std::shared_ptr<Liveness> live) {
    auto made = new_pc(std::move(servers));
    if (!made) co_return made.error();
    Pc pc = *made;
    wire_ice(pc, sender, from, tasks.session);
    // Only channels labelled quib are taken; any other channel is ignored.
    pc->on_data_channel([dir, from, live, agent = tasks.agent](Channel ch) {
        if (ch->label() != "quib") return;
        common::log::info(kLog, "incoming quib channel", {{"peer", from}});
        std::weak_ptr<common::rtc::DataChannel> weak = ch;
        // Receiving starts only when the channel opens; a channel already gone by then is skipped.
        ch->on_open([weak, dir, from, live, agent] {
            auto c = weak.lock();
            if (!c) return;
            // With liveness given, the open counts as a sign of life and every later message is
            // counted through LiveChannel.
            if (live) {
                live->touch();
                c = std::make_shared<LiveChannel>(std::move(c), live);
            }
            agent->spawn("receive", receive_task(std::move(c), dir, from, live));
        });
    });
    auto fail = [&](Error e) -> common::Result<Pc> {
        pc->close();
        return e;
    };
    // The offer is checked before it is applied, so a bad one closes the connection with a parse
    // error.
    auto offer = parse_offer(sdp);
    if (!offer) co_return fail(offer.error());
    // The remote offer must be set before an answer can be created.
    if (auto s = co_await pc->set_remote_description(*offer); !s) co_return fail(s.error());
    auto answer = co_await pc->create_answer();
    if (!answer) co_return fail(answer.error());
    auto full = co_await gather(pc, *answer);
    if (!full) co_return fail(full.error());
    const Json answer_msg = rtc_signal(from, description_payload("answer", *full));
    if (auto s = co_await signal::send_shared(sender, answer_msg); !s) co_return fail(s.error());
    co_return pc;
}

Task<void> watch_incoming(Pc pc, std::shared_ptr<Liveness> live, std::chrono::steady_clock::duration idle,
                          std::string peer) {
    // A quarter of idle, at most one second: idle 60 s polls every second, idle 2 s every 500 ms.
    const auto poll = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), idle / 4);
    for (;;) {
        if (live->done) co_return;
        // A connection is closed for idleness only with no message in flight; with idle 60 s, one
        // whose last sign of life is 60 s old or more is closed.
        if (live->busy == 0 && std::chrono::steady_clock::now() - live->last() >= idle) {
            common::log::warn(kLog, "idle incoming connection closed", {{"peer", peer}});
            pc->close();
            co_return;
        }
        // the end of the connection at once; the batch's end and the idle time at the next look
        auto r = co_await (pc->wait_ended() || common::sleep_for(poll));
        // Index 0 means the connection ended on its own, so there is nothing to close.
        if (r.index() == 0) co_return;
    }
}

IncomingLimits IncomingLimits::from_env() {
    IncomingLimits l;
    if (auto v = common::os::env("TAMSIC_IDLE_SECS")) {
        unsigned secs = 0;
        // The whole text must be a positive number: "30" gives 30 s, while "0", "30s", "-5" or an
        // out-of-range value keep the 60 s default.
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
        if (ec == std::errc() && p == v->data() + v->size() && secs > 0) l.idle = std::chrono::seconds(secs);
    }
    return l;
}

bool Incoming::take(const std::string& peer) {
    std::lock_guard lk(mu_);
    // operator[] creates the peer's entry, so a refusal removes it again when it holds no slot,
    // and refused peers leave nothing behind.
    auto& slots = peers_[peer];
    // With per_peer 4, a fifth slot for one peer is refused; with total 16, a seventeenth slot for
    // anyone.
    if (taken_ >= limits_.total || slots.taken >= limits_.per_peer) {
        if (slots.taken == 0) peers_.erase(peer);
        return false;
    }
    ++slots.taken;
    ++taken_;
    return true;
}

void Incoming::attach(const std::string& peer, const Pc& pc) {
    std::lock_guard lk(mu_);
    peers_[peer].pcs.push_back(pc);
}

void Incoming::give_back(const std::string& peer, const Pc& pc) {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peer);
    // A peer with no slot, or a second give_back for the same slot, changes nothing, so the counts
    // never go below zero.
    if (it == peers_.end() || it->second.taken == 0) return;
    // std::erase removes every stored copy of pc before the slot counts drop.
    std::erase(it->second.pcs, pc);
    --it->second.taken;
    --taken_;
    // The entry goes with its last slot, so peers_ holds only peers whose connections are not
    // over.
    if (it->second.taken == 0) peers_.erase(it);
}

std::vector<Pc> Incoming::of(const std::string& peer) const {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peer);
    // A copy, so the caller can use the connections without holding the lock.
    return it == peers_.end() ? std::vector<Pc>{} : it->second.pcs;
}

std::size_t Incoming::taken() const {
    std::lock_guard lk(mu_);
    return taken_;
}

Task<common::Status> add_ice(const Pc& pc, const Json& cand) {
    // The JSON is converted first; a malformed candidate returns its error without reaching pc.
    auto c = common::rtc::candidate_from_json(cand);
    if (!c) co_return c.error();
    co_return co_await pc->add_ice_candidate(*c);
}

}  // namespace tamsic_agent::connections
