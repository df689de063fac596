// The stack's common entry points: candidates as JSON and their form, and the ICE list in the
// URI form a stack takes.
#include <algorithm>
#include <cctype>

#include "common/rtc/detail/stack.h"

namespace common::rtc {

namespace {

// True only for a run of 1 to max_len ASCII digits: with max_len 3, "120" passes while "" and
// "1200" fail. The cast to unsigned char keeps std::isdigit defined for bytes above 127.
bool all_digits(std::string_view s, std::size_t max_len) {
    return !s.empty() && s.size() <= max_len &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Byte-by-byte comparison that ignores case through std::tolower; strings of different lengths are
// never equal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

Json candidate_to_json(const CandidateInit& c) {
    Json j = Json::object();
    j["candidate"] = c.candidate;
    // Optional fields that are absent are written as JSON null, so all four keys are always
    // present.
    j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
    j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
    j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
    return j;
}

// Only "candidate" is required. The other keys may be missing or null and are then left empty, but
// a present value of the wrong type rejects the whole object.
Result<CandidateInit> candidate_from_json(const Json& v) {
    if (!v.is_object()) return Error("candidate is not an object");
    CandidateInit c;
    const Json* cand = member(v, "candidate");
    if (!cand || !cand->is_string()) return Error("candidate.candidate is not a string");
    c.candidate = cand->get<std::string>();
    auto opt_string = [&](const char* key, std::optional<std::string>& out) -> Status {
        const Json* m = member(v, key);
        if (!m || m->is_null()) return ok();
        if (!m->is_string()) return Error(std::string("candidate.") + key + " is not a string");
        out = m->get<std::string>();
        return ok();
    };
    if (auto s = opt_string("sdpMid", c.sdpMid); !s) return s.error();
    if (auto s = opt_string("usernameFragment", c.usernameFragment); !s) return s.error();
    if (const Json* m = member(v, "sdpMLineIndex"); m && !m->is_null()) {
        // as_u16 decides the range; a value it refuses, such as a negative or fractional number,
        // makes the parse fail.
        auto idx = as_u16(*m);
        if (!idx) return Error("candidate.sdpMLineIndex is not an unsigned 16-bit integer");
        c.sdpMLineIndex = *idx;
    }
    return c;
}

// Blocks the calling thread for at most resolve_bound, then builds the list from whatever
// wait_blocking returns by that deadline.
Result<StackIce> stack_ice(const std::vector<IceServer>& servers, std::chrono::milliseconds resolve_bound) {
    auto urls = detail::parse_ice_servers(servers);
    if (!urls) return urls.error();
    auto res = detail::HostResolution::start(*urls);
    auto resolved = res->wait_blocking(std::chrono::steady_clock::now() + resolve_bound);
    return detail::build_stack_ice(*urls, resolved);
}

Task<void> VideoTrack::wait_ended() {
    // a track that never ends: waits until the wait is cancelled
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace detail {

// Expects "foundation component transport priority address port typ type" after an optional "a="
// and "candidate:" prefix. The address (tok[4]) is not checked, and any tokens after the eighth,
// such as extensions, are ignored.
bool candidate_parses(std::string_view text) {
    if (text.starts_with("a=")) text.remove_prefix(2);
    if (text.starts_with("candidate:")) text.remove_prefix(10);
    std::vector<std::string_view> tok;
    // Splits on single spaces, and the empty tokens that doubled spaces produce are dropped, so "1
    // 1" gives two tokens.
    while (!text.empty()) {
        auto sp = text.find(' ');
        std::string_view t = text.substr(0, sp);
        if (!t.empty()) tok.push_back(t);
        if (sp == std::string_view::npos) break;
        text.remove_prefix(sp + 1);
    }
    if (tok.size() < 8) return false;
    if (tok[0].size() > 32) return false;
    if (!all_digits(tok[1], 3)) return false;
    if (!std::all_of(tok[2].begin(), tok[2].end(), [](unsigned char c) { return std::isalnum(c); })) return false;
    if (!all_digits(tok[3], 10)) return false;
    // Five digits allow up to 99999, so the value is also checked; std::stoul cannot throw here
    // because the token is one to five digits.
    if (!all_digits(tok[5], 5) || std::stoul(std::string(tok[5])) > 65535) return false;
    if (!iequals(tok[6], "typ")) return false;
    static const char* types[] = {"host", "srflx", "prflx", "relay"};
    return std::any_of(std::begin(types), std::end(types), [&](const char* t) { return iequals(tok[7], t); });
}

}  // namespace detail
}  // namespace common::rtc
