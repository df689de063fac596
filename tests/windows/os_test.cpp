// The Windows implementation of common/os.h under wine: known folders, environment, host name,
// processes, own path, the console without echo, the owner's files and the file agent's file calls.
#include "common/os/os.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "support.h"

namespace fs = std::filesystem;
namespace os = common::os;
using testutf::narrow;
using testutf::widen;

namespace {

// Removes a folder and everything in it; `p` is in the \\?\ form, which reaches what lies deeper
// than MAX_PATH (mingw's std::filesystem::remove_all leaves such trees behind).
void remove_tree(const std::wstring& p) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = p + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(p.c_str());
}

// A fresh folder under the temporary folder whose name is not ASCII; removed with the object.
struct TempDir {
    fs::path path;
    TempDir() {
        static int counter = 0;
        wchar_t tmp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
        path = fs::path(std::wstring(tmp, n)) /
               (L"os proba ž日本 " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
        // ids come round again in a new wine session; an earlier run's folder may be there
        remove_tree(L"\\\\?\\" + path.native());
        fs::create_directories(path);
    }
    ~TempDir() { remove_tree(L"\\\\?\\" + path.native()); }
};

std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

// A child of this program running one driven case, with the handles it is given.
struct Child {
    PROCESS_INFORMATION pi{};
    bool started = false;

    Child(const wchar_t* case_name, HANDLE in, DWORD flags = 0) {
        auto exe = os::own_exe_path();
        if (!exe) return;
        std::wstring cmd = L"\"" + exe->native() + L"\" " + case_name;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (in) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = in;
        }
        started = CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, in ? TRUE : FALSE, flags, nullptr,
                                 nullptr, &si, &pi);
    }
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    bool wait() { return WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0; }
    DWORD exit_code() {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }
};

// A pipe whose read end a child inherits as its standard input; our end is not inherited, so the
// child sees the end of its input when we close it.
struct InputPipe {
    HANDLE read = nullptr, write = nullptr;
    InputPipe() {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (CreatePipe(&read, &write, &sa, 0)) SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    }
    ~InputPipe() {
        close_read();
        close_write();
    }
    void send(const std::string& bytes) {
        DWORD n = 0;
        if (!bytes.empty()) WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    }
    void close_read() {
        if (read) CloseHandle(read);
        read = nullptr;
    }
    void close_write() {
        if (write) CloseHandle(write);
        write = nullptr;
    }
};

// Where a driven child writes what it saw, as NUL-terminated items.
fs::path result_file(const TempDir& dir) {
    fs::path p = dir.path / L"result.bin";
    SetEnvironmentVariableW(L"OS_TEST_RESULT", p.c_str());
    return p;
}

void write_result(const std::vector<std::string>& items) {
    std::string bytes;
    for (const auto& i : items) bytes += i + '\0';
    testutf::write_file(fs::path(testutf::env(L"OS_TEST_RESULT")), bytes);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// The system's text for an error code, as a failure should carry it.
std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w(buf, n);
    LocalFree(buf);
    while (!w.empty() && std::wstring_view(L" .\r\n").find(w.back()) != std::wstring_view::npos) w.pop_back();
    return narrow(w);
}

// Moves one of the user's known folders, as moving it in Explorer does (SHSetKnownFolderPath is
// missing from wine); the old setting is put back when the object goes.
struct MovedFolder {
    HKEY key = nullptr;
    std::wstring value;
    DWORD type = 0;
    std::vector<BYTE> old;
    bool had = false, moved = false;

