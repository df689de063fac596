// UTF-8 text: decoding with repair, UTF-16 conversions, a cut on a character boundary, and
// Unicode lower-casing.
#include "common/core/text.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace common::text {

// Precondition: i < s.size(). A byte below 0x80 is one code point on its own. Otherwise the lead
// byte fixes the length and its payload bits, and each continuation adds six bits. For E2 82 AC,
// cp starts as 2, becomes (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, with length 3.
Utf8Step decode_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return {b, 1, true};
    // length and the allowed range of the second byte (no overlongs, surrogates, > U+10FFFF)
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // Lead bytes outside C2..F4 (stray continuations, C0, C1, F5 and above) leave len at 0.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        // Narrowing the second byte's range here refuses overlong three- and four-byte forms and
        // encoded surrogates. The F4 bound keeps the result at or below U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    // An unusable lead byte is replaced on its own and consumes exactly one byte, so decoding
    // resumes at the next byte.
    if (len == 0) return {kReplacement, 1, false};
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < len; ++k, ++j) {
        // Only the second byte has the narrowed range; later continuations accept the full
        // 0x80..0xBF.
        unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        // On a bad or missing continuation, the length j - i covers the lead and the good
        // continuations so far, but not the offending byte. That byte is decoded afresh on the
        // next step, so E2 82 41 gives U+FFFD (length 2) and then 'A'.
        if (j >= s.size() || byte(j) < lo_k || byte(j) > hi_k) return {kReplacement, j - i, false};
        cp = (cp << 6) | (byte(j) & 0x3F);
    }
    return {cp, len, true};
}

// Empty input is valid. A step of length zero cannot occur, so the loop always advances.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto step = decode_at(s, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

// Picks the shortest form by the value's size. For example, 0xE9 becomes 0xC0|(0xE9>>6) = C3
// followed by 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Valid sequences are copied byte for byte. Each invalid stretch becomes the three bytes of
// U+FFFD, so the output can be longer than the input and the reserve is only a starting size.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto step = decode_at(s, i);
        if (step.valid)
            out.append(s.substr(i, step.length));
        else
            append_utf8(out, kReplacement);
        i += step.length;
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto step = decode_at(s, i);
        // An invalid step already carries kReplacement as its code point, so no validity check is
        // needed here.
        append_utf16(out, step.code_point);
        i += step.length;
    }
    return out;
}

// Beyond the Basic Multilingual Plane, the 20 bits after subtracting 0x10000 are split into two
// 10-bit halves. For U+1F600, 0xF600 gives D800+0x3D = D83D and DC00+0x200 = DE00.
void append_utf16(std::u16string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        // A high surrogate combines only when a low surrogate follows, and then the low one is
        // consumed too. D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600. A lone surrogate
        // of either kind becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return out;
}

