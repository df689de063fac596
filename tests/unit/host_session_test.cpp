// The host program against the test signalling service: start-up, login, the session loop.
#include <gtest/gtest.h>

#include "host/app/config.h"
#include "host/app/status.h"
#include "support/env.h"
#include "support/host_process.h"
#include "support/signal_service.h"
#include "support/tempdir.h"

using namespace testsupport;
using common::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Each test gets a fresh temporary home, its own signalling service and at most one host process
// at a time; the helpers below read the host's agent.json and status.json back from under
// home/veloran.
struct HostFixture : ::testing::Test {
    TempDir home;
    ScopedEnv env;
    SignalService svc;
    std::unique_ptr<HostProcess> host;

    // The variables are set in the test's own environment, where agent() and status() load the
    // host's files; ScopedEnv is a fixture member, so this happens before any start() call.
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("VELORAN_CONFIG", std::nullopt);
    }

    // Builds the child's environment: this test's service URL, name pc-test, login ana/pw and STUN
    // on loopback, with DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE given no value. Tests change
    // single entries of the returned map, such as PATH or VELORAN_SIGNAL, before calling start.
    HostProcess::Options options(std::vector<std::string> args = {}) {
        HostProcess::Options o;
        o.args = std::move(args);
        o.env = {{"VELORAN_SIGNAL", svc.url("/ws")}, {"VELORAN_NAME", "pc-test"},
                 {"VELORAN_USER", "ana"},            {"VELORAN_PASS", "pw"},
                 {"VELORAN_LOG", std::nullopt},      {"VELORAN_SAVER", std::nullopt},
                 {"DISPLAY", std::nullopt},          {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", std::nullopt}, {"VELORAN_STUN", "127.0.0.1"}};
        return o;
    }
    // The new HostProcess is built before the old one is released, so tests that start twice wait
    // for the first run to exit beforehand.
    void start(HostProcess::Options o) { host = std::make_unique<HostProcess>(home.path(), std::move(o)); }
    void start(std::vector<std::string> args = {}) { start(options(std::move(args))); }

    // On a fresh home the veloran directory does not exist yet, which is why write_agent creates
    // it before writing.
    std::filesystem::path agent_path() const { return home.path() / "veloran" / "agent.json"; }
    void write_agent(const Json& j) {
        std::filesystem::create_directories(agent_path().parent_path());
        write_text(agent_path(), j.dump());
    }
    // agent() dereferences the optional from HostConfig::load without a check, so it may only be
    // called once agent.json exists.
    veloran::HostConfig agent() const { return *veloran::HostConfig::load(); }
    veloran::HostStatus status() const { return veloran::HostStatus::load(); }
    // Polls the status file until its phase matches, for up to 30 s by default; it returns false
    // on timeout, so callers wrap it in ASSERT_TRUE.
    bool phase_becomes(const std::string& phase, milliseconds t = seconds(30)) {
        return eventually([&] { return status().phase == phase; }, t);
    }

    // When the host never connects, the failure carries both of its output streams. nullptr is
    // still returned, so each caller must ASSERT on the result.
    ConnPtr first_conn() {
        ConnPtr c = svc.next_connection();
        if (!c) ADD_FAILURE() << "no connection; host output:\n" << (host ? host->out() + host->err() : "");
        return c;
    }
};

std::string text_of(const std::optional<Received>& r) { return r ? r->text : std::string("<none>"); }

}  // namespace

