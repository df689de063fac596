// The SDP reader on any text, as a remote offer or answer reaches it: read or refused, never
// crashes; what it accepts is within the limits and comes back the same through the writer,
// and the helpers the stack runs on it keep to the description they were given.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/rtc/sdp.h"
#include "fuzz_check.h"

namespace sdp = common::rtc::sdp;

namespace {

// The writer's text with a fixed origin in place of the one it would make up.
std::string text_of(sdp::Description d) {
    if (d.origin.empty()) d.origin = "- 0 0 IN IP4 127.0.0.1";
    return sdp::write(d);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void check_helpers(const sdp::Description& d) {
    const std::size_t n = d.media.size();
    std::optional<std::size_t> first_video;
    for (std::size_t i = 0; i < n; ++i) {
        const sdp::Media& m = d.media[i];
        if (m.kind == "video" && !first_video) first_video = i;
        const auto cs = sdp::codecs(m);
        FUZZ_CHECK(cs.size() <= 128 && cs.size() <= m.formats.size());
        bool seen[128] = {};
        for (const auto& c : cs) {
            FUZZ_CHECK(c.payload >= 0 && c.payload < 128 && !seen[c.payload]);
            seen[c.payload] = true;
            FUZZ_CHECK(std::find(m.formats.begin(), m.formats.end(), std::to_string(c.payload)) != m.formats.end());
        }
        for (auto v : m.values("extmap")) {
            const auto sp = v.find(' ');
            if (sp == std::string_view::npos) continue;
            std::string_view uri = v.substr(sp + 1);
            uri = uri.substr(0, uri.find(' '));
            if (auto id = sdp::extmap_id(m, uri)) FUZZ_CHECK(*id >= 1 && *id <= 14);
        }
        for (auto v : m.values("candidate")) (void)sdp::candidate_parses(v);
        if (auto mid = m.value("mid")) {
            auto at = sdp::mline_of_mid(d, *mid);
            FUZZ_CHECK(at && *at <= i && d.media[*at].value("mid") == *mid);
        }
        for (const char* key : {"ice-ufrag", "ice-pwd", "fingerprint", "setup"}) {
            const auto v = d.media_or_session(i, key);
            FUZZ_CHECK(v == (m.has(key) ? m.value(key) : d.value(key)));
        }
    }
    FUZZ_CHECK(d.media_or_session(n, "ice-ufrag") == d.value("ice-ufrag"));
    if (auto h = sdp::choose_h264(d)) {
        FUZZ_CHECK(first_video && h->mline == *first_video);
        bool named = false;
        for (const auto& c : sdp::codecs(d.media[h->mline]))
            if (c.payload == h->payload) named = iequals(c.name, "H264");
        FUZZ_CHECK(named);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const sdp::Limits limits;
    auto d = sdp::parse(text, limits);
    // tight limits too, so that each refusal is reached by inputs of a fuzzer's size
    const sdp::Limits tight{.max_text = 2048, .max_line = 128, .max_media = 3, .max_attributes = 12};
    auto small = sdp::parse(text, tight);
    if (small) {
        FUZZ_CHECK(d.ok());
        FUZZ_CHECK(text_of(*small) == text_of(*d));
    }
    if (!d) {
        FUZZ_CHECK(!d.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(d->media.size() <= limits.max_media && d->attributes.size() <= limits.max_attributes);
    for (const auto& m : d->media) {
        FUZZ_CHECK(!m.kind.empty() && !m.protocol.empty() && !m.formats.empty());
        FUZZ_CHECK(m.attributes.size() <= limits.max_attributes);
        for (const auto& a : m.attributes) FUZZ_CHECK(!a.key.empty() && a.key.find(':') == std::string::npos);
    }

    // the writer's text reads back to itself; it may be a little longer (o=, s=, t= made up)
    const std::string out = text_of(*d);
    sdp::Limits roomy = limits;
    roomy.max_text = std::max(out.size(), limits.max_text);
    roomy.max_line = limits.max_line + 64;
    auto again = sdp::parse(out, roomy);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(text_of(*again) == out);
    FUZZ_CHECK(again->media.size() == d->media.size() && again->attributes.size() == d->attributes.size());
    for (std::size_t i = 0; i < d->media.size(); ++i) {
        FUZZ_CHECK(again->media[i].attributes.size() == d->media[i].attributes.size());
        FUZZ_CHECK(again->media[i].formats == d->media[i].formats);
    }

    check_helpers(*d);
    return 0;
}
