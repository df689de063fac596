// Stands in for the system's `where` and `clip` (built as where.exe and clip.exe beside the
// tests, where a program's own folder is searched first). It writes to TOOL_RECORD, as
// NUL-terminated UTF-8 items: its arguments, whether it was started hidden, the kind of its
// standard output, and for clip the bytes it read from standard input.
//   where: exits 0 when its argument is "postoji", else 1; prints a line either way
//   clip:  exits with TOOL_EXIT (default 0)
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "support.h"

using testutf::env;

namespace {

void item(std::string& out, const std::string& s) {
    out += s;
    out.push_back('\0');
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring self = argv[0];
    bool is_clip = self.find(L"clip") != std::wstring::npos;

    std::string record;
    for (int i = 0; i < argc; ++i) item(record, testutf::narrow(argv[i]));
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    item(record, (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE ? "hidden" : "shown");
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD type = out && out != INVALID_HANDLE_VALUE ? GetFileType(out) : FILE_TYPE_UNKNOWN;
    item(record, type == FILE_TYPE_CHAR ? "char" : type == FILE_TYPE_PIPE ? "pipe" : type == FILE_TYPE_DISK ? "disk"
                                                                                                          : "none");
    int code = 0;
    if (is_clip) {
        std::string input;
        char buf[65536];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) input.append(buf, n);
        item(record, input);
        std::wstring c = env(L"TOOL_EXIT");
        code = c.empty() ? 0 : _wtoi(c.c_str());
    } else {
        code = argc == 2 && std::wstring(argv[1]) == L"postoji" ? 0 : 1;
        DWORD written = 0;
        WriteFile(out, "found\r\n", 7, &written, nullptr);
    }

    std::wstring path = env(L"TOOL_RECORD");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
        CloseHandle(h);
    }
    return code;
}