    MovedFolder(const wchar_t* value_name, const std::wstring& to) : value(value_name) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                          0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
            key = nullptr;
            return;
        }
        DWORD size = 0;
        if (RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            old.resize(size);
            had = RegQueryValueExW(key, value_name, nullptr, &type, old.data(), &size) == ERROR_SUCCESS;
            old.resize(size);
        }
        moved = RegSetValueExW(key, value_name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(to.c_str()),
                               static_cast<DWORD>((to.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    ~MovedFolder() {
        if (!key) return;
        if (had)
            RegSetValueExW(key, value.c_str(), 0, type, old.data(), static_cast<DWORD>(old.size()));
        else
            RegDeleteValueW(key, value.c_str());
        RegCloseKey(key);
    }
};

}  // namespace

TEST_CASE(known_folders_are_the_users_absolute_folders) {
    auto config = os::config_dir();
    auto downloads = os::download_dir();
    auto home = os::home_dir();
    REQUIRE(config && downloads && home);
    for (const auto& p : {*config, *downloads, *home}) {
        CHECK(p.is_absolute());
        CHECK(fs::is_directory(p));
    }
    // the roaming folder, not the local one, and the profile the system names
    CHECK_EQ(lower(config->native()), lower(testutf::env(L"APPDATA")));
    CHECK_EQ(lower(home->native()), lower(testutf::env(L"USERPROFILE")));

    // a folder the user has moved is found where it now is, even before it exists
    const struct {
        const wchar_t* setting;
        std::optional<fs::path> (*lookup)();
        fs::path before;
    } moves[] = {
        {L"AppData", &os::config_dir, *config},
        {L"{374DE290-123F-4565-9164-39C4925E467B}", &os::download_dir, *downloads},
    };
    const fs::path elsewhere = *home / L"premješteno 日本";
    REQUIRE(!fs::exists(elsewhere));
    for (const auto& m : moves) {
        {
            MovedFolder moved(m.setting, L"%USERPROFILE%\\premješteno 日本");
            REQUIRE(moved.moved);
            auto now = m.lookup();
            REQUIRE(now.has_value());
            CHECK_EQ(lower(now->native()), lower(elsewhere.native()));
        }
        CHECK(!fs::exists(elsewhere));  // looking it up made nothing
        auto back = m.lookup();
        REQUIRE(back.has_value());
        CHECK(*back == m.before);
    }
}

TEST_CASE(env_round_trips_unicode_and_rejects_lone_surrogates) {
    // longer than a first guess at the size
    std::string long_value;
    for (int i = 0; i < 20000; ++i) long_value += "é";
    struct {
        const char* name;
        std::wstring value;
        std::optional<std::string> expected;
    } cases[] = {
        {"OS_TEST_PLAIN", L"plain value", "plain value"},
        {"OS_TEST_LATIN", L"čćžšđ ÄÖÜß", "čćžšđ ÄÖÜß"},
        {"OS_TEST_ASTRAL", L"日本 \U0001F600", "日本 \U0001F600"},
        {"OS_TEST_ČUDNO_IME", L"ime nije ASCII", "ime nije ASCII"},
        {"OS_TEST_EMPTY", L"", ""},
        {"OS_TEST_LONG", std::wstring(20000, L'é'), long_value},
        {"OS_TEST_LONE_HIGH", std::wstring(L"a") + wchar_t(0xD800) + L"b", std::nullopt},
        {"OS_TEST_LONE_LOW", std::wstring(L"a") + wchar_t(0xDC00), std::nullopt},
        {"OS_TEST_SWAPPED", std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D), std::nullopt},
    };
    for (const auto& c : cases) {
        REQUIRE(SetEnvironmentVariableW(widen(c.name).c_str(), c.value.c_str()));
        auto got = os::env(c.name);
        if (!c.expected) {
            CHECK(!got);
            if (got) std::fprintf(stderr, "  %s gave a value\n", c.name);
            continue;
        }
        CHECK(got.has_value());
        if (got) CHECK_EQ(*got, *c.expected);
    }
    CHECK(!os::env("OS_TEST_NEVER_SET"));
    CHECK(!os::env("OS_TEST_\xff"));  // a name that is not UTF-8
    SetEnvironmentVariableW(L"OS_TEST_PLAIN", nullptr);
    CHECK(!os::env("OS_TEST_PLAIN"));
}

