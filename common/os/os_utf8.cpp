// The part of os that is the same on every platform: UTF-8 checks and the ownership of a File.
#include "common/os/os.h"

#include <utility>

#include "common/core/text.h"

namespace common::os {

bool valid_utf8(std::string_view s) { return text::valid_utf8(s); }

std::optional<HiddenChar> hidden_char_at(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = at(0);
    if (i >= s.size()) return std::nullopt;
    if (c < 0x20 || c == 0x7f) return HiddenChar{c, 1};
    if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return HiddenChar{at(1), 2};
    if (c == 0xd8 && at(1) == 0x9c) return HiddenChar{0x061c, 2};
    if (c != 0xe2) return std::nullopt;
    const unsigned b = at(1), d = at(2);
    const char32_t code = 0x2000 + ((b & 0x3f) << 6) + (d & 0x3f);
    if ((b == 0x80 && (d == 0x8e || d == 0x8f || (d >= 0xaa && d <= 0xae))) || (b == 0x81 && d >= 0xa6 && d <= 0xa9))
        return HiddenChar{code, 3};
    return std::nullopt;
}

// Only is_open and close know what the handle is.
File::~File() { close(); }
File::File(File&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, -1);
    }
    return *this;
}

}  // namespace common::os
