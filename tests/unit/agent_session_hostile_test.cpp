// The real `tamsic` against a hostile service and hostile peers: frames that a peer's relayed
// data makes unreadable, a service that never finishes the handshake, peer lists far too long,
// offer floods and connections that open and then say nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/agent_process.h"
#include "support/proc_stats.h"
#include "support/runtime.h"
#include "support/scripted_peer.h"
#include "support/signal_service.h"
#include "support/test_certs.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;

namespace {

// Tests the real agent against a hostile signalling service and hostile peers, and judges it only
// by what it writes to its state file (`greska`, `online`, `peers`) and to its log. `occurrences`
// counts log lines; it resumes each search one character past the last match, so overlapping
// matches count too. `Hostile` brings one agent online. It then sends bad frames and probes
// responsiveness by sending an "error" frame and waiting for its reason to appear.
// `SilentListener` accepts TCP connections, never answers them, and records when each was
// accepted, which lets the handshake bound and retry pause be timed. `Receiving` runs two agents,
// with alpha given a 3 s idle bound, while scripted peers flood alpha or leave it idle.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Takes TCP connections on 127.0.0.1 and never says a word on them.
class SilentListener {
public:
    // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname reads it
    // back. If any setup step fails, port_ stays 0 and no thread starts, which the test checks
    // before using the port.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Accepts until accept fails, which the destructor brings about by shutting the listening
        // socket down.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                // The accepted socket is kept open and never read or written, so the client sees a
                // connected peer that never replies to its handshake.
                held_.push_back(c);
                at_.push_back(Clock::now());
            }
        });
    }
    // Shutdown must come first to wake the blocked accept so the join can return; held sockets are
    // closed only after the join, when the thread can no longer append to held_.
    ~SilentListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy under the lock because the accept thread appends concurrently.
    std::vector<Clock::time_point> accepted() const {
        std::lock_guard lk(mu_);
        return at_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<int> held_;
    std::vector<Clock::time_point> at_;
};

// Starts the service's agent handling before each test; online() returns the agent's connection,
// which may be null since it only EXPECTs, so callers ASSERT on it.
struct Hostile : ::testing::Test {
    SignalService svc;
    AgentProcess agent;
    void SetUp() override { svc.use_agents(); }
    ConnPtr online(std::map<std::string, std::optional<std::string>> env = {}) {
        agent.write_settings({.name = "a1"});
        agent.start(svc.url("/ws"), std::move(env));
        auto c = svc.wait_agent("a1");
        EXPECT_TRUE(c) << agent.out();
        EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["online"] == true; })) << agent.state_text();
        return c;
    }
    // The agent still reads its session: an "error" from the service shows in stanje.json.
    bool responsive(const ConnPtr& c, const std::string& reason) {
        // Each probe uses a distinct reason, so greska matching it can only come from this frame,
        // and proves the agent still reads frames after whatever preceded it.
        c->send_json({{"t", "error"}, {"reason", reason}});
        return agent.wait_state([&](const Json& s) { return s["greska"] == reason; }, 60s);
    }
};

// For example, nested(2, "1") gives "[[1]]", and nested(100000, "") gives 100000 brackets around
// an empty innermost array.
std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

