// A real `tamsic` receiving from a scripted peer that misbehaves, round after round: floods of
// offers it never follows up, channels it opens and leaves silent, batches it cancels mid-file,
// texts larger than the channel's message limit. The agent must refuse each, keep nothing of
// them in its sync folder, and give back the threads, descriptors and memory they took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "agent/hash.h"
#include "support/agent_process.h"
#include "support/proc_stats.h"
#include "support/runtime.h"
#include "support/scripted_peer.h"
#include "support/signal_service.h"

using namespace testsupport;
using namespace std::chrono_literals;
using common::Json;
using common::Status;
using common::Task;
namespace fs = std::filesystem;

namespace {

// What the channel brings, one text at a time; binary messages are not expected here.
struct Replies {
    std::shared_ptr<common::AsyncQueue<std::string>> q = std::make_shared<common::AsyncQueue<std::string>>();
    explicit Replies(common::rtc::DataChannel& ch) {
        ch.on_message([q = q](std::string data, bool binary) -> Task<void> {
            if (!binary) (void)q->try_push(std::move(data));
            co_return;
        });
    }
    // The "t" of the next reply, "" when none comes within `bound`.
    Task<std::string> next(std::chrono::seconds bound = 20s) {
        common::asio::steady_timer timer(co_await common::asio::this_coro::executor, bound);
        using namespace common::asio::experimental::awaitable_operators;
        for (;;) {
            if (auto v = q->try_pop()) {
                auto j = common::parse_json(*v);
                co_return j ? common::get_text(*j, "t") : std::string("<not json>");
            }
            auto r = co_await (q->wait() || timer.async_wait(common::asio::as_tuple(common::asio::use_awaitable)));
            if (r.index() == 1 && !q->try_pop()) co_return "";
        }
    }
};

// Closes a connection however the script ends.
struct Closer {
    std::shared_ptr<common::rtc::PeerConnection> pc;
    ~Closer() { pc->close(); }
};

Status send(common::rtc::DataChannel& ch, const Json& v) { return ch.send_text(common::to_message(v)); }

Json meta_of(const std::string& name, std::uint64_t size) {
    return Json{{"t", "meta"},
                {"peerName", "mallory"},
                {"files", Json::array({Json{{"id", 0}, {"name", name}, {"size", size}, {"mime", "application/octet-stream"}}})}};
}

struct HostileRounds : ::testing::Test {
    SignalService svc;
    AgentProcess agent;
    TestRuntime rt;
    // one peer each: the agent takes at most four connections at once from any one peer
    std::shared_ptr<ScriptedPeer> mallory, flooder, idler;

    void SetUp() override {
        svc.use_agents();
        agent.write_settings({.name = "beta"});
        // quiet connections are closed after 3 s here instead of a minute
        agent.start(svc.url("/ws"), {{"TAMSIC_IDLE_SECS", "3"}});
        ASSERT_TRUE(svc.wait_agent("beta"));
        auto p = rt.run(ScriptedPeer::join(svc.url("/ws"), "mallory"));
        ASSERT_TRUE(p.ok()) << p.error().full();
        mallory = *p;
        for (auto [peer, name] : {std::pair{&flooder, "flooder"}, std::pair{&idler, "idler"}}) {
            auto f = rt.run(ScriptedPeer::join(svc.url("/ws"), name));
            ASSERT_TRUE(f.ok()) << f.error().full();
            *peer = *f;
        }
    }
    void TearDown() override {
        for (auto* p : {&mallory, &flooder, &idler}) {
            if (*p) rt.run((*p)->leave());
            p->reset();
        }
    }

    // A batch cancelled after 40 chunks of a 4 MiB file.
    Task<Status> cancelled_batch() {
        auto link = co_await mallory->dial("beta");
        if (!link) co_return link.error();
        Replies replies(*link->channel);
        auto& ch = *link->channel;
        Closer closer{link->pc};
        if (auto s = send(ch, meta_of("cancelled.bin", 4u << 20)); !s) co_return s;
        if (auto t = co_await replies.next(); t != "accept") co_return common::Error("no accept: " + t);
        if (auto s = send(ch, Json{{"t", "file-start"}, {"id", 0}, {"offset", 0}}); !s) co_return s;
        std::vector<std::uint8_t> chunk(16384, 0x5a);
        for (int i = 0; i < 40; ++i)
            if (auto s = ch.send_binary(chunk); !s) co_return s;
        if (auto s = send(ch, Json{{"t", "cancel"}}); !s) co_return s;
        co_await common::sleep_for(500ms);
        co_return common::ok();
    }

    // A JSON text that grows past the channel's message limit of 1 MiB: refused with "bad"
    // without being read. A webrtcbin sender takes at most 256 KiB a message and its receiver
    // hands over 64 KiB pieces with no mark where a message ends, so the agent sees one text
    // that never ends.
    Task<Status> oversized_text() {
        auto link = co_await mallory->dial("beta");
        if (!link) co_return link.error();
        Replies replies(*link->channel);
        const std::size_t piece = 256u << 10;
        Status sent = link->channel->send_text("{\"t\":\"meta\",\"peerName\":\"" + std::string(piece - 23, 'x'));
        for (int i = 0; i < 5 && sent; ++i) sent = link->channel->send_text(std::string(piece, 'x'));
        if (!sent) {
            link->pc->close();
            co_return sent;
        }
        const std::string t = co_await replies.next();
        link->pc->close();
        if (t != "bad") co_return common::Error("an oversized text got \"" + t + "\"");
        co_return common::ok();
    }

