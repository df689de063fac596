// The operating-system layer on Windows. Text in and out is UTF-8; paths are wide.
// Files and folders get the access the folder they are made in hands down: the user's profile
// folders (where the settings live) are already reachable only by the user, SYSTEM and
// Administrators, so no access list of our own is set.
#include "common/os/os.h"

#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <iostream>
#include <vector>

namespace common::os {
namespace fs = std::filesystem;
namespace {

// Strict conversions: a lone surrogate or a broken UTF-8 sequence gives nothing.
std::optional<std::string> narrow(std::wstring_view w) {
    if (w.empty()) return std::string();
    int len = static_cast<int>(w.size());
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string s(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), len, s.data(), n, nullptr, nullptr) != n)
        return std::nullopt;
    return s;
}

std::optional<std::wstring> widen(std::string_view s) {
    if (s.empty()) return std::wstring();
    int len = static_cast<int>(s.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, w.data(), n) != n) return std::nullopt;
    return w;
}

// The system's text for an error code, without the trailing full stop and line break.
std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    auto s = narrow(w);
    if (!s || s->empty()) return "system error " + std::to_string(code);
    return *s;
}

Error last_error(const char* step = nullptr, DWORD code = GetLastError()) {
    std::string text = system_message(code);
    return Error(step ? std::string(step) + ": " + text : text);
}

std::error_code last_error_code(DWORD code = GetLastError()) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

// Win32 file calls stop at MAX_PATH unless the path is in the \\?\ form, which in turn takes the
// path as it is: no '/' separators, no "." or "..".
std::wstring long_form(const fs::path& p) {
    const std::wstring& s = p.native();
    if (s.starts_with(L"\\\\?\\") || s.starts_with(L"\\\\.\\")) return s;
    // a short relative path may still be long once the working folder is in front of it
    std::error_code ec;
    fs::path full = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec || full.native().size() < MAX_PATH - 12) return s;
    std::wstring n = full.lexically_normal().make_preferred().native();
    if (n.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + n.substr(2);
    return L"\\\\?\\" + n;
}

// Owns a handle; closes it once.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
    bool close() {
        bool ok = !valid() || CloseHandle(h);
        h = nullptr;
        return ok;
    }
};

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* p = nullptr;
    // the folder need not exist yet: callers create what they put in it
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && p && *p) out = fs::path(p);
    CoTaskMemFree(p);
    if (out && !out->is_absolute()) out.reset();
    return out;
}

// Writes all of `text`; the error code of the failure, or 0.
DWORD write_all(HANDLE h, std::string_view text) {
    while (!text.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, text.data(), chunk, &done, nullptr)) return GetLastError();
        text.remove_prefix(done);
    }
    return 0;
}

// Errors that a reader or a virus scanner holding the file briefly gives.
bool transient_sharing(DWORD e) {
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

std::wstring temp_suffix() {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    unsigned long long v = (static_cast<unsigned long long>(GetCurrentProcessId()) << 40) ^
                           static_cast<unsigned long long>(t.QuadPart) ^ (++counter * 0x9E3779B97F4A7C15ull);
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring s;
    for (int i = 0; i < 6; ++i, v /= 36) s += digits[v % 36];
    return s;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    auto wname = widen(name);
    if (!wname || wname->empty()) return std::nullopt;
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        // an empty value gives 0 and leaves the error cleared; any other failure counts as not set
        if (n == 0) return GetLastError() == ERROR_SUCCESS ? std::optional<std::string>(std::string()) : std::nullopt;
        // too small: n is the size needed, with the terminating NUL
        if (n >= buf.size()) {
            buf.resize(n + 1);
            continue;
        }
        return narrow(std::wstring_view(buf.data(), n));
    }
}

std::optional<fs::path> config_dir() { return known_folder(FOLDERID_RoamingAppData); }
std::optional<fs::path> download_dir() { return known_folder(FOLDERID_Downloads); }
std::optional<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<std::string> host_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    if (buf.empty()) return std::nullopt;
    return narrow(buf);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) {
        // it exists, but belongs to someone we may not look at
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    // Windows ignores the low two bits of an id, so 4k+1 would open process 4k
    if (GetProcessId(h.h) != pid) return false;
    // an exit code of STILL_ACTIVE (259) cannot tell a running process from one that returned 259
    return WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

std::optional<fs::path> own_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        // cut short; paths reach 32767 characters at most
        if (buf.size() > 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> read_line_no_echo() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!in || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        // not a console: a pipe or a file, read like any other line of standard input
        std::string line;
        bool got = static_cast<bool>(std::getline(std::cin, line));
        if (std::cin.bad()) return Error("read password: input error");
        if (!got) line.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    std::wstring line;
    bool failed = false;
    for (;;) {
        wchar_t buf[256];
        DWORD n = 0;
        if (!ReadConsoleW(in, buf, 256, &n, nullptr)) {
            failed = true;
            break;
        }
        if (n == 0) break;
        line.append(buf, n);
        if (auto nl = line.find(L'\n'); nl != std::wstring::npos) {
            line.resize(nl);
            break;
        }
    }
    SetConsoleMode(in, mode);
    // the Enter was not echoed either
    Handle out(CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr));
    if (out.valid()) WriteConsoleW(out.h, L"\r\n", 2, nullptr, nullptr);
    if (failed) return Error("read password: input error");
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    // Ctrl+Z at the start of a line ends console input
    if (!line.empty() && line.front() == L'\x1a') line.clear();
    auto text = narrow(line);
    if (!text) return Error("read password: input error");
    return *text;
}

