/*
 * Starts a program as a child with posix_spawn, giving it the test's environment with overrides,
 * XDG_CONFIG_HOME set to the given folder, standard input read from a file, and standard output
 * and error written to files in a private temporary folder. running() reaps the child with a
 * non-blocking waitpid and caches the result in status_, so after that no call touches the pid
 * again. wait() and wait_output() poll through eventually. The destructor kills and reaps a child
 * that still runs, so none outlives its HostProcess.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

// TEST_PROGRAM_DIR: another build's programs, for a benchmark that sets two builds side by side.
std::filesystem::path bin_path(const std::string& program) {
    // An empty TEST_PROGRAM_DIR counts as unset.
    const char* other = std::getenv("TEST_PROGRAM_DIR");
    return std::filesystem::path(other && *other ? other : TEST_BIN_DIR) / program;
}

HostProcess::HostProcess(const std::filesystem::path& config_home, Options options) {
    std::map<std::string, std::string> env;
    // The environment is copied into a map so that later settings replace earlier ones by key; an
    // entry without '=' is skipped.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["XDG_CONFIG_HOME"] = config_home.string();
    // Removed before options.env is applied, so a test can still set it explicitly.
    env.erase("VELORAN_CONFIG");
    for (const auto& [k, v] : options.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    // envs and args own the strings, and envp and argv point into them, so all four must live
    // until posix_spawn returns.
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{options.program.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string in_path = (logs_.path() / "stdin").string();
    // The text goes to a file that is opened read-only as descriptor 0, so the child reads it and
    // then sees end of file.
    write_text(in_path, options.stdin_text);
    std::string out_path = (logs_.path() / "stdout").string();
    std::string err_path = (logs_.path() / "stderr").string();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // the test's own sockets (a service's listener among them) must not live on in the child
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A spawned child inherits the parent's signal mask and ignored signals; clearing the mask and
    // resetting SIGINT and SIGPIPE lets interrupt() stop the child even when the test process
    // blocks or ignores SIGINT.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv[0] is used as a path, because posix_spawn does not search PATH.
    int rc = posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

HostProcess::~HostProcess() {
    if (running()) {
        kill();
        // Reaps the killed child so it does not stay a zombie, waiting at most 10 s.
        wait(std::chrono::seconds(10));
    }
}

void HostProcess::interrupt() { ::kill(pid_, SIGINT); }
void HostProcess::kill() { ::kill(pid_, SIGKILL); }

bool HostProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Holds the exit code, or the negated signal number: a child killed by SIGKILL gives -9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    // When waitpid fails (r == -1), this reports not running and leaves status_ empty.
    return r == 0;
}

std::optional<int> HostProcess::wait(std::chrono::milliseconds timeout) {
    // Returns status_ whether or not the time ran out; nullopt means the child was not reaped in
    // time.
    eventually([&] { return !running(); }, timeout);
    return status_;
}

std::string HostProcess::out() const { return read_text(logs_.path() / "stdout"); }
std::string HostProcess::err() const { return read_text(logs_.path() / "stderr"); }

bool HostProcess::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    // Rereads the whole stdout file on every 20 ms poll.
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

}  // namespace testsupport
