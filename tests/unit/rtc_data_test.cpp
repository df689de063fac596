// The data-only peer connection (libnice, DTLS, usrsctp): two in-process peers, and against the
// webrtcbin wrapper, inside the test network namespace (198.18.0.1).
#include "common/rtc/data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/async/async.h"
#include "common/rtc/detail/connection.h"
#include "common/core/log.h"
#include "support/h264_receiver.h"
#include "support/chromium.h"
#include "support/host_process.h"
#include "support/proc_stats.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"
#include "support/stun_responder.h"
#include "support/tempdir.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;

namespace {

using Factory = std::function<Result<std::shared_ptr<PeerConnection>>()>;
// Each call makes a new data-only connection with an empty ICE server list, so the peers reach
// each other over host candidates only; connect calls one factory for each side.
const Factory kLean = [] { return create_data_connection({}); };
// The same shape for the webrtcbin wrapper, so any test can put either stack on either side of a
// pair.
const Factory kWebrtcbin = [] { return testsupport::webrtcbin::create({}); };

// Polls pred every 10 ms until it holds or the timeout has passed. pred is checked before the
// deadline, so a pred that is already true returns at once without sleeping, and one that turns
// true just at the deadline still counts.
bool wait_for(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives the same bytes for the same seed. It is a linear congruential generator seeded from seed,
// and each byte is the top 8 bits of the state. For seed 0 the state starts at 1 and steps to
// 1015568748, so the first byte is 1015568748 >> 24 = 60. Different seeds give different streams,
// so mixing up two streams changes their digests.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Wraps an OpenSSL EVP digest context, which it frees when destroyed. add feeds bytes in order and
// hex finalizes the digest, so each object hashes one stream and hex is called once on it.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const std::string& s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
    std::string hex() {
        unsigned char md[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        static const char* h = "0123456789abcdef";
        std::string out;
        // Each digest byte becomes two lowercase hex digits, high nibble first: 0xAB gives "ab".
        // The 32 bytes of SHA-256 give 64 characters.
        for (unsigned i = 0; i < n; ++i) out += {h[md[i] >> 4], h[md[i] & 15]};
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// What one side received, in order.
struct Inbox {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> msgs;
    std::size_t bytes = 0;
    // The handler captures this, so the Inbox must keep one address for as long as a channel can
    // call it; Pair lives behind a unique_ptr for that reason. The mutex is held both while
    // appending and while tests read msgs, because tests read from their own thread while messages
    // arrive.
    std::function<Task<void>(std::string, bool)> handler() {
        return [this](std::string data, bool binary) -> Task<void> {
            std::lock_guard lk(mu);
            bytes += data.size();
            msgs.emplace_back(std::move(data), binary);
            co_return;
        };
    }
    // Takes the lock, so polling from the test thread reads a consistent count.
    std::size_t count() {
        std::lock_guard lk(mu);
        return msgs.size();
    }
    std::size_t total() {
        std::lock_guard lk(mu);
        return bytes;
    }
};

// Owns both connections and both channels. remote stays null when connect returns before the
// answerer has announced its channel.
struct Pair {
    std::shared_ptr<PeerConnection> offerer, answerer;
    std::shared_ptr<DataChannel> local, remote;  // the offerer's channel and the answerer's
    Inbox at_offerer, at_answerer;
};

class RtcData : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::install("RTC_DATA_TEST_LOG", "warn");
        init();
    }
    // Puts back the three connection hooks that single tests change (dropped handshake datagrams,
    // the send limit, UDP segmentation), so one test's setting does not carry into the next test
    // of the suite.
    void TearDown() override {
        detail::dc::set_drop_handshake_datagrams(0);
        detail::dc::set_send_limit(0);
        detail::dc::set_udp_segmentation(true);
    }

    // Descriptions with their candidates, as the programs send them; `edit_offer` changes the
    // offer on the way. Handlers go on before any message can arrive.
    std::unique_ptr<Pair> connect(const Factory& offerer, const Factory& answerer,
                                  std::function<void(std::string&)> edit_offer = {}, bool expect_open = true,
                                  std::function<void(std::string&)> edit_answer = {},
                                  std::function<bool(const std::string&)> complete = {}) {
        auto p = std::make_unique<Pair>();
        auto o = offerer();
        auto a = answerer();
        EXPECT_TRUE(o.ok() && a.ok());
        if (!o.ok() || !a.ok()) return nullptr;
        p->offerer = *o;
        p->answerer = *a;
        // The answerer's channel exists only once on_data_channel reports it. Its handler is
        // attached inside that callback, so no message can come before it, and the promise carries
        // the channel back to the test thread.
        std::promise<std::shared_ptr<DataChannel>> announced;
        auto* pp = p.get();
        p->answerer->on_data_channel([pp, &announced](std::shared_ptr<DataChannel> ch) {
            ch->on_message(pp->at_answerer.handler());
            announced.set_value(ch);
        });
        // The offerer makes its channel before the exchange, so the offer carries the data
        // section. Its handler is attached at once for the same reason.
        auto ch = p->offerer->create_data_channel("quib");
        EXPECT_TRUE(ch.ok());
        if (!ch.ok()) return nullptr;
        p->local = *ch;
        p->local->on_message(p->at_offerer.handler());
        // rt_.run blocks until the exchange task ends. The edit hooks and the complete test are
        // handed on to it.
        auto s = rt_.run(testsupport::exchange(*p->offerer, *p->answerer, std::move(edit_offer), std::move(edit_answer),
                                                   std::move(complete)));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
        // With expect_open false the test expects a failing connection. It gets the pair as soon
        // as the exchange ends, with remote unset, and connect does not wait for the channel.
        if (!expect_open) return p;
        auto fut = announced.get_future();
        EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
        // Readiness is checked again because EXPECT_EQ does not end the function; without this
        // check, fut.get would block forever on a channel that never came.
        if (fut.wait_for(0s) != std::future_status::ready) return nullptr;
        p->remote = fut.get();
        // Both ends must report open before the pair is returned, so a test may send at once.
        EXPECT_TRUE(wait_for([&] { return p->local->is_open() && p->remote->is_open(); }, 20s));
        return p;
    }

    testsupport::TestRuntime rt_;
};

// Sends `total` bytes in `msg`-byte binary messages, keeping at most 1 MiB buffered.
std::string send_stream(DataChannel& ch, std::size_t total, std::size_t msg, unsigned seed) {
    // The hash covers exactly the blocks handed to send_binary, in order. It equals digest_of of
    // the receiving Inbox only if every message came whole, once and in sequence.
    Sha256 h;
    std::string block = pattern(msg, seed);
    for (std::size_t sent = 0; sent < total; sent += msg) {
        // The first byte carries the message index, so consecutive messages differ and a reordered
        // or repeated message changes the receiver's digest.
        block[0] = static_cast<char>(sent / msg);  // no two messages alike
        // Back-pressure: waits while 1 MiB or more is queued. A closed channel also ends the wait,
        // so send_binary can report the failure. The error strings are not 64 hex digits, so they
        // never match a digest.
        if (!wait_for([&] { return ch.buffered_amount() < 1024 * 1024 || !ch.is_open(); }, 30s)) return "stalled";
        if (!ch.send_binary(bytes(block)).ok()) return "send failed";
        h.add(block);
    }
    return h.hex();
}

// Hashes every received message in arrival order under the Inbox lock, since a handler may still
// be appending.
std::string digest_of(Inbox& in) {
    Sha256 h;
    std::lock_guard lk(in.mu);
    for (auto& m : in.msgs) h.add(m.first);
    return h.hex();
}

}  // namespace

TEST_F(RtcData, MessagesArriveWholeInOrderAndTextStaysText) {
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->remote->label(), "quib");
    EXPECT_EQ(p->offerer->connection_state(), common::rtc::ConnectionState::Connected);
    EXPECT_EQ(p->answerer->connection_state(), common::rtc::ConnectionState::Connected);
    struct Case {
        std::size_t size;
        bool binary;
    };
    // The sizes sit on the edges: empty messages of both kinds, one byte, 64 KiB and one byte past
    // it, 300000 bytes of text, and 1048576 bytes of each kind. A short text comes last to show
    // that order holds after the large ones.
    const Case cases[] = {{0, false}, {0, true}, {1, false}, {1, true}, {1200, true}, {65536, false},
                          {65537, true}, {300000, false}, {1048576, true}, {1048576, false}, {5, false}};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each payload is seeded by its index, so every message has its own content, and sent
        // keeps it for the comparison.
        sent.push_back(pattern(cases[i].size, static_cast<unsigned>(i)));
        auto s = cases[i].binary ? p->local->send_binary(bytes(sent.back())) : p->local->send_text(sent.back());
        ASSERT_TRUE(s.ok()) << i << ": " << s.error().full();
    }
    // Waits for at least as many messages as were sent. The exact size check, made under the lock
    // held through the loop, then rules out extra deliveries.
    ASSERT_TRUE(wait_for([&] { return p->at_answerer.count() >= std::size(cases); }, 30s)) << p->at_answerer.count();
    std::lock_guard lk(p->at_answerer.mu);
    ASSERT_EQ(p->at_answerer.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(p->at_answerer.msgs[i].second, cases[i].binary) << i;
        EXPECT_EQ(p->at_answerer.msgs[i].first.size(), cases[i].size) << i;
        EXPECT_TRUE(p->at_answerer.msgs[i].first == sent[i]) << i;
    }
}

