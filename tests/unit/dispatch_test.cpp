// The message dispatcher in process, against a real connection to the test service.
#include <gtest/gtest.h>

#include "host/main.h"
#include "host/peer.h"
#include "host/status.h"
#include "support/env.h"
#include "support/runtime.h"
#include "support/signal_service.h"
#include "support/tempdir.h"

using namespace testsupport;
using namespace veloran;
using common::Json;
using std::chrono::milliseconds;

namespace {

struct DispatchFixture : ::testing::Test {
    TempDir home;
    ScopedEnv env;
    TestRuntime rt;
    SignalService svc;
    std::optional<SignalClient> client;
    ConnPtr conn;

    void SetUp() override {
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("VELORAN_CONFIG", std::nullopt);
        env.set("DISPLAY", std::nullopt);
        env.set("VELORAN_NAME", "pc");
        auto c = rt.run(SignalClient::connect(svc.url("/ws")));
        ASSERT_TRUE(c) << c.error().full();
        client.emplace(std::move(c).value());
        conn = svc.next_connection();
        ASSERT_TRUE(conn);
    }

    void store(const AgentConfig& cfg) { ASSERT_TRUE(cfg.save()); }
    AgentConfig with_token(bool unattended = false) {
        AgentConfig c = AgentConfig::defaults();
        c.user = "ana";
        c.token = "T1";
        c.unattended = unattended;
        return c;
    }
    std::shared_ptr<SessionState> state(const AgentConfig& cfg) {
        return SessionState::make(cfg, {capture::DisplayInfo{"0", "Monitor 1", 800, 600, 0, 0, true}});
    }
    common::Status handle(const std::shared_ptr<SessionState>& st, const Json& msg) {
        return rt.run(handle_signal(*client, st, msg));
    }
    // Nothing arrives at the service for a moment.
    bool silent() { return !conn->next_message(milliseconds(300)); }
};

}  // namespace

TEST_F(DispatchFixture, TypesThatAreNotHandledChangeNothing) {
    auto st = state(with_token());
    for (const Json& m : {Json{{"t", 5}}, Json{{"x", 1}}, Json{{"t", "peer-joined"}}, Json{{"t", "audit"}, {"line", 3}},
                          Json{{"t", "hello"}, {"role", "viewer"}}, Json{{"t", "signal"}, {"data", {{"kind", "bye"}}}}})
        EXPECT_TRUE(handle(st, m)) << m.dump();
    EXPECT_TRUE(silent());
    EXPECT_FALSE(std::filesystem::exists(AgentStatus::path()));
}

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

TEST_F(DispatchFixture, CallOkRecordsTheViewerAndAsksForRelays) {
    store(with_token());
    auto st = state(with_token());
    EXPECT_TRUE(handle(st, {{"t", "call-ok"}, {"viewerUid", "v-1"}}));
    EXPECT_EQ(conn->next_message()->text, R"({"t":"turn","token":"T1"})");
    EXPECT_TRUE(handle(st, {{"t", "call-ok"}, {"viewerUid", 7}}));
    EXPECT_EQ(conn->next_message()->text, R"({"t":"turn","token":"T1"})");
    EXPECT_EQ(st->viewer_id.get(), "v-1");

    AgentConfig no_token = AgentConfig::defaults();
    store(no_token);
    auto r = handle(st, {{"t", "call-ok"}, {"viewerUid", "v-2"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
}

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

TEST_F(DispatchFixture, RegistrationReplyWithoutSecretWritesNothing) {
    store(with_token());
    const auto before = read_text(AgentConfig::path());
    auto st = state(with_token());
    auto r = handle(st, {{"t", "device-register"}, {"deviceId", "d"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deviceSecret");
    EXPECT_EQ(read_text(AgentConfig::path()), before);
    r = handle(st, {{"t", "device-register"}, {"deviceSecret", "s"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deviceId");
}

TEST_F(DispatchFixture, RegistrationReplyTakesTheSessionTokenFirst) {
    AgentConfig stored = with_token();
    stored.token = "from-file";
    store(stored);
    auto st = state(with_token());  // the session started with T1
    EXPECT_TRUE(handle(st, {{"t", "device-register"}, {"deviceId", "d"}, {"deviceSecret", "s"}}));
    auto hello = conn->wait_for("host-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json["token"], "T1");
    EXPECT_EQ(hello->json["displays"].dump(), R"([{"h":600,"id":"0","name":"Monitor 1","primary":true,"w":800}])");
    EXPECT_EQ(conn->wait_for("set-unattended")->text, R"({"enabled":false,"t":"set-unattended","token":"T1"})");
    EXPECT_EQ(AgentConfig::load()->deviceId, "d");
    EXPECT_EQ(AgentConfig::load()->token, "T1");
}

TEST_F(DispatchFixture, AuthWithoutTokenAndCallWithoutStoredTokenFail) {
    auto st = state(AgentConfig::defaults());
    auto r = handle(st, {{"t", "auth"}, {"rez", "ok"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
    r = handle(st, {{"t", "auth"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "auth failed: ");
    EXPECT_EQ(AgentStatus::load().error, "auth failed: ");
    r = handle(st, {{"t", "call"}, {"from", "v"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token");
}

TEST_F(DispatchFixture, CallWithoutADisplayIsRejected) {
    store(with_token());
    auto st = state(with_token());
    EXPECT_TRUE(handle(st, {{"t", "call"}, {"from", "v-1"}, {"user", "ana"}}));
    auto reply = conn->wait_for("call-reject");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"t":"call-reject","token":"T1","viewerUid":"v-1"})");
}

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