// The cut is moved only when s is longer than max_bytes. Then s[n] is the first byte dropped;
// while it is a continuation byte, the kept part would end mid-character, so n steps back. For
// "a\xC3\xA9" with max 2, s[2] = A9, so n becomes 1 and the result is "a".
std::string cut_utf8(std::string_view s, std::size_t max_bytes) {
    std::size_t n = std::min(s.size(), max_bytes);
    // step back over continuation bytes so the cut lands on a character boundary
    if (n < s.size()) {
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    return std::string(s.substr(0, n));
}

namespace {

// Simple lower-case mappings of Unicode: each run maps first..last by a fixed offset, or, for
// kPair, maps every second code point from `first` on to its successor (upper/lower pairs).
constexpr std::int32_t kPair = 0x7FFFFFFF;
// One entry of the case table: code points first..last, with either a fixed offset or kPair in
// delta.
struct CaseRun {
    std::uint32_t first, last;
    std::int32_t delta;
};
// Must stay sorted by `first` with no overlapping runs: find_run's binary search and the single
// step back rely on it.
constexpr CaseRun kRuns[] = {
    {0x41, 0x5A, 32}, {0xC0, 0xD6, 32}, {0xD8, 0xDE, 32}, {0x100, 0x12E, kPair}, {0x132, 0x136, kPair},
    {0x139, 0x147, kPair}, {0x14A, 0x176, kPair}, {0x178, 0x178, -121}, {0x179, 0x17D, kPair},
    {0x181, 0x181, 210}, {0x182, 0x184, kPair}, {0x186, 0x186, 206}, {0x187, 0x187, 1}, {0x189, 0x18A, 205},
    {0x18B, 0x18B, 1}, {0x18E, 0x18E, 79}, {0x18F, 0x18F, 202}, {0x190, 0x190, 203}, {0x191, 0x191, 1},
    {0x193, 0x193, 205}, {0x194, 0x194, 207}, {0x196, 0x196, 211}, {0x197, 0x197, 209}, {0x198, 0x198, 1},
    {0x19C, 0x19C, 211}, {0x19D, 0x19D, 213}, {0x19F, 0x19F, 214}, {0x1A0, 0x1A4, kPair}, {0x1A6, 0x1A6, 218},
    {0x1A7, 0x1A7, 1}, {0x1A9, 0x1A9, 218}, {0x1AC, 0x1AC, 1}, {0x1AE, 0x1AE, 218}, {0x1AF, 0x1AF, 1},
    {0x1B1, 0x1B2, 217}, {0x1B3, 0x1B5, kPair}, {0x1B7, 0x1B7, 219}, {0x1B8, 0x1B8, 1}, {0x1BC, 0x1BC, 1},
    {0x1C4, 0x1C4, 2}, {0x1C5, 0x1C5, 1}, {0x1C7, 0x1C7, 2}, {0x1C8, 0x1C8, 1}, {0x1CA, 0x1CA, 2},
    {0x1CB, 0x1DB, kPair}, {0x1DE, 0x1EE, kPair}, {0x1F1, 0x1F1, 2}, {0x1F2, 0x1F4, kPair}, {0x1F6, 0x1F6, -97},
    {0x1F7, 0x1F7, -56}, {0x1F8, 0x21E, kPair}, {0x220, 0x220, -130}, {0x222, 0x232, kPair},
    {0x23A, 0x23A, 10795}, {0x23B, 0x23B, 1}, {0x23D, 0x23D, -163}, {0x23E, 0x23E, 10792}, {0x241, 0x241, 1},
    {0x243, 0x243, -195}, {0x244, 0x244, 69}, {0x245, 0x245, 71}, {0x246, 0x24E, kPair}, {0x370, 0x372, kPair},
    {0x376, 0x376, 1}, {0x37F, 0x37F, 116}, {0x386, 0x386, 38}, {0x388, 0x38A, 37}, {0x38C, 0x38C, 64},
    {0x38E, 0x38F, 63}, {0x391, 0x3A1, 32}, {0x3A3, 0x3AB, 32}, {0x3CF, 0x3CF, 8}, {0x3D8, 0x3EE, kPair},
    {0x3F4, 0x3F4, -60}, {0x3F7, 0x3F7, 1}, {0x3F9, 0x3F9, -7}, {0x3FA, 0x3FA, 1}, {0x3FD, 0x3FF, -130},
    {0x400, 0x40F, 80}, {0x410, 0x42F, 32}, {0x460, 0x480, kPair}, {0x48A, 0x4BE, kPair}, {0x4C0, 0x4C0, 15},
    {0x4C1, 0x4CD, kPair}, {0x4D0, 0x52E, kPair}, {0x531, 0x556, 48}, {0x10A0, 0x10C5, 7264},
    {0x10C7, 0x10C7, 7264}, {0x10CD, 0x10CD, 7264}, {0x13A0, 0x13EF, 38864}, {0x13F0, 0x13F5, 8},
    {0x1C90, 0x1CBA, -3008}, {0x1CBD, 0x1CBF, -3008}, {0x1E00, 0x1E94, kPair}, {0x1E9E, 0x1E9E, -7615},
    {0x1EA0, 0x1EFE, kPair}, {0x1F08, 0x1F0F, -8}, {0x1F18, 0x1F1D, -8}, {0x1F28, 0x1F2F, -8},
    {0x1F38, 0x1F3F, -8}, {0x1F48, 0x1F4D, -8}, {0x1F59, 0x1F59, -8}, {0x1F5B, 0x1F5B, -8},
    {0x1F5D, 0x1F5D, -8}, {0x1F5F, 0x1F5F, -8}, {0x1F68, 0x1F6F, -8}, {0x1F88, 0x1F8F, -8},
    {0x1F98, 0x1F9F, -8}, {0x1FA8, 0x1FAF, -8}, {0x1FB8, 0x1FB9, -8}, {0x1FBA, 0x1FBB, -74},
    {0x1FBC, 0x1FBC, -9}, {0x1FC8, 0x1FCB, -86}, {0x1FCC, 0x1FCC, -9}, {0x1FD8, 0x1FD9, -8},
    {0x1FDA, 0x1FDB, -100}, {0x1FE8, 0x1FE9, -8}, {0x1FEA, 0x1FEB, -112}, {0x1FEC, 0x1FEC, -7},
    {0x1FF8, 0x1FF9, -128}, {0x1FFA, 0x1FFB, -126}, {0x1FFC, 0x1FFC, -9}, {0x2126, 0x2126, -7517},
    {0x212A, 0x212A, -8383}, {0x212B, 0x212B, -8262}, {0x2132, 0x2132, 28}, {0x2160, 0x216F, 16},
    {0x2183, 0x2183, 1}, {0x24B6, 0x24CF, 26}, {0x2C00, 0x2C2F, 48}, {0x2C60, 0x2C60, 1},
    {0x2C62, 0x2C62, -10743}, {0x2C63, 0x2C63, -3814}, {0x2C64, 0x2C64, -10727}, {0x2C67, 0x2C6B, kPair},
    {0x2C6D, 0x2C6D, -10780}, {0x2C6E, 0x2C6E, -10749}, {0x2C6F, 0x2C6F, -10783}, {0x2C70, 0x2C70, -10782},
    {0x2C72, 0x2C72, 1}, {0x2C75, 0x2C75, 1}, {0x2C7E, 0x2C7F, -10815}, {0x2C80, 0x2CE2, kPair},
    {0x2CEB, 0x2CED, kPair}, {0x2CF2, 0x2CF2, 1}, {0xA640, 0xA66C, kPair}, {0xA680, 0xA69A, kPair},
    {0xA722, 0xA72E, kPair}, {0xA732, 0xA76E, kPair}, {0xA779, 0xA77B, kPair}, {0xA77D, 0xA77D, -35332},
    {0xA77E, 0xA786, kPair}, {0xA78B, 0xA78B, 1}, {0xA78D, 0xA78D, -42280}, {0xA790, 0xA792, kPair},
    {0xA796, 0xA7A8, kPair}, {0xA7AA, 0xA7AA, -42308}, {0xA7AB, 0xA7AB, -42319}, {0xA7AC, 0xA7AC, -42315},
    {0xA7AD, 0xA7AD, -42305}, {0xA7AE, 0xA7AE, -42308}, {0xA7B0, 0xA7B0, -42258}, {0xA7B1, 0xA7B1, -42282},
    {0xA7B2, 0xA7B2, -42261}, {0xA7B3, 0xA7B3, 928}, {0xA7B4, 0xA7C2, kPair}, {0xA7C4, 0xA7C4, -48},
    {0xA7C5, 0xA7C5, -42307}, {0xA7C6, 0xA7C6, -35384}, {0xA7C7, 0xA7C9, kPair}, {0xA7D0, 0xA7D0, 1},
    {0xA7D6, 0xA7D8, kPair}, {0xA7F5, 0xA7F5, 1}, {0xFF21, 0xFF3A, 32}, {0x10400, 0x10427, 40},
    {0x104B0, 0x104D3, 40}, {0x10570, 0x1057A, 39}, {0x1057C, 0x1058A, 39}, {0x1058C, 0x10592, 39},
    {0x10594, 0x10595, 39}, {0x10C80, 0x10CB2, 64}, {0x118A0, 0x118BF, 32}, {0x16E40, 0x16E5F, 32},
    {0x1E900, 0x1E921, 34},
};

const CaseRun* find_run(std::uint32_t cp) {
    // upper_bound finds the first run starting above cp, so only the run just before it can
    // contain cp. For 0x45 that is {0x41, 0x5A}, and it matches. For 0x5B the same run is found
    // but 0x5B > last, so the result is null. A code point below the first run hits begin and
    // gives null.
    auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), cp,
                               [](std::uint32_t c, const CaseRun& r) { return c < r.first; });
    if (it == std::begin(kRuns)) return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

std::uint32_t lower_simple(std::uint32_t cp) {
    const CaseRun* r = find_run(cp);
    if (!r) return cp;
    // In a pair run, even offsets from `first` are the upper members and map to cp + 1; odd
    // offsets are already lower and stay. For example, 0x100 gives 0x101, and 0x101 is unchanged.
    if (r->delta == kPair) return (cp - r->first) % 2 == 0 ? cp + 1 : cp;
    // Widening to 64 bits keeps negative offsets from wrapping during the addition, e.g. 0x178 +
    // (-121) = 0xFF.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + r->delta);
}

// Cased: an upper-case letter of the table or the lower-case partner of one. Close enough to
// Unicode's property for deciding final sigma.
bool is_cased(std::uint32_t cp) {
    // Any code point inside a run counts. The loop then accepts the lower-case images: for pair
    // runs, the odd offsets up to last + 1; for offset runs, first + delta through last + delta.
    // It scans the whole table on each call.
    if (find_run(cp)) return true;
    for (const auto& r : kRuns) {
        if (r.delta == kPair) {
            if (cp > r.first && cp <= r.last + 1 && (cp - r.first) % 2 == 1) return true;
        } else if (std::int64_t(cp) >= std::int64_t(r.first) + r.delta &&
                   std::int64_t(cp) <= std::int64_t(r.last) + r.delta) {
            return true;
        }
    }
    // No run's image covers this code point, so it is accepted on its own.
    return cp == 0xDF;
}

bool is_case_ignorable(std::uint32_t cp) {
    // A fixed list plus two combining-mark ranges; every other code point is treated as not
    // ignorable.
    switch (cp) {
        case '\'': case '.': case ':': case '^': case '`': case 0xA8: case 0xAD: case 0xAF:
        case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
            return true;
        default:
            return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489);
    }
}