TEST_F(RtcData, MessageAboveTheLimitIsRefused) {
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    // 1048577 is one byte over the largest message the previous test delivered. The send is
    // refused on this side, and the channel stays open.
    EXPECT_FALSE(p->local->send_binary(bytes(pattern(1048577, 1))).ok());
    EXPECT_TRUE(p->local->is_open());
    EXPECT_TRUE(p->local->send_text("after").ok());
    // Exactly one arrival shows that the refused message never went out and that "after" did.
    ASSERT_TRUE(wait_for([&] { return p->at_answerer.count() == 1; }, 10s));
}

// With the kernel cutting each run of datagrams up (UDP_SEGMENT) and without, as on a route that
// refuses it.
TEST_F(RtcData, MegabytesBothWaysWithDigests) {
    for (bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "segmented sends" : "one datagram per message");
        // Set before connect, so the connection made in this iteration uses that mode; TearDown
        // turns segmentation back on.
        detail::dc::set_udp_segmentation(segmentation);
        auto p = connect(kLean, kLean);
        ASSERT_TRUE(p);
        // 16 MiB in 16 KiB messages is 1024 messages in each direction.
        constexpr std::size_t kTotal = 16 * 1024 * 1024, kMsg = 16384;
        // Both directions run at once on separate threads, so each channel sends and receives at
        // the same time; each future returns its sender's digest.
        auto there = std::async(std::launch::async, [&] { return send_stream(*p->local, kTotal, kMsg, 1); });
        auto back = std::async(std::launch::async, [&] { return send_stream(*p->remote, kTotal, kMsg, 2); });
        const std::string d1 = there.get(), d2 = back.get();
        ASSERT_TRUE(wait_for([&] { return p->at_answerer.total() >= kTotal && p->at_offerer.total() >= kTotal; }, 60s));
        EXPECT_EQ(digest_of(p->at_answerer), d1);
        EXPECT_EQ(digest_of(p->at_offerer), d2);
        // Both ends are closed before the next iteration connects anew; p is destroyed at the end
        // of the loop body.
        p->offerer->close();
        p->answerer->close();
    }
}