// With no display variables set, the report shows "?" for the session, "-" for DISPLAY and
// WAYLAND, and one monitor.
TEST_F(HostFixture, CheckReportTouchesNoSettingsFile) {
    start({"--provjera", "--unattended"});
    ASSERT_EQ(host->wait(), 0) << host->err();
    const std::string out = host->out();
    EXPECT_NE(out.find("Sesija:      ?\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DISPLAY:     -\n"), std::string::npos);
    EXPECT_NE(out.find("WAYLAND:     -\n"), std::string::npos);
    EXPECT_NE(out.find("X11 put:      da\n"), std::string::npos);
    EXPECT_NE(out.find("PipeWire put:"), std::string::npos);
    EXPECT_NE(out.find("Monitori:    1\n"), std::string::npos);
    EXPECT_NE(out.find("\nX11 sesija: slika ide x11grabom, kontrola xdotoolom.\n"), std::string::npos);
    // The check must leave no settings directory behind and, per the 300 ms wait below, never open
    // a connection to the service.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "veloran"));
    EXPECT_EQ(svc.next_connection(milliseconds(300)), nullptr);
}

TEST_F(HostFixture, CheckReportWithoutFfmpeg) {
    TempDir empty;
    auto o = options({"--provjera"});
    // PATH points at an empty directory, so no external program can be found and both capture
    // paths report "ne".
    o.env["PATH"] = empty.path().string();
    start(o);
    ASSERT_EQ(host->wait(), 0) << host->err();
    const std::string out = host->out();
    EXPECT_NE(out.find("X11 put:      ne\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PipeWire put: ne\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nNi X11 ni PipeWire. Instaliraj ffmpeg i gstreamer1.0-pipewire.\n"), std::string::npos);
}

TEST_F(HostFixture, HelpListsTheFlagsAndUnknownFlagsAreUsageErrors) {
    start({"--help"});
    ASSERT_EQ(host->wait(), 0);
    const std::string help = host->out();
    for (const char* s : {"--unattended", "Enable unattended accept + trust", "--attended", "Disable unattended",
                          "--saver", "Lower FPS/quality preset", "--yes",
                          "Non-interactive: read user/pass from env VELORAN_USER / VELORAN_PASS on first run",
                          "--provjera", "Provjeri sto ovaj stroj moze: sesija, enkoderi, portal, probni stream"})
        EXPECT_NE(help.find(s), std::string::npos) << s << "\n" << help;
    // The --help run has already exited through wait(), so restarting is fine; an unknown flag
    // gives exit code 2 before any agent.json is written.
    start({"--bogus"});
    EXPECT_EQ(host->wait(), 2);
    EXPECT_FALSE(std::filesystem::exists(agent_path()));
}

// Empty strings differ from unset variables: here auth is sent with empty values, while unset ones
// trigger the console prompt tested further down.
TEST_F(HostFixture, FirstMessageIsAuthWithEmptyValuesThenPing) {
    auto o = options();
    o.env["VELORAN_USER"] = "";
    o.env["VELORAN_PASS"] = "";
    start(o);
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    // The expected texts list keys in sorted order, and the comparison is on the exact text, not
    // on parsed JSON.
    EXPECT_EQ(text_of(c->next_message()), R"({"pass":"","t":"auth","user":""})");
    EXPECT_EQ(text_of(c->next_message()), R"({"t":"ping"})");
}

// A stored token leads to resume instead of auth; the 500 ms wait checks that no auth follows it.
TEST_F(HostFixture, StoredTokenResumes) {
    write_agent({{"user", "ana"}, {"token", "T1"}, {"name", "pc"}, {"signal", svc.url("/ws")}, {"unattended", false}});
    start();
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(text_of(c->next_message()), R"({"t":"resume","token":"T1"})");
    EXPECT_EQ(text_of(c->next_message()), R"({"t":"ping"})");
    EXPECT_FALSE(c->wait_for("auth", milliseconds(500)));
}

