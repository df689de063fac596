// The real `tamsic` against the test signalling service: logins, the peer list, the session's
// ends and pauses, and the window's commands, observed on the wire and in the agent's files.
#include <gtest/gtest.h>

#include "agent/ipc.h"
#include "support/agent_process.h"
#include "support/signal_service.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The first frame of a connection, as sent.
std::string first_text(const ConnPtr& c) {
    auto m = c ? c->next_message() : std::nullopt;
    return m ? m->text : std::string("<none>");
}

// Entries become "uid=name" so a comparison checks order, uids and names together.
std::vector<std::string> peer_uids(const Json& state_json) {
    std::vector<std::string> out;
    for (const auto& p : state_json["peers"]) out.push_back(p["uid"].get<std::string>() + "=" + p["name"].get<std::string>());
    return out;
}

struct AgentSession : ::testing::Test {
    SignalService svc;
    AgentProcess agent;
    void SetUp() override { svc.use_agents(); }
    void start(std::map<std::string, std::optional<std::string>> env = {}) { agent.start(svc.url("/ws"), std::move(env)); }
    // Uses EXPECT, not ASSERT, so the returned connection may be null.
    ConnPtr online(const std::string& uid = "a1") {
        auto c = svc.wait_agent(uid);
        EXPECT_TRUE(c) << agent.out();
        EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["online"] == true; })) << agent.state_text();
        return c;
    }
};

}  // namespace

TEST(AgentJoin, EachLoginFormIsSentAsExactTextInTheFirstAndTheNextSession) {
    // Join frames are compared as exact text, keys sorted. A password is sent only with a stored
    // user, and a token earned by a hello replaces the stored one. In the last case the service
    // holds a different password for ana, so pw is refused and sent again.
    struct Case {
        const char* what;
        std::optional<std::string> user, token, pass;
        std::map<std::string, std::string> passwords;
        std::string first, second;
    } cases[] = {
        {"one-time password with a stored user, then the token it earned", "ana", "old", "pw", {},
         R"({"name":"a1","pass":"pw","t":"join","user":"ana"})", R"({"name":"a1","t":"join","token":"tok-ana"})"},
        {"a password without a stored user sends neither, nor the token", {}, "old", "pw", {},
         R"({"name":"a1","t":"join"})", R"({"name":"a1","t":"join","token":"old"})"},
        {"a stored token", "ana", "old", {}, {}, R"({"name":"a1","t":"join","token":"old"})",
         R"({"name":"a1","t":"join","token":"old"})"},
        {"no password and no token: anonymous", "ana", {}, {}, {}, R"({"name":"a1","t":"join"})",
         R"({"name":"a1","t":"join"})"},
        {"refused, then TAMSIC_PASS again with the stored user", "ana", {}, "pw", {{"ana", "other"}},
         R"({"name":"a1","pass":"pw","t":"join","user":"ana"})", R"({"name":"a1","pass":"pw","t":"join","user":"ana"})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SignalService svc;
        AutoAgents script;
        script.passwords = k.passwords;
        // The stored token "old" belongs to ana in every case.
        script.tokens = {{"old", "ana"}};
        svc.use_agents(script);
        AgentProcess agent;
        agent.write_settings({.name = "a1", .user = k.user, .token = k.token});
        std::map<std::string, std::optional<std::string>> env;
        if (k.pass) env["TAMSIC_PASS"] = *k.pass;
        agent.start(svc.url("/ws"), env);
        // The connection is taken before waiting for the login, so its first frame is the join
        // itself.
        auto c1 = svc.next_connection();
        EXPECT_EQ(first_text(c1), k.first);
        ASSERT_TRUE(svc.wait_agent("a1")) << agent.out();
        // the "hello" has been handled (and what it carried saved) once the agent shows it
        ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["online"] == true; }));
        // Closing forces a reconnect, whose first frame shows what the hello left saved.
        c1->close();
        auto c2 = svc.next_connection();
        EXPECT_EQ(first_text(c2), k.second);
    }
}