TEST_F(RtcData, BufferedAmountFallsAndTheLowEventFires) {
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    std::atomic<int> lows{0};
    p->local->set_buffered_amount_low_threshold(256 * 1024);
    // The threshold and the callback are set before any data is sent, so the first fall below the
    // threshold is seen.
    p->local->on_buffered_amount_low([&] { ++lows; });
    EXPECT_EQ(p->local->buffered_amount(), 0u);
    const std::string block = pattern(65536, 3);
    // 64 sends of 64 KiB, with no waiting, queue 4 MiB, far above the 256 KiB threshold.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(p->local->send_binary(bytes(block)).ok());
    EXPECT_GT(p->local->buffered_amount(), 256u * 1024);  // 4 MiB handed over at once
    ASSERT_TRUE(wait_for([&] { return lows.load() >= 1; }, 20s));
    ASSERT_TRUE(wait_for([&] { return p->local->buffered_amount() == 0; }, 20s)) << p->local->buffered_amount();
    ASSERT_TRUE(wait_for([&] { return p->at_answerer.total() == 64u * 65536; }, 20s));
    // Exactly one callback: the amount fell below 256 KiB once and never went back above it.
    EXPECT_EQ(lows.load(), 1);  // once per fall below the threshold
}

TEST_F(RtcData, CloseIsSeenByTheOtherSideAndEndsBoth) {
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    std::atomic<int> remote_low{0};
    // The remote side sends nothing, yet the test expects its low callback exactly once after the
    // close.
    p->remote->on_buffered_amount_low([&] { ++remote_low; });
    ASSERT_TRUE(p->local->send_text("last words").ok());
    // The text is queued before the close, and the answerer is still expected to get it: close
    // does not drop what was already handed over.
    p->local->close();
    EXPECT_FALSE(p->local->is_open());
    ASSERT_TRUE(wait_for([&] { return !p->remote->is_open(); }, 10s));
    EXPECT_TRUE(wait_for([&] { return remote_low.load() == 1; }, 5s));
    EXPECT_TRUE(wait_for([&] { return p->at_answerer.count() == 1; }, 5s));  // what was sent before the close
    EXPECT_TRUE(wait_for([&] { return p->offerer->connection_state() == common::rtc::ConnectionState::Closed; }, 10s));
    EXPECT_TRUE(wait_for([&] { return p->answerer->connection_state() == common::rtc::ConnectionState::Closed; }, 10s));
    // A send fails on a channel that was closed from the other side.
    EXPECT_FALSE(p->remote->send_text("x").ok());
}

TEST_F(RtcData, AgainstWebrtcbinInBothRoles) {
    struct Case {
        const char* name;
        Factory offerer, answerer;
        bool offerer_is_lean;
    };
    // Both orders of roles, so the data-only stack is tested as offerer and as answerer against
    // webrtcbin.
    const Case cases[] = {{"lean offers", kLean, kWebrtcbin, true}, {"webrtcbin offers", kWebrtcbin, kLean, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = connect(c.offerer, c.answerer);
        ASSERT_TRUE(p);
        constexpr std::size_t kTotal = 4 * 1024 * 1024, kMsg = 16384;  // webrtcbin cuts above 64 KiB
        auto there = std::async(std::launch::async, [&] { return send_stream(*p->local, kTotal, kMsg, 5); });
        auto back = std::async(std::launch::async, [&] { return send_stream(*p->remote, kTotal, kMsg, 6); });
        const std::string d1 = there.get(), d2 = back.get();
        // Both totals are awaited because each direction ran on its own thread.
        ASSERT_TRUE(wait_for([&] { return p->at_answerer.total() >= kTotal && p->at_offerer.total() >= kTotal; }, 60s))
            << p->at_answerer.total() << " " << p->at_offerer.total();
        EXPECT_EQ(digest_of(p->at_answerer), d1);
        EXPECT_EQ(digest_of(p->at_offerer), d2);
        // 300000 bytes is above the 64 KiB where webrtcbin cuts, so webrtcbin hands it over in
        // pieces while the lean side gets one message. The totals count bytes, so both sides pass
        // the byte checks either way.
        const std::string big(300000, 'x');
        ASSERT_TRUE(p->local->send_text(big).ok());
        ASSERT_TRUE(p->remote->send_text(big).ok());
        ASSERT_TRUE(wait_for([&] { return p->at_answerer.total() >= kTotal + big.size(); }, 10s));
        ASSERT_TRUE(wait_for([&] { return p->at_offerer.total() >= kTotal + big.size(); }, 10s));
        // webrtcbin hands a large message over in pieces; the data-only end gets it whole
        Inbox& at_lean = c.offerer_is_lean ? p->at_offerer : p->at_answerer;
        std::lock_guard lk(at_lean.mu);
        // 4 MiB / 16 KiB = 256 stream messages, plus the one big text, gives 257 on the lean side;
        // the last of them is the whole 300000-byte text.
        EXPECT_EQ(at_lean.msgs.size(), kTotal / kMsg + 1);
        EXPECT_EQ(at_lean.msgs.back(), std::make_pair(big, false));
    }
}

TEST_F(RtcData, FingerprintMismatchFailsTheConnection) {
    auto p = connect(kLean, kLean, [](std::string& sdp) {
        // 22 is the length of "a=fingerprint:sha-256 ", so the changed character is the first
        // digit of the fingerprint. 'A' becomes 'B' and anything else becomes 'A', so the digit
        // always changes.
        auto at = sdp.find("a=fingerprint:sha-256 ");
        ASSERT_NE(at, std::string::npos);
        char& c = sdp[at + 22];
        c = c == 'A' ? 'B' : 'A';
    }, false);
    // connect got expect_open false, so p comes back as soon as the exchange ends, before any
    // check of the channel.
    ASSERT_TRUE(p);
    EXPECT_TRUE(wait_for([&] { return p->answerer->connection_state() == common::rtc::ConnectionState::Failed; }, 15s))
        << static_cast<int>(p->answerer->connection_state());
    // Gives the offerer's channel time to open if the failure had not stopped it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(p->local->is_open());
}

TEST_F(RtcData, LostHandshakeDatagramsAreSentAgain) {
    // The hook drops three handshake datagrams; the connection still opening and the text getting
    // through show that they were sent again.
    detail::dc::set_drop_handshake_datagrams(3);
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->local->send_text("through").ok());
    EXPECT_TRUE(wait_for([&] { return p->at_answerer.count() == 1; }, 10s));
}

