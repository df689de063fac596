// Two in-process webrtcbin peers inside the test network namespace (198.18.0.1).
#include "common/rtc/rtc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "common/async/async.h"
#include "common/core/log.h"
#include "common/rtc/detail/lookup.h"
#include "support/webrtcbin/wrapper.h"
#include "support/h264_receiver.h"
#include "support/media.h"
#include "support/runtime.h"
#include "support/stun_responder.h"
#include "support/test_viewer.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;

namespace {

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Rtc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::install("RTC_TEST_LOG", "warn");
        init();
    }
    template <class T>
    T run(Task<T> t) {
        return rt_.run(std::move(t));
    }
    asio::io_context& io() { return rt_.rt().io(); }

    testsupport::TestRuntime rt_;
};

// Candidates trickled by one side, carried as JSON and added once the other side has a
// remote description.
struct Trickle {
    std::mutex mu;
    std::vector<Json> pending;
    int ended = 0;
    void attach(PeerConnection& pc) {
        pc.on_local_candidate([this](std::optional<CandidateInit> c) {
            std::lock_guard lk(mu);
            if (c) pending.push_back(candidate_to_json(*c));
            else ++ended;
        });
    }
    std::vector<Json> take() {
        std::lock_guard lk(mu);
        return std::move(pending);
    }
};

struct Pair {
    std::shared_ptr<PeerConnection> offerer, answerer;
    Trickle from_offerer, from_answerer;
};

Task<Status> add_all(PeerConnection& pc, std::vector<Json> cands) {
    for (auto& j : cands) {
        auto c = candidate_from_json(j);
        if (!c) co_return c.error();
        if (auto s = co_await pc.add_ice_candidate(*c); !s) co_return s.error();
    }
    co_return ok();
}

// The programs' order: each side sends its description after gathering is complete.
Task<Status> negotiate(Pair& p) {
    auto offer = co_await p.offerer->create_offer();
    if (!offer) co_return offer.error();
    if (auto s = co_await p.offerer->set_local_description(*offer); !s) co_return s.error();
    co_await p.offerer->wait_gathering_complete();
    auto full_offer = p.offerer->local_description();
    if (!full_offer) co_return Error("offerer has no local description");
    if (auto s = co_await p.answerer->set_remote_description(*full_offer); !s) co_return s.error();
    auto answer = co_await p.answerer->create_answer();
    if (!answer) co_return answer.error();
    if (auto s = co_await p.answerer->set_local_description(*answer); !s) co_return s.error();
    co_await p.answerer->wait_gathering_complete();
    auto full_answer = p.answerer->local_description();
    if (!full_answer) co_return Error("answerer has no local description");
    if (full_answer->type != "answer") co_return Error("local description is not an answer");
    if (auto s = co_await p.offerer->set_remote_description(*full_answer); !s) co_return s.error();
    if (auto s = co_await add_all(*p.answerer, p.from_offerer.take()); !s) co_return s.error();
    if (auto s = co_await add_all(*p.offerer, p.from_answerer.take()); !s) co_return s.error();
    co_return ok();
}

std::shared_ptr<PeerConnection> check_made(Result<std::shared_ptr<PeerConnection>> pc) {
    EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().full());
    return pc.ok() ? *pc : nullptr;
}

// The host's side: the stack's own connection.
std::shared_ptr<PeerConnection> make_pc(const std::vector<IceServer>& ice = {}) {
    return check_made(PeerConnection::create(ice));
}

// The viewer's side: an independent peer.
std::shared_ptr<PeerConnection> make_viewer(const std::vector<IceServer>& ice = {}) {
    return check_made(testsupport::webrtcbin::create(ice));
}

struct Received {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> msgs;
    std::size_t bytes() {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (auto& m : msgs) n += m.first.size();
        return n;
    }
    // Pieces of webrtcbin's receiver joined back: the sender's messages, in order.
    std::string joined(bool binary) {
        std::lock_guard lk(mu);
        std::string s;
        for (auto& m : msgs)
            if (m.second == binary) s += m.first;
        return s;
    }
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

}  // namespace

