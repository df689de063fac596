// Two real `tamsic` agents and a scripted third peer on the test signalling service: the
// connections of one session are kept apart by peer.
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/scripted_peer.h"
#include "support/signal_service.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;

namespace {

// When `from` sent its first "signal" to `to` whose payload kind is `kind`.
std::optional<Clock::time_point> sent_at(const ConnPtr& from, const std::string& to, const std::string& kind) {
    for (const auto& m : from->messages())
        if (m.type() == "signal" && m.json["to"] == to && m.json["data"]["payload"]["kind"] == kind) return m.at;
    return std::nullopt;
}

}  // namespace

TEST(AgentSessionPeers, AnOfferFromAThirdPeerBeforeTheAnswerLeavesTheDialAlone) {
    TestRuntime rt;
    SignalService svc;
    svc.use_agents();
    AgentProcess alpha, beta;
    alpha.write_settings({.name = "alpha"});
    beta.write_settings({.name = "beta"});
    alpha.start(svc.url("/ws"));
    // a STUN server that never answers holds beta's gathering, and with it its answer, for a while
    beta.start(svc.url("/ws"), {{"TAMSIC_STUN", "198.18.0.2"}});
    ConnPtr alpha_conn = svc.wait_agent("alpha");
    ConnPtr beta_conn = svc.wait_agent("beta");
    ASSERT_TRUE(alpha_conn && beta_conn);
    auto mallory = rt.run(ScriptedPeer::join(svc.url("/ws"), "mallory"));
    ASSERT_TRUE(mallory) << mallory.error().full();
    auto offerer = rt.run(make_offerer());
    ASSERT_TRUE(offerer) << offerer.error().full();
    ASSERT_TRUE(alpha.wait_state([](const Json& s) { return s["peers"].size() == 2; })) << alpha.state_text();

    write_text(alpha.scratch() / "one.txt", "for beta only");
    ASSERT_TRUE(alpha.command(
        common::to_message(Json{{"t", "send"}, {"peerUid", "beta"}, {"paths", {(alpha.scratch() / "one.txt").string()}}})));
    ASSERT_TRUE(eventually([&] { return sent_at(alpha_conn, "beta", "offer").has_value(); })) << alpha.out();
    ASSERT_TRUE(rt.run((*mallory)->signal("alpha", description_payload("offer", offerer->sdp))));

    EXPECT_TRUE(alpha.wait_output("Tamsic: Poslano → beta", 60s)) << alpha.out();
    EXPECT_EQ(read_text(beta.sync_dir() / "one.txt"), "for beta only");
    // the case at hand: mallory's offer reached alpha, and was answered, before beta's answer
    auto offer_at = sent_at(svc.find("mallory"), "alpha", "offer");
    auto answer_at = sent_at(beta_conn, "alpha", "answer");
    ASSERT_TRUE(offer_at && answer_at);
    EXPECT_LT(*offer_at, *answer_at);
    EXPECT_TRUE(rt.run((*mallory)->wait_signal("answer"))) << alpha.out();
    EXPECT_EQ(alpha.out().find("apply_answer"), std::string::npos) << alpha.out();
}
