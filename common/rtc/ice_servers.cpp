// The ICE servers of a connection: the public STUN host first, then those of the service's TURN
// records.
#include "common/rtc/ice_servers.h"

#include "common/os/os.h"

namespace common::ice {

// An environment variable set to an empty string counts as unset, so the built-in host is used.
std::string stun_host(const char* env_var) {
    if (auto v = os::env(env_var); v && !v->empty()) return *v;
    return kDefaultStunHost;
}

std::vector<rtc::IceServer> from_records(const std::string& stun_host, const std::vector<Json>& records,
                                         RecordUrls how) {
    // The public STUN server always comes first, without credentials and on port 3478: a host "h"
    // gives "stun:h:3478".
    std::vector<rtc::IceServer> list{rtc::IceServer{{"stun:" + stun_host + ":3478"}, "", ""}};
    for (const auto& r : records) {
        const Json* urls = member(r, "urls");
        if (!urls || !urls->is_array()) continue;
        // A "turns:" url does not start with "turn:", so under StunTurnApart it lands in neither
        // list and is dropped; given keeps every text url in its order.
        std::vector<std::string> given, stun, relay;
        for (const auto& u : *urls) {
            if (!u.is_string()) continue;
            const auto& s = u.get_ref<const std::string&>();
            given.push_back(s);
            if (s.starts_with("stun:")) stun.push_back(s);
            else if (s.starts_with("turn:")) relay.push_back(s);
        }
        if (how == RecordUrls::AsGiven) {
            // The record's username and credential go with every url here, the "stun:" ones too.
            list.push_back(rtc::IceServer{std::move(given), get_text(r, "username"), get_text(r, "credential")});
            continue;
        }
        // Under StunTurnApart one record adds zero, one or two servers, and only the relay one
        // carries credentials.
        if (!stun.empty()) list.push_back(rtc::IceServer{std::move(stun), "", ""});
        if (!relay.empty())
            list.push_back(rtc::IceServer{std::move(relay), get_text(r, "username"), get_text(r, "credential")});
    }
    return list;
}

}  // namespace common::ice