std::error_code create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    // the missing levels, deepest first; walking up rather than down keeps \\server\share and
    // \\?\ prefixes whole
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        if (GetFileAttributesW(long_form(p).c_str()) != INVALID_FILE_ATTRIBUTES) break;
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) break;
        missing.push_back(p);
        if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(long_form(*it).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return last_error_code();
    }
    DWORD attrs = GetFileAttributesW(long_form(dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_error_code();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return last_error_code(ERROR_ALREADY_EXISTS);
    return {};
}

Status write_private_file(const fs::path& path, std::string_view text) {
    Handle h(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return last_error();
    DWORD e = write_all(h.h, text);
    if (!h.close() && e == 0) e = GetLastError();
    if (e != 0) return last_error(nullptr, e);
    return ok();
}

namespace {

// Moves `from` over `to`. A reader that opened `to` without sharing its deletion blocks the move
// for a moment, so a refusal is tried again a few times; the error code of the failure, or 0.
DWORD move_replacing(const fs::path& from, const fs::path& to, bool write_through) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0)))
            return 0;
        DWORD e = GetLastError();
        if (!transient_sharing(e) || attempt == 9) return e;
        Sleep(10 * (attempt + 1));
    }
}

}  // namespace

Status replace_private_file(const fs::path& path, std::string_view text, const ReplaceOptions& options) {
    const std::wstring name = L"." + path.filename().native() + L".";
    fs::path tmp = options.temporary;
    Handle h(INVALID_HANDLE_VALUE);
    if (!tmp.empty()) {
        h.h = CreateFileW(long_form(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    }
    for (int attempt = 0; options.temporary.empty() && attempt < 100 && !h.valid(); ++attempt) {
        tmp = path.parent_path() / (name + temp_suffix());
        // in the same folder, so the move is a rename on one volume
        h.h = CreateFileW(long_form(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) return last_error("create temporary file");
    }
    if (!h.valid()) return last_error("create temporary file");
    DWORD e = write_all(h.h, text);
    if (e == 0 && options.flush && !FlushFileBuffers(h.h)) e = GetLastError();
    if (!h.close() && e == 0) e = GetLastError();
    if (e == 0) e = move_replacing(tmp, path, options.flush);
    if (e == 0) return ok();
    DeleteFileW(long_form(tmp).c_str());
    return last_error(nullptr, e);
}

Result<std::string> read_file(const fs::path& path) {
    // readers share deletion, so that a replace of the file is not held up by them
    Handle h(CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return last_error();
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return last_error();
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

Error os_error(int code) {
    return Error(system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")");
}

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace

bool File::is_open() const { return handle_ != -1; }

Result<std::size_t> File::read_full(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buf.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(handle_of(handle_), buf.data() + got, chunk, &n, nullptr)) return last_os_error();
        if (n == 0) break;
        got += n;
    }
    return got;
}

Status File::write_all(std::span<const std::uint8_t> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (DWORD e = common::os::write_all(handle_of(handle_), text); e != 0) return os_error(static_cast<int>(e));
    return ok();
}

Status File::sync() {
    if (!FlushFileBuffers(handle_of(handle_))) return last_os_error();
    return ok();
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(handle_of(handle_), &n)) return last_os_error();
    return static_cast<std::uint64_t>(n.QuadPart);
}

bool File::unlinked() const {
    FILE_STANDARD_INFO info{};
    if (handle_ == -1 || !GetFileInformationByHandleEx(handle_of(handle_), FileStandardInfo, &info, sizeof info))
        return false;
    // a deleted file that is still open lingers, pending, until its last handle goes
    return info.DeletePending || info.NumberOfLinks == 0;
}

void File::close() {
    if (handle_ != -1) CloseHandle(handle_of(std::exchange(handle_, -1)));
}

Result<File> open_regular_file(const fs::path& path, bool follow_links, bool* not_regular) {
    if (not_regular) *not_regular = false;
    auto refuse = [not_regular]() -> Result<File> {
        if (not_regular) *not_regular = true;
        return Error("not a regular file");
    };
    // a folder opens too (backup semantics), so that it is refused below like any other non-file;
    // readers share deletion, so that a replace of the file is not held up by them
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    File f(reinterpret_cast<std::intptr_t>(h));
    // a device (NUL, CON, COM1) or a pipe
    if (GetFileType(h) != FILE_TYPE_DISK) return refuse();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return last_os_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse();
    if (!follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return refuse();
    return f;
}

Result<File> create_new_file(const fs::path& path, unsigned, bool* exists) {
    // CREATE_NEW fails on anything there, a link included, and never writes through one
    HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD e = GetLastError();
    if (exists) *exists = h == INVALID_HANDLE_VALUE && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS);
    if (h == INVALID_HANDLE_VALUE) return os_error(static_cast<int>(e));
    return File(reinterpret_cast<std::intptr_t>(h));
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    // without MOVEFILE_REPLACE_EXISTING the move fails on anything at `to`
    if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), 0)) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
    return os_error(static_cast<int>(e)).context("rename to " + to.string());
}

bool remove_file(const fs::path& path) { return DeleteFileW(long_form(path).c_str()) != 0; }

bool give_memory_back() { return _heapmin() == 0; }

// SetThreadDescription came with Windows 10 1607: looked up, so older systems just skip it.
void name_this_thread(const char* name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!describe) return;
    if (auto w = widen(name)) (void)describe(GetCurrentThread(), w->c_str());
}

void grow_receive_buffer(std::intptr_t socket, int bytes) {
    (void)setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

}  // namespace common::os
