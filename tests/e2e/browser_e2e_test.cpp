// The browser viewer page (tests/web) in headless Chromium against the host program: the page
// is served by the test signalling service, the host runs on its own Xvfb, and the test reads
// the page's window.stats and sends it input over the DevTools protocol.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "common/ws.h"
#include "support/e2e_host.h"
#include "support/pattern_window.h"
#include "support/runtime.h"

extern char** environ;

using namespace testsupport;
using common::Json;
using common::Task;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using namespace common::asio::experimental::awaitable_operators;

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

// Headless Chromium with a profile of its own, in a process group of its own.
class Chromium {
public:
    explicit Chromium(const std::string& url) {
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
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (dir_.path() / "chromium.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setpgroup(&at, 0);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        int rc = posix_spawn(&pid_, exe.c_str(), &fa, &at, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "chromium did not start: " << std::strerror(rc);
        }
    }

    ~Chromium() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int st = 0;
        bool gone = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, seconds(10));
        ::kill(-pid_, SIGKILL);  // renderers and helpers of the group
        if (!gone) ::waitpid(pid_, &st, 0);
    }

    bool ok() const { return pid_ > 0; }

    // ws://127.0.0.1:PORT/devtools/browser/ID once Chromium has written DevToolsActivePort.
    std::string devtools_url() const {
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

    std::string log() const { return read_text(dir_.path() / "chromium.log"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// A DevTools protocol client on the browser endpoint, with flat sessions for pages.
class Cdp {
public:
    bool connect(const std::string& url) { return rt_.run(open(url)); }

    // The "result" of a command, or nullopt on an error reply, a closed socket or time-out.
    std::optional<Json> call(const std::string& method, Json params = Json::object(), const std::string& session = {}) {
        Json msg{{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        return rt_.run(exchange(common::to_message(msg), next_id_));
    }

    // Attaches to the page whose URL begins with `url_prefix`: the session id, or "".
    std::string attach_page(const std::string& url_prefix) {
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

    // The value of a page expression (JSON-serialisable), or nullopt when it threw.
    std::optional<Json> evaluate(const std::string& session, const std::string& expr) {
        auto r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}}, session);
        if (!r || r->contains("exceptionDetails")) return std::nullopt;
        const Json& v = (*r)["result"];
        return v.contains("value") ? v["value"] : Json();
    }

private:
    Task<bool> open(std::string url) {
        auto c = co_await common::ws::Client::connect(std::move(url));
        if (!c) co_return false;
        client_.emplace(std::move(c).value());
        co_return true;
    }

    Task<std::optional<Json>> exchange(std::string text, int id) {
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

    TestRuntime rt_;
    std::optional<common::ws::Client> client_;
    int next_id_ = 0;
};

// The page's window.stats, polled until `pred` holds; the last value seen either way.
template <class Pred>
Json stats_until(Cdp& cdp, const std::string& session, Pred pred, milliseconds timeout = seconds(90)) {
    Json last;
    eventually(
        [&] {
            auto v = cdp.evaluate(session, "JSON.stringify(window.stats || null)");
            if (!v || !v->is_string()) return false;
            auto j = common::parse_json(v->get<std::string>());
            if (!j || !j->is_object()) return false;
            last = *j;
            return pred(last);
        },
        timeout);
    return last;
}

struct BrowserFixture : ::testing::Test {
    std::unique_ptr<Chromium> browser;
    Cdp cdp;
    std::string page;  // DevTools session of the viewer page

    // Loads the page from the host's service in a fresh browser and attaches to it.
    void open_page(const E2eHost& h, const std::string& query) {
        const std::string url = "http://127.0.0.1:" + std::to_string(h.svc.port()) + "/" + query;
        browser = std::make_unique<Chromium>(url);
        ASSERT_TRUE(browser->ok());
        ASSERT_TRUE(cdp.connect(browser->devtools_url())) << browser->log();
        page = cdp.attach_page(url);
        ASSERT_FALSE(page.empty()) << browser->log();
    }
};

}  // namespace

TEST_F(BrowserFixture, PageShowsTheVideoAndItsPointerMovesTheXPointer) {
    E2eHost::Options o;
    o.unattended = true;
    o.web_dir = std::string(TEST_SOURCE_DIR) + "/web";
    E2eHost h(o);
    ASSERT_TRUE(h.start()) << h.output();

    ASSERT_NO_FATAL_FAILURE(open_page(h, "?call=0"));

    Json s = stats_until(cdp, page, [](const Json& j) { return j.value("decodedFrames", 0) > 0; });
    ASSERT_GT(s.value("decodedFrames", 0), 0) << s.dump() << "\n" << h.output();
    EXPECT_EQ(s.value("videoWidth", 0), 1280);
    EXPECT_EQ(s.value("videoHeight", 0), 1024);
    EXPECT_EQ(s.value("firstInput", ""), "mogucnosti") << s.dump();
    EXPECT_EQ(s.value("surface", ""), "video");
    EXPECT_EQ(s.value("errors", Json::array()), Json::array());
    // the video shows the striped screen: bar 5 of 8 is red
    auto px = cdp.evaluate(page, R"((() => {
        const v = document.getElementById('video');
        const c = document.createElement('canvas');
        c.width = v.videoWidth; c.height = v.videoHeight;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0);
        return Array.from(g.getImageData(880, 512, 1, 1).data.slice(0, 3));
    })())");
    ASSERT_TRUE(px && px->is_array() && px->size() == 3) << (px ? px->dump() : "threw");
    EXPECT_NEAR((*px)[0].get<int>(), 0xC0, 40) << px->dump();
    EXPECT_NEAR((*px)[1].get<int>(), 0x00, 40) << px->dump();
    EXPECT_NEAR((*px)[2].get<int>(), 0x00, 40) << px->dump();

    // a real mouse move over the picture, at 30 % across and 60 % down
    auto at = cdp.evaluate(page, R"((() => {
        const v = document.getElementById('video');
        const b = v.getBoundingClientRect();
        const k = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
        const w = v.videoWidth * k, h = v.videoHeight * k;
        return {x: b.left + (b.width - w) / 2 + 0.3 * w, y: b.top + (b.height - h) / 2 + 0.6 * h};
    })())");
    ASSERT_TRUE(at && at->contains("x")) << (at ? at->dump() : "threw");
    ASSERT_TRUE(cdp.call("Input.dispatchMouseEvent",
                         {{"type", "mouseMoved"}, {"x", (*at)["x"]}, {"y", (*at)["y"]}, {"button", "none"}}, page));
    s = stats_until(cdp, page, [](const Json& j) { return j.value("sentPointer", 0) > 0; }, seconds(30));
    ASSERT_TRUE(s.contains("lastPointer") && s["lastPointer"].is_object()) << s.dump();
    const Json& sent = s["lastPointer"];
    EXPECT_EQ(sent.value("t", ""), "pointer");
    EXPECT_EQ(sent.value("ty", ""), "move");
    const double fx = sent.value("x", -1.0), fy = sent.value("y", -1.0);
    EXPECT_NEAR(fx, 0.3, 0.01);
    EXPECT_NEAR(fy, 0.6, 0.01);

    // one desktop pixel of rounding on the way through the 0..65535 scale
    const int want_x = static_cast<int>(std::lround(fx * 1280)), want_y = static_cast<int>(std::lround(fy * 1024));
    std::optional<PointerPos> p;
    EXPECT_TRUE(eventually([&] {
        p = query_pointer(h.x.display());
        return p && std::abs(p->x - want_x) <= 1 && std::abs(p->y - want_y) <= 1;
    })) << "pointer at " << (p ? std::to_string(p->x) + "," + std::to_string(p->y) : "?") << ", wanted " << want_x
        << "," << want_y << "\n"
        << h.output();
}

