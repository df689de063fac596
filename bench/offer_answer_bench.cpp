// Offer -> answer: how long an answer takes to be ready, by what the ICE servers do.
//
// 1. The WebRTC wrapper alone: a viewer's offer (channels and a video line) is answered by a
//    fresh connection with an H.264 track; the time runs from the new connection to the end of
//    wait_gathering_complete. Reference, from the same connections: the time until libnice's own
//    end of candidates, which is what the wait was before it knew better.
// 2. The host program (`veloran` against the test signalling service, on Xvfb): from the
//    service receiving the viewer's offer to it receiving the host's answer.
//
// Run inside the test namespace: scripts/netns build-<you>/bin/offer_answer_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/core/log.h"
#include "common/rtc/rtc.h"
#include "bench_stats.h"
#include "support/h264_receiver.h"
#include "support/e2e_host.h"
#include "support/runtime.h"
#include "support/stun_responder.h"
#include "support/test_viewer.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using benchstats::ms;
using benchstats::stats;

namespace {

Task<Description> viewer_offer() {
    auto v = *testsupport::webrtcbin::create({});
    (void)testsupport::add_h264_receiver(*v, [](testsupport::VideoFrameInfo) {});
    (void)v->create_data_channel("input");
    (void)v->create_data_channel("frames");
    auto offer = co_await v->create_offer();
    (void)co_await v->set_local_description(*offer);
    co_await v->wait_gathering_complete();
    auto full = *v->local_description();
    v->close();
    co_return full;
}

struct Timing {
    double answer_ms = -1;      // the wrapper's wait
    double end_of_cands_ms = -1;  // libnice's own end of gathering
};

Task<Timing> answer_once(std::vector<IceServer> ice, Description offer) {
    const auto t0 = Clock::now();
    auto pc = *PeerConnection::create(ice);
    auto ended = std::make_shared<std::atomic<std::int64_t>>(-1);
    pc->on_local_candidate([ended, t0](std::optional<CandidateInit> c) {
        if (!c) *ended = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    });
    auto track = pc->add_h264_track("screen", "veloran");
    (void)co_await pc->set_remote_description(offer);
    auto answer = co_await pc->create_answer();
    (void)co_await pc->set_local_description(*answer);
    co_await pc->wait_gathering_complete();
    Timing t;
    t.answer_ms = ms(Clock::now() - t0);
    for (int i = 0; i < 300 && *ended < 0; ++i) co_await sleep_for(20ms);
    t.end_of_cands_ms = *ended / 1000.0;
    pc->close();
    co_return t;
}

void wrapper_bench(int rounds) {
    testsupport::TestRuntime rt;
    testsupport::StunResponder stun("198.18.0.1");
    const std::string answering = "stun:198.18.0.1:" + std::to_string(stun.port());
    struct Case {
        const char* what;
        std::vector<IceServer> ice;
    };
    const std::vector<Case> cases = {
        {"no ICE server", {}},
        {"STUN refused (198.18.0.1)", {{{"stun:198.18.0.1:3478"}, "", ""}}},
        {"STUN and TURN refused", {{{"stun:198.18.0.1:3478"}, "", ""}, {{"turn:198.18.0.1:3479"}, "u", "p"}}},
        {"STUN answering", {{{answering}, "", ""}}},
        {"STUN silent (198.18.0.2)", {{{"stun:198.18.0.2:3478"}, "", ""}}},
    };
    auto offer = rt.run(viewer_offer());
    (void)rt.run(answer_once({}, offer));  // warm-up: first DTLS key, plugin loading
    std::printf("wrapper, offer -> answer ready (%d rounds)          median    p90   | libnice's end of candidates   ratio\n",
                rounds);
    for (const auto& c : cases) {
        std::vector<double> answer, reference;
        for (int i = 0; i < rounds; ++i) {
            auto t = rt.run(answer_once(c.ice, offer));
            answer.push_back(t.answer_ms);
            if (t.end_of_cands_ms >= 0) reference.push_back(t.end_of_cands_ms);
        }
        auto a = stats(answer), r = stats(reference);
        std::printf("  %-45s %7.1f ms %6.1f ms | %7.1f ms %7.1f ms         %5.3f\n", c.what, a.median, a.p90, r.median,
                    r.p90, r.median > 0 ? a.median / r.median : 0.0);
    }
}

// The service's clock on both frames: the viewer's offer in, the host's answer in.
std::optional<double> host_round(testsupport::E2eHost& h, testsupport::TestRuntime& rt) {
    auto v = rt.run(testsupport::TestViewer::connect(h.svc.url("/viewer"), {}));
    if (!v) return std::nullopt;
    auto conn = h.svc.wait_peer((*v)->id(), 10s);
    if (!conn || !rt.run((*v)->start()).ok()) return std::nullopt;
    std::optional<double> took;
    for (int i = 0; i < 1000 && !took; ++i) {
        Clock::time_point offer_at{}, answer_at{};
        bool offered = false, answered = false;
        for (const auto& m : conn->messages()) {
            const Json* data = m.is_json ? member(m.json, "data") : nullptr;
            if (!offered && data && get_text(*data, "kind") == "offer") offer_at = m.at, offered = true;
        }
        for (const auto& m : h.host_conn->messages()) {
            const Json* data = m.is_json ? member(m.json, "data") : nullptr;
            if (data && get_text(*data, "kind") == "answer" && get_text(m.json, "to") == (*v)->id())
                answer_at = m.at, answered = true;
        }
        if (offered && answered) took = ms(answer_at - offer_at);
        else std::this_thread::sleep_for(10ms);
    }
    (*v)->wait([&] { return (*v)->video().frames >= 1; }, 10s);  // the next round starts from a settled host
    return took;
}

void host_bench(int rounds) {
    struct Case {
        const char* what;
        std::string stun;
    };
    // the service's TURN record points at 127.0.0.1:3478, where nothing listens
    const std::vector<Case> cases = {
        {"VELORAN_STUN=198.18.0.1 (nothing listens)", "198.18.0.1"},
        {"STUN host that does not resolve (no STUN)", "stun.invalid"},
    };
    std::printf("host, viewer's offer -> host's answer at the service (%d rounds)  median    p90\n", rounds);
    for (const auto& c : cases) {
        testsupport::TestRuntime rt;
        testsupport::E2eHost::Options o;
        o.env["VELORAN_STUN"] = c.stun;
        testsupport::E2eHost h(o);
        if (!h.start()) {
            std::printf("  %-45s host did not start\n", c.what);
            continue;
        }
        (void)host_round(h, rt);  // warm-up
        std::vector<double> v;
        for (int i = 0; i < rounds; ++i)
            if (auto t = host_round(h, rt)) v.push_back(*t);
        auto s = stats(v);
        std::printf("  %-45s %7.1f ms %6.1f ms  (%zu of %d measured)\n", c.what, s.median, s.p90, v.size(), rounds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    log::install("BENCH_LOG", "warn");
    init();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    wrapper_bench(rounds);
    host_bench(rounds);
}