    // Channels that open and say nothing: the agent closes them once they have been quiet for
    // its bound.
    Task<Status> idle_channels(int n) {
        std::vector<ScriptedPeer::Link> links;
        for (int i = 0; i < n; ++i) {
            auto link = co_await idler->dial("beta");
            if (!link) co_return link.error();
            links.push_back(std::move(*link));
        }
        for (int waited = 0; waited < 100; ++waited) {
            if (std::none_of(links.begin(), links.end(), [](const auto& l) { return l.channel->is_open(); })) break;
            co_await common::sleep_for(100ms);
        }
        for (auto& l : links) {
            const bool open = l.channel->is_open();
            l.pc->close();
            if (open) co_return common::Error("a quiet channel was left open");
        }
        co_return common::ok();
    }

    // One honest file, to show the agent still takes a batch.
    Task<Status> honest_batch(std::string& verdict) {
        auto link = co_await mallory->dial("beta");
        if (!link) co_return link.error();
        Replies replies(*link->channel);
        auto& ch = *link->channel;
        Closer closer{link->pc};
        const std::string data(20000, 'h');
        tamsic_agent::hash::ChunkHasher h;
        for (std::size_t at = 0; at < data.size(); at += 16384)
            h.add({reinterpret_cast<const std::uint8_t*>(data.data()) + at, std::min<std::size_t>(16384, data.size() - at)});
        if (auto s = send(ch, meta_of("honest.txt", data.size())); !s) co_return s;
        if (auto t = co_await replies.next(); t != "accept") co_return common::Error("no accept: " + t);
        if (auto s = send(ch, Json{{"t", "file-start"}, {"id", 0}, {"offset", 0}}); !s) co_return s;
        for (std::size_t at = 0; at < data.size(); at += 16384)
            if (auto s = ch.send_binary({reinterpret_cast<const std::uint8_t*>(data.data()) + at,
                                         std::min<std::size_t>(16384, data.size() - at)});
                !s)
                co_return s;
        if (auto s = send(ch, Json{{"t", "file-end"}, {"id", 0}, {"sha256", h.final_hex()}}); !s) co_return s;
        verdict = co_await replies.next();
        co_return common::ok();
    }

    Task<Status> offer_flood(int n) {
        for (int i = 0; i < n; ++i)
            if (auto s = co_await flooder->offer_only("beta"); !s) co_return s;
        co_return common::ok();
    }

    void round() {
        auto flood = rt.run(offer_flood(30));
        ASSERT_TRUE(flood.ok()) << flood.error().full();
        auto idle = rt.run(idle_channels(2));
        ASSERT_TRUE(idle.ok()) << idle.error().full();
        auto cancelled = rt.run(cancelled_batch());
        ASSERT_TRUE(cancelled.ok()) << cancelled.error().full();
        auto oversized = rt.run(oversized_text());
        ASSERT_TRUE(oversized.ok()) << oversized.error().full();
    }
};

}  // namespace

TEST_F(HostileRounds, GiveBackWhatTheyTookAndLeaveNothingInTheSyncFolder) {
    ASSERT_NO_FATAL_FAILURE(round());
    auto settle = [] { std::this_thread::sleep_for(8s); };
    settle();
    const ProcStats s0 = proc_stats(agent.process().pid());
    std::vector<ProcStats> after;
    for (int r = 1; r <= 3; ++r) {
        ASSERT_NO_FATAL_FAILURE(round()) << "round " << r;
        settle();
        after.push_back(proc_stats(agent.process().pid()));
        std::printf("round %d: %s -> %s\n", r, s0.text().c_str(), after.back().text().c_str());
        EXPECT_LE(after.back().threads, s0.threads + 2) << s0.text() << " -> " << after.back().text();
        EXPECT_LE(after.back().fds, s0.fds + 4) << s0.text() << " -> " << after.back().text();
    }
    // the first measured round may still spread over malloc's arenas; the later ones take no
    // more than webrtcbin keeps of each of a round's 36 connections (about 35 kB)
    EXPECT_LE(after[0].rss_kb, s0.rss_kb + 24 * 1024) << s0.text() << " -> " << after[0].text();
    EXPECT_LE(after.back().rss_kb, after[0].rss_kb + 8 * 1024) << after[0].text() << " -> " << after.back().text();
    EXPECT_TRUE(agent.process().running());
    EXPECT_TRUE(received_files(agent.sync_dir()).empty()) << agent.out();
    // and the agent still takes an honest batch
    std::string verdict;
    auto honest = rt.run(honest_batch(verdict));
    ASSERT_TRUE(honest.ok()) << honest.error().full();
    EXPECT_EQ(verdict, "all-ok");
    EXPECT_EQ(received_files(agent.sync_dir()), std::vector<std::string>{"honest.txt"});
}
