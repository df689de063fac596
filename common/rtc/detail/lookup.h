// Look-ups of ICE server host names: a few threads at a time for the whole process and a few
// names per server list, since getaddrinfo cannot be cancelled and a list comes from outside.
#pragma once

#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace common::rtc::detail {

inline constexpr unsigned kMaxLookups = 8;              // threads looking up at once
inline constexpr std::size_t kMaxLookupNames = 16;      // distinct names taken from one list
inline constexpr std::size_t kMaxQueuedLookups = 64;    // names waiting for a thread
// A name that waited this long for a thread is given up: every wait for it has ended.
inline constexpr std::chrono::seconds kQueuedLookupLife{5};

struct LookupCounts {
    unsigned running = 0;  // threads in flight
    unsigned peak = 0;     // most threads in flight at once so far
    std::size_t queued = 0;
};
LookupCounts lookup_counts();

// The look-up the threads run: an address for the host, or none. Empty: getaddrinfo. Tests
// put a slow one here to hold threads in flight.
using Lookup = std::function<std::optional<std::string>(const std::string& host)>;
void set_lookup(Lookup lookup);

}  // namespace common::rtc::detail
