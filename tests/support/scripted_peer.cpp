// The scripted peer of the file agents: its signalling, offers and answers.
#include "support/scripted_peer.h"
#include "support/webrtcbin/webrtcbin.h"

namespace testsupport {

namespace asio = common::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;
using Queue = common::AsyncQueue<Json>;

namespace {

// Wraps the payload in the relay envelope:
// {"t":"signal","to":to,"data":{"t":"rtc","payload":payload}}.
Json rtc_signal(const std::string& to, Json payload) {
    return Json{{"t", "signal"}, {"to", to}, {"data", Json{{"t", "rtc"}, {"payload", std::move(payload)}}}};
}

// The next value of the queue, or nullopt after `bound`.
Task<std::optional<Json>> next_within(Queue& q, std::chrono::steady_clock::duration bound) {
    // One timer for the whole call, so `bound` caps the total wait across every turn of the loop.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    for (;;) {
        // Popping before checking closed hands out values still queued when the queue was closed.
        if (auto v = q.try_pop()) co_return v;
        if (q.closed()) co_return std::nullopt;
        // Races the queue's wait against the timer; index 1 means the timer won, and a last
        // try_pop still catches a value that arrived at the same moment.
        auto r = co_await (q.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return q.try_pop();
    }
}

// The channel's open event as a queue entry.
Task<bool> wait_open(common::rtc::DataChannel& ch, std::chrono::steady_clock::duration bound) {
    // The queue is shared with the callback so it outlives this coroutine if the channel opens
    // later; a second open event is dropped by a failing try_push that is ignored.
    auto opened = std::make_shared<Queue>();
    ch.on_open([opened] { (void)opened->try_push(Json(true)); });
    co_return (co_await next_within(*opened, bound)).has_value();
}

// Sets a new offer or answer as the local description and returns it once gathering is complete,
// with every candidate.
Task<Result<common::rtc::Description>> describe(common::rtc::PeerConnection& pc, bool offer) {
    // no co_await inside a conditional expression: GCC 12 mishandles it
    Result<common::rtc::Description> d = Error("unset");
    // d starts as an error and is overwritten by whichever branch runs.
    if (offer) d = co_await pc.create_offer();
    else d = co_await pc.create_answer();
    if (!d) co_return d.error();
    if (auto s = co_await pc.set_local_description(*d); !s) co_return s.error();
    // The description is read again after gathering, so it now lists the candidates, unlike the
    // one create_offer gave.
    co_await pc.wait_gathering_complete();
    auto full = pc.local_description();
    if (!full) co_return Error("no local description");
    co_return *full;
}

}  // namespace

// Connects, sends the join, starts the reader and waits up to 30 s for the service's "hello".
Task<Result<std::shared_ptr<ScriptedPeer>>> ScriptedPeer::join(std::string url, std::string name) {
    auto socket = co_await common::JsonSocket::connect(url);
    if (!socket) co_return socket.error();
    // Plain new because the constructor is private, out of reach of make_shared.
    std::shared_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(*socket)));
    // named first: GCC 12 cannot take an initializer list inside a co_await expression
    const Json join{{"t", "join"}, {"name", name}};
    if (auto s = co_await peer->socket_.send(join); !s) co_return s.error();
    // The reader must run before the wait below, since it is what pushes the hello.
    common::spawn_detached(peer->read_loop());
    auto hello = co_await next_within(*peer->hello_, std::chrono::seconds(30));
    if (!hello) co_return Error("no hello from the service");
    co_return peer;
}

// The close runs on after the peer is gone: it holds a socket of its own.
ScriptedPeer::~ScriptedPeer() {
    auto close = [](common::JsonSocket socket) -> Task<void> { co_await socket.close(); };
    // Spawned detached: the destructor returns without waiting for the close to finish.
    common::spawn_detached(close(socket_));
}