TEST_F(RtcData, TrickledCandidates) {
    auto o = create_data_connection({});
    auto a = create_data_connection({});
    ASSERT_TRUE(o.ok() && a.ok());
    // A bare pair without connect, so candidates go through the trickle path instead of inside the
    // descriptions.
    auto offerer = *o, answerer = *a;
    struct Trickle {
        std::mutex mu;
        std::vector<CandidateInit> cands;
        int ends = 0;
    };
    Trickle from_o, from_a;
    for (auto [pc, t] : {std::pair{offerer, &from_o}, std::pair{answerer, &from_a}})
        pc->on_local_candidate([t](std::optional<CandidateInit> c) {
            std::lock_guard lk(t->mu);
            if (c) t->cands.push_back(*c);
            else ++t->ends;
        });
    std::promise<std::shared_ptr<DataChannel>> announced;
    answerer->on_data_channel([&](std::shared_ptr<DataChannel> ch) { announced.set_value(ch); });
    auto ch = offerer->create_data_channel("quib");
    ASSERT_TRUE(ch.ok());
    // Adding a candidate must fail while there is no remote description.
    auto bad = rt_.run(answerer->add_ice_candidate(CandidateInit{"candidate:1 1 UDP 1 198.18.0.1 9 typ host", {}, 0, {}}));
    EXPECT_FALSE(bad.ok());  // no remote description yet
    // The coroutine is called in place, and rt_.run runs it to its end before this statement
    // finishes, so capturing by reference is enough.
    auto s = rt_.run([&]() -> Task<Status> {
        auto offer = co_await offerer->create_offer();
        if (!offer) co_return offer.error();
        if (auto r = co_await offerer->set_local_description(*offer); !r) co_return r;
        if (auto r = co_await answerer->set_remote_description(*offer); !r) co_return r;  // no candidates in it
        auto answer = co_await answerer->create_answer();
        if (!answer) co_return answer.error();
        if (auto r = co_await answerer->set_local_description(*answer); !r) co_return r;
        co_return co_await offerer->set_remote_description(*answer);
    }());
    ASSERT_TRUE(s.ok()) << s.error().full();
    // Each side must signal the end of gathering exactly once. Both locks are held so the two
    // counts are read together.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard l1(from_o.mu), l2(from_a.mu);
        return from_o.ends == 1 && from_a.ends == 1;
    }, 10s));
    // Cross-over: the answerer takes the offerer's candidates, and the offerer takes the
    // answerer's.
    for (auto [pc, t] : {std::pair{answerer, &from_o}, std::pair{offerer, &from_a}}) {
        std::lock_guard lk(t->mu);
        ASSERT_FALSE(t->cands.empty());
        for (auto& c : t->cands) {
            EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
            auto r = rt_.run(pc->add_ice_candidate(c));
            EXPECT_TRUE(r.ok()) << r.error().full();
        }
        // An empty candidate string is taken as the end of candidates and accepted; an unparsable
        // one is refused.
        EXPECT_TRUE(rt_.run(pc->add_ice_candidate(CandidateInit{"", {}, 0, {}})).ok());  // end of candidates
        EXPECT_FALSE(rt_.run(pc->add_ice_candidate(CandidateInit{"garbage", {}, 0, {}})).ok());
    }
    auto fut = announced.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto remote = fut.get();
    EXPECT_TRUE(wait_for([&] { return (*ch)->is_open() && remote->is_open(); }, 20s));
    // After gathering, the local description includes the gathered candidates, even though the
    // offer exchanged earlier had none.
    auto full = offerer->local_description();
    ASSERT_TRUE(full);
    EXPECT_NE(full->sdp.find("a=candidate:"), std::string::npos);
    // The data-only connection refuses media: both an H.264 send track and an H.264 receiver fail.
    EXPECT_FALSE(offerer->add_h264_track("v", "s").ok());
    EXPECT_FALSE(testsupport::add_h264_receiver(*offerer, [](testsupport::VideoFrameInfo) {}).ok());
}

