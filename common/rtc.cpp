// The wrapper's entry points (GStreamer's start, candidates as JSON, the ICE list webrtcbin
// takes) and its GStreamer helpers: promises awaited without blocking, pipelines torn down.
#include "common/rtc.h"

#include <condition_variable>
#include <thread>

#include "common/log.h"
#include "rtc_impl.h"

namespace common::rtc {

namespace {
// Guards the one-time setup in init, so later calls return at once.
std::once_flag g_init;
}

// Concurrent first callers wait inside call_once until the setup has finished; gst_init gets no
// command-line arguments.
void init() {
    std::call_once(g_init, [] {
        gst_init(nullptr, nullptr);
        // The first DTLS element of a process generates the key pair (0.1-1 s); do it now
        // rather than inside the first answer.
        if (GstElement* d = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(d);
    });
}

// An unset optional field is written as JSON null rather than left out, so all four keys are
// always present.
Json candidate_to_json(const CandidateInit& c) {
    Json j = Json::object();
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
    j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
    j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
    return j;
}

// Only "candidate" is required and must be a string; sdpMid and usernameFragment may be absent or
// null, but any other non-string type is an error, and sdpMLineIndex must pass as_u16.
Result<CandidateInit> candidate_from_json(const Json& v) {
    if (!v.is_object()) return Error("candidate is not an object");
    CandidateInit c;
    const Json* cand = member(v, "candidate");
    if (!cand || !cand->is_string()) return Error("candidate.candidate is not a string");
    c.candidate = cand->get<std::string>();
    auto opt_string = [&](const char* key, std::optional<std::string>& out) -> Status {
        const Json* m = member(v, key);
        if (!m || m->is_null()) return ok();
        if (!m->is_string()) return Error(std::string("candidate.") + key + " is not a string");
        out = m->get<std::string>();
        return ok();
    };
    if (auto s = opt_string("sdpMid", c.sdpMid); !s) return s.error();
    if (auto s = opt_string("usernameFragment", c.usernameFragment); !s) return s.error();
    if (const Json* m = member(v, "sdpMLineIndex"); m && !m->is_null()) {
        auto idx = as_u16(*m);
        if (!idx) return Error("candidate.sdpMLineIndex is not an unsigned 16-bit integer");
        c.sdpMLineIndex = *idx;
    }
    return c;
}

// Blocks the calling thread up to resolve_bound for host resolution, then builds the list from
// whatever resolution had produced by then.
Result<StackIce> stack_ice(const std::vector<IceServer>& servers, std::chrono::milliseconds resolve_bound) {
    auto urls = detail::parse_ice_servers(servers);
    if (!urls) return urls.error();
    auto res = detail::HostResolution::start(*urls);
    auto resolved = res->wait_blocking(std::chrono::steady_clock::now() + resolve_bound);
    return detail::build_stack_ice(*urls, resolved);
}

// The timer never fires on its own; as_tuple turns cancellation into a returned error value, which
// is discarded instead of thrown.
Task<void> VideoTrack::wait_ended() {
    // a track that never ends: waits until the wait is cancelled
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace detail {

// The callback holds its own heap copy of the shared_ptr, freed by the destroy function, so State
// outlives this object if the reply comes after it is gone.
PromiseCall::PromiseCall(Life life) : state_(std::make_shared<State>()) {
    state_->life = std::move(life);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) {
            auto& st = **static_cast<std::shared_ptr<State>*>(d);
            GstPromiseResult r = gst_promise_wait(p);  // already decided: returns at once
            {
                std::lock_guard lk(st.mu);
                st.result = r;
                // The promise owns the structure from gst_promise_get_reply, so it is copied to
                // outlive the promise.
                if (r == GST_PROMISE_RESULT_REPLIED) {
                    if (const GstStructure* s = gst_promise_get_reply(p))
                        st.reply = std::shared_ptr<GstStructure>(gst_structure_copy(s), gst_structure_free);
                }
            }
            st.life->run([&] { st.done.set(); });
        },
        new std::shared_ptr<State>(state_), [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
}

PromiseCall::~PromiseCall() { gst_promise_unref(promise_); }

Task<Result<std::shared_ptr<GstStructure>>> PromiseCall::wait(const char* what) {
    // After 30 seconds without a reply this gives an error; a later reply still lands in the
    // shared state.
    bool replied = co_await state_->done.wait(std::chrono::seconds(30));
    if (!replied)
        co_return Error(std::string(what) + ": webrtcbin gave no reply");
    co_return reply(what);
}

// Any result other than REPLIED is reported as dropped; a reply carrying an "error" field becomes
// that message; otherwise the reply is returned, possibly null.
Result<std::shared_ptr<GstStructure>> PromiseCall::reply(const char* what) const {
    std::lock_guard lk(state_->mu);
    if (state_->result != GST_PROMISE_RESULT_REPLIED) return Error(std::string(what) + ": webrtcbin dropped the request");
    if (state_->reply && gst_structure_has_field(state_->reply.get(), "error")) {
        GError* err = nullptr;
        // Fetching a G_TYPE_ERROR field hands back a copy, which is why it is freed below.
        gst_structure_get(state_->reply.get(), "error", G_TYPE_ERROR, &err, nullptr);
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return Error(std::string(what) + ": " + msg);
    }
    return state_->reply;
}

namespace {
struct TeardownQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<GstElement*> items;
    bool started = false;
};
TeardownQueue& teardown_queue() {
    // Never deleted, so the detached thread never touches a destroyed mutex or queue at exit.
    static auto* q = new TeardownQueue;  // lives to the end of the process, like its thread
    return *q;
}
}  // namespace

// Takes over the caller's reference; pipelines are torn down in arrival order on one detached
// worker, so the state change to NULL does not block the caller.
void teardown(GstElement* pipeline) {
    auto& q = teardown_queue();
    std::lock_guard lk(q.mu);
    q.items.push_back(pipeline);
    q.cv.notify_one();
    // started is set under the lock, so only the first call creates the worker.
    if (q.started) return;
    q.started = true;
    std::thread([&q] {
        for (;;) {
            GstElement* p;
            {
                std::unique_lock lk(q.mu);
                q.cv.wait(lk, [&] { return !q.items.empty(); });
                p = q.items.front();
                q.items.pop_front();
            }
            // The state is set to NULL before the last reference is dropped.
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
    }).detach();
}

}  // namespace detail
}  // namespace common::rtc