TEST_F(Hostile, FramesThatRelayedDataMakesUnreadableAreDroppedAndTheSessionGoesOn) {
    auto c = online();
    ASSERT_TRUE(c);
    // Each frame is a valid "signal" envelope whose relayed data is too deep or repeats a key; the
    // last case puts "t" after "data" so the check cannot depend on key order.
    const struct {
        const char* what;
        std::string frame;
    } cases[] = {
        {"data nested 70 levels", R"({"t":"signal","from":"x","data":)" + nested(70, "1") + "}"},
        {"data nested 100000 levels", R"({"t":"signal","from":"x","data":)" + nested(100000, "") + "}"},
        {"a key twice in data", R"({"t":"signal","from":"x","data":{"t":"rtc","t":"rtc","payload":{}}})"},
        {"a key twice deep in data", R"({"data":{"t":"rtc","payload":{"kind":"ice","cand":{"a":1,"a":2}}},"t":"signal"})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c->send_text(k.frame);
        EXPECT_TRUE(responsive(c, k.what)) << agent.state_text();
    }
    // Exactly one drop per case: no frame was dropped twice or ended the session instead.
    EXPECT_EQ(occurrences(agent.out(), "unreadable frame dropped"), std::size(cases)) << agent.out();
    EXPECT_FALSE(c->closed());
    // Passing c excludes the current connection, so a second login within 3 s would mean the agent
    // had reconnected.
    EXPECT_FALSE(svc.wait_agent("a1", 3s, c)) << "one login only";
    EXPECT_EQ(occurrences(agent.out(), "session error"), 0u) << agent.out();
}

TEST(HostileService, AConnectThatDoesNotFinishIsGivenUpAndRetriedWithItsCauseShown) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
    AgentProcess agent;
    agent.write_settings({.name = "a1"});
    agent.start(url);
    // The handshake timeout must show as greska, with the URL and cause, while the agent stays
    // offline.
    EXPECT_TRUE(agent.wait_state([&](const Json& s) {
        return s["greska"] == "connect " + url + ": websocket handshake: timed out" && s["online"] == false;
    }, 40s)) << agent.state_text();
    // the 15 s bound, then the 3 s pause before the next try
    ASSERT_TRUE(eventually([&] { return silent.accepted().size() >= 2; }, 40s)) << agent.out();
    auto at = silent.accepted();
    // Expected spacing is about 18 s (15 s bound plus 3 s pause); 14 to 25 s leaves room for
    // scheduling slack.
    EXPECT_LE(at[1] - at[0], 25s);
    EXPECT_GE(at[1] - at[0], 14s);
}

TEST(HostileService, ATlsFailureShowsItsCause) {
    // a certificate that no root the agent trusts has signed
    Pem cert = make_server_cert({"127.0.0.1"}, nullptr);
    SignalService::Options o;
    o.cert_pem = cert.cert;
    o.key_pem = cert.key;
    // The service serves TLS with that certificate, so the agent's handshake must reject it.
    SignalService svc(o);
    svc.use_agents();
    AgentProcess agent;
    agent.write_settings({.name = "a1"});
    const std::string url = svc.url("/ws");
    agent.start(url);
    EXPECT_TRUE(agent.wait_state([&](const Json& s) {
        const auto g = s["greska"].get<std::string>();
        // The prefix is fixed; the library's reason may sit anywhere after it.
        return g.starts_with("connect " + url + ": tls handshake with 127.0.0.1: ") &&
               g.find("certificate verify failed") != std::string::npos;
    })) << agent.state_text();
}

TEST_F(Hostile, AHelloOfThreeHundredThousandPeersKeepsTheFirstTenThousand) {
    auto c = online();
    ASSERT_TRUE(c);
    Json peers = Json::array();
    // Uids run p0 to p299999, all with the same name.
    for (int i = 0; i < 300000; ++i) peers.push_back({{"uid", "p" + std::to_string(i)}, {"name", "P"}});
    c->send_json({{"t", "hello"}, {"auth", "ok"}, {"peers", std::move(peers)}});
    // Only the size of the state text is printed, since the file holds thousands of entries.
    ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["peers"].size() == 10000; }, 120s))
        << agent.state_text().size();
    Json s = agent.state();
    // The first 10000 are kept in arrival order: p0 first, p9999 last.
    EXPECT_EQ(s["peers"][0]["uid"], "p0");
    EXPECT_EQ(s["peers"][9999]["uid"], "p9999");
    EXPECT_TRUE(responsive(c, "after the long hello"));
    // One warning for the whole hello, not one per each of the 290000 refused peers.
    EXPECT_EQ(occurrences(agent.out(), "peer list full"), 1u);
}

