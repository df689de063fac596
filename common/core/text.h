// UTF-8 text: decoding with repair, UTF-16 conversions, a cut on a character boundary, and
// Unicode lower-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding at byte `i`: a code point and the bytes it took. An invalid sequence
// gives U+FFFD for its longest valid prefix (at least one byte), as Unicode recommends.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Step decode_at(std::string_view s, std::size_t i);

// No overlongs, no surrogates, nothing beyond U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// UTF-8 <-> UTF-16; invalid sequences and unpaired surrogates become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// Appends one code point: a surrogate pair beyond the Basic Multilingual Plane.
void append_utf16(std::u16string& out, std::uint32_t cp);

// At most `max_bytes` bytes of `s`; a cut that would fall inside a character falls before it.
std::string cut_utf8(std::string_view s, std::size_t max_bytes);

// Unicode lower-casing of UTF-8 text (invalid sequences repaired first). Covers Latin (Basic,
// Latin-1, Extended-A/B, Extended Additional), Greek with final sigma, Cyrillic, Armenian,
// Georgian, Roman numerals, circled and fullwidth letters; other characters are kept.
std::string lowercase(std::string_view utf8);

}  // namespace common::text