TEST_F(HostFixture, LoginRegistersTheDeviceAndBecomesAnOnlineHost) {
    // The handler plays the service: auth is answered with token tok-9, and device-register with
    // id d-1 and secret s-1.
    svc.set_handler([](Conn& c, const Json& m) {
        const std::string t = m.value("t", "");
        if (t == "auth") c.send_json({{"t", "auth"}, {"rez", "created"}, {"token", "tok-9"}, {"user", "ana"}});
        if (t == "device-register") c.send_json({{"t", "device-register"}, {"deviceId", "d-1"}, {"deviceSecret", "s-1"}});
    });
    start();
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(text_of(c->wait_for("device-register")), R"({"name":"pc-test","t":"device-register","token":"tok-9"})");
    auto hello = c->wait_for("host-hello");
    EXPECT_EQ(text_of(hello),
              R"({"deviceId":"d-1","deviceSecret":"s-1","displays":[{"h":1080,"id":"0","name":"Screen","primary":true,"w":1920}],)"
              R"("name":"pc-test","t":"host-hello","token":"tok-9","unattended":false})");
    EXPECT_EQ(text_of(c->wait_for("set-unattended")),
              R"({"enabled":false,"t":"set-unattended","token":"tok-9"})");

    // The login result is persisted, but the password is stored as null even though it came from
    // VELORAN_PASS.
    auto cfg = agent();
    EXPECT_EQ(cfg.token, "tok-9");
    EXPECT_EQ(cfg.user, "ana");
    EXPECT_EQ(cfg.deviceId, "d-1");
    EXPECT_EQ(cfg.deviceSecret, "s-1");
    EXPECT_NE(read_text(agent_path()).find("\"pass\": null"), std::string::npos);
    // The phase stays "register" until the service's own hello with role host arrives, which is
    // sent as a binary frame here.
    EXPECT_EQ(status().phase, "register");

    c->send_binary(R"({"t":"hello","role":"host"})");
    ASSERT_TRUE(phase_becomes("host"));
    EXPECT_TRUE(status().online);
    EXPECT_EQ(status().deviceId, "d-1");
    EXPECT_TRUE(host->wait_output("host prihvacen na serveru"));
}

TEST_F(HostFixture, RejectedDeviceIsDroppedAndRegisteredAgain) {
    // The stored name "pc" is used in device-register below, not VELORAN_NAME, since a settings
    // file already exists.
    write_agent({{"user", "ana"}, {"token", "T1"}, {"deviceId", "old"}, {"deviceSecret", "olds"}, {"name", "pc"},
                 {"signal", svc.url("/ws")}, {"unattended", false}});
    start();
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->wait_for("resume"));
    // The over-quota error is only logged, and the device id is kept.
    c->send_json({{"t", "error"}, {"reason", "over-quota"}});
    EXPECT_TRUE(host->wait_output("server javlja gresku"));
    EXPECT_EQ(agent().deviceId, "old");
    // agent.json is rewritten before each reason because the previous round cleared the device
    // fields. Both reasons make the host drop the id and secret and register again with the stored
    // token.
    for (const char* reason : {"bad-device", "device-required"}) {
        write_agent({{"user", "ana"}, {"token", "T1"}, {"deviceId", "old"}, {"deviceSecret", "olds"}, {"name", "pc"},
                     {"signal", svc.url("/ws")}, {"unattended", false}});
        c->send_json({{"t", "error"}, {"reason", reason}});
        EXPECT_EQ(text_of(c->wait_for("device-register")), R"({"name":"pc","t":"device-register","token":"T1"})");
        EXPECT_FALSE(agent().deviceId) << reason;
        EXPECT_FALSE(agent().deviceSecret) << reason;
        EXPECT_EQ(status().phase, "register");
    }
}

// A refused login moves the phase to error with "auth failed: nope". The reconnect must come at
// least 2.9 s after the auth was seen, which allows 100 ms below the logged 3 s delay.
TEST_F(HostFixture, RefusedLoginFailsTheSessionAndRetriesAfterThreeSeconds) {
    svc.set_handler([](Conn& c, const Json& m) {
        if (m.value("t", "") == "auth") c.send_json({{"t", "auth"}, {"rez", "nope"}});
    });
    start();
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->wait_for("auth"));
    auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(phase_becomes("error"));
    EXPECT_EQ(status().error, "auth failed: nope");
    EXPECT_TRUE(host->wait_output("session error; retry in 3s"));
    EXPECT_NE(host->out().find("auth failed: nope"), std::string::npos);
    ConnPtr again = svc.next_connection();
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, milliseconds(2900));
}

