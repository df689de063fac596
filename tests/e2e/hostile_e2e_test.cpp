// The host program against a hostile service and hostile viewers: messages nested too deep,
// floods of frames, sessions that end while viewers and calls still hold the connection.
// The host runs on an Xvfb of the test's own with the test signalling service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/core/json.h"
#include "support/e2e_host.h"
#include "support/proc_stats.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using common::Json;
using std::chrono::seconds;

namespace {

// A text frame of about 64 KiB that the host reads as JSON and ignores.
std::string junk_frame(int i) {
    return common::to_message(Json{{"t", "junk"}, {"i", i}, {"pad", std::string(64 * 1024, 'j')}});
}

// `depth` objects nested inside one another around a number: {"a":{"a":...1...}}.
std::string deep_object(std::size_t depth) {
    std::string s;
    s.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s.append(depth, '}');
    return s;
}

// `depth` arrays around a number, two bytes a level.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

struct HostileE2e : ::testing::Test {
    TestRuntime rt;  // first in, last out: viewers need it while they go down
    std::unique_ptr<E2eHost> host;
    std::vector<std::shared_ptr<TestViewer>> viewers;

    void TearDown() override {
        viewers.clear();
        host.reset();
    }

    void start_host(E2eHost::Options o = {}) {
        host = std::make_unique<E2eHost>(std::move(o));
        ASSERT_TRUE(host->start()) << host->output();
    }

    // A viewer without a video line whose offer the host answers; its "input" channel is open
    // once the host's capability message has arrived on it.
    std::shared_ptr<TestViewer> answered_viewer() {
        TestViewer::Options o;
        o.video = false;
        auto v = rt.run(TestViewer::connect(host->svc.url("/viewer"), o));
        EXPECT_TRUE(v) << v.error().full();
        if (!v) return nullptr;
        viewers.push_back(*v);
        auto s = rt.run((*v)->start());
        EXPECT_TRUE(s.ok()) << s.error().full() << "\n" << diagnostics();
        if (!s.ok()) return nullptr;
        EXPECT_TRUE((*v)->wait([&] { return !(*v)->input_messages().empty(); })) << diagnostics();
        return *v;
    }

    // The host's next signalling connection after `old`, once it has registered as the host.
    ConnPtr reconnected(const ConnPtr& old) {
        ConnPtr next;
        while (ConnPtr c = host->svc.next_connection(seconds(60)))
            if (c->path() == old->path() && c->id() > old->id()) {
                next = c;
                break;
            }
        if (!next) return nullptr;
        if (!eventually([&] { return host->svc.find("host") == next; }, std::chrono::seconds(60))) return nullptr;
        return next;
    }

    // Asks for the window list on `v`'s "input" channel and waits for the reply.
    bool answers_on_input(TestViewer& v) {
        const std::size_t before = v.input_messages().size();
        if (!v.send_input(Json{{"t", "list-windows"}}).ok()) return false;
        return v.wait([&] {
            const auto all = v.input_messages();
            for (std::size_t i = before; i < all.size(); ++i)
                if (all[i].is_object() && all[i].value("t", "") == "windows") return true;
            return false;
        });
    }

    std::string diagnostics() const {
        std::string s = host ? host->output() : "";
        for (const auto& v : viewers)
            for (const auto& e : v->errors()) s += "viewer: " + e + "\n";
        return s;
    }
};

}  // namespace

// Nesting of 100,000 levels used to overflow the host's stack when the message was copied.
// Now each such frame is a parse error: on the signalling socket it ends the session (the host
// connects again), on "input" the message is ignored; the host answers the next offer.
TEST_F(HostileE2e, DeeplyNestedMessagesLeaveTheHostServing) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto first = answered_viewer();
    ASSERT_TRUE(first);

    // a webrtcbin receiver cuts messages above 64 KiB into pieces: these stay below
    const std::string on_input = deep_array(30000);
    for (const std::string& text :
         {on_input, R"({"t":"key","x":)" + on_input + "}", R"({"t":"clipboard","text":)" + on_input + "}",
          R"({"t":"viewport","outW":)" + on_input + "}"})
        ASSERT_TRUE(first->send_input_text(text).ok());
    EXPECT_TRUE(answers_on_input(*first)) << diagnostics();

    const std::string deep = deep_object(100000);
    ConnPtr conn = host->host_conn;
    struct Frame {
        const char* what;
        std::string text;
        bool binary;
    };
    const Frame frames[] = {
        {"signal data", R"({"t":"signal","from":"viewer-1","data":)" + deep + "}", false},
        {"turn kred", R"({"t":"turn","kred":)" + deep + "}", false},
        {"binary signal", R"({"t":"signal","from":"viewer-1","data":{"kind":"ice","candidate":)" + deep + "}}", true},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.what);
        if (f.binary)
            conn->send_binary(f.text);
        else
            conn->send_text(f.text);
        ConnPtr next = reconnected(conn);
        ASSERT_TRUE(next) << diagnostics();
        conn = next;
    }
    EXPECT_TRUE(host->wait_log("nesting deeper than 64 levels")) << diagnostics();
    ASSERT_TRUE(host->host->running()) << diagnostics();

    auto second = answered_viewer();
    ASSERT_TRUE(second) << diagnostics();
    EXPECT_TRUE(answers_on_input(*second)) << diagnostics();
}