// Holds the socket and the inbox, not the peer: dropping the peer closes the socket, which ends it.
Task<void> ScriptedPeer::read_loop() {
    common::JsonSocket socket = socket_;
    auto inbox = inbox_;
    auto hello = hello_;
    for (;;) {
        common::Received r = co_await socket.recv();
        // Anything other than a message (the socket closing or failing) ends the loop.
        if (r.kind != common::Received::Kind::Message) break;
        const Json& m = r.value;
        const std::string t = common::get_text(m, "t");
        // The hello goes to its own queue, where join waits for it.
        if (t == "hello") {
            (void)hello->try_push(m);
            continue;
        }
        if (t != "signal") continue;
        const Json* data = common::member(m, "data");
        const Json* payload = data ? common::member(*data, "payload") : nullptr;
        // Signals with no data.payload are dropped.
        if (!payload) continue;
        const std::string kind = common::get_text(*payload, "kind");
        const std::string from = common::get_text(m, "from");
        // Routing happens under the inbox lock, so it cannot interleave with a dial registering or
        // forgetting its answer queue.
        auto box = co_await inbox->lock();
        // an answer goes to the dial waiting on its sender; the rest waits to be asked for
        if (auto it = box->answers.find(from); kind == "answer" && it != box->answers.end()) {
            (void)it->second->try_push(*payload);
            continue;
        }
        // The copy gains the sender under "from", so wait_signal callers and answer_next know whom
        // to answer.
        Json entry = *payload;
        entry["from"] = from;
        (void)box->relayed->try_push(std::move(entry));
    }
    // Once the socket ends, every queue is closed, so waiters in next_within return nullopt at
    // once instead of waiting out their bound.
    auto box = co_await inbox->lock();
    for (auto& [_, q] : box->answers) q->close();
    box->relayed->close();
    hello->close();
}

Task<Status> ScriptedPeer::send_description(const std::string& to, const common::rtc::Description& d) {
    co_return co_await signal(to, description_payload(d.type, d.sdp));
}

Task<Status> ScriptedPeer::signal(std::string to, Json payload) {
    const Json msg = rtc_signal(to, std::move(payload));
    co_return co_await socket_.send(msg);
}

// The relayed queue is fetched once under the lock and then waited on directly; only one queue
// exists for the peer's life.
Task<std::optional<Json>> ScriptedPeer::wait_signal(std::string kind, std::chrono::seconds within) {
    std::shared_ptr<Queue> relayed;
    {
        auto box = co_await inbox_->lock();
        relayed = box->relayed;
    }
    // One deadline across skipped payloads, each wait getting only the time left. Example: within
    // 30 s, a payload of another kind at 10 s is skipped and the next wait gets the remaining 20
    // s.
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
        auto payload = co_await next_within(*relayed, left);
        if (!payload) co_return std::nullopt;
        // Payloads of other kinds are consumed and lost, not put back for a later wait_signal.
        if (common::get_text(*payload, "kind") == kind) co_return payload;
    }
}

Task<Result<ScriptedPeer::Link>> ScriptedPeer::dial(std::string to, std::chrono::seconds bound) {
    auto pc = testsupport::webrtcbin::create({});
    if (!pc) co_return pc.error();
    auto ch = (*pc)->create_data_channel("quib");
    if (!ch) co_return ch.error();
    // The per-dial queue is registered under `to` before the offer goes out, so even a fast answer
    // is routed to it; a second dial to the same peer replaces the entry.
    auto answers = std::make_shared<Queue>();
    {
        auto box = co_await inbox_->lock();
        box->answers[to] = answers;
    }
    // Forget runs on every return path of dial. It erases the entry only if it still holds this
    // dial's queue, so a newer dial to the same peer keeps its own; the erase is a detached task
    // because the lock must be awaited and a destructor cannot co_await.
    struct Forget {
        std::shared_ptr<common::AsyncGuarded<Inbox>> inbox;
        std::string to;
        std::shared_ptr<Queue> q;
        ~Forget() {
            auto forget = [](std::shared_ptr<common::AsyncGuarded<Inbox>> inbox, std::string to,
                             std::shared_ptr<Queue> q) -> Task<void> {
                auto box = co_await inbox->lock();
                if (auto it = box->answers.find(to); it != box->answers.end() && it->second == q) box->answers.erase(it);
            };
            common::spawn_detached(forget(inbox, to, q));
        }
    } forget{inbox_, to, answers};
    auto offer = co_await describe(**pc, true);
    if (!offer) co_return offer.error();
    if (auto s = co_await send_description(to, *offer); !s) co_return s.error();
    auto answer = co_await next_within(*answers, bound);
    if (!answer) co_return Error("no answer from " + to);
    // The answer payload has the shape description_payload builds: the SDP text is at sdp.sdp.
    const Json* sdp = common::member(*answer, "sdp");
    auto text = sdp ? common::get_string(*sdp, "sdp") : std::nullopt;
    if (!text) co_return Error("answer without sdp");
    const common::rtc::Description remote{"answer", *text};
    if (auto s = co_await (*pc)->set_remote_description(remote); !s) co_return s.error();
    // The open is awaited with a fresh `bound`, so the whole dial may take up to twice `bound`
    // after the offer is sent.
    if (!co_await wait_open(**ch, bound)) co_return Error("quib did not open");
    co_return Link{*pc, *ch};
}

