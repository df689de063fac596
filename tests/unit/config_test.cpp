/*
 * Tests for the host's agent.json settings and its status.json file. ConfigFixture points
 * XDG_CONFIG_HOME at a fresh temporary folder and fixes the name and signal variables, so loads
 * and saves land in that folder and the fill-in values are known; StatusFixture adds the status
 * file's path. Loading gives the built-in settings for a missing or malformed file but fails on
 * text that is not UTF-8, saving writes every key in a fixed order with owner-only permissions,
 * and set_phase replaces status.json whole, so a reader polling it never sees a partial file.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/os/os.h"
#include "host/app/config.h"
#include "host/app/status.h"
#include "support/env.h"
#include "support/tempdir.h"

using namespace veloran;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// VELORAN_CONFIG is cleared so paths come from XDG_CONFIG_HOME, and the name and signal variables
// give the values the tests expect empty fields to take.
struct ConfigFixture : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", dir.path().string());
        env.set("VELORAN_CONFIG", std::nullopt);
        env.set("VELORAN_NAME", "pc-1");
        env.set("VELORAN_SIGNAL", "ws://127.0.0.1:1/ws");
    }
    std::filesystem::path agent() const { return dir.path() / "veloran" / "agent.json"; }
    void write_agent(const std::string& text) {
        std::filesystem::create_directories(agent().parent_path());
        write_text(agent(), text);
    }
};

}  // namespace

// Without a file, load gives the defaults with name and signal from the environment and creates no
// file.
TEST_F(ConfigFixture, MissingFileGivesBuiltInSettingsAndWritesNothing) {
    auto c = HostConfig::load();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, HostConfig::defaults());
    EXPECT_EQ(c->name, "pc-1");
    EXPECT_EQ(c->signal, "ws://127.0.0.1:1/ws");
    EXPECT_FALSE(c->unattended);
    EXPECT_TRUE(c->portalAtStartup);
    EXPECT_FALSE(std::filesystem::exists(agent()));
}

// Each text breaks one rule, a missing unattended, a duplicate key, a wrong type, null where a
// string or bool is required, trailing text or a non-object, and each still loads as the defaults
// rather than as an error.
TEST_F(ConfigFixture, UnparsableFilesGiveBuiltInSettings) {
    const char* cases[] = {
        R"({"user":"ana","name":"a","signal":"s"})",                                   // no unattended
        R"({"name":"a","signal":"s","unattended":true,"unattended":true})",            // twice
        R"({"name":"a","signal":"s","unattended":"yes"})",                             // wrong type
        R"({"name":null,"signal":"s","unattended":true})",                             // null required
        R"({"name":"a","signal":"s","unattended":true,"saver":null})",                 // null bool
        R"({"name":"a","signal":"s","unattended":true} trailing)",
        "[]",
    };
    for (const char* text : cases) {
        write_agent(text);
        auto c = HostConfig::load();
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, HostConfig::defaults()) << text;
    }
}

TEST_F(ConfigFixture, ReadsFieldsIgnoresUnknownKeysAndFillsEmptyNameAndSignal) {
    // Unknown keys are skipped, a null pass becomes absent, empty name and signal take the
    // environment's values, and saver, left out, reads false.
    write_agent(R"({"user":"ana","pass":null,"token":"t","name":"","signal":"","unattended":true,"extra":[1]})");
    auto c = HostConfig::load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->user, "ana");
    EXPECT_FALSE(c->pass);
    EXPECT_EQ(c->token, "t");
    EXPECT_EQ(c->name, "pc-1");
    EXPECT_EQ(c->signal, "ws://127.0.0.1:1/ws");
    EXPECT_TRUE(c->unattended);
    EXPECT_FALSE(c->saver);
    EXPECT_TRUE(c->portalAtStartup);
}

TEST_F(ConfigFixture, EmptyNameFromEnvironmentStaysEmpty) {
    // The environment's value fills the empty name even when that value is itself empty.
    env.set("VELORAN_NAME", "");
    write_agent(R"({"name":"","signal":"s","unattended":false})");
    EXPECT_EQ(HostConfig::load()->name, "");
}

TEST_F(ConfigFixture, UnreadableFileIsAnError) {
    // A byte that can never occur in UTF-8 makes load fail, unlike malformed JSON, which gives the
    // defaults.
    write_agent("{\"name\":\"\xff\",\"signal\":\"s\",\"unattended\":false}");
    EXPECT_FALSE(HostConfig::load());
}

TEST_F(ConfigFixture, SaveWritesAllKeysInOrderAndNeverThePasswordBesideAToken) {
    HostConfig c = HostConfig::defaults();
    c.user = "ana";
    c.pass = "secret";
    ASSERT_TRUE(c.save());
    // Every key is written, nulls included, in this fixed order; with no token the password is
    // written as given.
    EXPECT_EQ(read_text(agent()),
              "{\n  \"user\": \"ana\",\n  \"pass\": \"secret\",\n  \"token\": null,\n  \"deviceId\": null,\n"
              "  \"deviceSecret\": null,\n  \"name\": \"pc-1\",\n  \"signal\": \"ws://127.0.0.1:1/ws\",\n"
              "  \"unattended\": false,\n  \"saver\": false,\n  \"portalToken\": null,\n"
              "  \"portalPriPokretanju\": true\n}");
    c.token = "tok";
    // Once a token is set, save writes pass as null.
    ASSERT_TRUE(c.save());
    EXPECT_NE(read_text(agent()).find("\"pass\": null"), std::string::npos);
    EXPECT_EQ(c.pass, "secret");  // the record in memory keeps it
    struct stat st {};
    ASSERT_EQ(::stat(agent().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFixture, ConfigFolderFromEnvironmentIsCreatedAndStatusStaysInTheUserFolder) {
    auto other = dir.path() / "elsewhere" / "deep";
    env.set("VELORAN_CONFIG", other.string());
    // path() creates the VELORAN_CONFIG folder, while status.json stays under XDG_CONFIG_HOME.
    EXPECT_EQ(HostConfig::path(), other / "agent.json");
    EXPECT_TRUE(std::filesystem::is_directory(other));
    EXPECT_EQ(HostStatus::path(), dir.path() / "veloran" / "status.json");
}

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Hidden names in a folder: temporary files left behind.
std::vector<std::string> hidden_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// A file that someone left readable by all, in a folder left open, holding a password.
TEST_F(ConfigFixture, RewrittenFilesAndTheirFolderEndOwnerOnly) {
    // Each case plants an old 0644 file in a 0755 folder and rewrites it; the file must end 0600
    // and the folder 0700, with none of the old text and no hidden file left.
    struct Case {
        const char* what;
        std::function<void()> write;
        std::string file;
    };
    const Case cases[] = {
        {"agent.json",
         [] {
             HostConfig c = HostConfig::defaults();
             c.pass = "secret";
             ASSERT_TRUE(c.save());
         },
         "agent.json"},
        {"status.json", [] { set_phase("host", true, std::nullopt, std::string("ana"), std::nullopt, std::nullopt); },
         "status.json"},
    };
    const auto folder = dir.path() / "veloran";
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(folder / c.file, "{\"old\": true}");
        ASSERT_EQ(::chmod((folder / c.file).c_str(), 0644), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        c.write();
        EXPECT_EQ(mode_of(folder / c.file), 0600u);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(read_text(folder / c.file).find("old"), std::string::npos);
        EXPECT_TRUE(hidden_in(folder).empty());
    }
    // the user's configuration folder above it is not ours to change
    EXPECT_EQ(mode_of(dir.path()), 0700u);  // as the temporary folder was made
    // Widening the XDG folder and saving again shows that only the program's own folder is
    // tightened.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(HostConfig::defaults().save());
    EXPECT_EQ(mode_of(dir.path()), 0755u);
}

// status.json is replaced whole: a reader polling it never sees it empty or cut short.
TEST_F(ConfigFixture, StatusReaderNeverSeesAPartialFile) {
    // This call stores the identity; the loop's calls then pass nullopt for it while switching
    // phase, online flag and error.
    set_phase("starting", false, std::nullopt, std::string("ana"), std::string("dev"), std::string("pc-1"));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    // A failed read or a failed parse counts as bad; the counters are atomic because both threads
    // touch them.
    std::thread reader([&] {
        const auto p = HostStatus::path();
        while (!done.load()) {
            auto text = common::os::read_file(p);
            ++reads;
            if (!text || !HostStatus::parse(*text)) ++bad;
        }
    });
    for (int i = 0; i < 3000; ++i)
        set_phase(i % 2 ? "host" : "connecting", i % 2 == 1, i % 3 ? std::optional<std::string>("signal session ended") : std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt);
    done = true;
    reader.join();
    // More than 100 reads shows the reader overlapped the writes, so zero bad reads carries
    // weight.
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(DefaultName, HostNameIsCutOnACharacterBoundary) {
    // cut_host_name keeps at most 20 bytes and never splits a character.
    EXPECT_EQ(cut_host_name("abcdefghijklmnopqrstuvwx"), "abcdefghijklmnopqrst");
    // 19 ASCII bytes, then a two-byte letter across bytes 20 and 21
    EXPECT_EQ(cut_host_name("abcdefghijklmnopqrs\xc5\xa1x"), "abcdefghijklmnopqrs");
    EXPECT_EQ(cut_host_name("short"), "short");
    testsupport::ScopedEnv env("VELORAN_NAME", std::nullopt);
    // rfind at position 0 tests for a prefix: with VELORAN_NAME unset the default name begins with
    // "ubuntu-".
    EXPECT_EQ(default_name().rfind("ubuntu-", 0), 0u);
}

TEST(FormatDeviceId, GroupsHexDigitsByFour) {
    // Dashes drop out, letters become upper case and digits group by four; input that is not hex
    // gives a fixed placeholder.
    EXPECT_EQ(format_device_id("ab12-cd34-ef"), "AB12 CD34 EF");
    EXPECT_EQ(format_device_id("abcdef0123456789"), "ABCD EF01 2345 6789");
    EXPECT_EQ(format_device_id("xyz"), "\u2014 \u2014 \u2014");
}

namespace {
struct StatusFixture : ConfigFixture {
    std::filesystem::path status() const { return dir.path() / "veloran" / "status.json"; }
    void write_status(const std::string& text) {
        std::filesystem::create_directories(status().parent_path());
        write_text(status(), text);
    }
};

// a pid that no process has: the child of a fork that has been reaped
std::uint32_t dead_pid() {
    // The child exits at once and waitpid reaps it, so the returned pid names no running process.
    pid_t p = fork();
    if (p == 0) _exit(0);
    int st = 0;
    waitpid(p, &st, 0);
    return static_cast<std::uint32_t>(p);
}
}  // namespace

TEST_F(StatusFixture, MissingOrBrokenStatusIsTheBuiltInOne) {
    EXPECT_EQ(HostStatus::load(), HostStatus{});
    // A negative updatedAt and a pid beyond 32 bits each make the file load as the built-in
    // status.
    write_status(R"({"online":true,"phase":"host","updatedAt":-1,"pid":0})");
    EXPECT_EQ(HostStatus::load(), HostStatus{});
    write_status(R"({"online":true,"phase":"host","updatedAt":1,"pid":4294967296})");
    EXPECT_EQ(HostStatus::load(), HostStatus{});
}

TEST_F(StatusFixture, OnlineStatusOfAGoneProcessReadsAsOffline) {
    write_status(R"({"online":true,"phase":"host","user":"ana","error":"e","updatedAt":5,"pid":)" +
                 std::to_string(dead_pid()) + "}");
    // An online status whose pid is dead loads as offline with pid 0 and a fresh updatedAt,
    // keeping user and error.
    HostStatus s = HostStatus::load();
    EXPECT_EQ(s.phase, "offline");
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.pid, 0u);
    EXPECT_GT(s.updatedAt, 5u);
    EXPECT_EQ(s.user, "ana");
    EXPECT_EQ(s.error, "e");

    // With pid 0 no liveness check applies, so the stored phase stands.
    write_status(R"({"online":true,"phase":"host","updatedAt":5,"pid":0})");
    EXPECT_EQ(HostStatus::load().phase, "host");
}

TEST_F(StatusFixture, SetPhaseKeepsIdentityClearsErrorAndStampsTheFile) {
    // The second call passes nullopt for the error and the identity: the identity carries over
    // from the file, the error is cleared, and pid and updatedAt are stamped.
    set_phase("error", false, std::string("boom"), std::string("ana"), std::string("dev"), std::string("pc"));
    set_phase("connecting", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    HostStatus s = HostStatus::load();
    EXPECT_EQ(s.phase, "connecting");
    EXPECT_EQ(s.user, "ana");
    EXPECT_EQ(s.deviceId, "dev");
    EXPECT_EQ(s.name, "pc");
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_GT(s.updatedAt, 1700000000u);
    std::string text = read_text(status());
    // The file begins with online, phase and user in that order and ends without a newline.
    EXPECT_EQ(text.rfind("{\n  \"online\": false,\n  \"phase\": \"connecting\",\n  \"user\": \"ana\"", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
}