TEST_F(RtcData, DescriptionsTheParserRefusesAndTakes) {
    // The parts are combined so that each case removes or adds one thing to a description that
    // parses.
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n";
    const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n";
    const std::string fp =
        "a=fingerprint:sha-256 "
        "12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0\r\n";
    const std::string rest = "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        bool ok;
    };
    // Only "plain" and "browser" must parse. Each of the others lacks a required part, carries a
    // media section, or is not a description at all.
    const Case cases[] = {
        {"plain", head + data + ice + fp + rest, true},
        {"no fingerprint", head + data + ice + rest, false},
        {"video m-line", head + data + ice + fp + rest + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n", false},
        {"audio first", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n" + data + ice + fp + rest, false},
        {"unknown protocol", head + "m=application 9 RTP/AVP 0\r\n" + ice + fp + rest, false},
        {"no ICE credentials", head + data + fp + rest, false},
        {"not SDP", "hello", false},
        // as browsers write it: session-level extras, candidates and end-of-candidates
        {"browser", head + "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n" + data + ice + fp + rest +
                        "a=ice-options:trickle\r\na=candidate:1 1 udp 2113937151 198.18.0.1 50000 typ host generation 0\r\n"
                        "a=end-of-candidates\r\n", true},
    };
    for (const auto& c : cases) {
        auto pc = create_data_connection({});
        ASSERT_TRUE(pc.ok());
        // Each case gets a new connection, closed afterwards, so one parse does not affect the
        // next.
        auto s = rt_.run((*pc)->set_remote_description(Description{"offer", c.sdp}));
        EXPECT_EQ(s.ok(), c.ok) << c.name << (s.ok() ? "" : ": " + s.error().full());
        (*pc)->close();
    }
}

TEST_F(RtcData, ThreadsAndDescriptorsComeBackAfterManyConnections) {
    auto one = [&] {
        auto p = connect(kLean, kLean);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->local->send_text("ping").ok());
        ASSERT_TRUE(wait_for([&] { return p->at_answerer.count() == 1; }, 10s));
        p->offerer->close();
        ASSERT_TRUE(wait_for([&] { return p->answerer->connection_state() == common::rtc::ConnectionState::Closed; }, 10s));
    };
    one();  // the process-wide parts (certificate, usrsctp) are made once
    // Gives what the warm-up connection leaves behind time to go before the baseline is counted.
    std::this_thread::sleep_for(1500ms);
    const auto base = testsupport::proc_stats(0);
    // 20 full rounds of connect, send and close; afterwards threads and descriptors must come back
    // to at most the baseline within 10 s.
    for (int i = 0; i < 20; ++i) one();
    bool back = wait_for([&] {
        auto now = testsupport::proc_stats(0);
        return now.threads <= base.threads && now.fds <= base.fds;
    }, 10s);
    EXPECT_TRUE(back) << "before " << base.text() << ", after " << testsupport::proc_stats(0).text();
}

