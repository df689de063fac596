// SDP reader and writer. One pass over the text, each line looked at once; the payload helpers
// index the attributes by payload type in one pass too, so an m-line with thousands of
// formats and attributes costs no more than its length.
#include "common/rtc/sdp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <random>

namespace common::rtc::sdp {

namespace {

// Shared message for lines that break the "<letter>=<text>" shape; the cause built by bad_line
// says which line and why.
constexpr std::string_view kNotSdp = "SDP text does not parse";

// Lowers each byte with tolower before comparing, so only letters fold; a length difference fails
// before any byte is read.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Refuses empty text and text longer than max_len, so callers cap the digit count before
// converting; a sign, space or hex letter fails.
bool all_digits(std::string_view s, std::size_t max_len) {
    return !s.empty() && s.size() <= max_len &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A decimal number of at most max_len digits, all of the text.
std::optional<std::uint32_t> number(std::string_view s, std::size_t max_len) {
    // Callers pass max_len of at most 9, so the value stays below 10^9 and fits in 32 bits before
    // from_chars runs.
    if (!all_digits(s, max_len)) return std::nullopt;
    std::uint32_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// An RTP payload type in the one spelling an m-line and its a=rtpmap can agree on.
std::optional<int> payload_type(std::string_view s) {
    // Leading zeros are refused ("096" fails, "0" passes), so one payload type has one text form.
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    // Three digits at most, then 0..127: "128" and "1000" both fail.
    auto v = number(s, 3);
    if (!v || *v > 127) return std::nullopt;
    return static_cast<int>(*v);
}

// Space-separated tokens; runs of spaces count as one.
std::vector<std::string_view> tokens(std::string_view s) {
    // Only the space character separates, so tabs stay inside a token; "a  b " gives {"a", "b"},
    // with the empty pieces dropped.
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto sp = s.find(' ');
        std::string_view t = s.substr(0, sp);
        if (!t.empty()) out.push_back(t);
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

// First match wins; a flag yields an empty view, so callers can tell "present without a value"
// from nullopt, "absent".
std::optional<std::string_view> first_value(const std::vector<Attribute>& attrs, std::string_view key) {
    for (const auto& a : attrs)
        if (a.key == key) return a.value ? std::string_view(*a.value) : std::string_view();
    return std::nullopt;
}

// Every match in attribute order; flags add empty views, so the size counts the lines.
std::vector<std::string_view> all_values(const std::vector<Attribute>& attrs, std::string_view key) {
    std::vector<std::string_view> out;
    for (const auto& a : attrs)
        if (a.key == key) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
    return out;
}

// The line number and reason go into the cause, so the outer message stays fixed for callers that
// compare it.
Error bad_line(std::string_view message, std::size_t line_no, std::string_view why) {
    return Error(std::string(message), Error("line " + std::to_string(line_no) + ": " + std::string(why)));
}

// Reads the text after "m=": "video 9 UDP/TLS/RTP/SAVPF 96 97" gives kind video, port 9, that
// protocol and formats {96, 97}.
Result<Media> media_line(std::string_view rest, std::size_t line_no) {
    const auto tok = tokens(rest);
    if (tok.size() < 4)
        return bad_line("SDP m= line does not parse", line_no, "needs a kind, port, protocol and format");
    Media m;
    m.kind = tok[0];
    // "9/2" is split at the first slash into port 9 and count 2; with no slash port_count stays 0,
    // which the writer reads as absent.
    std::string_view port = tok[1], count;
    if (auto slash = port.find('/'); slash != std::string_view::npos) {
        count = port.substr(slash + 1);
        port = port.substr(0, slash);
        auto c = number(count, 5);
        // A count of 0 is refused so that 0 keeps meaning "no count".
        if (!c || *c == 0 || *c > 65535) return bad_line("SDP m= line has a bad port", line_no, "port count");
        m.port_count = static_cast<std::uint16_t>(*c);
    }
    auto p = number(port, 5);
    if (!p || *p > 65535) return bad_line("SDP m= line has a bad port", line_no, "port");
    m.port = static_cast<std::uint16_t>(*p);
    m.protocol = tok[2];
    // Formats stay text; only the payload helpers read them as numbers, so "webrtc-datachannel"
    // passes through.
    m.formats.assign(tok.begin() + 3, tok.end());
    return m;
}

std::string random_origin() {
    // One generator per thread, seeded once, so concurrent writers share no state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // below 2^63: some readers take the session id as a signed 64-bit number
    return "- " + std::to_string(gen() >> 1) + " 2 IN IP4 127.0.0.1";
}

// Appends a field with CR, LF and NUL left out.
void put(std::string& out, std::string_view field) {
    for (char c : field)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
}

// An empty value still writes the colon ("a=key:") while nullopt writes a bare flag, so both forms
// come back as parsed.
void put_attributes(std::string& out, const std::vector<Attribute>& attrs) {
    for (const auto& a : attrs) {
        out += "a=";
        put(out, a.key);
        if (a.value) {
            out += ':';
            put(out, *a.value);
        }
        out += "\r\n";
    }
}

// Each a=rtpmap, a=fmtp and a=rtcp-fb line of m whose first token is a payload type of the
// m-line (or "*" for a=rtcp-fb), handed on with the index of its payload and the text after
// "<pt> ". Formats are indexed first: 128 slots, so no search per attribute.
struct PayloadIndex {
    std::vector<int> order;           // payload types in m-line order, once each
    std::array<int, 128> slot{};      // payload type -> 1 + index in order, 0 when not offered

    // Duplicate and non-numeric formats are skipped: formats {"111", "0", "111"} give order {111,
    // 0}, slot[111] = 1 and slot[0] = 2.
    explicit PayloadIndex(const Media& m) {
        for (const auto& f : m.formats) {
            auto pt = payload_type(f);
            if (!pt || slot[*pt]) continue;
            order.push_back(*pt);
            slot[*pt] = static_cast<int>(order.size());
        }
    }

    enum class Kind { Rtpmap, Fmtp, Feedback };
    // f(kind, index or -1 for "*", rest)
    template <class F>
    void each(const Media& m, F&& f) const {
        // Attributes are visited in written order, so a callback can let a later line override an
        // earlier one.
        for (const auto& a : m.attributes) {
            Kind kind;
            if (a.key == "rtpmap") kind = Kind::Rtpmap;
            else if (a.key == "fmtp") kind = Kind::Fmtp;
            else if (a.key == "rtcp-fb") kind = Kind::Feedback;
            else continue;
            // Flags and values with no space, such as "a=fmtp:96", are skipped; a leading space
            // leaves an empty type, which payload_type refuses.
            if (!a.value) continue;
            std::string_view v = *a.value;
            const auto sp = v.find(' ');
            if (sp == std::string_view::npos) continue;
            const std::string_view pt = v.substr(0, sp), rest = v.substr(sp + 1);
            // The wildcard is honoured only for rtcp-fb; an a=rtpmap:* or a=fmtp:* fails
            // payload_type and is dropped.
            if (kind == Kind::Feedback && pt == "*") {
                f(kind, -1, rest);
                continue;
            }
            auto n = payload_type(pt);
            // Lines for a payload type not listed on the m-line are dropped; slot is 1-based,
            // hence the minus one.
            if (n && slot[*n]) f(kind, slot[*n] - 1, rest);
        }
    }
};

}  // namespace

std::optional<std::string_view> Media::value(std::string_view key) const { return first_value(attributes, key); }
std::vector<std::string_view> Media::values(std::string_view key) const { return all_values(attributes, key); }
// A flag such as a=rtcp-mux counts as present, since value() gives "" for it rather than nullopt.
bool Media::has(std::string_view key) const { return value(key).has_value(); }
// Appends without looking for the key, so adding a key twice writes two lines.
void Media::add(std::string key, std::optional<std::string> v) { attributes.push_back({std::move(key), std::move(v)}); }

std::optional<std::string_view> Description::value(std::string_view key) const {
    return first_value(attributes, key);
}
std::vector<std::string_view> Description::values(std::string_view key) const { return all_values(attributes, key); }
bool Description::has(std::string_view key) const { return value(key).has_value(); }
void Description::add(std::string key, std::optional<std::string> v) {
    attributes.push_back({std::move(key), std::move(v)});
}

// The fallback is per key: an m-line with other attributes but no a=ice-pwd still reads the
// session's.
std::optional<std::string_view> Description::media_or_session(std::size_t mline, std::string_view key) const {
    if (mline < media.size())
        if (auto v = media[mline].value(key)) return v;
    return value(key);
}

Result<Description> parse(std::string_view text, const Limits& limits) {
    // Checked on the whole text before any line is read.
    if (text.size() > limits.max_text) return Error("SDP description too large");
    Description d;
    bool started = false, have_origin = false, have_name = false;
    std::size_t pos = 0, line_no = 0;
    while (pos < text.size()) {
        // Splits on LF only and strips one CR below, so CRLF and LF both work and a last line with
        // no line end is still read.
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Measured after the CR is removed and before blank lines are skipped, so max_line
        // excludes the line end.
        if (line.size() > limits.max_line) return bad_line("SDP line too long", line_no, "over the line limit");
        if (line.empty()) continue;
        if (!started) {
            // Blank lines before it are allowed, but the first other line must be exactly "v=0";
            // "v=0 " fails.
            if (line != "v=0") return bad_line("SDP does not start with v=0", line_no, "first line");
            started = true;
            continue;
        }
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
            return bad_line(kNotSdp, line_no, "not <letter>=<text>");
        // text fields carry neither (a stray CR would not survive the writer's line ends)
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            return bad_line(kNotSdp, line_no, "CR or NUL inside the line");
        const char type = line[0];
        const std::string_view rest = line.substr(2);
        // Every line after the first m= belongs to the latest m-line; before it, lines are
        // session-level.
        Media* section = d.media.empty() ? nullptr : &d.media.back();
        if (type == 'v') return bad_line(kNotSdp, line_no, "a second v= line");
        if (type == 'm') {
            // Counted before the line is read, so exactly max_media m-lines are accepted.
            if (d.media.size() >= limits.max_media) return Error("SDP has too many media sections");
            auto m = media_line(rest, line_no);
            if (!m) return m.error();
            d.media.push_back(std::move(*m));
        } else if (type == 'a') {
            // The attribute limit is per section: the session and each m-line may each hold
            // max_attributes.
            auto& attrs = section ? section->attributes : d.attributes;
            if (attrs.size() >= limits.max_attributes) return Error("SDP has too many attributes");
            const auto colon = rest.find(':');
            // The key ends at the first colon and the value keeps the rest: "a=fingerprint:sha-256
            // AB:CD" gives value "sha-256 AB:CD"; "a=key:" stores an empty value, not a flag.
            const std::string_view key = rest.substr(0, colon);
            if (key.empty()) return bad_line("SDP attribute has no name", line_no, "a=");
            Attribute a{std::string(key), std::nullopt};
            if (colon != std::string_view::npos) a.value.emplace(rest.substr(colon + 1));
            attrs.push_back(std::move(a));
        } else if (type == 'o' && !section && !have_origin) {
            d.origin = rest;
            have_origin = true;
        } else if (type == 's' && !section && !have_name) {
            d.name = rest;
            have_name = true;
        } else {
            // anything else, a repeated o= or s= too, is kept where it stood
            (section ? section->other_lines : d.other_lines).emplace_back(line);
        }
    }
    // Reached only when the text is empty or all blank lines; any other text set started or
    // returned above.
    if (!started) return Error("SDP text is empty");
    return d;
}

std::string write(const Description& d) {
    std::string out;
    // Only a reserve estimate: each attribute counts its key and value plus 5 for "a=", ':' and
    // CRLF; the output does not depend on it.
    std::size_t guess = 64 + d.origin.size() + d.name.size();
    for (const auto& l : d.other_lines) guess += l.size() + 2;
    for (const auto& a : d.attributes) guess += a.key.size() + (a.value ? a.value->size() : 0) + 5;
    for (const auto& m : d.media) {
        guess += m.kind.size() + m.protocol.size() + 24;
        for (const auto& f : m.formats) guess += f.size() + 1;
        for (const auto& l : m.other_lines) guess += l.size() + 2;
        for (const auto& a : m.attributes) guess += a.key.size() + (a.value ? a.value->size() : 0) + 5;
    }
    out.reserve(guess);

    out += "v=0\r\no=";
    // An empty origin gets a fresh random one on each call, so writing one Description twice gives
    // two different o= lines.
    put(out, d.origin.empty() ? random_origin() : d.origin);
    out += "\r\ns=";
    put(out, d.name.empty() ? "-" : d.name);
    out += "\r\n";
    bool timed = false;
    for (const auto& l : d.other_lines) {
        put(out, l);
        out += "\r\n";
        // Only session-level lines are searched for t=, and the default t=0 0 goes after them.
        timed = timed || l.starts_with("t=");
    }
    if (!timed) out += "t=0 0\r\n";
    put_attributes(out, d.attributes);
    for (const auto& m : d.media) {
        out += "m=";
        put(out, m.kind);
        out += ' ';
        out += std::to_string(m.port);
        // A zero count writes "9", not "9/0", matching how parse reads a port with no slash.
        if (m.port_count) {
            out += '/';
            out += std::to_string(m.port_count);
        }
        out += ' ';
        put(out, m.protocol);
        for (const auto& f : m.formats) {
            out += ' ';
            put(out, f);
        }
        out += "\r\n";
        // Each section writes its other lines and then its attributes; parse keeps them in two
        // lists, so their mixed order is not kept.
        for (const auto& l : m.other_lines) {
            put(out, l);
            out += "\r\n";
        }
        put_attributes(out, m.attributes);
    }
    return out;
}

// An m-line without a=mid gives nullopt, which never equals mid.
std::optional<std::size_t> mline_of_mid(const Description& d, std::string_view mid) {
    for (std::size_t i = 0; i < d.media.size(); ++i)
        if (d.media[i].value("mid") == mid) return i;
    return std::nullopt;
}

std::vector<Codec> codecs(const Media& m) {
    const PayloadIndex index(m);
    // One entry per distinct payload type in m-line order, filled before any attribute so an
    // a=rtpmap can replace the static defaults.
    std::vector<Codec> out(index.order.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].payload = index.order[i];
        // the static types a peer may offer without a=rtpmap
        switch (out[i].payload) {
        case 0: out[i].name = "PCMU"; out[i].clock_rate = 8000; break;
        case 8: out[i].name = "PCMA"; out[i].clock_rate = 8000; break;
        case 9: out[i].name = "G722"; out[i].clock_rate = 8000; break;
        default: break;
        }
    }
    index.each(m, [&](PayloadIndex::Kind kind, int i, std::string_view rest) {
        switch (kind) {
        case PayloadIndex::Kind::Rtpmap: {
            // "<name>/<clock>[/<channels>]"; the last a=rtpmap for a payload stands
            Codec& c = out[i];
            const auto s1 = rest.find('/');
            c.name = rest.substr(0, s1);
            c.clock_rate = 0;
            c.channels = 0;
            if (s1 == std::string_view::npos) break;
            std::string_view clock = rest.substr(s1 + 1), channels;
            if (auto s2 = clock.find('/'); s2 != std::string_view::npos) {
                channels = clock.substr(s2 + 1);
                clock = clock.substr(0, s2);
            }
            // A clock or channel field that is not a plain number gives 0: "x/abc" yields name x
            // and clock 0.
            c.clock_rate = static_cast<int>(number(clock, 9).value_or(0));
            c.channels = static_cast<int>(number(channels, 3).value_or(0));
            break;
        }
        case PayloadIndex::Kind::Fmtp:
            // Several a=fmtp lines are joined: "a=b" then "c=d" give "a=b;c=d".
            if (!out[i].params.empty()) out[i].params += ';';
            out[i].params += rest;
            break;
        case PayloadIndex::Kind::Feedback:
            if (i >= 0) {
                out[i].feedback.emplace_back(rest);
            } else {
                // A "*" line goes to every codec where it appears, so wildcard and per-codec
                // entries keep their written order.
                for (auto& c : out) c.feedback.emplace_back(rest);
            }
            break;
        }
    });
    return out;
}

std::optional<H264Choice> choose_h264(const Description& d) {
    for (std::size_t i = 0; i < d.media.size(); ++i) {
        const Media& m = d.media[i];
        // Kind is compared exactly, so "Video" is skipped.
        if (m.kind != "video") continue;
        const PayloadIndex index(m);
        // Per payload: H264 rtpmap, packetization-mode 1, constrained baseline; later lines
        // overwrite each flag.
        struct State {
            bool h264 = false, mode1 = false, cb = false;
        };
        std::vector<State> state(index.order.size());
        index.each(m, [&](PayloadIndex::Kind kind, int p, std::string_view rest) {
            // Wildcard rtcp-fb lines have no payload; per-payload rtcp-fb lines reach here but set
            // nothing.
            if (p < 0) return;
            State& s = state[p];
            if (kind == PayloadIndex::Kind::Rtpmap) {
                // Prefix match ignoring case: "h264/90000" counts.
                s.h264 = rest.size() >= 5 && iequals(rest.substr(0, 5), "H264/");
            } else if (kind == PayloadIndex::Kind::Fmtp) {
                // "key=value;key=value", each read in turn: a later one overrides
                while (!rest.empty()) {
                    const auto semi = rest.find(';');
                    std::string_view kv = rest.substr(0, semi);
                    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
                    // Leading spaces are trimmed, so "a=1; b=2" reads b; trailing ones are not, so
                    // "1 " does not count as "1".
                    kv.remove_prefix(std::min(kv.find_first_not_of(' '), kv.size()));
                    const auto eq = kv.find('=');
                    if (eq == std::string_view::npos) continue;
                    const std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
                    // Any other value, "0" included, clears the flag.
                    if (iequals(k, "packetization-mode")) s.mode1 = v == "1";
                    // A profile-level-id that is not six hex digits leaves cb as it was.
                    if (iequals(k, "profile-level-id") && v.size() == 6 &&
                        std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                        unsigned id = 0;
                        // "42e01f" gives 0x42e01f: top byte 0x42 and middle byte 0xe0 has 0x40
                        // set, so cb holds; "42001f" has middle byte 0x00 and fails.
                        std::from_chars(v.data(), v.data() + v.size(), id, 16);
                        // profile_idc 0x42 with constraint_set1: constrained baseline
                        s.cb = ((id >> 16) & 0xff) == 0x42 && ((id >> 8) & 0x40);
                    }
                }
            }
        });
        // The first payload in m-line order meeting all three wins, whatever order the attributes
        // came in.
        for (std::size_t p = 0; p < state.size(); ++p)
            if (state[p].h264 && state[p].mode1 && state[p].cb) return H264Choice{i, index.order[p]};
        return std::nullopt;  // only the first video m-line carries the track
    }
    return std::nullopt;
}

std::optional<int> extmap_id(const Media& m, std::string_view uri) {
    for (const auto& a : m.attributes) {
        if (a.key != "extmap" || !a.value) continue;
        const auto tok = tokens(*a.value);
        // The URI must equal the second token exactly; tokens after it are ignored.
        if (tok.size() < 2 || tok[1] != uri) continue;
        // "3/sendrecv" gives "3"; the direction is dropped.
        const std::string_view id = tok[0].substr(0, tok[0].find('/'));
        auto n = number(id, 3);
        // An id outside 1..14 is skipped and the search goes on, so a later line with the same URI
        // can still match.
        if (n && *n >= 1 && *n <= 14) return static_cast<int>(*n);
    }
    return std::nullopt;
}

bool candidate_parses(std::string_view text) {
    // Each prefix is stripped at most once, in this order, so all three accepted forms reach the
    // same token checks.
    if (text.starts_with("a=")) text.remove_prefix(2);
    if (text.starts_with("candidate:")) text.remove_prefix(10);
    const auto tok = tokens(text);
    // foundation component transport priority address port "typ" type ...
    if (tok.size() < 8) return false;
    // The foundation is checked for length only, not for its characters.
    if (tok[0].size() > 32) return false;
    if (!all_digits(tok[1], 3)) return false;
    if (!std::all_of(tok[2].begin(), tok[2].end(), [](unsigned char c) { return std::isalnum(c); })) return false;
    // The priority is checked for shape only and is never converted; the address in tok[4] is not
    // checked.
    if (!all_digits(tok[3], 10)) return false;
    auto port = number(tok[5], 5);
    if (!port || *port > 65535) return false;
    if (!iequals(tok[6], "typ")) return false;
    // Only the type token is checked; anything after it is ignored.
    static constexpr std::string_view types[] = {"host", "srflx", "prflx", "relay"};
    return std::any_of(std::begin(types), std::end(types), [&](std::string_view t) { return iequals(tok[7], t); });
}

}  // namespace common::rtc::sdp
