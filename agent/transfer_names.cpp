// Names of received files: a safe last component, the hidden temporary it is written under, and
// the free name it gets once it has arrived whole.
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>

#include "agent/transfer.h"
#include "common/os/os.h"

namespace tamsic_agent::transfer {

namespace fs = std::filesystem;

namespace {

bool is_drive(std::string_view c) {
    return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

std::string upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (with the superscript digits too), CONIN$, CONOUT$: Windows
// opens the device for these, whatever extension follows.
bool windows_device(std::string_view name) {
    std::string_view head = name.substr(0, name.find('.'));
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    const std::string u = upper_ascii(head);
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
    if (u.size() >= 4 && (u.starts_with("COM") || u.starts_with("LPT"))) {
        std::string_view digit = std::string_view(u).substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

// Reserved characters, trailing dots and blanks, device names.
std::string windows_safe(std::string s) {
    for (char& c : s)
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return "file";
    if (windows_device(s)) s.insert(0, "_");
    return s;
}

// Control and bidirectional-formatting characters (NUL included) become "_".
std::string without_hidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (auto h = common::os::hidden_char_at(s, i)) {
            out += '_';
            i += h->length;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// At most `n` bytes of valid UTF-8 text, cut on a character boundary.
std::string cut_utf8(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

// The extension is the text from the last dot on, unless that dot is the first character.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// stem + tag + suffix in at most kMaxName bytes: the stem is cut, and an extension so long that
// it leaves too little of the stem is cut with it.
std::string fitted(std::string_view stem, std::string_view tag, std::string_view suffix) {
    constexpr std::size_t kMinStem = 16;
    std::string out;
    if (stem.size() + tag.size() + suffix.size() <= kMaxName) {
        out.append(stem);
    } else if (tag.size() + suffix.size() + kMinStem <= kMaxName) {
        out = cut_utf8(stem, kMaxName - tag.size() - suffix.size());
    } else {
        out = cut_utf8(std::string(stem).append(suffix), kMaxName - tag.size());
        return out.append(tag);
    }
    return out.append(tag).append(suffix);
}

}  // namespace

std::string safe_name(std::string_view name, NameRules rules) {
    // the last component, slash and backslash both separating; "." components do not count
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        last = part;
        any = true;
    }
    if (!any || last == ".." || is_drive(last) || !common::os::valid_utf8(last)) return "file";
    std::string s = without_hidden(last);
    if (rules == NameRules::Windows) s = windows_safe(std::move(s));
    auto [stem, suffix] = split_extension(s);
    s = fitted(stem, "", suffix);
    // a cut may end on a dot or a blank
    if (rules == NameRules::Windows)
        while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "file" : s;
}

namespace {

// Candidate names for one received name: the safe name, then stem-1.ext ... stem-9999.ext, then
// stem-{hex nanoseconds}.ext; each at most kMaxName bytes.
struct Candidates {
    std::string base, stem, suffix;

    explicit Candidates(std::string_view name) : base(safe_name(name)) {
        auto [s, x] = split_extension(base);
        stem = s.empty() ? "file" : std::string(s);
        suffix = x;
    }
    std::string numbered(unsigned i) const { return fitted(stem, "-" + std::to_string(i), suffix); }
    std::string timed() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        char hex[32];
        std::snprintf(hex, sizeof hex, "-%llx", static_cast<unsigned long long>(ns < 0 ? 0 : ns));
        return fitted(stem, hex, suffix);
    }
};

constexpr unsigned kNumbered = 9999;
constexpr const char* kTempPrefix = ".tamsic-part-";

bool exists_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

fs::path unique_path(const fs::path& dir, std::string_view name) {
    const Candidates c(name);
    if (!exists_at(dir / c.base)) return dir / c.base;
    for (unsigned i = 1; i <= kNumbered; ++i) {
        fs::path p = dir / c.numbered(i);
        if (!exists_at(p)) return p;
    }
    return dir / c.timed();
}

common::Result<fs::path> FreeNames::give(const fs::path& dir, const fs::path& from, std::string_view name) {
    const Candidates c(name);
    auto last = last_.find(c.base);
    // a name given before in this batch: its numbers up to the last one are taken
    unsigned i = last == last_.end() ? 0 : last->second + 1;
    for (; i <= kNumbered; ++i) {
        fs::path p = dir / (i == 0 ? c.base : c.numbered(i));
        auto moved = common::os::rename_no_replace(from, p);
        if (!moved) return moved.error();
        if (!*moved) continue;
        last_.insert_or_assign(c.base, i);
        return p;
    }
    last_.insert_or_assign(c.base, kNumbered);
    // the clock moves on between tries, so a taken time name is followed by a fresh one
    for (int tries = 0; tries < 100; ++tries) {
        fs::path p = dir / c.timed();
        auto moved = common::os::rename_no_replace(from, p);
        if (!moved) return moved.error();
        if (*moved) return p;
    }
    return common::Error("rename to " + (dir / c.timed()).string() + ": every candidate name is taken");
}

common::Result<NewFile> create_temp(const fs::path& dir, std::string_view name) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    const std::string safe = safe_name(name);
    for (int tries = 0; tries < 100; ++tries) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "%s%08x-", kTempPrefix, static_cast<unsigned>(rng()));
        const std::string_view head(tag);
        fs::path p = dir / (std::string(head) + cut_utf8(safe, kMaxName - head.size()));
        bool exists = false;
        auto f = common::os::create_new_file(p, 0666, &exists);
        if (f) return NewFile{std::move(p), std::move(*f)};
        if (!exists) return f.error().context("create " + p.string());
    }
    return common::Error("create " + (dir / kTempPrefix).string() + "…: every temporary name is taken");
}

}  // namespace tamsic_agent::transfer