Task<Status> ScriptedPeer::offer_only(std::string to) {
    auto pc = testsupport::webrtcbin::create({});
    if (!pc) co_return pc.error();
    auto ch = (*pc)->create_data_channel("quib");
    if (!ch) co_return ch.error();
    auto offer = co_await describe(**pc, true);
    if (!offer) co_return offer.error();
    auto sent = co_await send_description(to, *offer);
    (*pc)->close();
    co_return sent;
}

Task<Result<ScriptedPeer::Link>> ScriptedPeer::answer_next(std::chrono::seconds bound) {
    // Takes the next relayed offer from any sender and answers that sender; offers from others
    // that arrive later stay queued.
    auto offer = co_await wait_signal("offer", bound);
    if (!offer) co_return Error("no offer came");
    const Json* sdp = common::member(*offer, "sdp");
    auto text = sdp ? common::get_string(*sdp, "sdp") : std::nullopt;
    if (!text) co_return Error("offer without sdp");
    const std::string from = common::get_text(*offer, "from");
    auto pc = testsupport::webrtcbin::create({});
    if (!pc) co_return pc.error();
    auto channels = std::make_shared<common::AsyncQueue<std::shared_ptr<common::rtc::DataChannel>>>();
    (*pc)->on_data_channel([channels](std::shared_ptr<common::rtc::DataChannel> ch) {
        // Channels with any label other than "quib" are ignored.
        if (ch->label() == "quib") (void)channels->try_push(std::move(ch));
    });
    const common::rtc::Description remote{"offer", *text};
    if (auto s = co_await (*pc)->set_remote_description(remote); !s) co_return s.error();
    auto answer = co_await describe(**pc, false);
    if (!answer) co_return answer.error();
    if (auto s = co_await send_description(from, *answer); !s) co_return s.error();
    // One timer for the whole wait for the channel; wait_open below then gets a fresh `bound` of
    // its own.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    std::shared_ptr<common::rtc::DataChannel> ch;
    while (!(ch = channels->try_pop().value_or(nullptr))) {
        auto r = co_await (channels->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // On timeout, one last pop catches a channel that arrived at the same moment.
        if (r.index() == 1 && !(ch = channels->try_pop().value_or(nullptr))) co_return Error("no quib channel");
        if (ch) break;
    }
    if (!co_await wait_open(*ch, bound)) co_return Error("quib did not open");
    co_return Link{*pc, ch};
}

Task<void> ScriptedPeer::leave() {
    // Closes through a copy of the shared socket; the read loop then sees the end and closes every
    // queue.
    common::JsonSocket socket = socket_;
    co_await socket.close();
}

// Example: kind "offer" gives {"kind":"offer","sdp":{"type":"offer","sdp":sdp}}, the same shape
// dial and answer_next read back.
Json description_payload(const std::string& kind, const std::string& sdp) {
    return Json{{"kind", kind}, {"sdp", {{"type", kind}, {"sdp", sdp}}}};
}

Task<Status> Offerer::apply(const Json& answer_payload) {
    const Json* sdp = common::member(answer_payload, "sdp");
    auto text = sdp ? common::get_string(*sdp, "sdp") : std::nullopt;
    if (!text) co_return Error("answer without sdp");
    // named before it is awaited: GCC 12 destroys a temporary inside co_await twice
    const common::rtc::Description answer{"answer", *text};
    auto setting = pc->set_remote_description(answer);
    co_return co_await std::move(setting);
}

Task<Result<Offerer>> make_offerer() {
    // Of the functions here, only make_offerer calls common::rtc::init before creating a
    // connection.
    common::rtc::init();
    auto made = testsupport::webrtcbin::create({});
    if (!made) co_return made.error();
    Offerer o;
    o.pc = *made;
    auto ch = o.pc->create_data_channel("quib");
    if (!ch) co_return ch.error();
    o.channel = *ch;
    auto offer = co_await describe(*o.pc, true);
    if (!offer) co_return offer.error();
    // Only the text is kept here; pc and channel are kept in the Offerer so the connection stays
    // alive until apply sets the answer.
    o.sdp = offer->sdp;
    co_return o;
}

}  // namespace testsupport