// A viewer asking for a 20000x20000 picture used to make the host allocate 1.2 GB per frame and
// then end the frames for good on the first send that was too large. The picture stays at the
// captured size, and frames go on.
TEST_F(HostileE2e, HugeViewportGivesFramesOfTheCapturedSize) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto v = answered_viewer();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait([&] { return !v->frames().empty(); })) << diagnostics();
    EXPECT_EQ(v->frames().front().width, 1280);
    EXPECT_EQ(v->frames().front().height, 720);

    ASSERT_TRUE(v->send_input(Json{{"t", "viewport"}, {"outW", 20000}, {"outH", 20000}, {"q", 95}}).ok());
    auto full_size = [&] {
        int n = 0;
        for (const auto& f : v->frames()) n += f.width == 1280 && f.height == 1024;
        return n;
    };
    EXPECT_TRUE(v->wait([&] { return full_size() >= 5; })) << full_size() << " frames of 1280x1024\n" << diagnostics();
    const long peak_kb = static_cast<long>(proc_stats(host->host->pid()).peak_kb);
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 512 * 1024) << "host's peak resident memory";
}

// A session that ends while a viewer and an unanswered call still hold its sending half used to
// keep its socket open and read into an inbox nobody took from (605 MB held after a flood).
// Now the connection ends with the session, and a flood on it costs the host nothing.
TEST_F(HostileE2e, EndedSessionClosesItsConnection) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(answered_viewer());
    ASSERT_TRUE(host->svc.call_host("viewer-77", "ana", "Ana"));  // its box stays unanswered
    ASSERT_TRUE(host->wait_log("dolazni poziv - pitam korisnika")) << diagnostics();

    ConnPtr old = host->host_conn;
    const pid_t pid = host->host->pid();
    old->send_text("this is not JSON");
    EXPECT_TRUE(old->wait_closed(seconds(30))) << "the old connection stays open\n" << diagnostics();
    ConnPtr next = reconnected(old);
    ASSERT_TRUE(next) << diagnostics();

    const long before_kb = static_cast<long>(proc_stats(pid).rss_kb);
    reset_peak(pid);
    for (int i = 0; i < 2000; ++i) old->send_text(junk_frame(i));
    // a closed socket takes none of it; an open one answers the close only behind the whole flood
    old->close();
    ASSERT_TRUE(old->wait_closed(seconds(120)));
    const long peak_kb = static_cast<long>(proc_stats(pid).peak_kb);
    EXPECT_LT(peak_kb - before_kb, 64 * 1024) << "host grew from " << before_kb << " kB to a peak of " << peak_kb;
    ASSERT_TRUE(answered_viewer()) << diagnostics();
}

