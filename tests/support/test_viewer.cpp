/*
 * A WebRTC offerer for tests that keeps everything it receives so test threads can poll it.
 * Signalling enters through handle(), fed either by the WebSocket Link of connect() or by an
 * outside transport. Each signal payload is applied by the ops_ Serial one step at a time, so an
 * answer is fully applied before any later candidate is looked at. Outgoing messages go through
 * send_; for connect() that is Link's Serial, so WebSocket writes never overlap. mu_ guards the
 * state shared by io-thread callbacks and test-thread readers, and callbacks hold weak pointers so
 * they never keep the viewer alive.
 */
#include "support/test_viewer.h"

#include <deque>
#include <thread>

#include "common/net/ws.h"
#include "support/webrtcbin/webrtcbin.h"

namespace testsupport {

using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;
namespace asio = common::asio;
namespace rtc = common::rtc;

// Runs fn_ on each pushed item in push order, with at most one run coroutine at a time. running_
// is true from the push that spawns a run until next() finds the queue empty. Both change under
// mu_, so a push after that point spawns a fresh run and no item is left waiting.
template <class T>
class TestViewer::Serial : public std::enable_shared_from_this<Serial<T>> {
public:
    // `fn` gets a reference that stays valid until its task has finished.
    using Fn = std::function<Task<void>(const T&)>;
    Serial(asio::io_context::executor_type ex, Fn fn) : ex_(ex), fn_(std::move(fn)) {}

    void push(T item) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(item));
            if (running_) return;
            running_ = true;
        }
        // not under mu_: co_spawn may start the run on this thread
        asio::co_spawn(ex_, run(this->shared_from_this()), asio::detached);
    }

private:
    // Clearing running_ in the same locked step that finds the queue empty is what tells the next
    // push it must spawn a run.
    bool next(T& out) {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
            running_ = false;
            return false;
        }
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    // self keeps the Serial alive for the whole run even if its owner drops it. Each call is
    // awaited before the next item is taken, and item lives in this frame; that is why fn's
    // reference stays valid.
    static Task<void> run(std::shared_ptr<Serial> self) {
        T item;
        while (self->next(item)) co_await self->fn_(item);
    }

    asio::io_context::executor_type ex_;
    Fn fn_;
    std::mutex mu_;
    std::deque<T> queue_;
    bool running_ = false;
};

// Sends in call order: each message waits for the one before it.
struct TestViewer::Link {
    Link(common::ws::SharedSender s, asio::io_context::executor_type e)
        : tx(std::move(s)), ex(e), out(std::make_shared<Serial<std::string>>(e, [t = tx](const std::string& text) {
              return send(t, text);
          })) {}

    void send(std::string text) { out->push(std::move(text)); }
    // The results of send and close are discarded; a failed send is neither retried nor recorded.
    static Task<void> send(common::ws::SharedSender tx, std::string text) { (void)co_await tx->send_text(text); }
    static Task<void> close(common::ws::SharedSender tx) { (void)co_await tx->close(); }
    // Holds the viewer weakly so the loop does not keep it alive. It ends on a read error, on
    // close, or once the viewer is gone. Text that is not JSON goes to errors().
    static Task<void> read_loop(common::ws::Receiver rx, std::weak_ptr<TestViewer> viewer) {
        for (;;) {
            common::ws::Incoming in = co_await rx.read();
            auto* m = std::get_if<common::ws::Message>(&in);
            if (!m) co_return;
            auto v = viewer.lock();
            if (!v) co_return;
            auto j = common::parse_json(m->data);
            if (j) v->handle(*j);
            else v->error("service sent no JSON: " + m->data);
        }
    }

    common::ws::SharedSender tx;
    asio::io_context::executor_type ex;
    std::shared_ptr<Serial<std::string>> out;
};

TestViewer::TestViewer(Options options, SendFn send, std::shared_ptr<rtc::PeerConnection> pc)
    : opt_(std::move(options)),
      send_(std::move(send)),
      pc_(std::move(pc)) {}

TestViewer::~TestViewer() {
    pc_->close();
    // The WebSocket close is spawned detached on Link's executor; the task holds its own copy of
    // tx.
    if (link_) asio::co_spawn(link_->ex, Link::close(link_->tx), asio::detached);
}

