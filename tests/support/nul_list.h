#pragma once
// The stand-in programs record their folder and arguments as NUL-terminated items; header-only,
// so the Linux tests and the Windows cross-built tests read them with the same code.
#include <string>
#include <vector>

namespace testsupport {

// "a\0b\0" -> {"a", "b"}
inline std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\0') continue;
        items.push_back(s.substr(start, i - start));
        start = i + 1;
    }
    return items;
}

}  // namespace testsupport
