// The wrapper's entry point (GStreamer's start) and its GStreamer helpers: promises awaited without blocking, pipelines torn down.
#include "support/webrtcbin/webrtcbin.h"

#include <condition_variable>
#include <thread>

#include "common/core/log.h"
#include "support/webrtcbin/wrapper.h"

namespace testsupport::webrtcbin {

namespace {
std::once_flag g_init;
}

void init() {
    // std::call_once makes every other caller, including concurrent first callers, wait until
    // gst_init and the DTLS warm-up have finished, so no caller builds elements before GStreamer
    // is ready.
    std::call_once(g_init, [] {
        gst_init(nullptr, nullptr);
        // The first DTLS element of a process generates the key pair (0.1-1 s); do it now
        // rather than inside the first answer.
        if (GstElement* d = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(d);
    });
}

}  // namespace testsupport::webrtcbin

namespace common::rtc {


namespace detail {

// The change function gets its own heap-held shared_ptr to State, and the destroy notify deletes
// it when the promise is freed. So State outlives this PromiseCall if webrtcbin settles the
// promise after the PromiseCall is gone.
PromiseCall::PromiseCall(Life life) : state_(std::make_shared<State>()) {
    state_->life = std::move(life);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) {
            // d is the heap shared_ptr handed over below, never the PromiseCall, which may already
            // be destroyed.
            auto& st = **static_cast<std::shared_ptr<State>*>(d);
            GstPromiseResult r = gst_promise_wait(p);  // already decided: returns at once
            {
                // Result and reply are written together under mu, so reply() on another thread
                // never sees a result without its reply.
                std::lock_guard lk(st.mu);
                st.result = r;
                if (r == GST_PROMISE_RESULT_REPLIED) {
                    if (const GstStructure* s = gst_promise_get_reply(p))
                        st.reply = std::shared_ptr<GstStructure>(gst_structure_copy(s), gst_structure_free);
                }
            }
            st.life->run([&] { st.done.set(); });
        },
        new std::shared_ptr<State>(state_), [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
}

// Only this object's promise reference is dropped; State stays alive through the copy held by the
// change function's data.
PromiseCall::~PromiseCall() { gst_promise_unref(promise_); }

Task<Result<std::shared_ptr<GstStructure>>> PromiseCall::wait(const char* what) {
    // On the 30 s timeout the caller gets an Error naming what. A reply arriving later still lands
    // in State, which the callback's own shared_ptr keeps alive.
    bool replied = co_await state_->done.wait(std::chrono::seconds(30));
    if (!replied)
        co_return Error(std::string(what) + ": webrtcbin gave no reply");
    co_return reply(what);
}

// There are three outcomes. A result other than REPLIED means the request was dropped. A reply
// carrying an "error" field becomes that GError's message. Otherwise the reply structure is
// returned, which is null when webrtcbin replied with no structure.
Result<std::shared_ptr<GstStructure>> PromiseCall::reply(const char* what) const {
    std::lock_guard lk(state_->mu);
    if (state_->result != GST_PROMISE_RESULT_REPLIED) return Error(std::string(what) + ": webrtcbin dropped the request");
    if (state_->reply && gst_structure_has_field(state_->reply.get(), "error")) {
        GError* err = nullptr;
        // gst_structure_get hands out its own copy of the GError, which is freed right after its
        // message is copied.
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
    static auto* q = new TeardownQueue;  // lives to the end of the process, like its thread
    return *q;
}
}  // namespace

// Takes over the caller's pipeline reference. The state change to NULL and the unref run on one
// background thread, so the caller never waits for the pipeline to shut down.
void teardown(GstElement* pipeline) {
    auto& q = teardown_queue();
    std::lock_guard lk(q.mu);
    q.items.push_back(pipeline);
    q.cv.notify_one();
    // started is read and set under mu, so only the first call ever creates the worker thread.
    if (q.started) return;
    q.started = true;
    std::thread([&q] {
        for (;;) {
            GstElement* p;
            {
                std::unique_lock lk(q.mu);
                // The predicate covers spurious wakeups and notifications sent before the thread
                // began waiting.
                q.cv.wait(lk, [&] { return !q.items.empty(); });
                p = q.items.front();
                q.items.pop_front();
            }
            // The lock is already released here, so callers of teardown are not held up while a
            // pipeline shuts down.
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
    }).detach();
}

}  // namespace detail
}  // namespace common::rtc
