// Windows command lines: one argument quoted so that CommandLineToArgvW and the C runtime
// read it back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace common::cmdline {

// Quoted when empty or holding a blank or quote; inside quotes a quote is escaped, and the
// backslashes before a quote or before the closing quote are doubled.
inline std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The program name is read up to the next quote, without escapes; Windows paths hold no quotes.
inline std::wstring quote_program(std::wstring_view program) { return L"\"" + std::wstring(program) + L"\""; }

}  // namespace common::cmdline