TEST_F(Rtc, DataChannelOpensOnBothSidesAndCarriesTextAndBinary) {
    Pair p;
    p.offerer = make_viewer({{{"stun:198.18.0.1:3478"}, "", ""}});  // nothing listens there
    p.answerer = make_pc();
    ASSERT_TRUE(p.offerer && p.answerer);
    p.from_offerer.attach(*p.offerer);
    p.from_answerer.attach(*p.answerer);

    std::promise<std::shared_ptr<DataChannel>> announced;
    std::atomic<bool> open_at_announce{true};
    std::atomic<int> answerer_opened{0}, offerer_opened{0};
    Received got;
    p.answerer->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
        ch->on_open([&] { ++answerer_opened; });
        ch->on_message([&](std::string data, bool binary) -> Task<void> {
            std::lock_guard lk(got.mu);
            got.msgs.emplace_back(std::move(data), binary);
            co_return;
        });
        announced.set_value(ch);
    });
    auto created = p.offerer->create_data_channel("chat");
    ASSERT_TRUE(created.ok());
    auto ch = *created;
    EXPECT_EQ(ch->label(), "chat");
    EXPECT_FALSE(ch->is_open());
    ch->on_open([&] { ++offerer_opened; });

    auto s = run(negotiate(p));
    ASSERT_TRUE(s.ok()) << s.error().full();
    // the wait ends before libnice gives up on the silent STUN server; the end of candidates follows
    EXPECT_TRUE(wait_for([&] { std::lock_guard lk(p.from_offerer.mu); return p.from_offerer.ended == 1; }, 30s));

    auto fut = announced.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto remote = fut.get();
    EXPECT_EQ(remote->label(), "chat");
    ASSERT_TRUE(wait_for([&] { return offerer_opened == 1 && answerer_opened == 1; }, 30s));
    EXPECT_TRUE(ch->is_open());
    EXPECT_TRUE(remote->is_open());
    EXPECT_EQ(p.offerer->connection_state(), common::rtc::ConnectionState::Connected);

    const std::string small_text = pattern(16 * 1024, 1);
    const std::string big_text = pattern(200 * 1024, 2);
    const std::string small_bin = pattern(16 * 1024, 3);
    const std::string big_bin = pattern(200 * 1024, 4);
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    ASSERT_TRUE(ch->send_text(small_text).ok());
    ASSERT_TRUE(ch->send_binary(bytes(small_bin)).ok());
    ASSERT_TRUE(ch->send_text(big_text).ok());
    ASSERT_TRUE(ch->send_binary(bytes(big_bin)).ok());
    const std::size_t total = small_text.size() + big_text.size() + small_bin.size() + big_bin.size();
    ASSERT_TRUE(wait_for([&] { return got.bytes() >= total; }, 60s)) << got.bytes();
    EXPECT_EQ(got.joined(false), small_text + big_text);
    EXPECT_EQ(got.joined(true), small_bin + big_bin);
    {
        std::lock_guard lk(got.mu);
        EXPECT_EQ(got.msgs.front().first, small_text);  // below 64 KiB: whole
        for (auto& m : got.msgs) EXPECT_LE(m.first.size(), 200u * 1024);
    }

    // the other direction
    std::atomic<bool> back{false};
    ch->on_message([&](std::string data, bool binary) -> Task<void> {
        back = data == "pong" && !binary;
        co_return;
    });
    ASSERT_TRUE(remote->send_text("pong").ok());
    EXPECT_TRUE(wait_for([&] { return back.load(); }, 30s));

    // larger than the negotiated 1 MiB: refused
    EXPECT_FALSE(ch->send_binary(bytes(pattern(1100 * 1024, 5))).ok());
}

TEST_F(Rtc, MessagesAreDeliveredOneAtATimeAndKeptUntilAHandlerIsAttached) {
    Pair p;
    p.offerer = make_viewer();
    p.answerer = make_pc();
    ASSERT_TRUE(p.offerer && p.answerer);
    std::promise<std::shared_ptr<DataChannel>> announced;
    p.answerer->on_data_channel([&](std::shared_ptr<DataChannel> ch) { announced.set_value(ch); });
    auto ch = *p.offerer->create_data_channel("input");
    std::atomic<bool> open{false};
    ch->on_open([&] {
        // sent before the answerer has any message handler
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch->send_text("m" + std::to_string(i)).ok());
        open = true;
    });
    { auto negotiated = run(negotiate(p)); ASSERT_TRUE(negotiated.ok()) << negotiated.error().full(); }
    auto fut = announced.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto remote = fut.get();
    ASSERT_TRUE(wait_for([&] { return open.load(); }, 30s));
    std::this_thread::sleep_for(500ms);

    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<int> active{0}, max_active{0};
    // attached on an io thread, as the programs do it inside their channel handlers
    asio::post(io(), [&] {
        remote->on_message([&](std::string data, bool) -> Task<void> {
            int now = ++active;
            max_active = std::max(max_active.load(), now);
            co_await sleep_for(50ms);
            {
                std::lock_guard lk(mu);
                order.push_back(data);
            }
            --active;
        });
    });
    ASSERT_TRUE(wait_for([&] { std::lock_guard lk(mu); return order.size() == 5; }, 30s));
    EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(max_active.load(), 1);
}

TEST_F(Rtc, BufferedAmountDrainsAndLowThresholdFires) {
    Pair p;
    p.offerer = make_viewer();
    p.answerer = make_pc();
    ASSERT_TRUE(p.offerer && p.answerer);
    std::atomic<std::size_t> received{0};
    p.answerer->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
        ch->on_message([&](std::string data, bool) -> Task<void> {
            received += data.size();
            co_return;
        });
    });
    auto ch = *p.offerer->create_data_channel("bulk");
    { auto negotiated = run(negotiate(p)); ASSERT_TRUE(negotiated.ok()) << negotiated.error().full(); }
    ASSERT_TRUE(wait_for([&] { return ch->is_open(); }, 30s));

    std::atomic<int> lows{0};
    ch->set_buffered_amount_low_threshold(64 * 1024);
    ch->on_buffered_amount_low([&] { ++lows; });
    const std::string chunk = pattern(16 * 1024, 9);
    std::uint64_t peak = 0;
    for (int i = 0; i < 256; ++i) {  // 4 MiB in one go
        ASSERT_TRUE(ch->send_text(chunk).ok());
        peak = std::max(peak, ch->buffered_amount());
    }
    EXPECT_GT(peak, 64u * 1024);
    EXPECT_TRUE(wait_for([&] { return lows > 0; }, 60s));
    EXPECT_TRUE(wait_for([&] { return ch->buffered_amount() == 0; }, 60s));
    EXPECT_TRUE(wait_for([&] { return received == 256u * chunk.size(); }, 60s));
}

