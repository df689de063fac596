// A received file name as a peer announces it: whatever it holds, the name written is one plain
// component of the sync folder that cannot climb out of it, pose as another name or drive the
// terminal, under both the POSIX and the Windows rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/transfer.h"
#include "common/os/os.h"
#include "fuzz_check.h"

namespace transfer = tamsic_agent::transfer;

namespace {

// Code points decoded from valid UTF-8.
template <class F>
void each_code_point(std::string_view s, F f) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        f(c);
        i += n;
    }
}

bool bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void check(std::string_view announced, transfer::NameRules rules) {
    const std::string name = transfer::safe_name(announced, rules);
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(name.size() <= 255);
    FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    FUZZ_CHECK(common::os::valid_utf8(name));
    each_code_point(name, [](char32_t c) {
        FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
        FUZZ_CHECK(!bidi_control(c));
    });
    if (rules == transfer::NameRules::Windows) {
        FUZZ_CHECK(name.find_first_of("<>:\"|?*") == std::string::npos);
        FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
    }
    // the same name again is the same name: nothing is left for a second pass to change
    FUZZ_CHECK(transfer::safe_name(name, rules) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view announced(reinterpret_cast<const char*>(data), size);
    check(announced, transfer::NameRules::Posix);
    check(announced, transfer::NameRules::Windows);
    // a folder that does not exist: the first candidate, inside it
    const std::filesystem::path dir = "/nonexistent-fuzz-folder/sync";
    const auto p = transfer::unique_path(dir, announced);
    FUZZ_CHECK(p.parent_path() == dir);
    FUZZ_CHECK(p.filename().string() == transfer::safe_name(announced));
    return 0;
}