TEST_CASE(valid_utf8_of_the_portable_source) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},         {"abc", true},         {"čž日\U0001F600", true}, {"\xc3", false},
        {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"a\x80", false},
    };
    for (const auto& [s, valid] : cases) CHECK_EQ(os::valid_utf8(s), valid);
}

TEST_CASE(host_name_is_the_computers_name) {
    auto name = os::host_name();
    REQUIRE(name.has_value());
    CHECK(!name->empty());
    CHECK(os::valid_utf8(*name));
    CHECK(name->find('\0') == std::string::npos);
    // the NetBIOS name is the host name's first 15 characters in capitals
    std::wstring netbios = testutf::env(L"COMPUTERNAME");
    CHECK(!netbios.empty());
    CHECK_EQ(lower(widen(*name).substr(0, netbios.size())), lower(netbios));
}

TEST_CASE(process_ids_and_liveness) {
    CHECK_EQ(os::process_id(), static_cast<std::uint32_t>(GetCurrentProcessId()));
    CHECK(os::process_alive(os::process_id()));
    CHECK(!os::process_alive(0));

    // a child that is still running, then has finished
    InputPipe in;
    Child running(L"child_read_line", in.read);
    REQUIRE(running.started);
    in.close_read();
    std::uint32_t pid = running.pi.dwProcessId;
    CHECK(os::process_alive(pid));
    CHECK(!os::process_alive(pid + 1));
    in.close_write();
    REQUIRE(running.wait());
    CHECK(!os::process_alive(pid));  // we still hold its handle

    // its exit code is the value GetExitCodeProcess gives for a running process
    Child done(L"child_exit_still_active", nullptr);
    REQUIRE(done.started);
    REQUIRE(done.wait());
    CHECK_EQ(done.exit_code(), static_cast<DWORD>(STILL_ACTIVE));
    CHECK(!os::process_alive(done.pi.dwProcessId));
    std::uint32_t done_pid = done.pi.dwProcessId;
    CloseHandle(done.pi.hProcess);
    CloseHandle(done.pi.hThread);
    done.started = false;
    CHECK(!os::process_alive(done_pid));
}

DRIVEN_CASE(child_exit_still_active) { ExitProcess(STILL_ACTIVE); }

TEST_CASE(own_exe_path_is_this_program) {
    auto p = os::own_exe_path();
    REQUIRE(p.has_value());
    CHECK(p->is_absolute());
    CHECK_EQ(lower(p->filename().native()), std::wstring(L"os_test.exe"));
    CHECK(fs::is_regular_file(*p));
}

// Reads a line with os::read_line_no_echo and writes what it got; on a console also whether echo
// came back on, a second line read as usual, and the screen's text.
DRIVEN_CASE(child_read_line) {
    auto line = os::read_line_no_echo();
    std::vector<std::string> items{line ? "ok" : "error", line ? *line : line.error().message()};
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        items.push_back(mode & ENABLE_ECHO_INPUT ? "echo" : "no echo");
        wchar_t buf[256];
        DWORD n = 0;
        ReadConsoleW(in, buf, 256, &n, nullptr);
        items.push_back(narrow(std::wstring(buf, n)));
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(out, &info);
        std::wstring screen(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(out, screen.data(), static_cast<DWORD>(screen.size()), {0, 0}, &got);
        screen.resize(got);
        items.push_back(narrow(screen));
        CloseHandle(out);
    }
    write_result(items);
}

