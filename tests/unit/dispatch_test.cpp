// The message dispatcher in process, against a real connection to the test service.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "common/core/log.h"
#include "host/app/status.h"
#include "host/peer/peer_session.h"
#include "host/session/dispatch.h"
#include "support/env.h"
#include "support/fake_platform.h"
#include "support/runtime.h"
#include "support/signal_service.h"
#include "support/tempdir.h"
#include "support/test_viewer.h"
#include "support/xvfb.h"

using namespace testsupport;
using namespace veloran;
using common::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Every test gets a temporary config home, a SignalClient connected to the in-process test
// service, and the service's side of that connection (conn). The members are built in this order,
// so the environment changes exist before the runtime and the service.
struct DispatchFixture : ::testing::Test {
    TempDir home;
    ScopedEnv env;
    TestRuntime rt;
    SignalService svc;
    std::optional<SignalClient> client;
    ConnPtr conn;

    // Pointing the config home at the temporary directory keeps HostConfig and HostStatus files
    // inside it. Clearing VELORAN_CONFIG and DISPLAY keeps the environment that runs the tests out
    // of the host code, and without DISPLAY a call finds no display.
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("VELORAN_CONFIG", std::nullopt);
        env.set("DISPLAY", std::nullopt);
        env.set("VELORAN_NAME", "pc");
        // next_connection is read only after connect succeeded, so it returns the server side of
        // this client's socket. The ASSERTs stop SetUp, and GoogleTest then skips the test body.
        auto c = rt.run(SignalClient::connect(svc.url("/ws")));
        ASSERT_TRUE(c) << c.error().full();
        client.emplace(std::move(c).value());
        conn = svc.next_connection();
        ASSERT_TRUE(conn);
    }

    // An ASSERT in a void helper returns only from the helper: a failed save is reported, but the
    // test goes on running.
    void store(const HostConfig& cfg) { ASSERT_TRUE(cfg.save()); }
    // Token "T1" is what the outgoing messages in these tests are expected to carry.
    HostConfig with_token(bool unattended = false) {
        HostConfig c = HostConfig::defaults();
        c.user = "ana";
        c.token = "T1";
        c.unattended = unattended;
        return c;
    }
    // Every session built here has one 800x600 primary display at 0,0.
    std::shared_ptr<SessionState> state(const HostConfig& cfg) {
        return SessionState::make(cfg, {capture::DisplayInfo{"0", "Monitor 1", 800, 600, 0, 0, true}});
    }
    // Runs the dispatcher coroutine to completion on the test runtime and returns its status.
    common::Status handle(const std::shared_ptr<SessionState>& st, const Json& msg) {
        return rt.run(handle_signal(*client, st, msg));
    }
    // Nothing arrives at the service for a moment.
    bool silent() { return !conn->next_message(milliseconds(300)); }
};

}  // namespace

// Each of these messages returns success: a numeric t, no t at all, or a type with no case in the
// dispatcher. The service then hears nothing, and no status file is written.
TEST_F(DispatchFixture, TypesThatAreNotHandledChangeNothing) {
    auto st = state(with_token());
    for (const Json& m : {Json{{"t", 5}}, Json{{"x", 1}}, Json{{"t", "peer-joined"}}, Json{{"t", "audit"}, {"line", 3}},
                          Json{{"t", "hello"}, {"role", "viewer"}}, Json{{"t", "signal"}, {"data", {{"kind", "bye"}}}}})
        EXPECT_TRUE(handle(st, m)) << m.dump();
    EXPECT_TRUE(silent());
    EXPECT_FALSE(std::filesystem::exists(HostStatus::path()));
}

