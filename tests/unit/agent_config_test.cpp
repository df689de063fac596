/*
 * Checks the agent's configuration: loading agent.json from a temporary XDG_CONFIG_HOME, falling
 * back to built-in settings, saving with owner-only permissions, cutting the host name, preparing
 * the sync folder and the program's exit on a non-UTF-8 file. Each fixture test gets its own
 * temporary directory, and ScopedEnv restores every variable the test changes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "support/env.h"
#include "support/host_process.h"
#include "support/tempdir.h"

using namespace tamsic_agent::config;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

namespace {

// SetUp points the config and home folders into the temporary directory and fixes TAMSIC_SIGNAL so
// the default signal address compared below is known.
struct AgentConfigTest : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
        env.set("HOME", (dir.path() / "home").string());
        // Unset, so the download folder is derived (home/Downloads/Tamsic in the first test)
        // rather than taken from the caller's environment.
        env.set("XDG_DOWNLOAD_DIR", std::nullopt);
        env.set("TAMSIC_SIGNAL", "ws://127.0.0.1:9/ws");
    }
    fs::path agent() const { return dir.path() / "cfg" / "tamsic" / "agent.json"; }
    void write_agent(const std::string& text) {
        fs::create_directories(agent().parent_path());
        write_text(agent(), text);
    }
    // Returns the permission bits only; a failed stat leaves st zeroed, so the result then reads
    // 0.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

}  // namespace

TEST_F(AgentConfigTest, MissingFileGivesBuiltInSettingsAndCreatesNothing) {
    auto c = AgentConfig::load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, default_name());
    EXPECT_EQ(c->signal, "ws://127.0.0.1:9/ws");
    EXPECT_TRUE(c->autoAccept);
    EXPECT_FALSE(c->user || c->token || c->downloadDir);
    EXPECT_EQ(c->downloads(), dir.path() / "home" / "Downloads" / "Tamsic");
    // Loading with no file must not create the config folder.
    EXPECT_FALSE(fs::exists(agent().parent_path()));
}

TEST_F(AgentConfigTest, FilesThatDoNotParseGiveBuiltInSettingsWhole) {
    // Each text is broken in exactly one way: a null or wrongly typed field, a duplicate key,
    // trailing text, a missing name or signal, a top-level array, or empty input. Every one must
    // give the built-in settings whole, so for instance the name "mine" is not kept.
    const char* cases[] = {
        R"({"name":"mine","signal":"s","autoAccept":null})",
        R"({"name":"mine","signal":"s","user":5})",
        R"({"name":"mine","signal":"s","name":"again"})",
        R"({"name":"mine","signal":"s"} x)",
        R"({"signal":"s"})",
        R"({"name":"mine"})",
        R"({"name":"mine","signal":"s","downloadDir":false})",
        R"(["mine","s"])",
        "",
    };
    for (const char* text : cases) {
        write_agent(text);
        auto c = AgentConfig::load();
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(c->name, default_name()) << text;
        EXPECT_EQ(c->signal, "ws://127.0.0.1:9/ws") << text;
        EXPECT_TRUE(c->autoAccept) << text;
    }
}

TEST_F(AgentConfigTest, ValidFilesAreReadWithTheirDefaults) {
    struct Case {
        const char* text;
        std::optional<std::string> user, token;
        std::string name, signal;
        bool autoAccept;
        std::optional<std::string> dl;
    } cases[] = {
        {R"({"name":"a","signal":"wss://x/ws"})", {}, {}, "a", "wss://x/ws", true, {}},
        {R"({"user":"ana","token":null,"name":"a","signal":"s","autoAccept":false,"downloadDir":"/tmp/in","extra":[1]})",
         "ana", {}, "a", "s", false, "/tmp/in"},
        {R"( {"name":"","signal":"","token":"t"} )", {}, "t", default_name(), "ws://127.0.0.1:9/ws", true, {}},
    };
    // The second case shows that unknown keys such as "extra" are ignored and a null token stays
    // unset; the third, that an empty name or signal falls back to its default alone while the
    // rest of the file (token "t") is still read.
    for (const auto& k : cases) {
        write_agent(k.text);
        auto c = AgentConfig::load();
        ASSERT_TRUE(c) << k.text;
        EXPECT_EQ(c->user, k.user) << k.text;
        EXPECT_EQ(c->token, k.token) << k.text;
        EXPECT_EQ(c->name, k.name) << k.text;
        EXPECT_EQ(c->signal, k.signal) << k.text;
        EXPECT_EQ(c->autoAccept, k.autoAccept) << k.text;
        EXPECT_EQ(c->downloadDir ? std::optional<std::string>(c->downloadDir->string()) : std::nullopt, k.dl) << k.text;
    }
}

// An empty TAMSIC_SIGNAL counts as set and gives an empty address; only an unset variable brings
// back the built-in one.
TEST_F(AgentConfigTest, EmptySignalVariableMeansAnEmptyAddress) {
    env.set("TAMSIC_SIGNAL", "");
    EXPECT_EQ(default_signal(), "");
    env.set("TAMSIC_SIGNAL", std::nullopt);
    EXPECT_EQ(default_signal(), "wss://signal.tamsic.example/ws");
}

TEST_F(AgentConfigTest, SaveWritesTheFieldsInOrderOwnerOnly) {
    AgentConfig c = AgentConfig::defaults();
    c.name = "pc";
    c.signal = "ws://h/ws";
    c.token = "tok";
    c.downloadDir = "/data/in";
    ASSERT_TRUE(c.save());
    // Expected layout: every field present (user as null), fixed key order, two-space indent, no
    // trailing newline.
    EXPECT_EQ(read_text(agent()),
              "{\n  \"user\": null,\n  \"token\": \"tok\",\n  \"name\": \"pc\",\n  \"signal\": \"ws://h/ws\",\n"
              "  \"autoAccept\": true,\n  \"downloadDir\": \"/data/in\"\n}");
    // The file is owner read/write only and the folder owner-only, 0700.
    EXPECT_EQ(mode(agent()), 0600u);
    EXPECT_EQ(mode(agent().parent_path()), 0700u);
    auto back = AgentConfig::load();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "tok");

    // a file that someone left readable by others is tightened when rewritten
    ::chmod(agent().c_str(), 0644);
    ASSERT_TRUE(c.save());
    EXPECT_EQ(mode(agent()), 0600u);

    // A path holding the byte 0xff is not valid UTF-8, and saving it must fail.
    c.downloadDir = fs::path(std::string("/in/\xff"));
    EXPECT_FALSE(c.save());
}

// The limit is 18 bytes: the 22-letter name keeps its first 18 letters, and a short name is left
// as is.
TEST(AgentConfigName, HostNameIsCutAtEighteenBytesOnACharacterBoundary) {
    EXPECT_EQ(cut_host_name("abcdefghijklmnopqrstuv"), "abcdefghijklmnopqr");
    EXPECT_EQ(cut_host_name("short"), "short");
    // byte 18 is the second byte of "č": the cut falls back before it
    EXPECT_EQ(cut_host_name("abcdefghijklmnopq\xc4\x8dxyz"), "abcdefghijklmnopq");
    // Here 16 ASCII bytes plus the 2-byte character end exactly at byte 18, so the whole character
    // fits.
    EXPECT_EQ(cut_host_name("abcdefghijklmnop\xc4\x8dxyz"), "abcdefghijklmnop\xc4\x8d");
    EXPECT_EQ(default_name().rfind("linux-", 0), 0u);
}

// ensure_sync_dir creates the folder from downloadDir and writes the marker and README files only
// when they are missing.
TEST_F(AgentConfigTest, SyncFolderFilesAreWrittenOnceAndNeverRewritten) {
    write_agent(R"({"name":"a","signal":"s","downloadDir":")" + (dir.path() / "sync").string() + R"("})");
    auto c = AgentConfig::load();
    ASSERT_TRUE(c);
    auto d = c->ensure_sync_dir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, dir.path() / "sync");
    EXPECT_EQ(read_text(*d / ".tamsic-sync"), "Tamsic sync folder. Incoming files land here automatically.\n");
    EXPECT_EQ(read_text(*d / "README.txt"),
              "Tamsic sync\n=============\nDatoteke koje ti netko baci automatski završe ovdje.\n"
              "Path: Downloads/Tamsic (ili OS ekvivalent Downloads mape).\n");

    // After the marker is overwritten and the README removed, a second call keeps the custom
    // marker and writes the README again.
    write_text(*d / ".tamsic-sync", "mine");
    fs::remove(*d / "README.txt");
    ASSERT_TRUE(c->ensure_sync_dir());
    EXPECT_EQ(read_text(*d / ".tamsic-sync"), "mine");
    EXPECT_TRUE(fs::exists(*d / "README.txt"));

    // a folder that cannot be made
    write_text(dir.path() / "file", "x");
    // A path below a regular file cannot be created as a folder, so ensure_sync_dir fails.
    c->downloadDir = dir.path() / "file" / "sub";
    EXPECT_FALSE(c->ensure_sync_dir());
}

// The downloads folder comes from user-dirs.dirs in XDG_CONFIG_HOME with $HOME expanded, and
// "Tamsic" is appended to it.
TEST_F(AgentConfigTest, DownloadsFolderComesFromTheUserDirsSetting) {
    fs::create_directories(dir.path() / "cfg");
    write_text(dir.path() / "cfg" / "user-dirs.dirs", "# x\nXDG_DOWNLOAD_DIR=\"$HOME/Preuzimanja\"\n");
    EXPECT_EQ(default_sync_dir(), dir.path() / "home" / "Preuzimanja" / "Tamsic");
}

// load() rejects the file; the built program, run through HostProcess with the same cfg folder,
// must exit with 1 and a stderr message that starts with "Error: " and names UTF-8.
TEST_F(AgentConfigTest, AFileThatIsNotUtf8EndsTheProgramWithCodeOne) {
    write_agent("{\"name\":\"\xff\",\"signal\":\"s\"}");
    EXPECT_FALSE(AgentConfig::load());
    testsupport::HostProcess::Options o;
    o.program = testsupport::bin_path("tamsic");
    testsupport::HostProcess agent(dir.path() / "cfg", o);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(agent.err().rfind("Error: ", 0), 0u) << agent.err();
    EXPECT_NE(agent.err().find("UTF-8"), std::string::npos) << agent.err();
}