TEST_CASE(read_line_from_a_pipe) {
    const std::pair<std::string, std::string> cases[] = {
        {" pässwörd\t\xF0\x9F\x98\x80 \r\nnext line\r\n", " pässwörd\t\xF0\x9F\x98\x80 "},
        {"lf only\nnext", "lf only"},
        {"no line end", "no line end"},
        {"", ""},
    };
    TempDir dir;
    fs::path result = result_file(dir);
    for (const auto& [input, expected] : cases) {
        fs::remove(result);
        InputPipe in;
        Child child(L"child_read_line", in.read);
        REQUIRE(child.started);
        in.close_read();
        in.send(input);
        in.close_write();
        REQUIRE(child.wait());
        auto items = testutf::split_nul(testutf::read_file(result));
        REQUIRE(items.size() == 2);
        CHECK_EQ(items[0], std::string("ok"));
        CHECK_EQ(items[1], expected);
    }
}

TEST_CASE(read_line_on_a_console_does_not_echo) {
    TempDir dir;
    fs::path result = result_file(dir);
    // a console of its own without a window (under wine: the headless console)
    Child child(L"child_read_line", nullptr, CREATE_NO_WINDOW);
    REQUIRE(child.started);
    // type into the child's console
    FreeConsole();
    bool attached = false;
    for (int i = 0; i < 400 && !(attached = AttachConsole(child.pi.dwProcessId)); ++i) Sleep(50);
    REQUIRE(attached);
    HANDLE con = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    REQUIRE(con != INVALID_HANDLE_VALUE);
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : std::wstring(L"sëcrét日本\rvisible\r")) {
        for (BOOL down : {TRUE, FALSE}) {
            INPUT_RECORD r{};
            r.EventType = KEY_EVENT;
            r.Event.KeyEvent.bKeyDown = down;
            r.Event.KeyEvent.wRepeatCount = 1;
            r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
            r.Event.KeyEvent.uChar.UnicodeChar = c;
            keys.push_back(r);
        }
    }
    DWORD written = 0;
    CHECK(WriteConsoleInputW(con, keys.data(), static_cast<DWORD>(keys.size()), &written));
    CloseHandle(con);
    FreeConsole();
    REQUIRE(child.wait());
    auto items = testutf::split_nul(testutf::read_file(result));
    REQUIRE(items.size() == 5);
    CHECK_EQ(items[0], std::string("ok"));
    CHECK_EQ(items[1], std::string("sëcrét日本"));
    CHECK_EQ(items[2], std::string("echo"));
    CHECK_EQ(items[3], std::string("visible\r\n"));
    // the line read as usual shows on the screen; the one without echo does not
    CHECK(items[4].find("visible") != std::string::npos);
    CHECK(items[4].find("cr") == std::string::npos);
}

TEST_CASE(files_with_unicode_paths_and_content) {
    TempDir dir;
    fs::path file = dir.path / L"postavke čž 日本.json";
    const std::string content = "{\"name\": \"Čađ \xF0\x9F\x98\x80\"}\r\nline two\n\x1a tail";
    std::string with_nul = content;
    with_nul += '\0';
    with_nul += "after nul";
    REQUIRE(os::write_private_file(file, with_nul));
    CHECK_EQ(testutf::read_file(file), with_nul);
    auto back = os::read_file(file);
    REQUIRE(back.ok());
    CHECK_EQ(*back, with_nul);
    // in place, shorter: the old tail is gone
    REQUIRE(os::write_private_file(file, "short"));
    CHECK_EQ(testutf::read_file(file), std::string("short"));
    // replace a file, and make one that was not there
    REQUIRE(os::replace_private_file(file, content));
    CHECK_EQ(testutf::read_file(file), content);
    fs::path fresh = dir.path / L"novo ž.json";
    REQUIRE(os::replace_private_file(fresh, "fresh"));
    CHECK_EQ(testutf::read_file(fresh), std::string("fresh"));
    // no temporary file stays behind
    CHECK((names_in(dir.path) == std::vector<std::wstring>{L"novo ž.json", L"postavke čž 日本.json"}));

    // a failure carries the system's text for the code that caused it
    auto missing = os::read_file(dir.path / L"nema");
    REQUIRE(!missing.ok());
    const fs::path nowhere = dir.path / L"nema" / L"f.json";
    const std::pair<common::Status, std::string> failures[] = {
        {missing.error(), system_text(ERROR_FILE_NOT_FOUND)},
        {os::write_private_file(nowhere, "x"), system_text(ERROR_PATH_NOT_FOUND)},
        {os::replace_private_file(nowhere, "x"), "create temporary file: " + system_text(ERROR_PATH_NOT_FOUND)},
    };
    for (const auto& [status, text] : failures) {
        CHECK(!status.ok());
        if (!status.ok()) CHECK_EQ(status.error().message(), text);
    }
    CHECK(!fs::exists(dir.path / L"nema"));
}