TEST_F(HostFixture, PingFramesAreSkippedAndTextThatIsNotJsonEndsTheSession) {
    svc.use_auto_host();
    start();
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(phase_becomes("host"));
    // The audit line is logged only if the session kept reading after the ping frame, and the
    // phase stays host.
    c->send_ping("x");
    c->send_json({{"t", "audit"}, {"line", "after ping"}});
    EXPECT_TRUE(host->wait_output("after ping"));
    EXPECT_EQ(status().phase, "host");

    // Text that is not JSON ends the session like a refused login, with the same 3 s wait before
    // the next connection.
    c->send_text("this is not json");
    auto broke_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(phase_becomes("error"));
    EXPECT_TRUE(host->wait_output("session error; retry in 3s"));
    ConnPtr again = svc.next_connection();
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - broke_at, milliseconds(2900));
}

// When the service closes the session, the host reconnects within 2 s without the 3 s error delay.
// The new session rereads agent.json: the new name is used, but --unattended sets unattended back
// to true over the saved false.
TEST_F(HostFixture, ServiceCloseGivesOfflineAndAnImmediateNewSessionWithFreshSettings) {
    svc.use_auto_host();
    start({"--unattended"});
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    auto hello = c->wait_for("host-hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json["unattended"], true);
    ASSERT_TRUE(phase_becomes("host"));

    // the desktop window changes the file while the host runs
    auto cfg = agent();
    cfg.name = "renamed";
    cfg.unattended = false;
    ASSERT_TRUE(cfg.save());

    c->close();
    // "offline" lasts only until the next session writes "connecting", so read it from the log
    EXPECT_TRUE(host->wait_output("signal session ended; reconnecting"));
    ConnPtr again = svc.next_connection(seconds(2));
    ASSERT_TRUE(again) << "no immediate reconnect";
    auto hello2 = again->wait_for("host-hello");
    ASSERT_TRUE(hello2);
    EXPECT_EQ(hello2->json["name"], "renamed");
    EXPECT_EQ(hello2->json["unattended"], true);  // the flag is applied again
}

// While a session stays up, updatedAt must grow within 15 s, and the pid recorded in the status
// matches the child.
TEST_F(HostFixture, OnlineStatusIsRefreshedWhileTheSessionRuns) {
    svc.use_auto_host();
    start();
    ASSERT_TRUE(first_conn());
    ASSERT_TRUE(phase_becomes("host"));
    const auto first = status().updatedAt;
    EXPECT_TRUE(eventually([&] { return status().updatedAt > first; }, seconds(15)));
    EXPECT_EQ(status().phase, "host");
    EXPECT_EQ(status().pid, static_cast<std::uint32_t>(host->pid()));
}

TEST_F(HostFixture, UnreachableServiceIsAConnectError) {
    auto o = options();
    // Nothing listens on port 1 of loopback, so the connect fails. The rfind(..., 0) == 0 check
    // below tests that the error text begins with this URL.
    o.env["VELORAN_SIGNAL"] = "ws://127.0.0.1:1/ws";
    start(o);
    ASSERT_TRUE(phase_becomes("error"));
    EXPECT_EQ(status().error.value_or("").rfind("connect ws://127.0.0.1:1/ws", 0), 0u) << status().error.value_or("");
}

TEST_F(HostFixture, CtrlCLogsAndExitsWithZero) {
    svc.use_auto_host();
    start();
    ASSERT_TRUE(first_conn());
    ASSERT_TRUE(phase_becomes("host"));
    // After an interrupt the host logs its shutdown, exits with 0 and leaves status.json
    // unchanged.
    host->interrupt();
    EXPECT_EQ(host->wait(), 0);
    EXPECT_NE(host->out().find("gasim se"), std::string::npos);
    // left as it was (a reader would now see it as offline: the process is gone)
    EXPECT_NE(read_text(home.path() / "veloran" / "status.json").find("\"phase\": \"host\""), std::string::npos);
}

// With --yes the login can't be asked for, so a missing user or password ends the run with code 1
// and a message on stderr. The status phase becomes error.
TEST_F(HostFixture, MissingLoginWithYesIsAStartUpError) {
    auto o = options({"--yes"});
    o.env["VELORAN_USER"] = std::nullopt;
    start(o);
    EXPECT_EQ(host->wait(), 1);
    EXPECT_NE(host->err().find("Error: VELORAN_USER required (or run without --yes for prompt)"), std::string::npos)
        << host->err();
    EXPECT_EQ(status().phase, "error");

    o.env["VELORAN_USER"] = "ana";
    o.env["VELORAN_PASS"] = std::nullopt;
    // The first run has already exited through wait(), so a second host can be started with only
    // the password missing.
    start(o);
    EXPECT_EQ(host->wait(), 1);
    EXPECT_NE(host->err().find("VELORAN_PASS required (or save login via tray / run without --yes)"), std::string::npos);
}

TEST_F(HostFixture, MissingLoginIsAskedOnTheConsole) {
    auto o = options();
    o.env["VELORAN_USER"] = std::nullopt;
    o.env["VELORAN_PASS"] = std::nullopt;
    // The user is trimmed of spaces before auth ("  ana  " becomes "ana"), and the typed password
    // is saved to agent.json.
    o.stdin_text = "  ana  \nsecret\n";
    start(o);
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(text_of(c->next_message()), R"({"pass":"secret","t":"auth","user":"ana"})");
    EXPECT_NE(host->out().find("User: "), std::string::npos);
    EXPECT_NE(host->out().find("Pass: "), std::string::npos);
    EXPECT_EQ(agent().pass, "secret");
}

TEST_F(HostFixture, StoredTokenWithoutUserAsksOnlyForTheUser) {
    write_agent({{"token", "T1"}, {"name", "pc"}, {"signal", svc.url("/ws")}, {"unattended", false}});
    auto o = options();
    o.env["VELORAN_USER"] = std::nullopt;
    o.env["VELORAN_PASS"] = std::nullopt;
    // A stored token without a user asks only for the user. Empty input gives an empty user, no
    // password prompt, and a resume with the stored token.
    o.stdin_text = "";  // end of input: the empty user name
    start(o);
    ConnPtr c = first_conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(text_of(c->next_message()), R"({"t":"resume","token":"T1"})");
    EXPECT_EQ(host->out().find("Pass: "), std::string::npos);
    EXPECT_EQ(agent().user, "");
}

TEST_F(HostFixture, FlagsAndSaverSettingAreStoredAtStart) {
    // With both flags, unattended ends false. Among the VELORAN_SAVER values tried, only "1" turns
    // saver on; "yes" and "11" leave it off, while --saver turns it on.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> saver_env;
        bool unattended, saver;
    } cases[] = {
        {{"--unattended", "--attended"}, std::nullopt, false, false},
        {{"--unattended"}, "yes", true, false},
        {{}, "11", false, false},
        {{}, "1", false, true},
        {{"--saver"}, std::nullopt, false, true},
    };
    for (const auto& k : cases) {
        auto o = options(k.args);
        o.env["VELORAN_SAVER"] = k.saver_env;
        // An unreachable service makes each run stop in the error phase after the settings are
        // stored, so the loop has a point at which to read them.
        o.env["VELORAN_SIGNAL"] = "ws://127.0.0.1:1/ws";
        start(o);
        ASSERT_TRUE(phase_becomes("error"));
        EXPECT_EQ(agent().unattended, k.unattended) << k.saver_env.value_or("-");
        EXPECT_EQ(agent().saver, k.saver) << k.saver_env.value_or("-");
        // Both files are removed so that the next case reads only what its own run wrote, and so
        // that its phase_becomes("error") is not met at once by the previous case's stale status.
        host.reset();
        std::filesystem::remove(agent_path());
        std::filesystem::remove(home.path() / "veloran" / "status.json");
    }
}