TEST_F(Hostile, JoinsAndLeavesOfManyPeersSettleWithOneWarning) {
    auto c = online();
    ASSERT_TRUE(c);
    constexpr int kPeers = 30000;
    // 30000 joins against a cap of 10000: p0 to p9999 are kept and p10000 onward are refused.
    for (int i = 0; i < kPeers; ++i) c->send_json({{"t", "peer-joined"}, {"peer", {{"uid", "p" + std::to_string(i)}}}});
    EXPECT_TRUE(agent.wait_state([](const Json& s) {
        return s["peers"].size() == 10000 && s["peers"][9999]["uid"] == "p9999";
    }, 120s));
    // Leaves also go out for the 20000 uids that were never kept.
    for (int i = 0; i < kPeers; ++i) c->send_json({{"t", "peer-left"}, {"uid", "p" + std::to_string(i)}});
    // the list takes peers again once there is room
    c->send_json({{"t", "peer-joined"}, {"peer", {{"uid", "late"}, {"name", "Late"}}}});
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["peers"].size() == 1 && s["peers"][0]["uid"] == "late"; },
                                  120s))
        << agent.state_text().substr(0, 400);
    EXPECT_TRUE(responsive(c, "settled"));
    // A single warning covers all 20000 refused joins.
    EXPECT_EQ(occurrences(agent.out(), "peer list full"), 1u);
}

namespace {

// Builds the control command that makes an agent send one file to uid.
std::string send_to(const std::string& uid, const std::filesystem::path& file) {
    return common::to_message(Json{{"t", "send"}, {"peerUid", uid}, {"paths", Json::array({file.string()})}});
}

// The "signal" frames that `from` sent to `to` with payload kind `kind`, in order.
std::size_t signals(const ConnPtr& from, const std::string& to, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& m : from->messages())
        if (m.type() == "signal" && m.json["to"] == to && m.json["data"]["payload"]["kind"] == kind) ++n;
    return n;
}

// Alpha receives (idle bound 3 s); beta is a real agent that sends to it.
struct Receiving : ::testing::Test {
    TestRuntime rt;
    SignalService svc;
    AgentProcess alpha, beta;
    ConnPtr alpha_conn;

    void SetUp() override {
        svc.use_agents();
        alpha.write_settings({.name = "alpha"});
        beta.write_settings({.name = "beta"});
        alpha.start(svc.url("/ws"), {{"TAMSIC_IDLE_SECS", "3"}});
        beta.start(svc.url("/ws"));
        alpha_conn = svc.wait_agent("alpha");
        ASSERT_TRUE(alpha_conn && svc.wait_agent("beta"));
        ASSERT_TRUE(beta.wait_state([](const Json& s) {
            for (const auto& p : s["peers"])
                if (p["uid"] == "alpha") return true;
            return false;
        }));
    }
    // One batch from beta to alpha, to its end.
    bool batch(const std::string& name, std::size_t size = 0) {
        // Content is padded with 'x' up to size; with size 0 it stays "content of <name>".
        std::string content = "content of " + name;
        content.resize(std::max(content.size(), size), 'x');
        write_text(beta.scratch() / name, content);
        // Counting "Poslano" lines before and after tells this batch's completion apart from
        // earlier ones; the received file must then match byte for byte.
        const std::size_t before = occurrences(beta.out(), "Tamsic: Poslano → alpha");
        if (!beta.command(send_to("alpha", beta.scratch() / name))) return false;
        return eventually([&] { return occurrences(beta.out(), "Tamsic: Poslano → alpha") > before; }, 120s) &&
               read_text(alpha.sync_dir() / name) == content;
    }
};

}  // namespace