TEST_F(BrowserFixture, CalledHostWithoutVideoLineFillsTheCanvasWithJpegFrames) {
    E2eHost::Options o;
    o.unattended = false;
    o.with_wm = true;  // the consent box is answered through the window manager
    o.web_dir = std::string(TEST_SOURCE_DIR) + "/web";
    E2eHost h(o);
    ASSERT_TRUE(h.start()) << h.output();

    ASSERT_NO_FATAL_FAILURE(open_page(h, "?video=0&user=ana"));

    ASSERT_TRUE(h.wait_log("dolazni poziv - pitam korisnika")) << h.output();
    ASSERT_TRUE(h.answer_consent(true)) << h.output();

    Json s = stats_until(cdp, page, [](const Json& j) { return j.value("jpegFrames", 0) >= 3; });
    ASSERT_GE(s.value("jpegFrames", 0), 3) << s.dump() << "\n" << h.output();
    EXPECT_EQ(s.value("jpegBad", -1), 0);
    // the first picture of a session on a 1280x1024 screen is sent at 1280x720
    EXPECT_EQ(s.value("jpegWidth", 0), 1280);
    EXPECT_EQ(s.value("jpegHeight", 0), 720);
    EXPECT_EQ(s.value("surface", ""), "canvas");
    EXPECT_EQ(s.value("decodedFrames", -1), 0);
    EXPECT_EQ(s.value("firstInput", ""), "mogucnosti");
    ASSERT_TRUE(s["capability"].is_object()) << s.dump();
    EXPECT_EQ(s["capability"].value("kontrola", false), true);
    // drawn, not just counted: the canvas shows the striped screen (bar 2 of 8 is cyan)
    auto px = cdp.evaluate(page, "Array.from(document.getElementById('canvas').getContext('2d')"
                                 ".getImageData(400, 360, 1, 1).data.slice(0, 3))");
    ASSERT_TRUE(px && px->is_array() && px->size() == 3) << (px ? px->dump() : "threw");
    EXPECT_NEAR((*px)[0].get<int>(), 0x00, 40) << px->dump();
    EXPECT_NEAR((*px)[1].get<int>(), 0xC0, 40) << px->dump();
    EXPECT_NEAR((*px)[2].get<int>(), 0xC0, 40) << px->dump();
}