namespace {

// H.264 from the real encoder, cut into access units at its AUD NAL units.
std::vector<std::vector<std::uint8_t>> h264_access_units() {
    auto data = testsupport::h264_stream(320, 240, 40, true);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<std::uint8_t>> aus;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        aus.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(starts[k]), data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return aus;
}

}  // namespace

TEST_F(Rtc, H264TrackIsDecodedByTheReceiverAndEndsWithTheConnection) {
    auto aus = h264_access_units();
    ASSERT_GE(aus.size(), 30u);

    Pair p;
    p.offerer = make_viewer();
    p.answerer = make_pc();
    ASSERT_TRUE(p.offerer && p.answerer);
    std::mutex mu;
    std::vector<testsupport::VideoFrameInfo> frames;
    ASSERT_TRUE(testsupport::add_h264_receiver(*p.offerer, [&](testsupport::VideoFrameInfo f) {
        std::lock_guard lk(mu);
        frames.push_back(f);
    }).ok());
    auto ch = *p.offerer->create_data_channel("frames");
    std::promise<std::shared_ptr<DataChannel>> announced;
    p.answerer->on_data_channel([&](std::shared_ptr<DataChannel> c) { announced.set_value(c); });
    auto track_r = p.answerer->add_h264_track("screen", "veloran");
    ASSERT_TRUE(track_r.ok());
    auto track = *track_r;

    // drained as the host does: until a read fails
    std::atomic<int> rtcp_packets{0};
    std::atomic<bool> rtcp_done{false};
    asio::co_spawn(io(), [&, track]() -> Task<void> {
        std::vector<std::uint8_t> buf(1500);
        for (;;) {
            auto n = co_await track->read_rtcp(buf);
            if (!n) break;
            if (*n > 0) ++rtcp_packets;
        }
        rtcp_done = true;
    }, asio::detached);

    // before the connection: dropped, not an error
    EXPECT_TRUE(track->write_sample(aus[0], 100ms).ok());
    { auto negotiated = run(negotiate(p)); ASSERT_TRUE(negotiated.ok()) << negotiated.error().full(); }
    auto answer = p.answerer->local_description();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->sdp.find("a=sendonly"), std::string::npos);
    EXPECT_NE(answer->sdp.find("H264/90000"), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return p.answerer->connection_state() == common::rtc::ConnectionState::Connected; }, 30s));

    for (const auto& au : aus) {
        auto s = track->write_sample(au, 100ms);
        ASSERT_TRUE(s.ok()) << s.error().full();
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(wait_for([&] { std::lock_guard lk(mu); return frames.size() >= 10; }, 30s));
    {
        std::lock_guard lk(mu);
        for (auto& f : frames) {
            EXPECT_EQ(f.width, 320);
            EXPECT_EQ(f.height, 240);
        }
    }
    EXPECT_TRUE(wait_for([&] { return rtcp_packets > 0; }, 30s));

    // the viewer goes away: channel and track notice (ICE keepalives take a while)
    auto fut = announced.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto remote = fut.get();
    p.offerer->close();
    EXPECT_EQ(p.offerer->connection_state(), common::rtc::ConnectionState::Closed);
    EXPECT_FALSE(ch->is_open());
    EXPECT_FALSE(ch->send_text("x").ok());
    EXPECT_TRUE(wait_for([&] { return !remote->is_open(); }, 120s));
    std::size_t i = 0;
    EXPECT_TRUE(wait_for([&] {
        const auto& au = aus[i++ % aus.size()];
        return !track->write_sample(au, 100ms).ok();
    }, 120s));
    EXPECT_TRUE(wait_for([&] { return rtcp_done.load(); }, 30s));
}

// Local candidates seen by the callback, counted when the wait for "complete" returns.
Task<std::pair<int, int>> gather_and_count(std::shared_ptr<PeerConnection> pc, std::shared_ptr<std::atomic<int>> seen) {
    auto offer = co_await pc->create_offer();
    if (!offer) co_return std::pair{-1, -1};
    if (auto s = co_await pc->set_local_description(*offer); !s) co_return std::pair{-1, -1};
    co_await pc->wait_gathering_complete();
    const int at_return = seen->load();
    int in_sdp = 0;
    const std::string sdp = pc->local_description()->sdp;
    for (auto at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) ++in_sdp;
    co_return std::pair{at_return, in_sdp};
}

TEST_F(Rtc, GatheringCompleteComesAfterTheCallbackOfEveryCandidate) {
    // without ICE servers gathering takes a few milliseconds: the last candidate comes right
    // before "complete"
    for (int i = 0; i < 8; ++i) {
        auto pc = make_pc();
        ASSERT_TRUE(pc);
        ASSERT_TRUE(pc->create_data_channel("x").ok());
        auto seen = std::make_shared<std::atomic<int>>(0);
        pc->on_local_candidate([seen](std::optional<CandidateInit> c) {
            if (c) ++*seen;
        });
        auto [at_return, in_sdp] = run(gather_and_count(pc, seen));
        ASSERT_GT(in_sdp, 0);
        EXPECT_EQ(at_return, in_sdp) << "round " << i;
    }
}