TEST_F(Receiving, AFloodOfOffersFromOnePeerNeitherHoldsUpAnotherPeerNorKeepsWhatItTook) {
    // the first batch starts what stays for the process (GStreamer and its threads)
    ASSERT_TRUE(batch("warm-up.txt")) << beta.out();
    // The pause lets the warm-up settle, so the baseline already includes what stays for the
    // process.
    std::this_thread::sleep_for(5s);
    const ProcStats base = proc_stats(alpha.process().pid());

    auto mallory = rt.run(ScriptedPeer::join(svc.url("/ws"), "mallory"));
    ASSERT_TRUE(mallory) << mallory.error().full();
    // The offerer supplies a valid SDP that mallory replays in each of its 200 offers.
    auto offerer = rt.run(make_offerer());
    ASSERT_TRUE(offerer) << offerer.error().full();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(rt.run((*mallory)->signal("alpha", description_payload("offer", offerer->sdp))));
    ASSERT_TRUE(batch("during-the-flood.txt")) << alpha.out().substr(0, 4000);
    // beta's offer was answered while no more than four of mallory's ever were
    EXPECT_EQ(signals(alpha_conn, "beta", "answer"), 2u);
    EXPECT_LE(signals(alpha_conn, "mallory", "answer"), 4u);
    EXPECT_TRUE(eventually([&] {
        // 196 = 200 − 4: every offer beyond the four taken is refused with a log line.
        return occurrences(alpha.out(), "too many incoming connections; offer ignored peer=\"mallory\"") == 196;
    })) << alpha.out().substr(0, 4000);
    // mallory never applies an answer: its four channels never open and go after the idle bound
    EXPECT_TRUE(eventually([&] {
        // Four idle closures after the 3 s bound show that every slot mallory took was released.
        return occurrences(alpha.out(), "idle incoming connection closed peer=\"mallory\"") == 4;
    })) << alpha.out().substr(0, 4000);
    // the slots came back: beta's batches go on, one after another
    for (const char* name : {"after-1.txt", "after-2.txt", "after-3.txt"}) EXPECT_TRUE(batch(name)) << name;
    // The pause lets closed connections release threads and descriptors before the comparison;
    // small margins allow for pool jitter.
    std::this_thread::sleep_for(8s);
    const ProcStats after = proc_stats(alpha.process().pid());
    EXPECT_LE(after.threads, base.threads + 2) << base.text() << " -> " << after.text();
    EXPECT_LE(after.fds, base.fds + 4) << base.text() << " -> " << after.text();
}

TEST_F(Receiving, ChannelsThatOpenAndCarryNothingAreClosedAfterTheIdleBound) {
    // Each of q1 to q3 does a full offer/answer and applies alpha's answer, so its data channel
    // really opens.
    std::vector<std::shared_ptr<ScriptedPeer>> peers;
    std::vector<Offerer> quiet;
    for (const char* name : {"q1", "q2", "q3"}) {
        auto peer = rt.run(ScriptedPeer::join(svc.url("/ws"), name));
        ASSERT_TRUE(peer) << peer.error().full();
        peers.push_back(*peer);
        auto offerer = rt.run(make_offerer());
        ASSERT_TRUE(offerer) << offerer.error().full();
        quiet.push_back(*offerer);
        ASSERT_TRUE(rt.run(peers.back()->signal("alpha", description_payload("offer", quiet.back().sdp))));
        auto answer = rt.run(peers.back()->wait_signal("answer"));
        ASSERT_TRUE(answer) << name;
        ASSERT_TRUE(rt.run(quiet.back().apply(*answer))) << name;
    }
    for (auto& q : quiet) ASSERT_TRUE(eventually([&] { return q.channel->is_open(); }, 30s)) << alpha.out();
    // nothing is sent on them: alpha closes them once the bound has passed
    for (auto& q : quiet) EXPECT_TRUE(eventually([&] { return !q.channel->is_open(); }, 30s));
    // Exactly three: one per quiet channel and none for beta's earlier connections.
    EXPECT_EQ(occurrences(alpha.out(), "idle incoming connection closed"), 3u) << alpha.out();
    // a channel that carries a batch is not cut off, however long the batch runs
    EXPECT_TRUE(batch("after-the-quiet-ones.bin", 192u << 20)) << alpha.out();
    EXPECT_EQ(occurrences(alpha.out(), "idle incoming connection closed"), 3u) << alpha.out();
}
