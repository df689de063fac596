// The platform layer over the real user32 calls, and `where` and `clip` as child processes.
#ifdef _WIN32

// before <windows.h>, whose macros share names with the mirror's constants
#include "host/platform/platform.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/core/cmdline.h"

namespace veloran::platform {
namespace {

static_assert(sizeof(INPUT) == 40, "one INPUT record as SendInput takes it on x86-64");
static_assert(sizeof(MONITORINFOEXW) == 104, "MONITORINFOEXW size field");

HWND to_hwnd(std::int64_t h) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(h)); }
std::int64_t from_hwnd(HWND h) { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(h)); }

std::wstring to_wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
    auto* list = reinterpret_cast<std::vector<std::optional<MonitorRecord>>*>(param);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) {
        list->push_back(std::nullopt);
        return TRUE;
    }
    MonitorRecord r;
    r.rc = {info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
    r.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    list->push_back(r);
    return TRUE;
}

BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
    reinterpret_cast<std::vector<std::int64_t>*>(param)->push_back(from_hwnd(hwnd));
    return TRUE;
}

// Owns a handle; closes it once.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

// An inheritable copy of one of our standard handles, for a child that inherits it.
Handle inheritable_std(DWORD which) {
    HANDLE h = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

Handle open_null() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Starts a console tool without a console window, with exactly these three standard handles
// inherited: other threads may start children at the same time, and a pipe end leaking into one
// of them would keep our child from ever seeing the end of its input.
Handle start_hidden(const std::wstring& program, const std::vector<std::wstring>& args, HANDLE in, HANDLE out,
                    HANDLE err) {
    std::wstring cmd = common::cmdline::quote_program(program);
    for (const auto& a : args) cmd += L" " + common::cmdline::quote_argument(a);

    std::vector<HANDLE> inherit;
    for (HANDLE h : {in, out, err}) {
        bool seen = false;
        for (HANDLE k : inherit) seen = seen || k == h;
        if (h && !seen) inherit.push_back(h);
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    bool have_list = size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    if (have_list && !inherit.empty() &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attrs);
        have_list = false;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = have_list ? sizeof si : sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = have_list ? attrs : nullptr;
    DWORD flags = CREATE_NO_WINDOW | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);

    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags, nullptr,
                             nullptr, &si.StartupInfo, &pi);
    if (have_list) DeleteProcThreadAttributeList(attrs);
    if (!ok) return Handle();
    CloseHandle(pi.hThread);
    return Handle(pi.hProcess);
}

bool exited_with_zero(const Handle& process) {
    DWORD code = 1;
    return WaitForSingleObject(process.h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process.h, &code) &&
           code == 0;
}

class Win32Platform final : public Platform {
public:
    std::vector<std::optional<MonitorRecord>> enum_monitors() override {
        std::vector<std::optional<MonitorRecord>> list;
        EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
        return list;
    }

    std::vector<std::int64_t> enum_windows() override {
        std::vector<std::int64_t> list;
        EnumWindows(collect_window, reinterpret_cast<LPARAM>(&list));
        return list;
    }

    bool is_window_visible(std::int64_t hwnd) override { return IsWindowVisible(to_hwnd(hwnd)) != 0; }

    std::u16string window_text(std::int64_t hwnd) override {
        wchar_t buf[256];
        int n = GetWindowTextW(to_hwnd(hwnd), buf, 256);
        if (n <= 0) return {};
        return std::u16string(buf, buf + (n < 256 ? n : 255));
    }

    std::optional<Rect> window_rect(std::int64_t hwnd) override {
        RECT r;
        if (!GetWindowRect(to_hwnd(hwnd), &r)) return std::nullopt;
        return Rect{r.left, r.top, r.right, r.bottom};
    }

    bool is_iconic(std::int64_t hwnd) override { return IsIconic(to_hwnd(hwnd)) != 0; }

    bool set_foreground_window(std::int64_t hwnd) override { return SetForegroundWindow(to_hwnd(hwnd)) != 0; }

    bool set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override {
        return SetWindowPos(to_hwnd(hwnd), nullptr, x, y, w, h, SWP_NOZORDER) != 0;
    }

    int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t style) override {
        return MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), style);
    }

    std::uint32_t send_input(const InputRecord& record) override {
        INPUT in{};
        if (record.type == INPUT_KEYBOARD) {
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = record.ki.wVk;
            in.ki.wScan = record.ki.wScan;
            in.ki.dwFlags = record.ki.dwFlags;
        } else {
            in.type = INPUT_MOUSE;
            in.mi.dx = record.mi.dx;
            in.mi.dy = record.mi.dy;
            in.mi.mouseData = record.mi.mouseData;
            in.mi.dwFlags = record.mi.dwFlags;
        }
        return SendInput(1, &in, sizeof(INPUT));
    }

    bool where(const std::string& name) override {
        Handle null = open_null();
        Handle process = start_hidden(L"where", {to_wide(utf8_to_utf16(name))}, null.h, null.h, null.h);
        return process.h && exited_with_zero(process);
    }

    bool clip(std::string_view bytes) override {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
        Handle reader(read_end), writer(write_end);
        // only the child's end is inherited
        SetHandleInformation(writer.h, HANDLE_FLAG_INHERIT, 0);
        Handle out = inheritable_std(STD_OUTPUT_HANDLE), err = inheritable_std(STD_ERROR_HANDLE);
        Handle process = start_hidden(L"clip", {}, reader.h, out.h, err.h);
        reader.reset();
        if (!process.h) return false;

        std::size_t at = 0;
        while (at < bytes.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
            DWORD written = 0;
            if (!WriteFile(writer.h, bytes.data() + at, chunk, &written, nullptr)) {
                if (GetLastError() == ERROR_OPERATION_ABORTED) continue;  // interrupted: again
                return false;
            }
            at += written;
        }
        writer.reset();
        return exited_with_zero(process);
    }
};

}  // namespace

std::unique_ptr<Platform> make_native() { return std::make_unique<Win32Platform>(); }

}  // namespace veloran::platform

#endif  // _WIN32
