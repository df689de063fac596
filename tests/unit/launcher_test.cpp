// The Linux launchers as real processes in fresh product folders. A shell script stands in for
// the interpreter and records its current folder and arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/nul_list.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// Writes "$PWD\0argv0\0argv1\0..." once STANDIN_WAIT (if set) exists; renamed into place whole.
constexpr const char* kStandIn = R"sh(#!/bin/sh
if [ -n "$STANDIN_WAIT" ]; then
  i=0
  while [ ! -e "$STANDIN_WAIT" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
fi
[ -n "$STANDIN_SAY" ] && printf '%s' "$STANDIN_SAY"
printf '%s\0' "$(pwd -P)" "$0" "$@" > "$STANDIN_RECORD.part" && mv "$STANDIN_RECORD.part" "$STANDIN_RECORD"
exit "${STANDIN_EXIT:-0}"
)sh";

// Holds a private copy of the built launcher inside a folder whose default name has a space and
// non-ASCII letters, so path quoting and encoding are exercised; the temporary directory goes away
// with the object.
struct ProductFolder {
    testsupport::TempDir tmp;
    fs::path base;
    fs::path launcher;
    fs::path record;

    explicit ProductFolder(const std::string& product, const std::string& name = "pokretač proba") {
        base = tmp.path() / name;
        fs::create_directories(base);
        launcher = base / (product + "-gui");
        fs::copy_file(fs::path(TEST_BIN_DIR) / (product + "-gui"), launcher);
        record = tmp.path() / "record.bin";
        setenv("STANDIN_RECORD", record.c_str(), 1);
    }
    // The launcher looks for the interpreter here, next to itself, whatever the caller's current
    // folder is.
    fs::path interpreter() const { return base / "runtime" / "pythonw.exe"; }
    void add_interpreter(fs::perms perms = fs::perms::owner_all) const {
        fs::create_directories(base / "runtime");
        write_text(interpreter(), kStandIn);
        fs::permissions(interpreter(), perms);
    }
    fs::path error_file() const { return base / "greska-pokretaca.txt"; }
};

// Runs the program with these arguments in that folder and gives its exit code.
int run(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
        const fs::path& out = {}) {
    // In the child, 126 marks a failed chdir or redirection and 127 a failed execv; argv[0] is the
    // launcher's own path, and execv does not search PATH.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (!out.empty()) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        }
        std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports -1, so it can never pass for a launcher exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in's record, once it is there: the current folder, then its arguments.
std::optional<std::vector<std::string>> wait_record(const fs::path& p) {
    for (int i = 0; i < 1200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(p)) return std::nullopt;
    return testsupport::split_nul(read_text(p));
}

class LauncherTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* v : {"STANDIN_RECORD", "STANDIN_WAIT", "STANDIN_SAY", "STANDIN_EXIT"}) unsetenv(v);
    }
};

