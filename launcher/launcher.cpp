// Starts a product's desktop window: the interpreter shipped in the product folder runs the
// window's entry, with the launcher's own arguments after it. The launcher does not wait.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "common/core/cmdline.h"
#else
#include <spawn.h>
#include <unistd.h>

#include <system_error>
#endif

#ifndef LAUNCHER_PRODUCT
#error "LAUNCHER_PRODUCT must name the product"
#endif

namespace launcher {

namespace fs = std::filesystem;
using native_string = fs::path::string_type;

namespace {

constexpr const char* kProduct = LAUNCHER_PRODUCT;

fs::path own_program_path() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

fs::path base_folder() {
    fs::path parent = own_program_path().parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

#ifdef _WIN32
// Unpaired surrogates become U+FFFD.
std::string to_utf8_lossy(const std::wstring& s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}
#else
// Valid UTF-8 passes unchanged; each byte that starts no valid sequence becomes U+FFFD.
std::string to_utf8_lossy(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // overlong forms, surrogates and values past U+10FFFF are not valid UTF-8
        ok = ok && !(len == 3 && cp < 0x800) && !(cp >= 0xD800 && cp <= 0xDFFF) && !(len == 4 && cp < 0x10000) &&
             cp <= 0x10FFFF;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}
#endif

#ifdef _WIN32
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    // the system's texts end in CR LF; the error file holds one line
    while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
    if (msg.empty()) return "error " + std::to_string(code);
    return to_utf8_lossy(msg);
}

std::vector<std::wstring> own_arguments() {
    std::vector<std::wstring> args;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
    return args;
}

// Starts the interpreter; an empty text on success, else the system's message.
std::string start_process(const fs::path& interpreter, const std::vector<std::wstring>& args) {
    std::wstring cmd = common::cmdline::quote_program(interpreter.native());
    for (const auto& a : args) cmd += L" " + common::cmdline::quote_argument(a);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    // hand on the launcher's standard handles, where it has any
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE* slots[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
    std::vector<HANDLE> copies;
    for (int i = 0; i < 3; ++i) {
        HANDLE h = GetStdHandle(ids[i]);
        HANDLE copy = nullptr;
        if (h && h != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            *slots[i] = copy;
            copies.push_back(copy);
        }
    }
    if (!copies.empty()) si.dwFlags |= STARTF_USESTDHANDLES;

    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(interpreter.c_str(), cmd.data(), nullptr, nullptr, copies.empty() ? FALSE : TRUE, 0,
                             nullptr, nullptr, &si, &pi);
    DWORD err = ok ? 0 : GetLastError();
    for (HANDLE h : copies) CloseHandle(h);
    if (!ok) return system_message(err);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}
#else
std::string start_process(const fs::path& interpreter, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = interpreter.native();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // its own session, so that it outlives the launcher's terminal
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? std::string() : std::system_category().message(rc);
}
#endif

}  // namespace

fs::path error_file_path(const fs::path& base) { return base / "greska-pokretaca.txt"; }

std::string error_message(const fs::path& interpreter, const std::string& system_error) {
    return "Ne mogu pokrenuti " + to_utf8_lossy(interpreter.native()) + ": " + system_error + "\n";
}

#ifdef _WIN32
int start_gui() {
    std::vector<native_string> args = own_arguments();
#else
int start_gui(int argc, char** argv) {
    std::vector<native_string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
    fs::path base = base_folder();
    fs::path interpreter = base / "runtime" / "pythonw.exe";
    fs::path entry = base / "gui" / kProduct / (std::string(kProduct) + "-gui");
    args.insert(args.begin(), entry.native());

    std::string failure = start_process(interpreter, args);
    if (failure.empty()) return 0;
    std::ofstream out(error_file_path(base), std::ios::binary | std::ios::trunc);
    out << error_message(interpreter, failure);
    return 1;
}

}  // namespace launcher

#ifdef _WIN32
int wmain(int, wchar_t**) { return launcher::start_gui(); }
#else
int main(int argc, char** argv) { return launcher::start_gui(argc, argv); }
#endif
