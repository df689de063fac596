// The ICE servers of a connection: the public STUN host first, then those of the service's TURN
// records.
#pragma once

#include <string>
#include <vector>

#include "common/core/json.h"
#include "common/rtc/rtc.h"

namespace common::ice {

inline constexpr const char* kDefaultStunHost = "stun.cloudflare.com";

// The public STUN host: the environment variable `env_var` when set and not empty, else the
// built-in one.
std::string stun_host(const char* env_var);

// How the urls of one TURN record become servers.
enum class RecordUrls {
    AsGiven,        // one server with every text url and the record's credentials
    StunTurnApart,  // the "stun:" urls without credentials, the "turn:" ones with them; others dropped
};

// "stun:<stun_host>:3478" first, then each record's servers. A record without a "urls" array is
// passed over; credentials missing or not text read as empty.
std::vector<rtc::IceServer> from_records(const std::string& stun_host, const std::vector<Json>& records,
                                         RecordUrls how);

}  // namespace common::ice