TEST_F(AgentSession, HelloStoresTokenAndUserAndPublishesTheLogin) {
    agent.write_settings({.name = "a1", .user = "ana"});
    start({{"TAMSIC_PASS", "pw"}});
    auto c = online();
    ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["user"] == "ana" && s["auth"] == "ok"; }));
    // tok-ana is the token the service's hello granted to ana.
    auto saved = common::parse_json(read_text(agent.agent_json()));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["token"], "tok-ana");
    EXPECT_EQ((*saved)["user"], "ana");

    // the exact file: field order, indent, [] for no peers, no final newline; read once, since
    // the agent rewrites it (with a new time) every cycle
    const std::string text = agent.state_text();
    auto parsed = common::parse_json(text);
    ASSERT_TRUE(parsed) << text;
    Json s = *parsed;
    // Only the expected fields are set; the timestamp is copied from the file because it changes
    // on each rewrite.
    tamsic_agent::ipc::StateFile want;
    want.online = true;
    want.user = "ana";
    want.auth = "ok";
    want.pid = static_cast<std::uint32_t>(agent.process().pid());
    want.updated = s["azurirano"].get<std::uint64_t>();
    EXPECT_EQ(text, tamsic_agent::ipc::state_text(want));

    // an empty token leaves the stored one; an empty user is stored
    c->send_json({{"t", "hello"}, {"auth", "bad-pass"}, {"token", ""}, {"user", ""}});
    ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["auth"] == "bad-pass"; }));
    EXPECT_TRUE(agent.state()["online"]);
    EXPECT_EQ(agent.state()["user"], "");
    // The refused login is also logged, with its auth value.
    EXPECT_TRUE(agent.wait_output("Tamsic — prijava: bad-pass"));
    saved = common::parse_json(read_text(agent.agent_json()));
    EXPECT_EQ((*saved)["token"], "tok-ana");
    EXPECT_EQ((*saved)["user"], "");
}

TEST_F(AgentSession, ThePeerListFollowsTheService) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    auto peers_are = [&](std::vector<std::string> want) {
        return agent.wait_state([&](const Json& s) { return peer_uids(s) == want; }, 10s);
    };
    // After the hello: a rename of an unknown uid changes nothing; a rejoin moves the uid to the
    // end with its new name; a peer given as text becomes an empty uid named "?"; a numeric uid in
    // peer-left or a join with no peer is ignored; a hello whose peers is an object rather than a
    // list empties the list.
    struct Step {
        Json msg;
        std::vector<std::string> peers;
    } steps[] = {
        {{{"t", "hello"}, {"peers", Json::array({{{"uid", "u1"}, {"name", "Ana"}}, {{"uid", "u2"}, {"name", "Bo"}},
                                                 {{"uid", "u1"}, {"name", "Ana2"}}})}},
         {"u2=Bo", "u1=Ana2"}},  // one entry per uid: a later one replaces it, at the end
        {{{"t", "peer-renamed"}, {"uid", "u1"}, {"name", "Anna"}}, {"u2=Bo", "u1=Anna"}},
        {{{"t", "peer-renamed"}, {"uid", "u9"}, {"name", "X"}}, {"u2=Bo", "u1=Anna"}},
        {{{"t", "peer-left"}, {"uid", "u1"}}, {"u2=Bo"}},
        {{{"t", "peer-joined"}, {"peer", {{"uid", "u3"}, {"name", "Cy"}}}}, {"u2=Bo", "u3=Cy"}},
        {{{"t", "peer-joined"}, {"peer", {{"uid", "u2"}, {"name", "Bob"}, {"via", "lan"}}}}, {"u3=Cy", "u2=Bob"}},
        {{{"t", "peer-joined"}, {"peer", "just text"}}, {"u3=Cy", "u2=Bob", "=?"}},
        {{{"t", "peer-left"}, {"uid", 5}}, {"u3=Cy", "u2=Bob", "=?"}},
        {{{"t", "peer-joined"}}, {"u3=Cy", "u2=Bob", "=?"}},
        {{{"t", "hello"}, {"peers", {{"uid", "x"}}}}, {}},
    };
    for (const auto& step : steps) {
        c->send_json(step.msg);
        EXPECT_TRUE(peers_are(step.peers)) << step.msg.dump() << "\n" << agent.state_text();
    }
    // a binary frame is read like a text one
    c->send_binary(R"({"t":"hello","auth":"ok","peers":[{"uid":"b1"}]})");
    EXPECT_TRUE(peers_are({"b1=?"}));
    // A peer without a name shows as "?" and without "via" as "net".
    EXPECT_EQ(agent.state()["peers"][0]["via"], "net");
}

