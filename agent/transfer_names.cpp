// Names of received files: a safe last component, and a free path that is created exclusively.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "agent/transfer.h"
#include "common/os.h"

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

std::string windows_safe(std::string s) {
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return "file";
    if (windows_device(s)) s.insert(0, "_");
    return s;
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
    std::string s(last);
    for (char& c : s)
        if (c == '\0') c = '_';
    if (rules == NameRules::Windows) s = windows_safe(std::move(s));
    return s.empty() ? "file" : s;
}

namespace {

// Candidate names for one received name: the safe name, then stem-1.ext ... stem-9999.ext.
struct Candidates {
    std::string base, stem, suffix;

    explicit Candidates(std::string_view name) : base(safe_name(name)) {
        auto dot = base.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            stem = base;
        } else {
            stem = base.substr(0, dot);
            suffix = base.substr(dot);
        }
        if (stem.empty()) stem = "file";
    }
    std::string numbered(unsigned i) const { return stem + "-" + std::to_string(i) + suffix; }
    // After 9999 taken names: the time in nanoseconds, in hex, without the extension.
    std::string timed() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ns < 0 ? 0 : ns));
        return stem + "-" + hex;
    }
};

constexpr unsigned kNumbered = 9999;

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

common::Result<NewFile> create_unique(const fs::path& dir, std::string_view name) {
    const Candidates c(name);
    bool exists = false;
    auto attempt = [&](fs::path p) -> std::optional<common::Result<NewFile>> {
        auto f = File::create_new(p, &exists);
        if (f) return NewFile{std::move(p), std::move(*f)};
        if (exists) return std::nullopt;
        return f.error().context("create " + p.string());
    };
    if (auto r = attempt(dir / c.base)) return std::move(*r);
    for (unsigned i = 1; i <= kNumbered; ++i)
        if (auto r = attempt(dir / c.numbered(i))) return std::move(*r);
    // the clock moves on between tries, so a taken time name is followed by a fresh one
    for (int tries = 0; tries < 100; ++tries)
        if (auto r = attempt(dir / c.timed())) return std::move(*r);
    return common::Error("create " + (dir / c.timed()).string() + ": every candidate name is taken");
}

}  // namespace tamsic_agent::transfer