Result<std::shared_ptr<TestViewer>> TestViewer::create(Options options, SendFn send) {
    auto pc = testsupport::webrtcbin::create(options.ice);
    if (!pc) return pc.error();
    auto v = std::make_shared<TestViewer>(std::move(options), std::move(send), *pc);
    std::weak_ptr<TestViewer> weak = v;
    // The Serial and every callback capture a weak pointer, because the viewer owns ops_ and pc_
    // and a strong capture would form a cycle.
    v->ops_ = std::make_shared<Serial<Json>>(common::Runtime::current().io().get_executor(),
                                             [weak](const Json& data) { return apply_to(weak, data); });
    v->pc_->on_local_candidate([weak](std::optional<rtc::CandidateInit> c) {
        auto self = weak.lock();
        // A null candidate is dropped, and so is every candidate when trickle is off.
        if (!self || !c || !self->opt_.trickle) return;
        Json data = {{"kind", "ice"}, {"candidate", rtc::candidate_to_json(*c)}};
        {
            // start() sets offer_sent_ and takes local_pending_ under the same lock. Each
            // candidate is therefore either buffered and later sent by start(), or sent here after
            // the offer, and none is lost.
            std::lock_guard lk(self->mu_);
            if (!self->offer_sent_) {
                self->local_pending_.push_back(std::move(data));
                return;
            }
        }
        self->signal(std::move(data));
    });
    if (v->opt_.video) {
        auto s = testsupport::add_h264_receiver(*v->pc_, [weak](testsupport::VideoFrameInfo f) {
            auto self = weak.lock();
            if (!self) return;
            {
                // The frame is counted under mu_, but on_frame is called outside the lock, so
                // on_frame may call video() without deadlocking.
                std::lock_guard lk(self->mu_);
                ++self->video_.frames;
                self->video_.width = f.width;
                self->video_.height = f.height;
            }
            if (self->opt_.on_frame) self->opt_.on_frame(f);
        });
        if (!s) return s.error();
    }
    return v;
}

Task<Result<std::shared_ptr<TestViewer>>> TestViewer::connect(std::string url, Options options) {
    auto c = co_await common::ws::Client::connect(url);
    if (!c) co_return c.error().context("connect " + url);
    auto& io = common::Runtime::current().io();
    auto link = std::make_shared<Link>(c->sender(), io.get_executor());
    common::ws::Receiver rx = std::move(c->receiver());
    std::string id;
    // Messages that come before "welcome" are read and dropped, so they never appear in
    // service_messages().
    while (id.empty()) {
        common::ws::Incoming in = co_await rx.read();
        if (auto* e = std::get_if<Error>(&in)) co_return e->context("before welcome");
        if (std::holds_alternative<common::ws::Closed>(in)) co_return Error("service closed before welcome");
        auto j = common::parse_json(std::get<common::ws::Message>(in).data);
        if (j && common::get_text(*j, "t") == "welcome") id = common::get_text(*j, "id");
    }
    // The send function holds the Link, which keeps the WebSocket sender alive for as long as the
    // viewer lives.
    auto v = create(std::move(options), [link](const Json& m) { link->send(common::to_message(m)); });
    if (!v) co_return v.error();
    (*v)->link_ = link;
    {
        // id_ is set directly because "welcome" was consumed here and never passes through
        // handle().
        std::lock_guard lk((*v)->mu_);
        (*v)->id_ = id;
    }
    // The read loop starts only after link_ and id_ are set, so handle() always sees a complete
    // viewer.
    asio::co_spawn(io, Link::read_loop(std::move(rx), *v), asio::detached);
    co_return *v;
}

void TestViewer::wire_channels() {
    std::weak_ptr<TestViewer> weak = weak_from_this();
    // JSON is parsed before mu_ is taken; a message that is not JSON is stored as a JSON string.
    input_->on_message([weak](std::string data, bool) -> Task<void> {
        if (auto self = weak.lock()) {
            auto j = common::parse_json(data);
            std::lock_guard lk(self->mu_);
            self->input_msgs_.push_back(j ? *j : Json(data));
        }
        co_return;
    });
    frames_->on_message([weak](std::string data, bool binary) -> Task<void> {
        if (auto self = weak.lock()) {
            if (binary) self->on_frames_bytes(data);
            else self->error("text message on frames: " + data);
        }
        co_return;
    });
}