TEST_F(RtcData, GatheringEndsWithEveryCandidateCallbackWhateverTheServersDo) {
    // A STUN responder on the namespace address, so the "answering" case gets replies and the test
    // can check at the end that it was asked.
    testsupport::StunResponder stun("198.18.0.1");
    ASSERT_TRUE(stun.ok());
    struct Case {
        const char* what;
        std::vector<IceServer> ice;
    };
    // The servers cover each outcome: none, refused, answering, silent, and TURN refused over UDP
    // and over TCP. Gathering must end in every one of them.
    const std::vector<Case> cases = {
        {"no server", {}},
        {"STUN refused", {{{"stun:198.18.0.1:3478"}, "", ""}}},
        {"STUN answering", {{{"stun:198.18.0.1:" + std::to_string(stun.port())}, "", ""}}},
        {"STUN silent", {{{"stun:198.18.0.2:3478"}, "", ""}}},  // nobody has that address
        {"TURN refused", {{{"turn:198.18.0.1:3479?transport=udp"}, "u", "p"}}},
        {"TURN over TCP", {{{"turn:198.18.0.1:3479?transport=tcp"}, "u", "p"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = create_data_connection(c.ice);
        ASSERT_TRUE(made.ok());
        auto pc = *made;
        auto seen = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<std::atomic<int>>(0);
        // Candidates count into seen, the null end marker into ended.
        pc->on_local_candidate([seen, ended](std::optional<CandidateInit> c) { ++*(c ? seen : ended); });
        // The shared pointers are passed by value, so the coroutine frame holds its own copies
        // rather than references to the loop's locals.
        auto counts = rt_.run([](std::shared_ptr<PeerConnection> pc, std::shared_ptr<std::atomic<int>> seen) -> Task<std::pair<int, int>> {
            auto offer = co_await pc->create_offer();
            if (!offer || !(co_await pc->set_local_description(*offer))) co_return std::pair{-1, -1};
            co_await pc->wait_gathering_complete();
            // seen is read as soon as the wait returns, so the first count is the number of
            // candidates reported by that moment.
            const int at_return = seen->load();
            auto d = pc->local_description();
            int in_sdp = 0;
            // Counts the a=candidate lines; at moves one past each hit so the next find starts
            // after it.
            for (std::size_t at = 0; d && (at = d->sdp.find("a=candidate:", at)) != std::string::npos; ++at) ++in_sdp;
            co_return std::pair{at_return, in_sdp};
        }(pc, seen));
        // A failed offer returns -1 and fails here.
        ASSERT_GT(counts.second, 0);
        // Every candidate in the description had been reported through the callback before
        // wait_gathering_complete returned.
        EXPECT_EQ(counts.first, counts.second);
        // Exactly one end marker, which may come after the wait returned.
        EXPECT_TRUE(wait_for([&] { return ended->load() == 1; }, 30s));
        EXPECT_GE(seen->load(), counts.second);
        pc->close();
    }
    EXPECT_GT(stun.answered(), 0);  // the server given was asked
}

// A handler that takes its time holds the peer back (SCTP's window and a bounded queue) and
// loses nothing.
TEST_F(RtcData, ASlowHandlerHoldsTheSenderBackAndLosesNothing) {
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    // The promise is a gate: the handler polls the shared future every 5 ms and passes each
    // message on to got only once the gate is set.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    Inbox got;
    p->remote->on_message([&got, opened](std::string data, bool binary) -> Task<void> {
        while (opened.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
        co_await got.handler()(std::move(data), binary);
    });
    constexpr std::size_t kTotal = 48 * 1024 * 1024, kMsg = 65536;
    const std::string block = pattern(kMsg, 9);
    Sha256 sent;
    std::size_t handed = 0;
    for (; handed < kTotal; handed += kMsg) {
        // Sends while less than 8 MiB is queued; if the amount does not drop below that within 2
        // s, the sender counts as held back and stops.
        if (!wait_for([&] { return p->local->buffered_amount() < 8u * 1024 * 1024; }, 2s)) break;  // held back
        ASSERT_TRUE(p->local->send_binary(bytes(block)).ok());
        sent.add(block);
    }
    // Stopping short of 48 MiB shows that the receiver's bounds pushed back on the sender.
    EXPECT_LT(handed, kTotal);  // the receiver's side took no more than its bounds
    gate->set_value();
    // After the gate opens, every handed byte must arrive. Every block is the same, so the digest
    // checks how many messages came and what they hold.
    ASSERT_TRUE(wait_for([&] { return got.total() == handed; }, 60s)) << got.total() << " of " << handed;
    EXPECT_EQ(digest_of(got), sent.hex());
    EXPECT_TRUE(p->remote->is_open());
}

TEST_F(RtcData, AMessageLargerThanAdvertisedClosesTheChannel) {
    // The raised limit lets the sender pass a message larger than the receiver advertised.
    detail::dc::set_send_limit(3 * 1024 * 1024);  // a peer that ignores our a=max-message-size
    auto p = connect(kLean, kLean);
    ASSERT_TRUE(p);
    // One byte over 1 MiB is let out by the raised send limit; the receiver then closes the
    // channel.
    ASSERT_TRUE(p->local->send_binary(bytes(pattern(1048576 + 1, 1))).ok());
    ASSERT_TRUE(p->local->send_text("after").ok());
    EXPECT_TRUE(wait_for([&] { return !p->remote->is_open() && !p->local->is_open(); }, 10s));
    EXPECT_EQ(p->at_answerer.count(), 0u);  // neither the oversized message nor what followed it
}

// Keeps only the relay candidates of a description, so that the peers can reach each other
// through the TURN server alone.
void relay_only(std::string& sdp) {
    std::string out;
    std::size_t relays = 0;
    // Walks the description line by line; a last line without CRLF runs to the end of the string.
    for (std::size_t at = 0; at < sdp.size();) {
        std::size_t end = sdp.find("\r\n", at);
        end = end == std::string::npos ? sdp.size() : end + 2;
        const std::string_view line(sdp.data() + at, end - at);
        const bool candidate = line.starts_with("a=candidate:");
        if (candidate && line.find(" typ relay") != std::string_view::npos) ++relays;
        // Other lines are kept as they are, candidate lines only if they are relay candidates:
        // "a=candidate:... typ host" is dropped and "a=candidate:... typ relay ..." is kept.
        if (!candidate || line.find(" typ relay") != std::string_view::npos) out += line;
        at = end;
    }
    // Without a relay candidate the peers would have nothing to connect over, so the count is
    // checked here with the description shown.
    EXPECT_GT(relays, 0u) << sdp;
    sdp = std::move(out);
}

// Binding port 0 lets the kernel pick a free port; getsockname reads the chosen port, and the
// socket is closed so that turnserver can listen on it.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, the test one included
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether a TCP listener takes connections on the namespace's address.
bool accepts(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "198.18.0.1", &a.sin_addr);
    // connect returns 0 only once something listens on the port; the test polls this until
    // turnserver is up.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A real TURN server (coturn) in the namespace: with only relay candidates exchanged, the
// connection is made through its relays, allocated over UDP and over TCP.
TEST_F(RtcData, ConnectsThroughATurnServerOverUdpAndTcp) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/turnserver")) << "coturn is not installed (scripts/install-deps)";
    testsupport::TempDir dir;
    const std::string port = std::to_string(free_port());
    testsupport::HostProcess::Options o;
    o.program = "/usr/bin/turnserver";
    // Long-term credentials quib:secret match the user name and password given in IceServer. TLS,
    // DTLS and the CLI are off, and the pid and user database files go into the temp dir.
    o.args = {"-n", "--listening-ip=198.18.0.1", "--listening-port=" + port, "--relay-ip=198.18.0.1", "--lt-cred-mech",
              "--user=quib:secret", "--realm=test", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
              "--simple-log", "--pidfile=" + (dir.path() / "turn.pid").string(),
              "--userdb=" + (dir.path() / "turn.db").string()};
    testsupport::HostProcess turn(dir.path(), std::move(o));
    // The test waits for the TCP listener before any connection tries the server; the server's
    // output is shown if it never comes up.
    ASSERT_TRUE(wait_for([&] { return accepts(port); }, 10s)) << turn.out() << turn.err();
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        // The same server each time; the relay is allocated over UDP in one pass and over TCP in
        // the next.
        const std::vector<IceServer> servers{{{"turn:198.18.0.1:" + port + "?transport=" + transport}, "quib", "secret"}};
        const Factory relayed = [servers] { return create_data_connection(servers); };
        // the relay's candidate may come after the early end of gathering on a loaded machine
        const auto has_relay = [](const std::string& sdp) { return sdp.find(" typ relay") != std::string::npos; };
        // relay_only edits both the offer and the answer, and has_relay is handed on as the test
        // that a description is complete.
        auto p = connect(relayed, relayed, relay_only, true, relay_only, has_relay);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->local->send_text("relayed").ok());
        ASSERT_TRUE(p->remote->send_text("back").ok());
        EXPECT_TRUE(wait_for([&] { return p->at_answerer.count() == 1 && p->at_offerer.count() == 1; }, 10s));
        // a bulk run through the relay: its datagrams go through libnice's relay framing
        constexpr std::size_t kTotal = 2 * 1024 * 1024, kMsg = 16384;
        const std::string sent = send_stream(*p->local, kTotal, kMsg, 3);
        // 7 is the length of "relayed", the first message the answerer got.
        ASSERT_TRUE(wait_for([&] { return p->at_answerer.total() >= kTotal + 7; }, 30s)) << p->at_answerer.total();
        {
            std::lock_guard lk(p->at_answerer.mu);
            // Removing that first message leaves only the stream, so the digest compares with the
            // one send_stream returned.
            p->at_answerer.msgs.erase(p->at_answerer.msgs.begin());  // "relayed"
        }
        EXPECT_EQ(digest_of(p->at_answerer), sent);
        p->offerer->close();
        p->answerer->close();
    }
}

// Headless Chromium's RTCDataChannel in both roles, its SDP as written (candidates in it): it
// echoes what it gets, so a few MB cross each way and come back with the digest they left with.
TEST_F(RtcData, AgainstChromiumInBothRoles) {
    testsupport::Chromium browser("about:blank");
    ASSERT_TRUE(browser.ok());
    testsupport::Cdp cdp;
    ASSERT_TRUE(wait_for([&] { return !browser.devtools_url().empty(); }, 20s)) << browser.log();
    ASSERT_TRUE(cdp.connect(browser.devtools_url()));
    std::string page;
    ASSERT_TRUE(wait_for([&] { return !(page = cdp.attach_page("about:blank")).empty(); }, 20s));
    ASSERT_TRUE(cdp.evaluate(page, R"((() => {
        window.echo = ch => { ch.binaryType = "arraybuffer"; ch.onmessage = e => ch.send(e.data); window.dc = ch; };
        return 1;
    })())"));
    // Polls the page until its gathering is complete and returns its local SDP, or an empty string
    // after 20 s.
    auto browser_description = [&] {
        std::string sdp;
        wait_for([&] {
            auto v = cdp.evaluate(page, "pc.iceGatheringState == 'complete' ? pc.localDescription.sdp : ''");
            if (v && v->is_string()) sdp = v->get<std::string>();
            return !sdp.empty();
        }, 20s);
        return sdp;
    };
    // Applies `remote` (when given), then makes and gathers ours: the answer, or the offer.
    auto negotiate = [&](std::shared_ptr<PeerConnection> pc, std::optional<std::string> remote) {
        auto out = std::make_shared<std::string>();  // beside the coroutine (GCC 12 destroys some returned values twice)
        auto s = rt_.run([](std::shared_ptr<PeerConnection> pc, std::optional<std::string> remote,
                            std::shared_ptr<std::string> out) -> Task<Status> {
            Result<Description> mine = Error("none");
            if (remote) {
                const Description d{"offer", std::move(*remote)};  // no temporary inside co_await (GCC 12)
                if (auto s = co_await pc->set_remote_description(d); !s) co_return s;
                mine = co_await pc->create_answer();
            } else {
                mine = co_await pc->create_offer();
            }
            if (!mine) co_return mine.error();
            if (auto s = co_await pc->set_local_description(*mine); !s) co_return s;
            // Waiting for gathering puts every candidate into the returned SDP, since the browser
            // gets only the full description.
            co_await pc->wait_gathering_complete();
            *out = pc->local_description()->sdp;
            co_return ok();
        }(pc, std::move(remote), out));
        EXPECT_TRUE(s.ok()) << s.error().full();
        return *out;
    };

    for (const bool browser_offers : {true, false}) {
        SCOPED_TRACE(browser_offers ? "Chromium offers" : "Chromium answers");
        auto made = create_data_connection({});
        ASSERT_TRUE(made.ok());
        auto pc = *made;
        Inbox got;
        std::shared_ptr<DataChannel> ch;
        if (browser_offers) {
            // The browser offers: it makes the channel, so ours arrives through on_data_channel.
            ASSERT_TRUE(cdp.evaluate(page, R"((() => {
                window.pc = new RTCPeerConnection({ iceServers: [] });
                echo(pc.createDataChannel("quib"));
                pc.createOffer().then(o => pc.setLocalDescription(o));
                return 1;
            })())"));
            const std::string offer = browser_description();
            ASSERT_FALSE(offer.empty());
            std::promise<std::shared_ptr<DataChannel>> announced;
            pc->on_data_channel([&](std::shared_ptr<DataChannel> c) {
                c->on_message(got.handler());
                announced.set_value(c);
            });
            const std::string answer = negotiate(pc, offer);
            ASSERT_FALSE(answer.empty());
            // Json(answer).dump() turns the SDP into a quoted, escaped JavaScript string. The
            // trailing ", 1" makes the expression's value a plain number instead of the promise.
            ASSERT_TRUE(cdp.evaluate(page, "pc.setRemoteDescription({type: 'answer', sdp: " + Json(answer).dump() + "}), 1"));
            auto fut = announced.get_future();
            ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
            ch = fut.get();
        } else {
            auto c = pc->create_data_channel("quib");
            ASSERT_TRUE(c.ok());
            ch = *c;
            ch->on_message(got.handler());
            const std::string offer = negotiate(pc, std::nullopt);
            ASSERT_FALSE(offer.empty());
            ASSERT_TRUE(cdp.evaluate(page, R"((() => {
                window.pc = new RTCPeerConnection({ iceServers: [] });
                pc.ondatachannel = e => echo(e.channel);
                pc.setRemoteDescription({type: 'offer', sdp: )" + Json(offer).dump() + R"(})
                  .then(() => pc.createAnswer()).then(a => pc.setLocalDescription(a));
                return 1;
            })())"));
            const std::string answer = browser_description();
            ASSERT_FALSE(answer.empty());
            auto s = rt_.run([](std::shared_ptr<PeerConnection> pc, std::string sdp) -> Task<Status> {
                const Description d{"answer", std::move(sdp)};
                co_return co_await pc->set_remote_description(d);
            }(pc, answer));
            ASSERT_TRUE(s.ok()) << s.error().full();
        }
        ASSERT_TRUE(wait_for([&] { return ch->is_open(); }, 20s));
        ASSERT_TRUE(wait_for([&] {
            auto v = cdp.evaluate(page, "window.dc && dc.readyState == 'open'");
            return v && v->is_boolean() && v->get<bool>();
        }, 20s));

        // Non-ASCII text checks that text comes back byte for byte.
        const std::string text = "grüß dich";
        ASSERT_TRUE(ch->send_text(text).ok());
        constexpr std::size_t kTotal = 4 * 1024 * 1024, kMsg = 65536;  // Chromium takes up to 256 KiB
        const std::string sent = send_stream(*ch, kTotal, kMsg, browser_offers ? 11 : 12);
        // The empty text comes back last on the ordered channel and marks the end of the echo.
        ASSERT_TRUE(ch->send_text("").ok());
        // 4 MiB / 64 KiB = 64 blocks, plus the two texts, makes 66 messages.
        ASSERT_TRUE(wait_for([&] { return got.count() == kTotal / kMsg + 2; }, 60s)) << got.count();
        std::lock_guard lk(got.mu);
        EXPECT_EQ(got.msgs.front(), std::make_pair(text, false));
        EXPECT_EQ(got.msgs.back(), std::make_pair(std::string(), false));
        Sha256 back;
        // Leaving out the first and the last message, each echoed block must come back binary,
        // because of binaryType "arraybuffer", and at full size.
        for (std::size_t i = 1; i + 1 < got.msgs.size(); ++i) {
            EXPECT_TRUE(got.msgs[i].second);
            EXPECT_EQ(got.msgs[i].first.size(), kMsg);
            back.add(got.msgs[i].first);
        }
        EXPECT_EQ(back.hex(), sent);
        ch->close();
        pc->close();
        ASSERT_TRUE(cdp.evaluate(page, "pc.close(), 1"));
    }
}

// RFC 8831's PPIDs: the deprecated partial ones are 52 for binary and 54 for text.
TEST(RtcDataPpid, EachPpidReadsAsItsKindOfMessage) {
    using detail::dc::payload_kind;
    struct Case {
        std::uint32_t ppid;
        bool known, binary, empty;
    } cases[] = {
        {50, false, false, false},  // DCEP: not a message
        {51, true, false, false}, {52, true, true, false}, {53, true, true, false}, {54, true, false, false},
        {55, false, false, false}, {56, true, false, true}, {57, true, true, true}, {0, false, false, false},
    };
    for (const auto& c : cases) {
        // payload_kind returns nothing for a PPID that is not a message; for the others it reports
        // whether the message is binary and whether it is empty, as the table expects.
        auto k = payload_kind(c.ppid);
        ASSERT_EQ(k.has_value(), c.known) << c.ppid;
        if (!k) continue;
        EXPECT_EQ(k->binary, c.binary) << c.ppid;
        EXPECT_EQ(k->empty, c.empty) << c.ppid;
    }
}