// Spaces, empty strings, quotes, backslashes, shell characters, a newline and non-ASCII text must
// all arrive byte for byte, after the interpreter as $0 and the entry script
// gui/<product>/<product>-gui.
TEST_F(LauncherTest, ArgumentsReachTheWindowUnchangedInTheLaunchersFolder) {
    ProductFolder folder("veloran");
    folder.add_interpreter();
    fs::path work = folder.tmp.path() / "radna mapa ž";
    fs::create_directories(work);
    const std::vector<std::string> args = {
        "--a", "b c", "", "say \"hi\"", "C:\\dir with space\\", "a\\\"b", "'single'", "čćž Ünï 😀", "line\nbreak",
        "$HOME", "*", "; echo x",
    };
    ASSERT_EQ(run(folder.launcher, args, work), 0);
    auto rec = wait_record(folder.record);
    ASSERT_TRUE(rec);
    std::vector<std::string> expected = {fs::canonical(work).string(), folder.interpreter().string(),
                                         (folder.base / "gui" / "veloran" / "veloran-gui").string()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(*rec, expected);
    EXPECT_FALSE(fs::exists(folder.error_file()));
}

TEST_F(LauncherTest, NoArgumentsGivesTheEntryAlone) {
    // The entry script path follows the product name, so both launchers are checked.
    for (const std::string product : {"veloran", "tamsic"}) {
        ProductFolder folder(product);
        folder.add_interpreter();
        ASSERT_EQ(run(folder.launcher, {}, folder.base), 0);
        auto rec = wait_record(folder.record);
        ASSERT_TRUE(rec);
        std::vector<std::string> expected = {fs::canonical(folder.base).string(), folder.interpreter().string(),
                                             (folder.base / "gui" / product / (product + "-gui")).string()};
        EXPECT_EQ(*rec, expected) << product;
    }
}

TEST_F(LauncherTest, ExitsAtOnceWithoutWaitingForTheWindow) {
    ProductFolder folder("tamsic");
    folder.add_interpreter();
    fs::path go = folder.tmp.path() / "go";
    setenv("STANDIN_WAIT", go.c_str(), 1);
    // the window fails on its own; the launcher has already reported success
    setenv("STANDIN_EXIT", "3", 1);
    ASSERT_EQ(run(folder.launcher, {"x"}, folder.base), 0);
    // the stand-in is still waiting for the go file, so the launcher did not wait for it
    EXPECT_FALSE(fs::exists(folder.record));
    write_text(go, "");
    EXPECT_TRUE(wait_record(folder.record));
}

TEST_F(LauncherTest, WindowGetsTheLaunchersStandardOutput) {
    ProductFolder folder("veloran");
    folder.add_interpreter();
    setenv("STANDIN_SAY", "zdravo iz prozora", 1);
    fs::path out = folder.tmp.path() / "out.txt";
    ASSERT_EQ(run(folder.launcher, {}, folder.base, out), 0);
    ASSERT_TRUE(wait_record(folder.record));
    EXPECT_EQ(read_text(out), "zdravo iz prozora");
}

// Run from the temporary root rather than base, so the error file is placed by the launcher's own
// folder; the line ends with the system's error text for the failed start.
TEST_F(LauncherTest, FailedStartWritesTheErrorFile) {
    struct Case {
        const char* what;
        std::optional<fs::perms> interpreter;  // none: missing
        const char* message;
    };
    for (const Case& c : {Case{"missing", std::nullopt, "No such file or directory"},
                          Case{"not executable", fs::perms::owner_read | fs::perms::owner_write, "Permission denied"}}) {
        ProductFolder folder("veloran");
        if (c.interpreter) folder.add_interpreter(*c.interpreter);
        EXPECT_EQ(run(folder.launcher, {"--a", "b c"}, folder.tmp.path()), 1) << c.what;
        EXPECT_EQ(read_text(folder.error_file()),
                  "Ne mogu pokrenuti " + folder.interpreter().string() + ": " + c.message + "\n")
            << c.what;
        EXPECT_FALSE(fs::exists(folder.record)) << c.what;
    }
}

// The 4000-character old file must be replaced whole, not appended to or partly overwritten, and a
// later successful start leaves the existing file as it was.
TEST_F(LauncherTest, SecondFailureReplacesTheErrorFileAndSuccessKeepsIt) {
    ProductFolder folder("tamsic");
    const std::string expected = "Ne mogu pokrenuti " + folder.interpreter().string() + ": No such file or directory\n";
    write_text(folder.error_file(), std::string(4000, 'o') + "\n");
    EXPECT_EQ(run(folder.launcher, {}, folder.base), 1);
    EXPECT_EQ(read_text(folder.error_file()), expected);
    EXPECT_EQ(run(folder.launcher, {}, folder.base), 1);
    EXPECT_EQ(read_text(folder.error_file()), expected);

    folder.add_interpreter();
    EXPECT_EQ(run(folder.launcher, {}, folder.base), 0);
    EXPECT_TRUE(wait_record(folder.record));
    EXPECT_EQ(read_text(folder.error_file()), expected);
}

// The 0xFF byte in the folder name is not valid UTF-8; the error text shows it as U+FFFD, encoded
// as EF BF BD.
TEST_F(LauncherTest, ErrorTextShowsUnrepresentableBytesAsReplacementCharacters) {
    ProductFolder folder("veloran", "los\xff naziv");
    EXPECT_EQ(run(folder.launcher, {}, folder.base), 1);
    std::string shown = (folder.tmp.path() / "los\xEF\xBF\xBD naziv" / "runtime" / "pythonw.exe").string();
    EXPECT_EQ(read_text(folder.error_file()), "Ne mogu pokrenuti " + shown + ": No such file or directory\n");
}

}  // namespace