// Frames that arrive while the dispatcher is busy answering offers wait on TCP, not in memory
// (725 MB were seen): the host's peak stays far below what was sent, and it serves on. The
// offers name a relay that never answers, so each answer waits a few seconds.
TEST_F(HostileE2e, FloodWhileAnsweringOffersStaysBounded) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto v = answered_viewer();
    ASSERT_TRUE(v);
    // the viewer's own offer, as the service relayed it, to replay
    ConnPtr viewer_conn = host->svc.find(v->id());
    ASSERT_TRUE(viewer_conn);
    Json offer;
    for (const auto& m : viewer_conn->messages())
        if (m.type() == "signal" && m.json["data"].value("kind", "") == "offer") offer = m.json["data"];
    ASSERT_TRUE(offer.is_object());

    // a relay that never answers: each answer waits for its probe before it goes out
    ConnPtr conn = host->host_conn;
    conn->send_json({{"t", "turn"},
                     {"kred", {{"urls", Json::array({"turn:198.18.0.77:3478"})}, {"username", "u"}, {"credential", "p"}}}});
    const pid_t pid = host->host->pid();
    const long before_kb = static_cast<long>(proc_stats(pid).rss_kb);
    reset_peak(pid);
    constexpr int kJunk = 6000;  // 384 MB
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) conn->send_json({{"t", "signal"}, {"from", v->id()}, {"data", offer}});
    for (int i = 0; i < kJunk; ++i) conn->send_text(junk_frame(i));
    conn->send_json({{"t", "audit"}, {"line", "flood is over"}});
    ASSERT_TRUE(host->wait_log("flood is over", seconds(240))) << diagnostics();
    const long peak_kb = static_cast<long>(proc_stats(pid).peak_kb);
    std::printf("flood of %d MB: %.1f s, host from %ld kB to a peak of %ld kB\n", kJunk / 16,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), before_kb, peak_kb);
    // the answers' own connections take some tens of MB; the flood must not add to them
    EXPECT_LT(peak_kb - before_kb, 128 * 1024) << "host grew from " << before_kb << " kB to a peak of " << peak_kb;
    EXPECT_EQ(host->svc.find("host"), conn) << "the session ended under the flood";
    ASSERT_TRUE(answered_viewer()) << diagnostics();
}

// A minute (VELORAN_SOAK_SECONDS; 30 s by default) of everything above at once against one
// host: deep and broken input, huge viewports, floods on the signalling socket, calls nobody
// answers, sessions ended by deep frames. Its threads, descriptors and memory stay where they
// were after the first round.
TEST_F(HostileE2e, SoakOfHostileFramesLeavesTheHostFlat) {
    const char* env = std::getenv("VELORAN_SOAK_SECONDS");
    const int secs = env ? std::atoi(env) : 30;
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto v = answered_viewer();
    ASSERT_TRUE(v);
    const pid_t pid = host->host->pid();
    const std::string on_input = deep_array(30000);
    const std::string deep = deep_object(100000);
    ConnPtr conn = host->host_conn;
    int round = 0, sessions = 1;
    auto hostile_round = [&] {
        ++round;
        for (const std::string& text : {on_input, std::string("\x01not json{"), R"({"t":"key","x":)" + on_input + "}"})
            (void)v->send_input_text(text);
        (void)v->send_input(Json{{"t", "viewport"}, {"outW", 20000}, {"outH", 20000}, {"q", 95}});
        (void)v->send_input(Json{{"t", "viewport"}, {"outW", 4294967295u}, {"outH", 1}});
        (void)v->send_input(Json{{"t", "viewport"}, {"outW", 640}, {"outH", 480}});
        for (int i = 0; i < 40; ++i) conn->send_text(junk_frame(i));
        host->svc.call_host("viewer-" + std::to_string(1000 + round), "soak", "Soak");
        if (round % 8 == 0) {
            conn->send_text(R"({"t":"signal","from":"viewer-1","data":)" + deep + "}");
            ConnPtr next = reconnected(conn);
            ASSERT_TRUE(next) << diagnostics();
            conn = next;
            ++sessions;
        }
        EXPECT_TRUE(answers_on_input(*v)) << "round " << round << "\n" << diagnostics();
    };
    // a first round makes what stays: the consent boxes up to their limit, the second session
    for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(hostile_round());
    std::this_thread::sleep_for(seconds(3));
    const ProcStats before = proc_stats(pid);
    const auto end = std::chrono::steady_clock::now() + seconds(secs);
    while (std::chrono::steady_clock::now() < end) ASSERT_NO_FATAL_FAILURE(hostile_round());
    std::this_thread::sleep_for(seconds(3));
    const ProcStats after = proc_stats(pid);
    std::printf("soak: %d s, %d rounds, %d sessions; host %s -> %s, peak %ld kB\n", secs, round, sessions,
                before.text().c_str(), after.text().c_str(), static_cast<long>(proc_stats(pid).peak_kb));
    EXPECT_LE(after.threads, before.threads + 2) << before.text() << " -> " << after.text();
    EXPECT_LE(after.fds, before.fds + 8) << before.text() << " -> " << after.text();
    EXPECT_LE(after.rss_kb, before.rss_kb + 32 * 1024) << before.text() << " -> " << after.text();
    ASSERT_TRUE(host->host->running());
    EXPECT_TRUE(answered_viewer()) << diagnostics();
}