TEST_F(AgentSession, ServiceErrorsAreShownAndTheSessionGoesOn) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    c->send_json({{"t", "error"}, {"reason", "slow-down"}});
    // A reason shows in greska while the agent stays online; one without a reason shows as
    // "error", and a later hello clears it.
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["greska"] == "slow-down" && s["online"] == true; }));
    c->send_json({{"t", "error"}});
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["greska"] == "error"; }));
    EXPECT_TRUE(agent.wait_output("server error reason=\"error\""));
    c->send_json({{"t", "hello"}, {"auth", "ok"}});
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["greska"] == ""; }));
    // No error frame ends the session.
    EXPECT_FALSE(c->closed());
}

TEST_F(AgentSession, TheFirstPingFollowsTheJoin) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = svc.next_connection();
    ASSERT_TRUE(c);
    auto join = c->next_message();
    auto ping = c->next_message();
    ASSERT_TRUE(join && ping);
    EXPECT_EQ(join->type(), "join");
    // The ping is the very next frame, not one sent after a delay.
    EXPECT_EQ(ping->text, R"({"t":"ping"})");
}

// Unlike frames whose relayed data is bad, a frame that is not JSON at all ends the session.
TEST_F(AgentSession, AFrameThatIsNotJsonFailsTheSessionAndItIsRetriedAfterThreeSeconds) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    auto failed_at = Clock::now();
    c->send_text("this is not json");
    ASSERT_TRUE(agent.wait_output("session error; retry in 3s"));
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["online"] == false && s["greska"] != ""; }));
    // Passing c excludes the failed connection, so only a new login counts.
    auto again = svc.wait_agent("a1", kSignalWait, c);
    ASSERT_TRUE(again);
    // 2800 ms rather than 3 s leaves room for timer and clock slack.
    EXPECT_GE(Clock::now() - failed_at, 2800ms);
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["online"] == true && s["greska"] == ""; }));
}

TEST_F(AgentSession, AClosedSessionReconnectsAfterTwoSecondsAndKeepsTheState) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    c->send_json({{"t", "hello"}, {"auth", "ok"}, {"peers", {{{"uid", "u1"}, {"name", "Ana"}}}}});
    ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["peers"].size() == 1; }));
    AutoAgents script;
    // Changed before the close, so the hello of the next session carries no peers.
    script.edit_hello = [](Json& h) { h.erase("peers"); };
    svc.use_agents(script);
    c->close();
    auto closed_at = Clock::now();
    ASSERT_TRUE(agent.wait_output("session ended; reconnect in 2s"));
    // During the 2 s pause the agent still shows itself online with the old list.
    EXPECT_TRUE(agent.state()["online"]);
    EXPECT_EQ(agent.state()["peers"].size(), 1u);
    auto again = svc.wait_agent("a1", kSignalWait, c);
    ASSERT_TRUE(again);
    EXPECT_GE(Clock::now() - closed_at, 1900ms);
    // The new session again opens with a join.
    EXPECT_EQ(again->next_message()->type(), "join");
    // the next "hello" replaces the list (here: with none)
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["peers"].empty(); }));
}

TEST_F(AgentSession, AnUnreachableServiceIsShownAsTheConnectError) {
    agent.write_settings({.name = "a1"});
    // Port 1 is assumed to have no listener, so the TCP connect fails.
    agent.start("ws://127.0.0.1:1/ws");
    // the cause shows too
    EXPECT_TRUE(agent.wait_state([](const Json& s) {
        return s["greska"].get<std::string>().starts_with("connect ws://127.0.0.1:1/ws: tcp connect 127.0.0.1:1: ") &&
               s["online"] == false;
    })) << agent.state_text();
    // The log carries the same cause after the retry notice.
    EXPECT_TRUE(agent.wait_output("session error; retry in 3s e=connect ws://127.0.0.1:1/ws: "));
}

TEST_F(AgentSession, AutoAcceptWithoutEnabledSwitchesSyncOffAndSaves) {
    agent.write_settings({.name = "a1"});
    start();
    online();
    // A command with no "enabled" field turns auto-accept off, as the saved false shows.
    ASSERT_TRUE(agent.command(R"({"t":"auto-accept"})"));
    EXPECT_TRUE(eventually([&] {
        auto j = common::parse_json(read_text(agent.agent_json()));
        return j && (*j)["autoAccept"] == false;
    }));
}