static bool is_temp_name(const std::wstring& name) { return name.starts_with(L".agent.json."); }

TEST_CASE(replace_leaves_old_or_new_content_whole) {
    TempDir dir;
    fs::path file = dir.path / L"agent.json";
    const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
    REQUIRE(os::replace_private_file(file, a));
    // a reader that never pauses: Windows refuses to move a name over a file that is open, so
    // some replaces may fail, but never half-way
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            auto r = os::read_file(file);
            if (!r.ok()) continue;
            ++reads;
            if (*r != a && *r != b) ++torn;
        }
    });
    const std::string* last = &a;
    int replaced = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string& next = i % 2 ? a : b;
        auto r = os::replace_private_file(file, next);
        if (!r.ok()) {
            CHECK(!r.error().message().empty());
            continue;
        }
        last = &next;
        ++replaced;
    }
    stop = true;
    reader.join();
    std::printf("%d of 20 replaces got through a reader that never pauses\n", replaced);
    CHECK(replaced > 0);
    CHECK_EQ(torn.load(), 0);
    CHECK(reads.load() > 0);
    CHECK(testutf::read_file(file) == *last);
    CHECK((names_in(dir.path) == std::vector<std::wstring>{L"agent.json"}));
}

// agent.json ("old") in a fresh folder, held open by another program that does not share its
// deletion.
struct HeldFile {
    TempDir dir;
    fs::path file = dir.path / L"agent.json";
    HANDLE h = INVALID_HANDLE_VALUE;
    HeldFile() {
        if (os::replace_private_file(file, "old"))
            h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~HeldFile() { let_go(); }
    void let_go() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

TEST_CASE(replace_waits_for_a_reader_that_lets_go) {
    HeldFile held;
    REQUIRE(held.h != INVALID_HANDLE_VALUE);
    // the reader lets go a little after the replace has begun (its temporary file is there)
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            auto names = names_in(held.dir.path);
            if (std::any_of(names.begin(), names.end(), is_temp_name)) break;
            Sleep(1);
        }
        Sleep(50);
        held.let_go();
    });
    auto r = os::replace_private_file(held.file, "new");
    reader.join();
    CHECK(r.ok());
    CHECK_EQ(testutf::read_file(held.file), std::string("new"));
    CHECK((names_in(held.dir.path) == std::vector<std::wstring>{L"agent.json"}));
}

TEST_CASE(replace_blocked_by_a_reader_keeps_the_old_file) {
    HeldFile held;
    REQUIRE(held.h != INVALID_HANDLE_VALUE);
    auto r = os::replace_private_file(held.file, "new");
    held.let_go();
    CHECK(!r.ok());
    if (!r.ok())
        CHECK(r.error().message() == system_text(ERROR_ACCESS_DENIED) ||
              r.error().message() == system_text(ERROR_SHARING_VIOLATION));
    CHECK_EQ(testutf::read_file(held.file), std::string("old"));
    CHECK((names_in(held.dir.path) == std::vector<std::wstring>{L"agent.json"}));
}