TEST_F(Rtc, GatheringEndsWithEveryCandidateCallbackWhateverTheServersDo) {
    testsupport::StunResponder stun("198.18.0.1");
    ASSERT_TRUE(stun.ok());
    struct Case {
        const char* what;
        std::vector<IceServer> ice;
    };
    const std::string answering = "stun:198.18.0.1:" + std::to_string(stun.port());
    const std::vector<Case> cases = {
        {"no server", {}},
        {"STUN refused", {{{"stun:198.18.0.1:3478"}, "", ""}}},
        {"STUN answering", {{{answering}, "", ""}}},
        {"STUN silent", {{{"stun:198.18.0.2:3478"}, "", ""}}},  // nobody has that address
        {"TURN refused", {{{"turn:198.18.0.1:3479?transport=udp"}, "u", "p"}}},
        {"TURN over TCP", {{{"turn:198.18.0.1:3479?transport=tcp"}, "u", "p"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pc = make_pc(c.ice);
        ASSERT_TRUE(pc);
        ASSERT_TRUE(pc->create_data_channel("x").ok());
        auto seen = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<std::atomic<int>>(0);
        pc->on_local_candidate([seen, ended](std::optional<CandidateInit> c) { ++*(c ? seen : ended); });
        auto [at_return, in_sdp] = run(gather_and_count(pc, seen));
        ASSERT_GT(in_sdp, 0);
        EXPECT_EQ(at_return, in_sdp);
        // the end of candidates follows, once, whenever libnice gives up on the servers
        EXPECT_TRUE(wait_for([&] { return ended->load() == 1; }, 30s));
        EXPECT_EQ(seen->load(), in_sdp);
    }
    EXPECT_GT(stun.answered(), 0);
}

namespace {

// A connected pair with the viewer's channels and video, as the host sees it.
struct Connected {
    Pair p;
    std::shared_ptr<DataChannel> input, frames;  // offerer's
    std::shared_ptr<VideoTrack> track;            // answerer's
    std::mutex mu;
    std::vector<std::shared_ptr<DataChannel>> remote;  // answerer's
    std::shared_ptr<int> sentinel = std::make_shared<int>(0);  // held by the answerer's handlers

    Status start(testsupport::TestRuntime& rt) {
        p.offerer = make_viewer();
        p.answerer = make_pc();
        if (!p.offerer || !p.answerer) return Error("no connection");
        p.from_offerer.attach(*p.offerer);
        p.from_answerer.attach(*p.answerer);
        if (auto s = testsupport::add_h264_receiver(*p.offerer, [](testsupport::VideoFrameInfo) {}); !s) return s;
        input = *p.offerer->create_data_channel("input");
        frames = *p.offerer->create_data_channel("frames");
        track = *p.answerer->add_h264_track("screen", "veloran");
        p.answerer->on_data_channel([this, keep = sentinel](std::shared_ptr<DataChannel> ch) {
            ch->on_message([keep](std::string, bool) -> Task<void> { co_return; });
            std::lock_guard lk(mu);
            remote.push_back(ch);
        });
        if (auto s = rt.run(negotiate(p)); !s) return s;
        bool up = wait_for([&] {
            std::lock_guard lk(mu);
            return remote.size() == 2 && input->is_open() && frames->is_open() && remote[0]->is_open() &&
                   remote[1]->is_open() && p.answerer->connection_state() == common::rtc::ConnectionState::Connected;
        }, 30s);
        return up ? ok() : Status(Error("the pair did not connect"));
    }
};

}  // namespace

TEST_F(Rtc, AConnectionEndsAtOnceWhenItsPeerLeaves) {
    // The viewer's end reaches the host in milliseconds through its data channels or SCTP;
    // ICE keepalives would take about 47 s, beyond these waits.
    struct Case {
        const char* what;
        std::function<void(Connected&)> leave;
    };
    const std::vector<Case> cases = {
        {"peer closes its connection", [](Connected& c) { c.p.offerer->close(); }},
        {"peer closes its channels", [](Connected& c) {
             c.input->close();
             c.frames->close();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connected pair;
        auto s = pair.start(rt_);
        ASSERT_TRUE(s.ok()) << s.error().full();
        std::weak_ptr<int> handlers = pair.sentinel;
        pair.sentinel.reset();
        auto ended_seen = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(io(), [ended_seen, t = pair.track]() -> Task<void> {
            co_await t->wait_ended();
            *ended_seen = true;
        }, asio::detached);
        EXPECT_FALSE(pair.track->ended());
        c.leave(pair);
        ASSERT_TRUE(wait_for([&] { return ended_seen->load(); }, 20s));
        EXPECT_TRUE(pair.track->ended());
        EXPECT_EQ(pair.p.answerer->connection_state(), common::rtc::ConnectionState::Closed);
        std::uint8_t au[] = {0, 0, 0, 1, 9, 0xf0};
        EXPECT_FALSE(pair.track->write_sample(au, 100ms).ok());
        for (auto& ch : pair.remote) {
            EXPECT_FALSE(ch->is_open());
            EXPECT_FALSE(ch->send_text("x").ok());
        }
        // the handlers and what they hold are let go
        EXPECT_TRUE(wait_for([&] { return handlers.expired(); }, 10s));
    }
}

TEST_F(Rtc, AConnectionDroppedBeforeItConnectedIsClosed) {
    std::uint8_t au[] = {0, 0, 0, 1, 9, 0xf0};
    {
        SCOPED_TRACE("no remote description: at once");
        auto pc = make_pc();
        ASSERT_TRUE(pc);
        auto track = *pc->add_h264_track("screen", "veloran");
        pc.reset();
        EXPECT_TRUE(wait_for([&] { return track->ended(); }, 10s));
        EXPECT_FALSE(track->write_sample(au, 100ms).ok());
    }
    {
        SCOPED_TRACE("answered, the viewer never came: after a grace");
        auto viewer = make_viewer();
        ASSERT_TRUE(viewer && viewer->create_data_channel("input").ok());
        auto offer = run(viewer->create_offer());
        ASSERT_TRUE(offer.ok());
        ASSERT_TRUE(run(viewer->set_local_description(*offer)).ok());
        run(viewer->wait_gathering_complete());
        auto full = *viewer->local_description();
        viewer->close();
        auto pc = make_pc();
        ASSERT_TRUE(pc);
        auto track = *pc->add_h264_track("screen", "veloran");
        ASSERT_TRUE(run(pc->set_remote_description(full)).ok());
        auto answer = run(pc->create_answer());
        ASSERT_TRUE(answer.ok());
        ASSERT_TRUE(run(pc->set_local_description(*answer)).ok());
        pc.reset();
        EXPECT_TRUE(wait_for([&] { return track->ended(); }, 30s));
    }
    {
        SCOPED_TRACE("connected: dropping the handle closes nothing");
        Connected pair;
        auto s = pair.start(rt_);
        ASSERT_TRUE(s.ok()) << s.error().full();
        pair.p.answerer.reset();
        pair.p.offerer.reset();
        std::this_thread::sleep_for(7s);  // longer than the grace of an unconnected one
        EXPECT_FALSE(pair.track->ended());
        EXPECT_TRUE(pair.input->is_open());
        EXPECT_TRUE(pair.input->send_text("still here").ok());
        pair.input->close();
        pair.frames->close();
        EXPECT_TRUE(wait_for([&] { return pair.track->ended(); }, 20s));
    }
}

TEST_F(Rtc, AnOfferWithoutUsableH264MakesTrackWritesFail) {
    Pair p;
    p.offerer = make_viewer();
    p.answerer = make_pc();
    ASSERT_TRUE(p.offerer && p.answerer);
    auto ch = *p.offerer->create_data_channel("input");  // no video m-line at all
    auto track = *p.answerer->add_h264_track("screen", "veloran");
    { auto negotiated = run(negotiate(p)); ASSERT_TRUE(negotiated.ok()) << negotiated.error().full(); }
    std::uint8_t au[] = {0, 0, 0, 1, 9, 0xf0};
    EXPECT_FALSE(track->write_sample(au, 100ms).ok());
}

TEST_F(Rtc, DescriptionAndCandidateErrors) {
    auto pc = make_pc();
    ASSERT_TRUE(pc);
    CandidateInit c{"candidate:1 1 UDP 2015363327 198.18.0.1 56775 typ host", std::nullopt, 0, std::nullopt};
    EXPECT_FALSE(run(pc->add_ice_candidate(c)).ok());  // no remote description yet

    for (const char* bad : {"", "hello", "v=0\nthis is not sdp\n", "o=- 1 1 IN IP4 0.0.0.0\nv=0\n"}) {
        EXPECT_FALSE(run(pc->set_remote_description({"offer", bad})).ok()) << bad;
    }
    EXPECT_FALSE(pc->local_description().has_value());

    // a real offer as the remote description, then candidates against it
    auto other = make_pc();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->create_data_channel("x").ok());
    auto offer = run(other->create_offer());
    ASSERT_TRUE(offer.ok());
    EXPECT_NE(offer->sdp.find("a=max-message-size:1048576"), std::string::npos);
    ASSERT_TRUE(run(pc->set_remote_description(*offer)).ok());
    EXPECT_TRUE(run(pc->add_ice_candidate(c)).ok());
    auto mid_at = offer->sdp.find("a=mid:");
    ASSERT_NE(mid_at, std::string::npos);
    std::string mid = offer->sdp.substr(mid_at + 6, offer->sdp.find_first_of("\r\n", mid_at) - mid_at - 6);
    CandidateInit by_mid{c.candidate, mid, std::nullopt, std::nullopt};
    EXPECT_TRUE(run(pc->add_ice_candidate(by_mid)).ok());
    EXPECT_TRUE(run(pc->add_ice_candidate({"", std::nullopt, 0, std::nullopt})).ok());  // end of candidates
    for (CandidateInit bad : {
             CandidateInit{"candidate:garbage", std::nullopt, 0, std::nullopt},
             CandidateInit{"candidate:1 1 UDP 2015363327 198.18.0.1 99999 typ host", std::nullopt, 0, std::nullopt},
             CandidateInit{"candidate:1 1 UDP 2015363327 198.18.0.1 5000 type host", std::nullopt, 0, std::nullopt},
             CandidateInit{c.candidate, std::nullopt, 7, std::nullopt},
             CandidateInit{c.candidate, "nope", std::nullopt, std::nullopt},
             CandidateInit{c.candidate, std::nullopt, std::nullopt, std::nullopt},
         }) {
        EXPECT_FALSE(run(pc->add_ice_candidate(bad)).ok()) << bad.candidate;
    }
    EXPECT_FALSE(run(pc->set_remote_description({"pranswer", offer->sdp})).ok());
}

TEST(RtcCandidateJson, RoundTripsAndRejectsWhatDoesNotFit) {
    CandidateInit full{"candidate:1 1 UDP 1 198.18.0.1 5000 typ host", "0", 3, "abcd"};
    Json j = candidate_to_json(full);
    EXPECT_EQ(to_message(j),
              R"({"candidate":"candidate:1 1 UDP 1 198.18.0.1 5000 typ host","sdpMLineIndex":3,"sdpMid":"0","usernameFragment":"abcd"})");
    auto back = candidate_from_json(j);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->candidate, full.candidate);
    EXPECT_EQ(back->sdpMid, full.sdpMid);
    EXPECT_EQ(back->sdpMLineIndex, full.sdpMLineIndex);
    EXPECT_EQ(back->usernameFragment, full.usernameFragment);

    EXPECT_EQ(to_message(candidate_to_json({"c", std::nullopt, std::nullopt, std::nullopt})),
              R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null})");

    for (const char* text : {R"({"candidate":"c"})", R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})",
                             R"({"candidate":"c","extra":1})"}) {
        auto c = candidate_from_json(*parse_json(text));
        ASSERT_TRUE(c.ok()) << text;
        EXPECT_FALSE(c->sdpMid || c->sdpMLineIndex || c->usernameFragment) << text;
    }
    auto max = candidate_from_json(*parse_json(R"({"candidate":"c","sdpMLineIndex":65535})"));
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->sdpMLineIndex, 65535);

    for (const char* text : {R"({})", R"({"candidate":null})", R"({"candidate":5})", R"("candidate:1")", R"([])",
                             R"({"candidate":"c","sdpMid":0})", R"({"candidate":"c","sdpMLineIndex":65536})",
                             R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":1.5})",
                             R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","usernameFragment":false})"}) {
        EXPECT_FALSE(candidate_from_json(*parse_json(text)).ok()) << text;
    }
}

