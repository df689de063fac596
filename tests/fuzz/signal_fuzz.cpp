// One message of the signalling service through what the host's dispatcher reads of it before
// anything is sent or started: the strict reader, the fields of each type, a "turn" record as
// the ICE server list of an answer (checked and rendered, names not looked up), a viewer's
// candidate and the SDP of an offer as the WebRTC wrapper reads them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/json.h"
#include "common/rtc.h"
// the wrapper's own SDP and ICE readers, past its public interface
#define COMMON_INTERNALS
#include "common/internal/rtc_impl.h"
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
    auto sdp = rtc::detail::parse_sdp(text);
    if (!sdp) return;
    GstSDPMessage* m = sdp->get();
    if (auto h = rtc::detail::choose_h264(m)) FUZZ_CHECK(h->mline < gst_sdp_message_medias_len(m));
    for (unsigned i = 0; i < std::min(gst_sdp_message_medias_len(m) + 1, 16u); ++i) {
        if (auto mid = rtc::detail::media_mid(m, i)) (void)rtc::detail::mline_of_mid(m, *mid);
        (void)rtc::detail::media_ufrag(m, i);
    }
    rtc::detail::add_max_message_size(m);
    (void)rtc::detail::sdp_text(m);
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
