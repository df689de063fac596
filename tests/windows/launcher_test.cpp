// The launchers under wine: real processes in a fresh product folder, with the stand-in
// interpreter recording what it was started with.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "support.h"

namespace fs = std::filesystem;
using testutf::narrow;
using testutf::read_file;
using testutf::write_file;

namespace {

// Folder of the running test program, where the launchers and standin.exe are copied from;
// GetModuleFileNameW returns the character count written, so the wstring takes exactly the path.
fs::path bin_dir() {
    wchar_t buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    return fs::path(std::wstring(buf, n)).parent_path();
}

// A product folder with a copy of the launcher; its name has a blank and letters outside ASCII.
struct ProductFolder {
    fs::path base;
    fs::path launcher;
    fs::path record;  // where the stand-in writes

    explicit ProductFolder(const std::wstring& product) {
        // The counter and the process id keep several folders in one run apart: process 412 gives
        // names ending "412-1", then "412-2".
        static int counter = 0;
        wchar_t tmp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
        base = fs::path(std::wstring(tmp, n)) /
               (L"pokretač proba " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
        // Clears a folder left by an earlier run with the same id, so the copy_file below does not
        // fail on an existing launcher.
        fs::remove_all(base);
        fs::create_directories(base);
        launcher = base / (product + L"-gui.exe");
        fs::copy_file(bin_dir() / (product + L"-gui.exe"), launcher);
        record = base / L"record.bin";
        // The launcher inherits this variable and passes it on to the interpreter it starts, which
        // writes its record to this path.
        SetEnvironmentVariableW(L"STANDIN_RECORD", record.c_str());
    }
    ~ProductFolder() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    // The launcher is expected to start this path; add_interpreter puts standin.exe there, and
    // cases that skip it see the start fail.
    fs::path interpreter() const { return base / L"runtime" / L"pythonw.exe"; }
    void add_interpreter() const {
        fs::create_directories(base / L"runtime");
        // overwrite_existing lets a real program replace a junk file written at the same path.
        fs::copy_file(bin_dir() / L"standin.exe", interpreter(), fs::copy_options::overwrite_existing);
    }
    fs::path error_file() const { return base / L"greska-pokretaca.txt"; }
};

// Runs the launcher with the given raw command-line tail in the given folder; its exit code.
DWORD run_launcher(const fs::path& exe, const std::wstring& raw_args, const fs::path& cwd, HANDLE out = nullptr) {
    // The executable path is quoted because the folder name has a blank; raw_args is appended
    // verbatim so each case controls the exact quoting the launcher sees.
    std::wstring cmd = L"\"" + exe.native() + L"\"" + (raw_args.empty() ? L"" : L" " + raw_args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (out) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out;
    }
    PROCESS_INFORMATION pi{};
    // Handles are inherited only when out is given, so out must itself be an inheritable handle.
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, out ? TRUE : FALSE, 0, nullptr, cwd.c_str(), &si,
                        &pi))
        return 1000 + GetLastError();
    // 999 remains when the launcher has not ended within 300 seconds.
    DWORD code = 999;
    if (WaitForSingleObject(pi.hProcess, 300000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

struct Record {
    std::string cwd;
    std::vector<std::string> crt;    // the arguments as the C runtime split them
    std::vector<std::string> shell;  // as CommandLineToArgvW split them
};

// The record is a list of NUL-separated items: the working folder, then a count and that many C
// runtime arguments, then a count and the shell arguments. For example, "C:\w","2","a","b","1","a"
// gives crt [a][b] and shell [a].
std::optional<Record> parse_record(const std::string& bytes) {
    std::vector<std::string> items = testutf::split_nul(bytes);
    Record r;
    std::size_t at = 0;
    auto list = [&](std::vector<std::string>& to) {
        if (at >= items.size()) return false;
        std::size_t n = std::stoul(items[at++]);
        // A count larger than the items left makes the whole record invalid instead of reading
        // past the end.
        if (at + n > items.size()) return false;
        to.assign(items.begin() + at, items.begin() + at + n);
        at += n;
        return true;
    };
    if (items.empty()) return std::nullopt;
    r.cwd = items[at++];
    if (!list(r.crt) || !list(r.shell)) return std::nullopt;
    return r;
}

// The stand-in's record, once it is there (it is renamed into place whole).
std::optional<Record> wait_record(const fs::path& p) {
    // Polls every 50 ms up to 1200 times, about one minute, before giving up.
    for (int i = 0; i < 1200 && !fs::exists(p); ++i) Sleep(50);
    if (!fs::exists(p)) return std::nullopt;
    return parse_record(read_file(p));
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    // Brackets mark each argument's bounds, so an empty argument shows as [] and is not lost in
    // the joined text.
    for (const auto& a : v) s += "[" + a + "]";
    return s;
}

void set_env(const wchar_t* name, const std::wstring& value) {
    // An empty value removes the variable, which is how cases undo their STANDIN_ settings.
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

}  // namespace

TEST_CASE(arguments_reach_the_window_unchanged) {
    ProductFolder folder(L"veloran");
    folder.add_interpreter();
    fs::path work = folder.base / L"radna mapa ž";
    fs::create_directories(work);

    // Each token as typed on the command line, and the argument it stands for.
    const std::vector<std::pair<std::wstring, std::string>> table = {
        {L"--a", "--a"},
        {L"\"b c\"", "b c"},
        {L"\"\"", ""},
        {L"\"say \\\"hi\\\"\"", "say \"hi\""},
        {L"\"C:\\dir with space\\\\\"", "C:\\dir with space\\"},
        {L"back\\\\slash\\\\", "back\\\\slash\\\\"},
        {L"a\\\\\\\"b", "a\\\"b"},
        {L"\\\\\\\\\"x y\"", "\\\\x y"},
        {L"čćž\\\"šđ", "čćž\"šđ"},
        {L"\"Ünï cödé 😀\"", "Ünï cödé 😀"},
        {L"\"tab\there\"", "tab\there"},
        {L"trailing\\", "trailing\\"},
    };
    std::wstring raw;
    // The expected arguments are the interpreter path, then the entry gui/veloran/veloran-gui,
    // then each table argument in order.
    std::vector<std::string> expected = {narrow(folder.interpreter().native()),
                                         narrow((folder.base / L"gui" / L"veloran" / L"veloran-gui").native())};
    for (const auto& [token, arg] : table) {
        // Tokens are joined with single blanks exactly as typed, so the launcher must re-quote
        // every argument for both splitters to give back the same list.
        raw += (raw.empty() ? L"" : L" ") + token;
        expected.push_back(arg);
    }

    CHECK_EQ(run_launcher(folder.launcher, raw, work), 0u);
    auto r = wait_record(folder.record);
    REQUIRE(r.has_value());
    CHECK_EQ(join(r->crt), join(expected));
    // The C runtime and CommandLineToArgvW must agree on every argument.
    CHECK_EQ(join(r->shell), join(expected));
    // the window starts in the launcher's current folder, not in the product folder
    CHECK_EQ(r->cwd, narrow(work.native()));
    CHECK(!fs::exists(folder.error_file()));
}

TEST_CASE(no_arguments_gives_the_entry_alone) {
    // Each product gets a fresh folder; the expected entry name follows the product name.
    for (const std::wstring product : {L"veloran", L"tamsic"}) {
        ProductFolder folder(product);
        folder.add_interpreter();
        CHECK_EQ(run_launcher(folder.launcher, L"", folder.base), 0u);
        auto r = wait_record(folder.record);
        REQUIRE(r.has_value());
        std::vector<std::string> expected = {narrow(folder.interpreter().native()),
                                             narrow((folder.base / L"gui" / product / (product + L"-gui")).native())};
        CHECK_EQ(join(r->crt), join(expected));
    }
}

TEST_CASE(exits_at_once_without_waiting_for_the_window) {
    ProductFolder folder(L"tamsic");
    folder.add_interpreter();
    fs::path go = folder.base / L"go";
    // With STANDIN_WAIT set, standin.exe holds until the go file exists, so its record can only
    // appear after the file is written below.
    set_env(L"STANDIN_WAIT", go.native());
    // the window ends with an error of its own; the launcher has already reported success
    set_env(L"STANDIN_EXIT", L"3");

    CHECK_EQ(run_launcher(folder.launcher, L"x", folder.base), 0u);
    // the stand-in is still waiting for the go file, so the launcher did not wait for it
    CHECK(!fs::exists(folder.record));
    write_file(go, "");
    CHECK(wait_record(folder.record).has_value());
    // Environment changes last for the rest of this process, so they are cleared for later cases.
    set_env(L"STANDIN_WAIT", L"");
    set_env(L"STANDIN_EXIT", L"");
}

TEST_CASE(window_gets_the_launchers_standard_handles) {
    ProductFolder folder(L"veloran");
    folder.add_interpreter();
    fs::path out_path = folder.base / L"out.txt";
    set_env(L"STANDIN_SAY", L"zdravo iz prozora ć");

    // The handle is made inheritable so run_launcher can give it to the launcher as standard
    // output.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(out != INVALID_HANDLE_VALUE);
    CHECK_EQ(run_launcher(folder.launcher, L"", folder.base, out), 0u);
    // Waiting for the record before closing the handle makes sure standin.exe has finished writing
    // its text.
    CHECK(wait_record(folder.record).has_value());
    CloseHandle(out);
    CHECK_EQ(read_file(out_path), std::string("zdravo iz prozora ć"));
    set_env(L"STANDIN_SAY", L"");
}

// The error text: its fixed part, then the system's message on the same line.
void check_error_file(const ProductFolder& folder) {
    // The error file must be exactly one line: the prefix naming the interpreter, at least one
    // more character of system message, and one '\n' at the end.
    std::string text = read_file(folder.error_file());
    std::string prefix = "Ne mogu pokrenuti " + narrow(folder.interpreter().native()) + ": ";
    CHECK_EQ(text.substr(0, prefix.size()), prefix);
    CHECK(text.size() > prefix.size() + 1);
    CHECK(!text.empty() && text.back() == '\n');
    // The first '\n' being the last character proves there is only one line end.
    CHECK_EQ(text.find('\n'), text.size() - 1);
    CHECK_EQ(text.find('\r'), std::string::npos);
}

TEST_CASE(failed_start_writes_the_error_file) {
    struct Situation {
        const char* what;
        bool junk_interpreter;
    };
    // Two failures are covered: no file at the interpreter path, and a file there that is not a
    // program; both must exit with 1.
    for (const Situation s : {Situation{"missing", false}, Situation{"not a program", true}}) {
        std::printf("  interpreter %s\n", s.what);
        ProductFolder folder(L"veloran");
        if (s.junk_interpreter) {
            fs::create_directories(folder.base / L"runtime");
            write_file(folder.interpreter(), "not a program\n");
        }
        CHECK_EQ(run_launcher(folder.launcher, L"--a \"b c\"", folder.base), 1u);
        check_error_file(folder);
    }
}

TEST_CASE(second_failure_replaces_the_error_file_and_success_keeps_it) {
    ProductFolder folder(L"tamsic");
    // The old content is longer than any expected message, so a leftover tail would show if the
    // file were only overwritten from the start.
    std::string old(4000, 'o');
    write_file(folder.error_file(), old + "\n");
    CHECK_EQ(run_launcher(folder.launcher, L"", folder.base), 1u);
    check_error_file(folder);
    std::string first = read_file(folder.error_file());
    CHECK_EQ(run_launcher(folder.launcher, L"", folder.base), 1u);
    // Repeating the same failure gives the same text, so the file is replaced rather than appended
    // to.
    CHECK_EQ(read_file(folder.error_file()), first);

    folder.add_interpreter();
    CHECK_EQ(run_launcher(folder.launcher, L"", folder.base), 0u);
    CHECK(wait_record(folder.record).has_value());
    // A later successful start leaves the earlier error file as it was.
    CHECK_EQ(read_file(folder.error_file()), first);
}

int main(int argc, char** argv) { return check::run_cases(argc, argv); }
