// One frame of the file agent's signalling service through what the session reads of it: the
// strict reader, the peer records of "hello" and "peer-joined", the fields of each type, and the
// relayed "rtc" payloads (descriptions as the WebRTC wrapper parses them, candidates).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/connections.h"
#include "agent/runtime.h"
#include "common/core/json.h"
#include "fuzz_check.h"

namespace rtc = tamsic_agent::connections;
namespace runtime = tamsic_agent::runtime;
using common::Json;

namespace {

void read_payload(const Json& payload) {
    (void)common::get_string(payload, "kind");
    if (const Json* sdp = common::member(payload, "sdp")) {
        auto offer = rtc::parse_offer(*sdp);
        auto answer = rtc::parse_answer(*sdp);
        FUZZ_CHECK(offer.ok() == answer.ok());
        if (offer) FUZZ_CHECK(offer->type == "offer" && answer->type == "answer" && offer->sdp == answer->sdp);
    }
    if (const Json* cand = common::member(payload, "cand")) {
        auto c = common::rtc::candidate_from_json(*cand);
        if (c) {
            auto back = common::rtc::candidate_from_json(common::rtc::candidate_to_json(*c));
            FUZZ_CHECK(back.ok() && back->candidate == c->candidate);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = common::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& msg = *parsed;
    for (const char* key : {"t", "auth", "token", "user", "reason", "uid", "name", "from"})
        (void)common::get_text(msg, key);
    const Json* peers = common::member(msg, "peers");
    const auto list = runtime::parse_peers(peers);
    FUZZ_CHECK(list.size() <= (peers && peers->is_array() ? peers->size() : 0));
    if (const Json* peer = common::member(msg, "peer")) {
        // a field that is missing or no string takes its default
        const auto p = runtime::parse_peer(*peer);
        const Json none = Json::object();
        const Json& obj = peer->is_object() ? *peer : none;
        FUZZ_CHECK(p.uid == common::get_text(obj, "uid"));
        FUZZ_CHECK(p.name == common::get_string(obj, "name").value_or("?"));
        FUZZ_CHECK(p.via == common::get_string(obj, "via").value_or("net"));
    }
    if (const Json* d = common::member(msg, "data")) {
        (void)common::get_string(*d, "t");
        if (const Json* payload = common::member(*d, "payload")) read_payload(*payload);
    }
    if (const Json* turn = common::member(msg, "turn")) {
        const auto servers = rtc::ice_from_turn(*turn);
        FUZZ_CHECK(!servers.empty() && servers.size() <= 3);
    }
    return 0;
}