TEST(RtcIceServers, ConvertsUrlsForWebrtcbin) {
    struct Case {
        std::vector<IceServer> servers;
        std::optional<std::string> stun;
        std::vector<std::string> turn;
    };
    const std::vector<Case> cases = {
        {{{{"stun:198.18.0.1:3478"}, "", ""}}, "stun://198.18.0.1:3478", {}},
        {{{{"stun:127.0.0.1"}, "", ""}}, "stun://127.0.0.1:3478", {}},
        {{{{"stun:localhost:19302"}, "", ""}}, "stun://127.0.0.1:19302", {}},
        {{{{"stun:[::1]:3478"}, "", ""}}, "stun://[::1]:3478", {}},
        {{{{"stun:198.18.0.1:1", "stun:198.18.0.2:2"}, "", ""}}, "stun://198.18.0.1:1", {}},
        {{{{"turn:198.18.0.1:3478?transport=udp"}, "1700000000:user+x", "a/b=c:d@"}},
         std::nullopt,
         {"turn://1700000000%3Auser%2Bx:a%2Fb%3Dc%3Ad%40@198.18.0.1:3478?transport=udp"}},
        {{{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:localhost", "turns:198.18.0.1"}, "u", "p"}},
         "stun://127.0.0.1:3478",
         {"turn://u:p@127.0.0.1:3478?transport=udp", "turns://u:p@198.18.0.1:5349?transport=udp"}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto r = stack_ice(c.servers);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->stun_server, c.stun);
        EXPECT_EQ(r->turn_servers, c.turn);
    }
    for (const char* bad : {"http://198.18.0.1", "stun:", "stun:198.18.0.1:0", "stun:198.18.0.1:99999",
                            "stun:198.18.0.1:x", "stun:198.18.0.1?transport=udp", "198.18.0.1:3478",
                            "turn:198.18.0.1?transport=sctp", "stun:[::1"}) {
        EXPECT_FALSE(stack_ice({{{bad}, "u", "p"}}).ok()) << bad;
    }
    EXPECT_FALSE(stack_ice({{{"turn:198.18.0.1"}, "", ""}}).ok());  // TURN needs credentials
}

namespace {

// A look-up that holds its thread until the gate opens, counting the threads inside it.
struct GatedLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    unsigned inside = 0, peak = 0;
    std::set<std::string> seen;

    std::optional<std::string> operator()(const std::string& host) {
        std::unique_lock lk(mu);
        seen.insert(host);
        peak = std::max(peak, ++inside);
        cv.wait(lk, [&] { return open; });
        --inside;
        if (host.starts_with("good")) return std::string("198.18.0.7");
        return std::nullopt;
    }
    void release() {
        {
            std::lock_guard lk(mu);
            open = true;
        }
        cv.notify_all();
    }
};

std::vector<IceServer> stun_names(unsigned n, const std::string& prefix = "n") {
    IceServer s;
    for (unsigned i = 0; i < n; ++i) s.urls.push_back("stun:" + prefix + std::to_string(i) + ".invalid:3478");
    return {s};
}

struct LookupOverride {
    explicit LookupOverride(detail::Lookup f) { detail::set_lookup(std::move(f)); }
    ~LookupOverride() { detail::set_lookup(nullptr); }
};

unsigned own_threads() {
    unsigned n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

// A list of many names takes the first few; the lookups in flight stay within the bound for
// the whole process, names beyond it wait for a thread, and every wait keeps its deadline.
TEST(RtcIceLookups, ThreadsInFlightAndNamesPerListAreBounded) {
    auto gate = std::make_shared<GatedLookup>();
    LookupOverride hook([gate](const std::string& h) { return (*gate)(h); });
    auto urls = detail::parse_ice_servers(stun_names(40));
    ASSERT_TRUE(urls.ok());
    auto held = detail::HostResolution::start(*urls);
    ASSERT_TRUE(wait_for([] { return detail::lookup_counts().running == detail::kMaxLookups; }, 10s));
    EXPECT_EQ(detail::lookup_counts().queued, detail::kMaxLookupNames - detail::kMaxLookups);
    EXPECT_TRUE(held->wait_blocking(std::chrono::steady_clock::now() + 300ms).empty());

    // every thread is busy: a second list's name waits and counts as unresolved in time
    const auto t0 = std::chrono::steady_clock::now();
    auto second = stack_ice(stun_names(1, "good"), 300ms);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->stun_server);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    gate->release();
    ASSERT_TRUE(wait_for([] { auto c = detail::lookup_counts(); return c.running == 0 && c.queued == 0; }, 10s));
    EXPECT_TRUE(held->wait_blocking(std::chrono::steady_clock::now() + 10s).empty());
    std::set<std::string> first16;
    for (unsigned i = 0; i < detail::kMaxLookupNames; ++i) first16.insert("n" + std::to_string(i) + ".invalid");
    {
        std::lock_guard lk(gate->mu);
        EXPECT_EQ(gate->seen, first16);  // the second list had gone: its name was never looked up
        EXPECT_EQ(gate->peak, detail::kMaxLookups);
    }
    EXPECT_EQ(detail::lookup_counts().peak, detail::kMaxLookups);

    // the threads are given back: a later list is looked up and used
    auto later = stack_ice(stun_names(1, "good"), 10s);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->stun_server, "stun://198.18.0.7:3478");
}

// The same with the system's resolver: names that fail inside the test namespace.
TEST(RtcIceLookups, RealLookupsOfManyNamesStayWithinTheBound) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> most{0};
    std::thread sampler([&] {
        while (!stop) {
            unsigned n = own_threads();
            if (n > most) most = n;
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(wait_for([&] { return most.load() > 0; }, 10s));
    const unsigned before = own_threads();  // this thread and the sampler
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = stack_ice(stun_names(100, "r" + std::to_string(round) + "-"), 2s);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_FALSE(r->stun_server);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    }
    ASSERT_TRUE(wait_for([] { return detail::lookup_counts().running == 0; }, 30s));
    stop = true;
    sampler.join();
    // a lookup thread is counted out just before it exits, so one may still be listed while the
    // next starts; unbounded, the 100 names of a round would start 16 at once
    EXPECT_LE(most.load(), before + detail::kMaxLookups + 2);
    EXPECT_LE(detail::lookup_counts().peak, detail::kMaxLookups);
}

TEST_F(Rtc, CreateRejectsABadIceServer) {
    EXPECT_FALSE(PeerConnection::create({{{"stun:198.18.0.1:99999"}, "", ""}}).ok());
}

namespace {

std::string frame_message(std::uint32_t n, std::uint16_t w, std::uint16_t h, std::uint16_t seq) {
    std::string m(12 + n, '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i, v >>= 8) m[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    };
    put(0, n, 4);
    put(4, w, 2);
    put(6, h, 2);
    put(8, seq, 2);
    for (std::uint32_t i = 0; i < n; ++i) m[12 + i] = static_cast<char>(i * 13 + seq);
    return m;
}

// A stand-in host: answers the viewer's offer, greets on "input", echoes what comes in on it,
// sends two frames on "frames" (one larger than a webrtcbin receiver's 64 KiB piece) and video.
struct MiniHost {
    std::shared_ptr<PeerConnection> pc = make_pc();
    std::shared_ptr<VideoTrack> track = pc ? *pc->add_h264_track("screen", "veloran") : nullptr;
    std::shared_ptr<testsupport::TestViewer> viewer;
    std::mutex mu;
    std::vector<std::string> kinds;  // of the viewer's signal messages, in order
    std::vector<std::shared_ptr<DataChannel>> channels;

    Json signal(Json data) { return {{"t", "signal"}, {"from", "host"}, {"data", std::move(data)}}; }

    void wire() {
        pc->on_local_candidate([this](std::optional<CandidateInit> c) {
            if (c) viewer->handle(signal({{"kind", "ice"}, {"candidate", candidate_to_json(*c)}}));
        });
        pc->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
            std::weak_ptr<DataChannel> weak = ch;
            if (ch->label() == "input") {
                // as the host does it: the greeting goes before any echo can
                auto greet = [weak] {
                    if (auto c = weak.lock()) (void)c->send_text(R"({"t":"mogucnosti"})");
                };
                const bool open = ch->is_open();
                if (open) greet();
                ch->on_message([weak](std::string data, bool) -> Task<void> {
                    if (auto c = weak.lock()) (void)c->send_text("echo:" + data);
                    co_return;
                });
                if (!open) ch->on_open(greet);
            } else if (ch->label() == "frames") {
                ch->on_open([weak] {
                    auto c = weak.lock();
                    if (!c) return;
                    for (auto m : {frame_message(100000, 640, 480, 1), frame_message(3000, 320, 240, 2)})
                        (void)c->send_binary(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
                });
            }
            std::lock_guard lk(mu);
            channels.push_back(ch);
        });
    }

    // The viewer's messages to the service.
    void from_viewer(const Json& msg, asio::io_context& io) {
        const Json& data = msg.at("data");
        {
            std::lock_guard lk(mu);
            kinds.push_back(get_text(data, "kind"));
        }
        EXPECT_EQ(get_text(msg, "to"), "host");
        if (get_text(data, "kind") != "offer") return;
        asio::co_spawn(io, answer(this, get_text(data.at("sdp"), "sdp")), asio::detached);
    }

    static Task<void> answer(MiniHost* h, std::string offer) {
        Description d{"offer", offer};
        auto s = co_await h->pc->set_remote_description(d);
        EXPECT_TRUE(s.ok());
        auto a = co_await h->pc->create_answer();
        EXPECT_TRUE(a.ok());
        if (!a) co_return;
        auto l = co_await h->pc->set_local_description(*a);
        EXPECT_TRUE(l.ok());
        co_await h->pc->wait_gathering_complete();
        auto full = h->pc->local_description();
        h->viewer->handle(h->signal({{"kind", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", full->sdp}}}}));
    }
};

}  // namespace

// The test viewer against a small answerer of the stack's own, as the host wires its channels.
TEST_F(Rtc, TestViewerTalksToAnAnswerer) {
    auto aus = h264_access_units();
    ASSERT_FALSE(aus.empty());
    MiniHost host;
    ASSERT_TRUE(host.pc && host.track);
    host.wire();
    auto v = testsupport::TestViewer::create({}, [&](const Json& m) { host.from_viewer(m, io()); });
    ASSERT_TRUE(v.ok()) << v.error().full();
    host.viewer = *v;
    auto& viewer = *host.viewer;

    ASSERT_TRUE(run(viewer.start()).ok());
    ASSERT_TRUE(viewer.wait([&] { return viewer.connection_state() == common::rtc::ConnectionState::Connected; }));
    ASSERT_TRUE(viewer.wait([&] { return viewer.input_open() && viewer.frames_open(); }));
    ASSERT_TRUE(viewer.send_input({{"t", "ping"}}).ok());
    ASSERT_TRUE(viewer.wait([&] { return viewer.input_messages().size() == 2; })) << [&] {
        std::string seen;
        for (const auto& m : viewer.input_messages()) seen += m.dump() + "\n";
        return "input messages:\n" + seen;
    }();
    auto input = viewer.input_messages();
    EXPECT_EQ(input[0], Json({{"t", "mogucnosti"}}));
    EXPECT_EQ(input[1], Json(R"(echo:{"t":"ping"})"));

    ASSERT_TRUE(viewer.wait([&] { return viewer.frames().size() == 2; }));
    auto frames = viewer.frames();
    EXPECT_EQ(frames[0].length, 100000u);
    EXPECT_EQ(frames[0].jpeg, frame_message(100000, 640, 480, 1).substr(12));
    EXPECT_EQ(frames[0].width, 640);
    EXPECT_EQ(frames[0].height, 480);
    EXPECT_EQ(frames[0].seq, 1);
    EXPECT_EQ(frames[1].seq, 2);
    EXPECT_EQ(frames[1].width, 320);
    EXPECT_EQ(viewer.frames_partial_bytes(), 0u);

    ASSERT_TRUE(viewer.wait([&] { return host.pc->connection_state() == common::rtc::ConnectionState::Connected; }));
    for (const auto& au : aus) {
        ASSERT_TRUE(host.track->write_sample(au, 100ms).ok());
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(viewer.wait([&] { return viewer.video().frames >= 10; }, 30s));
    EXPECT_EQ(viewer.video().width, 320);
    EXPECT_EQ(viewer.video().height, 240);

    std::lock_guard lk(host.mu);
    ASSERT_FALSE(host.kinds.empty());
    EXPECT_EQ(host.kinds.front(), "offer");
    EXPECT_GT(host.kinds.size(), 1u);  // trickled candidates after the offer
    EXPECT_TRUE(viewer.errors().empty()) << viewer.errors().front();
}