// Example header 00 00 01 00 02 80 01 E0 00 05 00 00 gives length 256, width 640, height 480 and
// seq 5, so 268 bytes are needed. Until they have all arrived, the bytes wait in frames_buf_. One
// message may also complete several frames.
void TestViewer::on_frames_bytes(const std::string& data) {
    auto be = [](const std::string& b, std::size_t at, int n) {
        std::uint32_t v = 0;
        // Reads n bytes starting at at as a big-endian number; callers check the buffer size
        // first.
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::lock_guard lk(mu_);
    frames_buf_ += data;
    while (frames_buf_.size() >= 12) {
        ViewerFrame f;
        f.length = be(frames_buf_, 0, 4);
        // The size_t cast keeps 12 + length from wrapping in 32 bits.
        if (frames_buf_.size() < 12 + std::size_t(f.length)) break;
        f.width = static_cast<std::uint16_t>(be(frames_buf_, 4, 2));
        f.height = static_cast<std::uint16_t>(be(frames_buf_, 6, 2));
        f.seq = static_cast<std::uint16_t>(be(frames_buf_, 8, 2));
        f.reserved = static_cast<std::uint16_t>(be(frames_buf_, 10, 2));
        f.jpeg = frames_buf_.substr(12, f.length);
        frames_buf_.erase(0, 12 + std::size_t(f.length));
        frames_got_.push_back(std::move(f));
    }
}

Task<Status> TestViewer::start() {
    // The channels are created before the offer so that the offer describes them; wire_channels
    // needs input_ and frames_ already set.
    auto input = pc_->create_data_channel("input");
    if (!input) co_return input.error();
    auto frames = pc_->create_data_channel("frames");
    if (!frames) co_return frames.error();
    {
        std::lock_guard lk(mu_);
        input_ = *input;
        frames_ = *frames;
    }
    wire_channels();
    auto offer = co_await pc_->create_offer();
    if (!offer) co_return offer.error();
    auto set = co_await pc_->set_local_description(*offer);
    if (!set) co_return set.error();
    // The offer is sent only after gathering, and taken from local_description(), which then
    // carries the gathered candidates that *offer lacks.
    co_await pc_->wait_gathering_complete();
    auto full = pc_->local_description();
    if (!full) co_return Error("no local description");
    signal({{"kind", "offer"}, {"sdp", {{"type", full->type}, {"sdp", full->sdp}}}});
    std::vector<Json> pending;
    {
        std::lock_guard lk(mu_);
        // From here on, local candidates go straight out; those buffered in the meantime follow
        // the offer.
        offer_sent_ = true;
        pending.swap(local_pending_);
    }
    for (auto& c : pending) signal(std::move(c));
    co_return common::ok();
}

void TestViewer::signal(Json data) { send_service({{"t", "signal"}, {"to", opt_.host_id}, {"data", std::move(data)}}); }

void TestViewer::send_service(const Json& msg) { send_(msg); }

void TestViewer::call(const std::string& user, const std::string& name) {
    send_service({{"t", "call"}, {"user", user}, {"name", name}});
}

// Every message is kept. Only "signal" messages whose "data" is an object are queued to ops_;
// anything else changes nothing further.
void TestViewer::handle(const Json& msg) {
    {
        std::lock_guard lk(mu_);
        service_.push_back(msg);
        if (common::get_text(msg, "t") == "welcome") id_ = common::get_text(msg, "id");
    }
    if (common::get_text(msg, "t") != "signal") return;
    const Json* data = common::member(msg, "data");
    if (!data || !data->is_object()) return;
    ops_->push(*data);
}

// Steps still queued after the viewer is gone are skipped.
Task<void> TestViewer::apply_to(std::weak_ptr<TestViewer> weak, const Json& data) {
    if (auto self = weak.lock()) co_await self->apply(data);
}

Task<void> TestViewer::apply(const Json& data) {
    std::string kind = common::get_text(data, "kind");
    if (kind == "answer") {
        std::string sdp;
        // sdp may be a plain string or an object with an "sdp" member; any other shape leaves it
        // empty.
        if (const Json* s = common::member(data, "sdp")) {
            if (s->is_string()) sdp = s->get<std::string>();
            else sdp = common::get_text(*s, "sdp");
        }
        // named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice
        rtc::Description answer{"answer", sdp};
        auto st = co_await pc_->set_remote_description(answer);
        if (!st) {
            error("answer: " + st.error().full());
            co_return;
        }
        std::vector<rtc::CandidateInit> pending;
        {
            std::lock_guard lk(mu_);
            // remote_set_ turns true only once the answer is applied. Because ops_ runs one step
            // at a time, no ice step can run between the await and this.
            remote_set_ = true;
            pending.swap(remote_pending_);
        }
        for (auto& c : pending) {
            auto added = co_await pc_->add_ice_candidate(c);
            if (!added) error("candidate: " + added.error().full());
        }
    } else if (kind == "ice") {
        const Json* cj = common::member(data, "candidate");
        // A missing candidate becomes an error result, so both kinds of failure are reported the
        // same way.
        auto c = cj ? rtc::candidate_from_json(*cj) : Result<rtc::CandidateInit>(Error("no candidate"));
        if (!c) {
            error("candidate: " + c.error().full());
            co_return;
        }
        bool now;
        {
            std::lock_guard lk(mu_);
            now = remote_set_;
            // Candidates that arrive before the answer wait in remote_pending_ and are added by
            // the answer step.
            if (!now) remote_pending_.push_back(*c);
        }
        if (now) {
            auto added = co_await pc_->add_ice_candidate(*c);
            if (!added) error("candidate: " + added.error().full());
        }
    }
}

void TestViewer::error(std::string e) {
    std::lock_guard lk(mu_);
    errors_.push_back(std::move(e));
}

std::string TestViewer::id() const {
    std::lock_guard lk(mu_);
    return id_;
}

common::rtc::ConnectionState TestViewer::connection_state() const { return pc_->connection_state(); }

bool TestViewer::input_open() const {
    std::lock_guard lk(mu_);
    return input_ && input_->is_open();
}

bool TestViewer::frames_open() const {
    std::lock_guard lk(mu_);
    return frames_ && frames_->is_open();
}

Status TestViewer::send_input(const Json& msg) { return send_input_text(common::to_message(msg)); }

// The channel pointer is copied under mu_ and used outside it, so sending does not block readers.
Status TestViewer::send_input_text(const std::string& text) {
    std::shared_ptr<rtc::DataChannel> ch;
    {
        std::lock_guard lk(mu_);
        ch = input_;
    }
    // Before start() there is no channel, and the error says so.
    if (!ch) return Error("no input channel yet");
    return ch->send_text(text);
}

std::vector<Json> TestViewer::input_messages() const {
    std::lock_guard lk(mu_);
    return input_msgs_;
}

std::vector<ViewerFrame> TestViewer::frames() const {
    std::lock_guard lk(mu_);
    return frames_got_;
}

std::size_t TestViewer::frames_partial_bytes() const {
    std::lock_guard lk(mu_);
    return frames_buf_.size();
}

ViewerVideo TestViewer::video() const {
    std::lock_guard lk(mu_);
    return video_;
}

std::vector<Json> TestViewer::service_messages() const {
    std::lock_guard lk(mu_);
    return service_;
}

std::vector<std::string> TestViewer::errors() const {
    std::lock_guard lk(mu_);
    return errors_;
}

// pred is checked at least once, even with a zero timeout, and then every 20 ms. The final check
// can come up to about 20 ms after the deadline.
bool TestViewer::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool TestViewer::wait_service(const std::string& type, std::chrono::milliseconds timeout) const {
    // The predicate takes mu_ itself. wait holds no lock, so any pred given to wait may also call
    // the locking readers.
    return wait([&] {
        std::lock_guard lk(mu_);
        for (const auto& m : service_)
            if (common::get_text(m, "t") == type) return true;
        return false;
    }, timeout);
}

}  // namespace testsupport
