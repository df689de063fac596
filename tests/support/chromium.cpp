/*
 * Starts a headless Chromium in its own process group, with a profile and log file in a private
 * temporary folder, and drives it over the DevTools protocol. `devtools_url` waits for the port
 * file Chromium writes once it has picked a debugging port. `Cdp` connects a WebSocket to that
 * address. `call` sends numbered requests and waits for the reply with the same id, and
 * `attach_page` and `evaluate` are built on `call`.
 */
#include "support/chromium.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/host_process.h"

extern char** environ;

namespace testsupport {

using common::Json;
using common::Task;
using std::chrono::seconds;
using namespace common::asio::experimental::awaitable_operators;

namespace {

// Looks in each PATH entry in order and returns the first executable match, or an empty string. An
// empty entry means the current folder, and an unset PATH falls back to /usr/bin:/bin.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

Chromium::Chromium(const std::string& url) {
    const std::string exe = find_program("chromium");
    if (exe.empty()) {
        ADD_FAILURE() << "chromium is not installed (scripts/install-deps installs it)";
        return;
    }
    std::vector<std::string> args{exe,
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--allow-loopback-in-peer-connection",
                                  "--disable-features=WebRtcHideLocalIpsWithMdns",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--no-first-run",
                                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                  "--user-data-dir=" + (dir_.path() / "profile").string(),
                                  "--remote-debugging-port=0",
                                  "--window-size=1280,900",
                                  url};
    // The child gets the test's environment without DISPLAY.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    // `argv` and `envp` point into the strings held by `args` and `env`, so those vectors must
    // outlive the posix_spawn call.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (dir_.path() / "chromium.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin is /dev/null, and stderr duplicates stdout, so all of Chromium's output lands in
    // chromium.log, which `log()` reads.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // Process group 0 puts the child in a new group whose id is its pid, so `-pid_` in the
    // destructor reaches the renderers and helpers too.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "chromium did not start: " << std::strerror(rc);
    }
}

// Sends SIGTERM to the whole group and polls up to 10 s for the main process to exit. SIGKILL is
// then sent to the group in every case, and a blocking waitpid reaps the main process if the poll
// did not.
Chromium::~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int st = 0;
    bool gone = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, seconds(10));
    ::kill(-pid_, SIGKILL);  // renderers and helpers of the group
    if (!gone) ::waitpid(pid_, &st, 0);
}

// The port file holds the port, then the browser's path. This polls for up to 60 s and returns an
// empty string if the file never becomes readable.
std::string Chromium::devtools_url() const {
    std::string url;
    eventually(
        [&] {
            std::ifstream in(dir_.path() / "profile" / "DevToolsActivePort");
            std::string port, path;
            if (!(in >> port >> path)) return false;
            url = "ws://127.0.0.1:" + port + path;
            return true;
        },
        seconds(60));
    return url;
}

std::string Chromium::log() const { return read_text(dir_.path() / "chromium.log"); }

bool Cdp::connect(const std::string& url) { return rt_.run(open(url)); }

// The id is bumped before the message is built, and `exchange` waits for the reply that carries
// that same id.
std::optional<Json> Cdp::call(const std::string& method, Json params, const std::string& session) {
    Json msg{{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    return rt_.run(exchange(common::to_message(msg), next_id_));
}

// Each poll goes over all targets, so the last page whose URL starts with the prefix wins. The
// result is empty if no such page shows up within 60 s or attaching fails.
std::string Cdp::attach_page(const std::string& url_prefix) {
    std::string target;
    eventually(
        [&] {
            auto r = call("Target.getTargets");
            if (!r) return false;
            for (const auto& t : (*r)["targetInfos"])
                if (t.value("type", "") == "page" && t.value("url", "").rfind(url_prefix, 0) == 0)
                    target = t.value("targetId", "");
            return !target.empty();
        },
        seconds(60));
    if (target.empty()) return {};
    auto r = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    return r ? r->value("sessionId", "") : "";
}

// Gives nullopt if the call fails or the script threw. If the result has no "value" field, as with
// undefined, it gives a null Json instead.
std::optional<Json> Cdp::evaluate(const std::string& session, const std::string& expr) {
    auto r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}}, session);
    if (!r || r->contains("exceptionDetails")) return std::nullopt;
    const Json& v = (*r)["result"];
    return v.contains("value") ? v["value"] : Json();
}

// The expression must produce a string of JSON text, for example from JSON.stringify. Anything
// else gives nullopt.
std::optional<Json> Cdp::evaluate_json(const std::string& session, const std::string& expr) {
    auto v = evaluate(session, expr);
    if (!v || !v->is_string()) return std::nullopt;
    auto j = common::parse_json(v->get<std::string>());
    if (!j) return std::nullopt;
    return *j;
}

Task<bool> Cdp::open(std::string url) {
    auto c = co_await common::ws::Client::connect(std::move(url));
    if (!c) co_return false;
    client_.emplace(std::move(c).value());
    co_return true;
}

// Uses one 30 s deadline for the whole wait. Each pass reads what is already queued, or else waits
// for either new input or the time left. Events and replies to other ids are skipped, and an error
// reply without "result" gives nullopt.
Task<std::optional<Json>> Cdp::exchange(std::string text, int id) {
    if (!client_) co_return std::nullopt;
    if (auto s = co_await client_->send_text(std::move(text)); !s) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
        auto in = client_->receiver().try_read();
        if (!in) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) co_return std::nullopt;
            co_await (client_->receiver().wait() || common::sleep_for(left));
            continue;
        }
        auto* m = std::get_if<common::ws::Message>(&*in);
        if (!m) co_return std::nullopt;  // closed or failed
        auto j = common::parse_json(m->data);
        if (!j || !j->is_object() || j->value("id", -1) != id) continue;  // events, other replies
        if (!j->contains("result")) co_return std::nullopt;
        co_return (*j)["result"];
    }
}

}  // namespace testsupport