std::vector<std::uint32_t> code_points(std::string_view utf8) {
    std::vector<std::uint32_t> out;
    // Each code point takes at least one byte, so the byte count bounds the vector's size. Invalid
    // sequences arrive as U+FFFD.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto step = decode_at(utf8, i);
        out.push_back(step.code_point);
        i += step.length;
    }
    return out;
}

// Capital sigma at the end of a word becomes the final form.
bool final_sigma(const std::vector<std::uint32_t>& cps, std::size_t i) {
    // Skips ignorable code points backwards and requires a cased one before the sigma. It then
    // skips ignorable ones forwards, and the sigma is final at the end of text or before a
    // non-cased code point. For {0x39F, 0x3A3} the result is true; a lone {0x3A3} gives false.
    std::size_t b = i;
    while (b > 0 && is_case_ignorable(cps[b - 1])) --b;
    if (b == 0 || !is_cased(cps[b - 1])) return false;
    std::size_t a = i + 1;
    while (a < cps.size() && is_case_ignorable(cps[a])) ++a;
    return a == cps.size() || !is_cased(cps[a]);
}

}  // namespace

std::string lowercase(std::string_view utf8) {
    auto cps = code_points(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        std::uint32_t c = cps[i];
        // This one mapping grows the text: two input bytes become three output bytes.
        if (c == 0x130) {  // capital I with dot above: i and a combining dot
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, lower_simple(c));
        }
    }
    return out;
}

}  // namespace common::text
