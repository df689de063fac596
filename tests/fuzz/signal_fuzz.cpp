// One message of the signalling service through what the host's dispatcher reads of it before
// anything is sent or started: the strict reader, the fields of each type, a "turn" record as
// the ICE server list of an answer (checked and rendered, names not looked up), a viewer's
// candidate and the SDP of an offer as the WebRTC stack reads and answers it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/core/json.h"
#include "common/rtc/rtc.h"
// the stack's own SDP and ICE readers, past its public interface
#define COMMON_INTERNALS
#include "common/rtc/detail/connection.h"
#include "fuzz_check.h"
#include "host/peer/peer_session.h"

namespace rtc = common::rtc;
using common::Json;

namespace {

void read_ice_record(const Json& credentials) {
    const auto servers = veloran::peer::ice_servers({credentials});
    FUZZ_CHECK(!servers.empty());
    auto urls = rtc::detail::parse_ice_servers(servers);
    if (!urls) return;
    std::map<std::string, std::string> literal;
    for (const auto& u : *urls) {
        FUZZ_CHECK(!u.host.empty() && u.port != 0);
        if (rtc::detail::is_ip_literal(u.host)) literal[u.host] = u.host;
    }
    const auto ice = rtc::detail::build_stack_ice(*urls, literal);
    if (ice.stun_server) FUZZ_CHECK(ice.stun_server->starts_with("stun://"));
    for (const auto& t : ice.turn_servers) FUZZ_CHECK(t.starts_with("turn://") || t.starts_with("turns://"));
}

void read_candidate(const Json& cand) {
    auto c = rtc::candidate_from_json(cand);
    if (!c) return;
    (void)rtc::detail::candidate_parses(c->candidate);
    auto back = rtc::candidate_from_json(rtc::candidate_to_json(*c));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->candidate == c->candidate && back->sdpMid == c->sdpMid &&
               back->sdpMLineIndex == c->sdpMLineIndex && back->usernameFragment == c->usernameFragment);
}

void read_sdp(const std::string& text) {
    namespace dc = rtc::detail::dc;
    auto offer = rtc::sdp::parse(text);
    if (!offer) return;
    auto remote = dc::read_transport(*offer, false);
    if (!remote) return;
    dc::AnswerMedia media;
    media.choice = dc::choose_media(*offer);
    if (media.choice) FUZZ_CHECK(media.choice->mline < offer->media.size() && offer->media[media.choice->mline].kind == "video");
    media.ssrc = 1;
    media.cname = media.stream_id = media.track_id = "x";
    dc::TransportSdp local;
    local.ufrag = "ufrag";
    local.pwd = "password-password-pw";
    local.fingerprint_alg = "sha-256";
    local.fingerprint = "AB:CD";
    local.setup = "active";
    local.mid = remote->mid;
    // whatever was offered, the answer reads back with the transport it was given
    auto answer = rtc::sdp::parse(dc::with_candidates(dc::answer_to(*offer, local, media, 1), remote->candidates, true));
    FUZZ_CHECK(answer.ok());
    FUZZ_CHECK(answer->media.size() == offer->media.size());
    if (!answer->has("group")) return;  // nothing offered that the stack carries
    auto back = dc::read_transport(*answer, false);
    FUZZ_CHECK(back.ok() && back->ufrag == local.ufrag && back->fingerprint == local.fingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = common::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& msg = *parsed;
    (void)common::get_string(msg, "t");
    for (const char* key : {"rez", "token", "user", "deviceId", "deviceSecret", "reason", "role", "line", "from",
                            "name", "viewerUid"})
        (void)common::get_text(msg, key);
    if (const Json* credentials = common::member(msg, "kred"); credentials && !credentials->is_null()) read_ice_record(*credentials);

    const Json* d = common::member(msg, "data");
    const Json sig = d ? *d : Json::object();
    (void)common::get_text(sig, "kind");
    if (const Json* cand = common::member(sig, "candidate")) read_candidate(*cand);
    if (const Json* offer = common::member(sig, "sdp")) {
        if (offer->is_string()) read_sdp(offer->get<std::string>());
        else if (auto text = common::get_string(*offer, "sdp")) read_sdp(*text);
    }
    (void)common::to_message(msg);
    return 0;
}