// Only a value under "kred" replaces the stored list; a null or a missing key leaves it as it was.
// A second value replaces rather than appends, so the size stays 1 and the entry is turn:b.
TEST_F(DispatchFixture, TurnReplacesTheIceRecordsOnlyWithAValue) {
    auto st = state(with_token());
    EXPECT_TRUE(handle(st, {{"t", "turn"}, {"kred", {{"urls", {"turn:a"}}}}}));
    EXPECT_TRUE(handle(st, {{"t", "turn"}, {"kred", nullptr}}));
    EXPECT_TRUE(handle(st, {{"t", "turn"}}));
    ASSERT_EQ(st->ice_servers.get().size(), 1u);
    EXPECT_TRUE(handle(st, {{"t", "turn"}, {"kred", {{"urls", {"turn:b"}}}}}));
    ASSERT_EQ(st->ice_servers.get().size(), 1u);
    EXPECT_EQ(st->ice_servers.get()[0]["urls"][0], "turn:b");
}

// Each call-ok makes the host ask the service for relays with the stored token, as compact JSON. A
// non-string viewerUid still sends the request but leaves viewer_id at "v-1". Once the stored
// config has no token, the call fails with "token" even though the session state still holds T1,
// so this request reads the token from the stored file.
TEST_F(DispatchFixture, CallOkRecordsTheViewerAndAsksForRelays) {
    store(with_token());
    auto st = state(with_token());
    EXPECT_TRUE(handle(st, {{"t", "call-ok"}, {"viewerUid", "v-1"}}));
    EXPECT_EQ(conn->next_message()->text, R"({"t":"turn","token":"T1"})");
    EXPECT_TRUE(handle(st, {{"t", "call-ok"}, {"viewerUid", 7}}));
    EXPECT_EQ(conn->next_message()->text, R"({"t":"turn","token":"T1"})");
    EXPECT_EQ(st->viewer_id.get(), "v-1");

    HostConfig no_token = HostConfig::defaults();
    store(no_token);
    auto r = handle(st, {{"t", "call-ok"}, {"viewerUid", "v-2"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
}

// Without unattended mode, an offer or a candidate from v-9 is dropped both before any viewer is
// recorded and after v-1 is. Nothing is sent and no peer session is created.
TEST_F(DispatchFixture, OffersAndCandidatesFromOtherViewersAreIgnoredWhileAttended) {
    store(with_token());
    auto st = state(with_token(false));
    Json offer{{"t", "signal"}, {"from", "v-9"}, {"data", {{"kind", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}}}};
    Json ice{{"t", "signal"}, {"from", "v-9"}, {"data", {{"kind", "ice"}, {"candidate", {{"candidate", "x"}}}}}};
    EXPECT_TRUE(handle(st, offer));
    EXPECT_TRUE(handle(st, ice));
    st->viewer_id.set(std::string("v-1"));
    EXPECT_TRUE(handle(st, offer));
    EXPECT_TRUE(silent());
    EXPECT_FALSE(rt.run(st->peer.get()));
}

// With unattended mode but no peer session, a candidate is ignored, with or without its candidate
// field. An offer lacking sdp fails with the key name "sdp", and nothing reaches the service.
TEST_F(DispatchFixture, OfferWithoutSdpFailsAndCandidatesWithoutSessionAreIgnored) {
    store(with_token(true));
    auto st = state(with_token(true));
    Json ice{{"t", "signal"}, {"from", "anyone"}, {"data", {{"kind", "ice"}, {"candidate", {{"candidate", "x"}}}}}};
    EXPECT_TRUE(handle(st, ice));
    EXPECT_TRUE(handle(st, {{"t", "signal"}, {"from", "anyone"}, {"data", {{"kind", "ice"}}}}));
    auto r = handle(st, {{"t", "signal"}, {"from", "anyone"}, {"data", {{"kind", "offer"}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sdp");
    EXPECT_TRUE(silent());
}

// A registration reply missing a field fails with that field's key as the message. The config file
// stays byte for byte as it was.
TEST_F(DispatchFixture, RegistrationReplyWithoutSecretWritesNothing) {
    store(with_token());
    const auto before = read_text(HostConfig::path());
    auto st = state(with_token());
    auto r = handle(st, {{"t", "device-register"}, {"deviceId", "d"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deviceSecret");
    EXPECT_EQ(read_text(HostConfig::path()), before);
    r = handle(st, {{"t", "device-register"}, {"deviceSecret", "s"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deviceId");
}

// The file holds "from-file", but host-hello, set-unattended and the re-saved config all carry the
// session's T1. The displays list in host-hello has only h, id, name, primary and w, with sorted
// keys, and no position.
TEST_F(DispatchFixture, RegistrationReplyTakesTheSessionTokenFirst) {
    HostConfig stored = with_token();
    stored.token = "from-file";
    store(stored);
    auto st = state(with_token());  // the session started with T1
    EXPECT_TRUE(handle(st, {{"t", "device-register"}, {"deviceId", "d"}, {"deviceSecret", "s"}}));
    auto hello = conn->wait_for("host-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json["token"], "T1");
    EXPECT_EQ(hello->json["displays"].dump(), R"([{"h":600,"id":"0","name":"Monitor 1","primary":true,"w":800}])");
    EXPECT_EQ(conn->wait_for("set-unattended")->text, R"({"enabled":false,"t":"set-unattended","token":"T1"})");
    EXPECT_EQ(HostConfig::load()->deviceId, "d");
    EXPECT_EQ(HostConfig::load()->token, "T1");
}

// With default config there is no token. auth with rez "ok" fails on "token"; auth without rez
// fails with "auth failed: " plus an empty reason, and that text is also written as the status
// error. A call fails on "token" as well.
TEST_F(DispatchFixture, AuthWithoutTokenAndCallWithoutStoredTokenFail) {
    auto st = state(HostConfig::defaults());
    auto r = handle(st, {{"t", "auth"}, {"rez", "ok"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
    r = handle(st, {{"t", "auth"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "auth failed: ");
    EXPECT_EQ(HostStatus::load().error, "auth failed: ");
    r = handle(st, {{"t", "call"}, {"from", "v"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
}

// SetUp cleared DISPLAY, so the call is answered with call-reject carrying the token and viewer
// id, while the handler itself reports success.
TEST_F(DispatchFixture, CallWithoutADisplayIsRejected) {
    store(with_token());
    auto st = state(with_token());
    EXPECT_TRUE(handle(st, {{"t", "call"}, {"from", "v-1"}, {"user", "ana"}}));
    auto reply = conn->wait_for("call-reject");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"t":"call-reject","token":"T1","viewerUid":"v-1"})");
}

// The STUN entry built from VELORAN_STUN with port 3478 comes first. From the records, a string
// urls is dropped, and so is the non-object 5. Non-string entries in a urls array are skipped, a
// missing username becomes "", and a record with an empty urls array is still kept.
TEST(IceServers, PublicStunFirstThenUsableRecords) {
    ScopedEnv env("VELORAN_STUN", "198.18.0.1");
    auto list = peer::ice_servers({});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:198.18.0.1:3478"});
    list = peer::ice_servers({Json{{"urls", "turn:x"}}, Json{{"urls", {1, "turn:y"}}, {"credential", "c"}}, Json(5),
                              Json{{"urls", Json::array()}, {"username", "u"}}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].urls, std::vector<std::string>{"turn:y"});
    EXPECT_EQ(list[1].username, "");
    EXPECT_EQ(list[1].credential, "c");
    EXPECT_TRUE(list[2].urls.empty());
    EXPECT_EQ(list[2].username, "u");
}

namespace {

// Log texts that the picture path prints. The tests count them in captured stdout.
const std::string kNoLine = "offer nema video liniju, saljem JPEG sli\u010dice";
const std::string kNoH264 = "H.264 nije dostupan, saljem JPEG sli\u010dice";
const std::string kKeptForVideo = "frames kanal otvoren, ali slika ide video trackom";

// Counts occurrences, overlapping ones included, because each search resumes one character after
// the previous hit.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The viewer's side of a call: test viewers as offerers, their offers handed to the host's
// code in process, the host's messages read at the service.
struct PeerFixture : DispatchFixture {
    // The platform hook lives in an optional so that SetUp can install it after the base setup,
    // and TearDown, which runs before the members are destroyed, can remove it while the fake
    // still exists.
    FakePlatform fake;
    std::optional<UsePlatform> use;

    // The base SetUp must run first, because the connection and environment it makes are used
    // below. The info filter is needed for the counted log lines to reach stdout.
    void SetUp() override {
        DispatchFixture::SetUp();
        env.set("VELORAN_STUN", "198.18.0.1");  // nothing answers there
        common::log::set_filter(*common::log::Filter::parse("veloran=info"));
        use.emplace(fake);
        conn->set_peer_id("host");
    }
    void TearDown() override { use.reset(); }

    static TestViewer::Options viewer(bool video) {
        TestViewer::Options o;
        o.video = video;
        return o;
    }
    // The fake reports ffmpeg as present or absent, and the picture path in these tests changes
    // with that answer.
    void ffmpeg(bool found) { fake.set_found(found ? std::set<std::string>{"ffmpeg"} : std::set<std::string>{}); }

    // The "sdp" value of a test viewer's offer.
    Json offer_sdp(bool video) {
        // With trickle off, the viewer sends its offer only once gathering is done, so the offer
        // holds its candidates. The callback fulfils the promise with the first offer's sdp. If
        // creation fails, null is returned, which the callers' is_object check rejects.
        std::promise<Json> sent;
        TestViewer::Options o = viewer(video);
        o.trickle = false;
        auto v = TestViewer::create(o, [&](const Json& m) {
            if (m["data"].value("kind", "") == "offer") sent.set_value(m["data"]["sdp"]);
        });
        EXPECT_TRUE(v) << v.error().full();
        if (!v) return nullptr;
        EXPECT_TRUE(rt.run((*v)->start()));
        return sent.get_future().get();
    }

    // Answers as viewer "viewer-1" with empty extra options and waits for the whole answer
    // coroutine.
    common::Result<std::shared_ptr<PeerSession>> answer(const std::shared_ptr<SessionState>& st, const Json& offer) {
        return rt.run(PeerSession::answer_offer(st, client->sender(), "viewer-1", offer, {}));
    }

    // A viewer over the service; its offer goes through the dispatcher of an unattended host.
    std::shared_ptr<TestViewer> call_in(const std::shared_ptr<SessionState>& st, TestViewer::Options o,
                                        const std::function<void(TestViewer&)>& before_offer = {}) {
        // before_offer runs before start, so channels a test creates there belong to the offer.
        // The offer is read from the host client as relayed by the service, and then goes through
        // the dispatcher like any other message. The viewer is returned even when the dispatcher
        // failed; that failure is recorded only by the EXPECT.
        o.trickle = false;
        auto v = rt.run(TestViewer::connect(svc.url("/viewer"), o));
        EXPECT_TRUE(v) << v.error().full();
        if (!v) return nullptr;
        if (before_offer) before_offer(**v);
        EXPECT_TRUE(rt.run((*v)->start()));
        auto offer = rt.run(client->recv());  // relayed by the service
        EXPECT_EQ(offer.kind, veloran::Received::Kind::Message);
        if (offer.kind != veloran::Received::Kind::Message) return nullptr;
        auto r = handle(st, offer.value);
        EXPECT_TRUE(r) << r.error().full();
        return *v;
    }
};

// A finished coroutine for message handlers that have nothing to do.
common::Task<void> nothing() { co_return; }

// Counts what arrives on a channel that the viewer opened itself.
struct Counted {
    std::shared_ptr<common::rtc::DataChannel> ch;
    std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
    explicit Counted(std::shared_ptr<common::rtc::DataChannel> c) : ch(std::move(c)) {
        ch->on_message([n = n](std::string, bool) {
            ++*n;
            return nothing();
        });
    }
};

}  // namespace

// An object with "type" needs a string sdp ("sdp string"); any other form fails with "sdp". Text
// that is not SDP is refused by the WebRTC stack itself, and only the failure is checked. None of
// these sends anything.
TEST_F(PeerFixture, OfferFormsThatFail) {
    auto st = state(with_token(true));
    struct Case {
        const char* name;
        Json offer;
        const char* error;  // nullptr: the stack's own error
    };
    const Case cases[] = {
        {"type without sdp", Json{{"type", "offer"}}, "sdp string"},
        {"type with a numeric sdp", Json{{"type", "offer"}, {"sdp", 5}}, "sdp string"},
        {"no type, numeric sdp", Json{{"sdp", 5}}, "sdp"},
        {"a number", Json(5), "sdp"},
        {"null", Json(nullptr), "sdp"},
        {"an array", Json::array({"v=0"}), "sdp"},
        {"text that is not SDP", Json{{"type", "offer"}, {"sdp", "hello"}}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = answer(st, c.offer);
        ASSERT_FALSE(r) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
    EXPECT_TRUE(silent());
}

// The offer has a video line but broken SDP, so the answer fails. After a second, neither the
// video task's start marker nor either fallback line has been logged.
TEST_F(PeerFixture, AbandonedVideoAnswerStartsNoEncoder) {
    ffmpeg(true);
    auto st = state(with_token(true));
    testing::internal::CaptureStdout();
    auto r = answer(st, Json{{"type", "offer"}, {"sdp", "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\nbroken\n"}});
    std::this_thread::sleep_for(seconds(1));  // the video task would have logged its start by now
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(count(log, "snimam"), 0u) << log;
    EXPECT_EQ(count(log, kNoLine) + count(log, kNoH264), 0u) << log;
}

// Only a video offer with ffmpeg present gives a sendonly track and a running video task. Without
// ffmpeg only the H.264 line is logged; an offer without a video line logs both lines, the
// missing-line one first. A bare SDP string and an object typed "answer" are both taken as offers.
// The track case runs last because its video task keeps going.
TEST_F(PeerFixture, PicturePathFollowsTheOfferAndFfmpeg) {
    auto st = state(with_token(true));
    const Json video = offer_sdp(true);
    const Json plain = offer_sdp(false);
    ASSERT_TRUE(video.is_object() && plain.is_object());
    ASSERT_NE(video["sdp"].get<std::string>().find("m=video"), std::string::npos);
    struct Case {
        const char* name;
        Json offer;
        bool ffmpeg;
        std::size_t no_line, no_h264;
        bool track;
    };
    const Case cases[] = {
        {"video offer without ffmpeg", video, false, 0, 1, false},
        {"offer without a video line", plain, true, 1, 1, false},
        {"bare SDP text with a video line", video["sdp"], true, 1, 1, false},
        {"type answer is taken as an offer", Json{{"type", "answer"}, {"sdp", plain["sdp"]}}, false, 1, 1, false},
        {"video offer with ffmpeg", video, true, 0, 0, true},  // last: its video task goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ffmpeg(c.ffmpeg);
        testing::internal::CaptureStdout();
        auto r = answer(st, c.offer);
        // Gives the started video task time to print its marker.
        if (c.track) std::this_thread::sleep_for(milliseconds(500));
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r) << r.error().full();
        auto desc = rt.run((*r)->local_description());
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->type, "answer");
        // A candidate in the answer's own SDP shows that the description was read after gathering
        // finished.
        EXPECT_NE(desc->sdp.find("a=candidate:"), std::string::npos);  // gathering is over
        EXPECT_EQ(count(log, kNoLine), c.no_line) << log;
        EXPECT_EQ(count(log, kNoH264), c.no_h264) << log;
        if (c.no_line && c.no_h264) {
            // Both counts are 1 here, so find gives the one position of each line.
            EXPECT_LT(log.find(kNoLine), log.find(kNoH264));
        }
        EXPECT_EQ(desc->sdp.find("a=sendonly") != std::string::npos, c.track) << desc->sdp;
        EXPECT_EQ(count(log, "snimam") > 0, c.track) << log;  // the video task
    }
}

// With a token stored and unattended mode on, the viewer's offer goes through the dispatcher.
// Frames are read one at a time, because the service records them on its own thread, up to and
// including the answer.
TEST_F(PeerFixture, CandidatesGoOutBeforeTheAnswerWithTheStoredToken) {
    store(with_token(true));
    auto st = state(with_token(true));
    auto v = call_in(st, viewer(false));
    ASSERT_TRUE(v);
    EXPECT_TRUE(rt.run(st->peer.get()));
    // the service records what it reads on a thread of its own: take frames up to the answer
    std::vector<testsupport::Received> sent;
    while (auto m = conn->next_message()) {
        sent.push_back(*m);
        if (common::get_text(m->json["data"], "kind") == "answer") break;
    }
    ASSERT_FALSE(sent.empty());
    // The loop stopped at the answer, so it is the last element.
    const auto answer = sent.end() - 1;
    ASSERT_EQ(answer->json["data"]["kind"], "answer");
    EXPECT_EQ(answer->json["to"], v->id());
    EXPECT_EQ(answer->json["token"], "T1");
    EXPECT_EQ(answer->json["data"]["sdp"]["type"], "answer");
    // Equality with to_message shows the text is compact with sorted keys.
    EXPECT_EQ(answer->text, common::to_message(answer->json));  // sorted keys, compact
    const std::string sdp = answer->json["data"]["sdp"]["sdp"];

    std::set<std::string> before;
    // Every frame before the answer must be a trickled ice signal to the same viewer with token
    // T1, whose candidate has exactly four keys and sdpMLineIndex 0.
    for (auto m = sent.begin(); m != sent.end(); ++m) {
        if (m == answer) continue;
        SCOPED_TRACE(m->text);
        EXPECT_EQ(m->text, common::to_message(m->json));
        EXPECT_EQ(m->json["t"], "signal");
        EXPECT_EQ(m->json["to"], v->id());
        EXPECT_EQ(m->json["token"], "T1");
        EXPECT_EQ(m->json["data"]["kind"], "ice");
        const Json& c = m->json["data"]["candidate"];
        ASSERT_TRUE(c.is_object() && c.size() == 4u);
        EXPECT_TRUE(c["sdpMid"].is_string() && c["usernameFragment"].is_string() && c["sdpMLineIndex"] == 0);
        ASSERT_TRUE(c["candidate"].is_string());
        before.insert(c["candidate"].get<std::string>());
    }
    // every candidate that the answer carries went out on its own before it
    std::size_t carried = 0;
    // substr starts two characters past the match to skip "a=" and runs to the line end. For
    // example "a=candidate:1 1 UDP ...\r\n" gives "candidate:1 1 UDP ...". A last line without an
    // ending gives npos there, and substr then takes the rest.
    for (auto at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
        const std::string line = sdp.substr(at + 2, sdp.find_first_of("\r\n", at) - at - 2);
        EXPECT_TRUE(before.count(line)) << line;
        ++carried;
    }
    EXPECT_GT(carried, 0u);
}

// Both with no config file and with a stored one lacking a token, the answer still succeeds, but
// neither candidates nor the answer are sent.
TEST_F(PeerFixture, WithoutAStoredTokenNoCandidateGoesOut) {
    auto st = state(with_token(true));  // agent.json is missing
    auto r = answer(st, offer_sdp(false));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(silent());
    HostConfig no_token = HostConfig::defaults();
    store(no_token);
    r = answer(st, offer_sdp(false));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(silent());
}

// A connection that never negotiated has no local description to report.
TEST_F(PeerFixture, LocalDescriptionOfAFreshConnectionIsMissing) {
    auto pc = common::rtc::PeerConnection::create({});
    ASSERT_TRUE(pc);
    PeerSession s(*pc);
    auto d = rt.run(s.local_description());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "no local description");
}

// The viewer without video opens "Input" and "chat" itself. The host logs each once but sends them
// nothing, while its own "input" channel carries the capabilities message first. Frames start at
// once with no video track.
TEST_F(PeerFixture, ViewerChannelsWithoutVideo) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    UseDisplay display(x);
    store(with_token(true));
    auto st = SessionState::make(with_token(true), {capture::DisplayInfo{"0", "Monitor 1", 320, 240, 0, 0, true}});
    std::vector<Counted> others;
    testing::internal::CaptureStdout();
    auto v = call_in(st, viewer(false), [&](TestViewer& tv) {
        // "Input" differs from the host's "input" only in case, so the checks below show that
        // labels are matched exactly.
        for (const char* label : {"Input", "chat"}) others.emplace_back(*tv.pc()->create_data_channel(label));
    });
    ASSERT_TRUE(v);
    // JPEG mode is off, yet a session without a track gets frames at once
    EXPECT_TRUE(v->wait([&] { return v->frames().size() >= 2; })) << v->errors().size();
    ASSERT_TRUE(v->wait([&] { return !v->input_messages().empty(); }));
    EXPECT_EQ(common::to_message(v->input_messages().front()),
              R"({"kontrola":true,"monitori":true,"okolina":"Windows","prozori":true,"resize":true,"t":"mogucnosti"})");
    const auto first = st->frames_channel.get();
    ASSERT_TRUE(first);

    // a second "frames" channel replaces the stored one; the first keeps its frame task
    Counted second(*v->pc()->create_data_channel("frames"));
    EXPECT_TRUE(v->wait([&] { return *second.n >= 2; }));
    EXPECT_NE(st->frames_channel.get(), first);
    const auto before = v->frames().size();
    // The frames keep counting on the viewer's first channel after the second one replaced it in
    // the state, so the first frame task is still running.
    EXPECT_TRUE(v->wait([&] { return v->frames().size() > before + 2; }));
    const std::string log = testing::internal::GetCapturedStdout();

    for (const char* label : {"input", "frames", "Input", "chat"})
        EXPECT_EQ(count(log, std::string("datachannel label=\"") + label + "\"\n"), std::string(label) == "frames" ? 2u : 1u)
            << label << "\n" << log;
    for (const auto& c : others) {
        EXPECT_TRUE(c.ch->is_open());
        EXPECT_EQ(*c.n, 0) << c.ch->label();
    }
    EXPECT_EQ(count(log, kKeptForVideo), 0u);
}

// With jpeg_active already set, a video offer with ffmpeg present still starts JPEG frames at
// once, logs neither the kept-for-video nor the H.264 line, and stores the frames channel.
TEST_F(PeerFixture, VideoSessionWithJpegModeOnStartsFramesAtOnce) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    UseDisplay display(x);
    ffmpeg(true);
    store(with_token(true));
    auto st = SessionState::make(with_token(true), {capture::DisplayInfo{"0", "Monitor 1", 320, 240, 0, 0, true}});
    st->jpeg_active.set(true);  // as a fall-back of an earlier video task leaves it
    testing::internal::CaptureStdout();
    auto v = call_in(st, viewer(true));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->wait([&] { return v->frames().size() >= 2; }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, kKeptForVideo), 0u) << log;
    EXPECT_EQ(count(log, kNoH264), 0u) << log;
    EXPECT_TRUE(st->frames_channel.get());
}

// A config with a byte that is not UTF-8 cannot be loaded, and with no readable config the portal
// request logs nothing. After a valid store, the three exact lines must each appear once and in
// this order.
TEST_F(PeerFixture, PortalAttemptTellsTheUserAndGivesUp) {
    std::filesystem::create_directories(HostConfig::path().parent_path());
    std::ofstream(HostConfig::path()) << "{\"user\": \"\xff\"}";  // not UTF-8: cannot be read
    ASSERT_FALSE(HostConfig::load());
    testing::internal::CaptureStdout();
    peer::request_portal_session();  // no attempt, no message
    store(with_token());
    peer::request_portal_session();
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string lines[] = {
        "INFO veloran::confirm: Veloran: Potvrdi dijeljenje ekrana u dijalogu da sesija krene.",
        "WARN veloran::peer: portal nije dao sesiju; bez njega na Waylandu nema slike ni kontrole "
        "e=portal ne postoji na Windowsu\n",
        "INFO veloran::confirm: Veloran: Dijeljenje ekrana nije odobreno. Bez toga na Waylandu nema slike.",
    };
    // at holds the previous line's position, so each line must be found at or after it.
    std::size_t at = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(count(log, line), 1u) << line << "\n" << log;
        const auto found = log.find(line);
        EXPECT_TRUE(found != std::string::npos && found >= at) << line;  // in this order
        at = found;
    }
}