TEST_F(AgentSession, QuitEndsTheSessionForGoodWhileStanjeGoesOn) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    ASSERT_TRUE(agent.command(R"({"t":"quit"})"));
    EXPECT_TRUE(c->wait_closed(10s));
    auto before = agent.state()["azurirano"].get<std::uint64_t>();
    // No login for 4 s, longer than both the 2 s and 3 s retry pauses.
    EXPECT_FALSE(svc.wait_agent("a1", 4s, c)) << "no new session after quit";
    // The state file is still rewritten after quit, and online is not cleared.
    EXPECT_GT(agent.state()["azurirano"].get<std::uint64_t>(), before);
    EXPECT_TRUE(agent.state()["online"]);
    // later commands are still taken from the folder, and dropped
    EXPECT_TRUE(agent.command(R"({"t":"auto-accept","enabled":false})"));
    EXPECT_FALSE(svc.wait_agent("a1", 1s, c));
    EXPECT_TRUE(agent.process().running());
}

TEST_F(AgentSession, SendKeepsTheExistingPathsAndDialsThePeer) {
    agent.write_settings({.name = "a1"});
    start();
    auto c = online();
    c->send_json({{"t", "hello"}, {"auth", "ok"}, {"peers", {{{"uid", "b1"}, {"name", "Beta"}}}}});
    ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["peers"].size() == 1; }));
    write_text(agent.scratch() / "one.txt", "1");
    // Two missing paths around one real file: the log must count one file.
    std::string paths = "[\"" + (agent.scratch() / "missing-1").string() + "\",\"" + (agent.scratch() / "one.txt").string() +
                        "\",\"" + (agent.scratch() / "missing-2").string() + "\"]";
    ASSERT_TRUE(agent.command(R"({"t":"send","peerUid":"b1","paths":)" + paths + "}"));
    EXPECT_TRUE(agent.wait_output("slanje iz kontrolnog prozora primatelj=\"b1\" datoteka=1"));
    // candidates trickle ahead of the offer, which carries them all in its SDP
    std::optional<Received> offer;
    // Every frame before the offer must be an ICE candidate for b1; the loop stops at the offer.
    while (auto m = c->wait_for("signal")) {
        EXPECT_EQ(m->json["to"], "b1");
        EXPECT_EQ(m->json["data"]["t"], "rtc");
        const Json& payload = m->json["data"]["payload"];
        if (payload["kind"] == "offer") {
            offer = m;
            break;
        }
        ASSERT_EQ(payload["kind"], "ice");
        const Json& cand = payload["cand"];
        EXPECT_EQ(cand["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
        EXPECT_EQ(cand["sdpMid"], "");
        EXPECT_EQ(cand["sdpMLineIndex"], 0);
        EXPECT_TRUE(cand["usernameFragment"].is_null());
    }
    ASSERT_TRUE(offer);
    const Json& sdp = offer->json["data"]["payload"]["sdp"];
    EXPECT_EQ(sdp["type"], "offer");
    // The offer's SDP also carries candidates, so it stands without the trickled ones.
    EXPECT_NE(sdp["sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["poruka"] == "Veza otvorena, prijenos ide."; }));
}

TEST_F(AgentSession, CommandsThatCannotBeCarriedOutAreLogged) {
    agent.write_settings({.name = "a1"});
    start();
    online();
    struct Case {
        std::string command, log;
    } cases[] = {
        {R"({"t":"dance"})", "WARN tamsic_agent::ipc: nepoznata naredba naredba=\"dance\""},
        {R"({"t":"quit","t":"quit"})", "WARN tamsic_agent::ipc: neispravna naredba iz kontrolnog prozora e="},
        {R"({"t":"send","peerUid":"b1","paths":["/no/such/file"]})", "WARN tamsic_agent::ipc: send bez datoteka ili bez primatelja"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(agent.command(k.command)) << k.command;
        EXPECT_TRUE(agent.wait_output(k.log, 5s)) << k.command << "\n" << agent.out();
    }
    // None of the bad commands stops the process.
    EXPECT_TRUE(agent.process().running());
}