TEST_CASE(create_private_dirs_nested_and_long) {
    TempDir dir;
    fs::path nested = dir.path / L"a ž" / L"b 日" / L"c";
    CHECK(!os::create_private_dirs(nested));
    CHECK(fs::is_directory(nested));
    CHECK(!os::create_private_dirs(nested));  // already there
    CHECK(!os::create_private_dirs(dir.path / L"a ž" / L"with slash/"));
    CHECK(fs::is_directory(dir.path / L"a ž" / L"with slash"));

    // past MAX_PATH, and with a '/' and a ".." inside, which the long form must resolve itself
    fs::path deep = dir.path;
    for (int i = 0; i < 12; ++i) deep /= L"razina-" + std::to_wstring(i) + L"-" + std::wstring(20, L'đ');
    fs::path spelled = dir.path / L"x" / L".." / deep.lexically_relative(dir.path).generic_wstring();
    REQUIRE(deep.native().size() > MAX_PATH);
    CHECK(!os::create_private_dirs(spelled));
    fs::path file = deep / L"agent.json";
    CHECK(os::write_private_file(file, "in place").ok());
    CHECK(os::replace_private_file(file, "replaced").ok());
    auto back = os::read_file(spelled / L"agent.json");
    CHECK(back.ok());
    if (back) CHECK_EQ(*back, std::string("replaced"));

    // a relative path that is short itself but long once the working folder is in front of it
    // (wine takes long paths in either form: this shows the long form names the same folder)
    fs::path relative;
    for (int i = 0; i < 8; ++i) relative /= L"rel-" + std::to_wstring(i) + L"-" + std::wstring(20, L'ć');
    const fs::path work = dir.path / (L"radna-" + std::wstring(60, L'w'));
    REQUIRE(relative.native().size() < MAX_PATH - 12);
    REQUIRE((work / relative).native().size() > MAX_PATH);
    REQUIRE(fs::create_directory(work));
    REQUIRE(SetCurrentDirectoryW(work.c_str()));
    CHECK(!os::create_private_dirs(relative));
    CHECK(os::replace_private_file(relative / L"agent.json", "relative").ok());
    SetCurrentDirectoryW(dir.path.parent_path().c_str());
    auto rel_back = os::read_file(work / relative / L"agent.json");
    CHECK(rel_back.ok());
    if (rel_back) CHECK_EQ(*rel_back, std::string("relative"));

    // a file in the way is an error
    REQUIRE(os::write_private_file(dir.path / L"datoteka", "x"));
    CHECK_EQ(os::create_private_dirs(dir.path / L"datoteka").value(), static_cast<int>(ERROR_ALREADY_EXISTS));
    auto under = os::create_private_dirs(dir.path / L"datoteka" / L"ispod");
    CHECK(static_cast<bool>(under));
    CHECK(!under.message().empty());
}

static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Wine keeps a removed file's name until its last handle goes and has no heap to compact: what
// real Windows does there is checked only on Windows.
static bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

static std::string os_text(DWORD code) { return system_text(code) + " (os error " + std::to_string(code) + ")"; }

