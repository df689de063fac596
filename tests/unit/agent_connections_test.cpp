// The agent's connections: ICE server lists from the service's TURN records (and the built-in STUN host), descriptions read from signalling payloads.
#include <gtest/gtest.h>

#include "agent/connections.h"
#include "common/core/log.h"
#include "support/env.h"

using namespace tamsic_agent;
using common::Json;

namespace {

// Flattens a server list to "[url url |user|credential]" per server, so a whole list compares as
// one string.
std::string describe(const std::vector<connections::IceServer>& list) {
    std::string out;
    for (const auto& s : list) {
        out += "[";
        for (const auto& u : s.urls) out += u + " ";
        out += "|" + s.username + "|" + s.credential + "]";
    }
    return out;
}

}  // namespace

TEST(AgentIce, ServerListFromTurnData) {
    testsupport::ScopedEnv env("TAMSIC_STUN", "stun.example.test");
    // Traced cases: with no TURN data only the built-in STUN host on port 3478 remains; stun: URLs
    // become a server without credentials; turn: URLs share username and credential, while the
    // turns: URL and the number 7 are dropped; a string urls or a missing credential yields only
    // the built-in server; a non-string username becomes empty; uppercase STUN and stuns: are
    // dropped.
    struct Case {
        std::optional<Json> turn;
        std::string want;
    } cases[] = {
        {std::nullopt, "[stun:stun.example.test:3478 ||]"},
        {Json{{"urls", {"turn:t1:3478", "stun:s1:3478", "turns:t2:5349", 7, "turn:t3:3478?transport=tcp"}},
              {"username", "u"},
              {"credential", "c"}},
         "[stun:stun.example.test:3478 ||][stun:s1:3478 ||][turn:t1:3478 turn:t3:3478?transport=tcp |u|c]"},
        {Json{{"urls", "turn:t1:3478"}, {"username", "u"}}, "[stun:stun.example.test:3478 ||]"},
        {Json{{"urls", {"turn:t1:3478"}}, {"username", 5}, {"credential", "c"}}, "[stun:stun.example.test:3478 ||][turn:t1:3478 ||c]"},
        {Json{{"urls", {"STUN:s1", "stuns:x"}}}, "[stun:stun.example.test:3478 ||]"},
    };
    for (const auto& k : cases) EXPECT_EQ(describe(connections::ice_from_turn(k.turn)), k.want) << (k.turn ? k.turn->dump() : "none");
}

TEST(AgentIce, BuiltInStunHostWhenTheVariableIsEmpty) {
    testsupport::ScopedEnv env("TAMSIC_STUN", "");
    // An empty variable counts as unset and gives the built-in host.
    EXPECT_EQ(connections::stun_host(), "stun.cloudflare.com");
}

TEST(AgentDescriptions, OnlyAStringSdpIsReadAndItsTypeIsIgnored) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                             "a=ice-ufrag:u1\r\na=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1p1\r\n";
    const std::string fingerprint = "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
    const std::string sdp = head + data + fingerprint;
    // The payload's type is ignored: "answer" in, type "offer" out, with the SDP text passed
    // through unchanged.
    auto offer = connections::parse_offer(Json{{"type", "answer"}, {"sdp", sdp}});
    ASSERT_TRUE(offer) << offer.error().full();
    EXPECT_EQ(offer->type, "offer");
    EXPECT_EQ(offer->sdp, sdp);
    // A missing or non-string sdp, or a payload that is not an object, fails naming the field
    // "offer.sdp"; well-formed SDP still fails without a fingerprint, with a video m-line, or with
    // the older "DTLS/SCTP" protocol.
    struct Case {
        Json v;
        const char* err;
    } cases[] = {
        {Json::object(), "offer.sdp"},
        {Json{{"type", "offer"}}, "offer.sdp"},
        {Json(sdp), "offer.sdp"},
        {Json{{"sdp", 5}}, "offer.sdp"},
        // the agent's connection carries one data channel, DTLS-checked
        {Json{{"sdp", head + data}}, "the description has no DTLS fingerprint"},
        {Json{{"sdp", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + data + fingerprint}},
         "a data-only connection takes no video m-line"},
        {Json{{"sdp", head + "m=application 9 DTLS/SCTP 5000\r\n" + data.substr(data.find("c=")) + fingerprint}},
         "unsupported data m-line protocol \"DTLS/SCTP\""},
    };
    for (const auto& k : cases) {
        auto r = connections::parse_offer(k.v);
        ASSERT_FALSE(r) << k.v.dump();
        EXPECT_EQ(r.error().message(), k.err);
    }
    // parse_answer applies the same field rule under "answer.sdp", and text that does not parse as
    // SDP fails too.
    EXPECT_EQ(connections::parse_answer(Json::object()).error().message(), "answer.sdp");
    EXPECT_FALSE(connections::parse_answer(Json{{"sdp", "not sdp at all"}}));
}

TEST(AgentSignal, PayloadsTravelInTheRtcWrapperWithSortedKeys) {
    // rtc_signal wraps the payload as data.payload with t "rtc", inside a "signal" message
    // addressed to b1; to_message serialises the keys in sorted order at every level, as the
    // expected string shows.
    Json m = connections::rtc_signal("b1", Json{{"kind", "ice"}, {"cand", {{"candidate", "candidate:1"}}}});
    EXPECT_EQ(common::to_message(m),
              R"({"data":{"payload":{"cand":{"candidate":"candidate:1"},"kind":"ice"},"t":"rtc"},"t":"signal","to":"b1"})");
}
