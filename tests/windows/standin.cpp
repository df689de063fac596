// Stands in for the product's interpreter in the launcher tests. Driven by the environment:
//   STANDIN_RECORD  file to write: the current folder, then its arguments as the C runtime split
//                   them, then as CommandLineToArgvW split them (UTF-8, each a count and then the
//                   items, all NUL-terminated)
//   STANDIN_WAIT    a file to wait for before the record is written
//   STANDIN_SAY     text written to standard output
//   STANDIN_EXIT    the exit code
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "support.h"

using testutf::env;

namespace {

void add_list(std::string& out, int argc, wchar_t** argv) {
    out += std::to_string(argc);
    out.push_back('\0');
    for (int i = 0; i < argc; ++i) {
        out += testutf::narrow(argv[i]);
        out.push_back('\0');
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring say = env(L"STANDIN_SAY");
    if (!say.empty()) {
        std::string bytes = testutf::narrow(say);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    std::wstring wait = env(L"STANDIN_WAIT");
    for (int i = 0; !wait.empty() && i < 2400 && GetFileAttributesW(wait.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(50);

    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    std::string record = testutf::narrow(std::wstring(cwd, n));
    record.push_back('\0');
    add_list(record, argc, argv);
    int shell_argc = 0;
    wchar_t** shell_argv = CommandLineToArgvW(GetCommandLineW(), &shell_argc);
    add_list(record, shell_argv ? shell_argc : 0, shell_argv);

    // written under another name and renamed, so a reader never sees half a record
    std::wstring path = env(L"STANDIN_RECORD");
    if (!path.empty()) {
        std::wstring tmp = path + L".part";
        HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
            CloseHandle(h);
            MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    std::wstring code = env(L"STANDIN_EXIT");
    return code.empty() ? 0 : _wtoi(code.c_str());
}