TEST_CASE(new_files_are_exclusive_and_only_regular_files_open) {
    TempDir dir;
    const fs::path file = dir.path / L"primljeno ž 日本.bin";
    bool exists = true;
    auto made = os::create_new_file(file, 0666, &exists);
    REQUIRE(made.ok());
    CHECK(!exists);
    CHECK(made->write_all(bytes(std::string("data\0\r\n", 7))).ok());
    CHECK(made->sync().ok());
    auto size = made->size();
    CHECK(size.ok() && *size == 7);
    made->close();
    CHECK(!made->is_open());

    auto again = os::create_new_file(file, 0666, &exists);
    CHECK(!again.ok());
    CHECK(exists);
    if (!again) CHECK_EQ(again.error().message(), os_text(ERROR_FILE_EXISTS));
    auto nowhere = os::create_new_file(dir.path / L"nema" / L"f", 0666, &exists);
    CHECK(!nowhere.ok());
    CHECK(!exists);

    for (bool follow : {true, false}) {
        bool not_regular = true;
        auto f = os::open_regular_file(file, follow, &not_regular);
        REQUIRE(f.ok());
        CHECK(!not_regular);
        std::uint8_t buf[16];
        auto n = f->read_full(buf);
        REQUIRE(n.ok());
        CHECK_EQ(std::string(reinterpret_cast<char*>(buf), *n), std::string("data\0\r\n", 7));
    }
    // a folder and a device are refused; a missing file is an error of its own
    const std::pair<fs::path, std::string> refused[] = {
        {dir.path, "not a regular file"},
        {dir.path / L"NUL", "not a regular file"},
        {dir.path / L"nema.bin", os_text(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& [path, text] : refused) {
        bool not_regular = false;
        auto f = os::open_regular_file(path, true, &not_regular);
        CHECK(!f.ok());
        CHECK_EQ(not_regular, text == "not a regular file");
        if (!f) CHECK_EQ(f.error().message(), text);
    }
}

TEST_CASE(rename_without_replacing_and_remove) {
    TempDir dir;
    const fs::path mine = dir.path / L"moje ž", theirs = dir.path / L"tuđe", folder = dir.path / L"mapa";
    REQUIRE(os::write_private_file(mine, "mine"));
    REQUIRE(os::write_private_file(theirs, "theirs"));
    REQUIRE(fs::create_directory(folder));
    for (const fs::path& taken : {theirs, folder}) {
        auto moved = os::rename_no_replace(mine, taken);
        REQUIRE(moved.ok());
        CHECK(!*moved);
    }
    CHECK_EQ(testutf::read_file(theirs), std::string("theirs"));
    auto moved = os::rename_no_replace(mine, dir.path / L"slobodno 日本");
    REQUIRE(moved.ok());
    CHECK(*moved);
    CHECK_EQ(testutf::read_file(dir.path / L"slobodno 日本"), std::string("mine"));
    auto gone = os::rename_no_replace(mine, dir.path / L"other");
    CHECK(!gone.ok());
    if (!gone)
        CHECK_EQ(gone.error().full(), "rename to " + (dir.path / L"other").string() + ": " + os_text(ERROR_FILE_NOT_FOUND));

    // a file removed while it is open knows that no name leads to it
    auto open = os::create_new_file(dir.path / L"otvoreno");
    REQUIRE(open.ok());
    CHECK(!open->unlinked());
    CHECK(os::remove_file(dir.path / L"otvoreno"));
    CHECK_EQ(open->unlinked(), !under_wine());
    open->close();
    CHECK(!os::remove_file(dir.path / L"otvoreno"));
    CHECK((names_in(dir.path) == std::vector<std::wstring>{L"mapa", L"slobodno 日本", L"tuđe"}));
}

TEST_CASE(replace_through_a_named_temporary) {
    TempDir dir;
    const fs::path file = dir.path / L"stanje.json";
    os::ReplaceOptions how;
    how.temporary = dir.path / L"stanje.tmp";
    how.flush = false;
    REQUIRE(os::replace_private_file(file, "first", how));
    REQUIRE(os::replace_private_file(file, "second", how));
    CHECK_EQ(testutf::read_file(file), std::string("second"));
    CHECK((names_in(dir.path) == std::vector<std::wstring>{L"stanje.json"}));
    // a folder in the way of the move: the temporary goes
    REQUIRE(fs::create_directories(dir.path / L"blokirano" / L"unutra"));
    how.temporary = dir.path / L"blokirano.tmp";
    CHECK(!os::replace_private_file(dir.path / L"blokirano", "x", how).ok());
    CHECK((names_in(dir.path) == std::vector<std::wstring>{L"blokirano", L"stanje.json"}));
}

TEST_CASE(freed_memory_goes_back) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 2048; ++i) blocks.push_back(std::make_unique<char[]>(8192));
    blocks.clear();
    CHECK_EQ(os::give_memory_back(), !under_wine());
}

int main(int argc, char** argv) { return check::run_cases(argc, argv); }
