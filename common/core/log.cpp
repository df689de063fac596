// The event log: level, target, message and named fields, filtered per target and written through spdlog.
#include "common/core/log.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/os/os.h"

namespace common::log {
namespace {

// Guards the filter pointer, the lazy creation of the logger and each write to it.
std::mutex g_mu;
// Owned here; set_filter replaces it. Null until a filter is installed, so nothing is logged
// before then.
Filter* g_filter = nullptr;
std::shared_ptr<spdlog::logger> g_logger;

// Control characters (C0, DEL and the C1 range written as UTF-8) never reach the terminal raw:
// text from outside could otherwise move the cursor, retitle the window or hide a line. Nor do
// the bidirectional-formatting characters, which make a name read as another ("\u202E" for
// U+202E; the control characters as "\u00XX").
// `quote` also escapes the quote and the backslash, for text inside a quoted field.
void append_escaped(std::string& out, std::string_view s, bool quote) {
    static const char* hex = "0123456789abcdef";
    static const char* upper_hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            // The quote and the backslash are escaped only inside quoted fields. Newline, return
            // and tab are escaped always, so one event stays on one line.
            case '"': out += quote ? "\\\"" : "\""; continue;
            case '\\': out += quote ? "\\\\" : "\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // The result carries the code point and the byte length of a character that must not be
        // shown raw.
        auto hidden = os::hidden_char_at(s, i);
        if (!hidden) {
            out += static_cast<char>(c);
            continue;
        }
        const unsigned u = hidden->code;
        const char* digits = u < 0x100 ? hex : upper_hex;
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 15];
        // Skips the remaining bytes of the escaped character; the loop's ++i adds the last one, so
        // a three-byte character advances i by 3.
        i += hidden->length - 1;
    }
}

std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    append_escaped(out, s, true);
    out += '"';
    return out;
}

// Text written without quotes (the message, an error's chain) keeps its quotes and backslashes.
std::string plain(std::string_view s) {
    std::string out;
    append_escaped(out, s, false);
    return out;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    // Level names are matched without regard to case, so "WARN" and "Warn" both read as Warn;
    // "warning" does not.
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
    // An empty directive, as produced by a bare level, matches every target.
    if (directive.empty()) return true;
    if (target.substr(0, directive.size()) != directive) return false;
    // "veloran" matches "veloran" and "veloran::peer", not "veloranx"
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::" ||
           directive.back() == ':';
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // Padded to five characters so that the columns line up.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        default: return "";
    }
}

// The caller must hold g_mu, as write does. The "%v" pattern prints the built line alone, the
// trace level lets every line through spdlog, and flush_on(trace) flushes each one.
std::shared_ptr<spdlog::logger> logger() {
    if (!g_logger) {
        g_logger = std::make_shared<spdlog::logger>("main", std::make_shared<spdlog::sinks::stdout_sink_mt>());
        g_logger->set_pattern("%v");
        g_logger->set_level(spdlog::level::trace);
        g_logger->flush_on(spdlog::level::trace);
    }
    return g_logger;
}

std::string now_text() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // The timestamp is UTC, to the microsecond, with a trailing Z.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    return buf;
}

}  // namespace

// Text values are quoted and escaped at construction, so write appends them as they are.
Field::Field(std::string n, std::string_view v) : name(std::move(n)), value(in_quotes(v)) {}
Field::Field(std::string n, const char* v) : name(std::move(n)), value(in_quotes(v)) {}
Field::Field(std::string n, const std::string& v) : name(std::move(n)), value(in_quotes(v)) {}
// An optional text shows as Some("…") or None.
Field::Field(std::string n, const std::optional<std::string>& v)
    : name(std::move(n)), value(v ? "Some(" + in_quotes(*v) + ")" : std::string("None")) {}
Field::Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
Field::Field(std::string n, std::int64_t v) : name(std::move(n)), value(std::to_string(v)) {}
Field::Field(std::string n, std::uint64_t v) : name(std::move(n)), value(std::to_string(v)) {}
Field::Field(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
Field::Field(std::string n, unsigned v) : name(std::move(n)), value(std::to_string(v)) {}
Field::Field(std::string n, double v) : name(std::move(n)), value(std::to_string(v)) {}
// The whole cause chain on one line, escaped but not quoted.
Field::Field(std::string n, const Error& e) : name(std::move(n)), value(plain(e.full())) {}

// Directives are separated by commas, and empty parts are skipped. "info,net=debug" yields ("",
// Info) and ("net", Debug). A single malformed part rejects the whole text, and so does a text
// with no directives.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    std::size_t start = 0;
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        std::string_view part = trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(part)) {
                    f.directives_.push_back({"", *l});
                } else {
                    // a bare target enables everything for it
                    bool valid = true;
                    for (char c : part)
                        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) valid = false;
                    if (!valid) return std::nullopt;
                    f.directives_.push_back({std::string(part), Level::Trace});
                }
            } else {
                std::string_view target = trim(part.substr(0, eq));
                auto l = parse_level(trim(part.substr(eq + 1)));
                if (!l || target.empty()) return std::nullopt;
                f.directives_.push_back({std::string(target), *l});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

// The longest matching target wins, and on equal length the later directive wins (>=). With
// "info,net=debug", a Debug event for "net::peer" is decided by "net" and passes.
bool Filter::enabled(Level level, std::string_view target) const {
    // the most specific (longest) matching directive decides
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && level != Level::Off && level >= best->level;
}

void install(const char* env_var, std::string_view fallback) {
    std::optional<Filter> f;
    if (const char* v = std::getenv(env_var)) f = Filter::parse(v);
    if (!f) f = Filter::parse(fallback);
    // The fallback must parse, because *f is used without a check.
    set_filter(*f);
}

void set_filter(const Filter& f) {
    // The swap happens under the lock, so enabled never reads a filter that has been deleted.
    std::lock_guard lk(g_mu);
    delete g_filter;
    g_filter = new Filter(f);
}

bool enabled(Level level, std::string_view target) {
    std::lock_guard lk(g_mu);
    return g_filter && g_filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Filtering comes first, so a disabled event costs no formatting.
    if (!enabled(level, target)) return;
    std::string line = now_text();
    line += ' ';
    line += level_name(level);
    line += ' ';
    // The target is written as given, without escaping.
    line += target;
    line += ": ";
    append_escaped(line, message, false);
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += f.value;
    }
    std::lock_guard lk(g_mu);
    // The line is built before the lock is taken. The lock serialises the lazy creation of the
    // logger and the output itself. spdlog's info level only carries the line; the real level is
    // already in the text.
    logger()->info(line);
}

}  // namespace common::log
