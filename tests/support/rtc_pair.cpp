/*
 * Negotiates two PeerConnections by exchanging full descriptions: each side's local description is
 * taken only after its gathering completes, and optionally only after a predicate accepts its SDP,
 * then edited by the test if asked and set on the other side. connect_pair builds both peers from
 * a factory, opens a labelled data channel on the offerer, runs that exchange, and polls until
 * both the offerer's channel and the one the answerer received are open.
 */
#include "support/rtc_pair.h"

#include <cstdlib>
#include <mutex>

#include "common/rtc/data.h"
#include "support/webrtcbin/webrtcbin.h"

namespace testsupport {

using namespace common;
using namespace common::rtc;

namespace {

// After gathering, re-reads the local description every 20 ms while `complete` rejects it, for at
// most 10 s; at the deadline it returns the latest description even if `complete` still rejects
// it.
Task<std::optional<Description>> gathered_description(PeerConnection& pc, std::function<bool(const std::string&)> complete) {
    co_await pc.wait_gathering_complete();
    auto d = pc.local_description();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With no predicate, or no description at all, the loop is skipped and the description is
    // returned at once.
    while (complete && d && !complete(d->sdp) && std::chrono::steady_clock::now() < until) {
        co_await sleep_for(std::chrono::milliseconds(20));
        d = pc.local_description();
    }
    co_return d;
}

}  // namespace

Task<Status> exchange(PeerConnection& offerer, PeerConnection& answerer, std::function<void(std::string&)> edit_offer,
                      std::function<void(std::string&)> edit_answer, std::function<bool(const std::string&)> complete) {
    auto offer = co_await offerer.create_offer();
    if (!offer) co_return offer.error();
    if (auto s = co_await offerer.set_local_description(*offer); !s) co_return s.error();
    // The SDP sent is the re-read local description, not the one create_offer returned, so it
    // carries the gathered candidates.
    auto full_offer = co_await gathered_description(offerer, complete);
    if (!full_offer) co_return Error("offerer has no local description");
    if (edit_offer) edit_offer(full_offer->sdp);
    if (auto s = co_await answerer.set_remote_description(*full_offer); !s) co_return s.error();
    auto answer = co_await answerer.create_answer();
    if (!answer) co_return answer.error();
    if (auto s = co_await answerer.set_local_description(*answer); !s) co_return s.error();
    auto full_answer = co_await gathered_description(answerer, complete);
    if (!full_answer) co_return Error("answerer has no local description");
    if (edit_answer) edit_answer(full_answer->sdp);
    co_return co_await offerer.set_remote_description(*full_answer);
}

PcFactory default_factory() {
    const char* stack = std::getenv("TEST_RTC_STACK");
    // Only the exact value "lean" selects the data-only stack; an unset variable or any other
    // value gives webrtcbin.
    if (stack && std::string_view(stack) == "lean") return [] { return create_data_connection({}); };
    return [] { return testsupport::webrtcbin::create({}); };
}

Task<Result<ChannelPair>> connect_pair(std::string label, std::chrono::seconds bound, PcFactory make) {
    if (!make) make = default_factory();
    ChannelPair p;
    auto o = make();
    if (!o) co_return o.error();
    auto a = make();
    if (!a) co_return a.error();
    p.offerer = *o;
    p.answerer = *a;

    // The data-channel callback may run on another thread, hence the mutex; the shared_ptr keeps
    // Seen alive should the callback run after this coroutine has returned.
    struct Seen {
        std::mutex mu;
        std::shared_ptr<DataChannel> remote;
    };
    auto seen = std::make_shared<Seen>();
    // Registered before the exchange starts, so the answerer's channel cannot arrive before anyone
    // listens for it.
    p.answerer->on_data_channel([seen](std::shared_ptr<DataChannel> ch) {
        std::lock_guard lk(seen->mu);
        seen->remote = std::move(ch);
    });
    auto ch = p.offerer->create_data_channel(label);
    if (!ch) co_return ch.error();
    p.local = *ch;
    if (auto s = co_await exchange(*p.offerer, *p.answerer); !s) co_return s.error();

    // `bound` counts from the end of the exchange, so the exchange's own time (up to 10 s per side
    // with `complete`) comes on top.
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::lock_guard lk(seen->mu);
            p.remote = seen->remote;
        }
        // Polled every 10 ms; both channels must report open, not just exist.
        if (p.local->is_open() && p.remote && p.remote->is_open()) co_return p;
        if (std::chrono::steady_clock::now() > end) co_return Error("the channel did not open on both sides");
        co_await sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testsupport
