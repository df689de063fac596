/*
 * Checks the agent's file-based IPC: take_command reads the command file in ipc::folder(), deletes
 * it, validates it, and pushes AgentCmd values onto a CommandQueue, setting the status text for
 * sends. The state file is written by state_text and publish from AgentState. The fixture points
 * XDG_CONFIG_HOME at a temporary directory, creates the IPC folder and resets the status text
 * before each test, since the tests compare it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/ipc.h"
#include "common/core/log.h"
#include "support/env.h"
#include "support/runtime.h"
#include "support/tempdir.h"

using namespace tamsic_agent;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

namespace {

struct IpcTest : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    runtime::CommandQueue commands;
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", dir.path().string());
        fs::create_directories(ipc::folder());
        ipc::set_status("");
    }
    void command(const std::string& text) { write_text(ipc::command_path(), text); }
    // Drains the queue without waiting, returning commands in the order they were pushed.
    std::vector<runtime::AgentCmd> taken() {
        std::vector<runtime::AgentCmd> out;
        while (auto c = commands.try_pop()) out.push_back(std::move(*c));
        return out;
    }
};

}  // namespace

// state_text uses a fixed field order, two-space indent and no trailing newline; an empty peers
// list prints as [] on one line, otherwise each peer is a nested object with uid, name and via.
TEST(IpcStanje, TextIsPrettyInFieldOrderWithoutFinalNewline) {
    ipc::StateFile s;
    s.status = "Šaljem 1 dat.";
    s.pid = 42;
    s.updated = 1700000000;
    EXPECT_EQ(ipc::state_text(s),
              "{\n  \"online\": false,\n  \"poruka\": \"Šaljem 1 dat.\",\n  \"user\": \"\",\n  \"auth\": \"\",\n"
              "  \"greska\": \"\",\n  \"pid\": 42,\n  \"azurirano\": 1700000000,\n  \"peers\": []\n}");
    s.online = true;
    s.peers = {{"u1", "Ana", "net"}, {"u2", "?", "lan"}};
    EXPECT_EQ(ipc::state_text(s),
              "{\n  \"online\": true,\n  \"poruka\": \"Šaljem 1 dat.\",\n  \"user\": \"\",\n  \"auth\": \"\",\n"
              "  \"greska\": \"\",\n  \"pid\": 42,\n  \"azurirano\": 1700000000,\n  \"peers\": [\n"
              "    {\n      \"uid\": \"u1\",\n      \"name\": \"Ana\",\n      \"via\": \"net\"\n    },\n"
              "    {\n      \"uid\": \"u2\",\n      \"name\": \"?\",\n      \"via\": \"lan\"\n    }\n  ]\n}");
}

// Both an object form and an array form [t, peerUid, paths, enabled] are accepted, and a missing
// enabled reads as false. Rejected: an empty array or one with a fifth element, duplicate keys,
// trailing text, a missing or non-string t, a null peerUid, a string enabled, a non-string path,
// and a bare string.
TEST(IpcNaredba, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
        std::string t, peer;
        std::size_t paths;
        bool enabled;
    } cases[] = {
        {R"({"t":"send","peerUid":"u","paths":["/a","/b"]})", true, "send", "u", 2, false},
        {R"( {"t":"auto-accept","enabled":true,"other":{"x":1}} )", true, "auto-accept", "", 0, true},
        {R"({"t":"auto-accept"})", true, "auto-accept", "", 0, false},
        {R"(["send","u",["/a"],true])", true, "send", "u", 1, true},
        {R"(["quit"])", true, "quit", "", 0, false},
        {R"([])", false, "", "", 0, false},
        {R"(["send","u",["/a"],true,1])", false, "", "", 0, false},
        {R"({"peerUid":"u"})", false, "", "", 0, false},
        {R"({"t":"send","t":"quit"})", false, "", "", 0, false},
        {R"({"t":"send"} {})", false, "", "", 0, false},
        {R"({"t":"send","peerUid":null})", false, "", "", 0, false},
        {R"({"t":"auto-accept","enabled":"true"})", false, "", "", 0, false},
        {R"({"t":"send","paths":["/a",1]})", false, "", "", 0, false},
        {R"({"t":7})", false, "", "", 0, false},
        {R"("send")", false, "", "", 0, false},
    };
    for (const auto& k : cases) {
        auto n = ipc::parse_command(k.text);
        ASSERT_EQ(n.ok(), k.ok) << k.text;
        if (!k.ok) continue;
        EXPECT_EQ(n->t, k.t) << k.text;
        EXPECT_EQ(n->peerUid, k.peer) << k.text;
        EXPECT_EQ(n->paths.size(), k.paths) << k.text;
        EXPECT_EQ(n->enabled, k.enabled) << k.text;
    }
}

// Of the three paths only here.txt exists, so exactly one is kept; the file is deleted and the
// status text counts the files kept.
TEST_F(IpcTest, SendKeepsThePathsThatExist) {
    write_text(dir.path() / "here.txt", "x");
    command(R"({"t":"send","peerUid":"u1","paths":[")" + (dir.path() / "gone").string() + R"(",")" +
            (dir.path() / "here.txt").string() + R"(","/no/such/file"]})");
    ipc::take_command(commands);
    EXPECT_FALSE(fs::exists(ipc::command_path()));
    auto got = taken();
    ASSERT_EQ(got.size(), 1u);
    auto* send = std::get_if<runtime::AgentCmd::Send>(&got[0].v);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->uid, "u1");
    ASSERT_EQ(send->paths.size(), 1u);
    EXPECT_EQ(send->paths[0], dir.path() / "here.txt");
    EXPECT_EQ(ipc::status_text(), "Šaljem 1 dat.");
}

// Each case lacks something to act on: no existing path, a missing or empty peerUid, an unknown t,
// a duplicate key, no t, or no JSON at all. Each file is deleted, nothing is queued, and the
// status text stays empty.
TEST_F(IpcTest, CommandsThatCarryNothingToDoAreDeletedAndDropped) {
    write_text(dir.path() / "here.txt", "x");
    const std::string here = (dir.path() / "here.txt").string();
    const std::string cases[] = {
        R"({"t":"send","peerUid":"u1","paths":["/no/such"]})",
        R"({"t":"send","paths":[")" + here + R"("]})",
        R"({"t":"send","peerUid":"","paths":[")" + here + R"("]})",
        R"({"t":"dance"})",
        R"({"t":"send","t":"quit"})",
        R"({"nothing":1})",
        "not json",
    };
    for (const auto& text : cases) {
        command(text);
        ipc::take_command(commands);
        EXPECT_FALSE(fs::exists(ipc::command_path())) << text;
        EXPECT_TRUE(taken().empty()) << text;
        EXPECT_EQ(ipc::status_text(), "") << text;
    }
}

TEST_F(IpcTest, AutoAcceptAndQuitArePushed) {
    // auto-accept without enabled is pushed with enabled false, and the two commands arrive in the
    // order taken.
    command(R"({"t":"auto-accept"})");
    ipc::take_command(commands);
    command(R"({"t":"quit"})");
    ipc::take_command(commands);
    auto got = taken();
    ASSERT_EQ(got.size(), 2u);
    auto* aa = std::get_if<runtime::AgentCmd::AutoAccept>(&got[0].v);
    ASSERT_TRUE(aa);
    EXPECT_FALSE(aa->enabled);
    EXPECT_TRUE(std::holds_alternative<runtime::AgentCmd::Quit>(got[1].v));

    // once nobody receives, pushes fail quietly
    commands.close();
    // After close(), the command is still consumed and its file deleted, with no error surfacing.
    command(R"({"t":"quit"})");
    ipc::take_command(commands);
    EXPECT_FALSE(fs::exists(ipc::command_path()));
}

TEST_F(IpcTest, AFileThatIsNotUtf8StaysAndIsNeverActedOn) {
    // A non-UTF-8 file is left in place; the second call reads it again and still pushes nothing.
    command("{\"t\":\"quit\",\"x\":\"\xff\"}");
    ipc::take_command(commands);
    ipc::take_command(commands);
    EXPECT_TRUE(fs::exists(ipc::command_path()));
    EXPECT_TRUE(taken().empty());
}

TEST_F(IpcTest, LinksFifosAndHugeFilesAreMalformedCommandsNeverFollowed) {
    // A symlink at the command path is removed without being followed, so its target stays intact.
    write_text(dir.path() / "target.json", R"({"t":"quit"})");
    fs::create_symlink(dir.path() / "target.json", ipc::command_path());
    ipc::take_command(commands);
    EXPECT_FALSE(fs::is_symlink(ipc::command_path()));
    EXPECT_TRUE(fs::exists(dir.path() / "target.json"));

    ASSERT_EQ(::mkfifo(ipc::command_path().c_str(), 0600), 0);
    ipc::take_command(commands);  // would block forever on a FIFO opened for reading
    EXPECT_FALSE(fs::exists(ipc::command_path()));

    // Padding of kMaxCommandFile bytes pushes the file over the size limit, so it is deleted
    // without being acted on, even though it holds a valid quit.
    command(R"({"t":"quit","pad":")" + std::string(ipc::kMaxCommandFile, 'x') + "\"}");
    ipc::take_command(commands);
    EXPECT_FALSE(fs::exists(ipc::command_path()));
    EXPECT_TRUE(taken().empty());
}

// Fills the shared state through a coroutine on the TestRuntime, then publishes it and checks the
// state file's fields, this process's pid, the peer's published fields and the file's 0600 mode.
TEST_F(IpcTest, PublicationReplacesStanjeWholeAndOwnerOnly) {
    testsupport::TestRuntime rt;
    auto state = std::make_shared<common::RwGuarded<runtime::AgentState>>();
    {
        auto st = rt.run([](runtime::SharedState s) -> common::Task<int> {
            auto w = co_await s->write();
            w->online = true;
            w->user = "ana";
            w->peers.push_back({"u1", "Ana", "ana", "net"});
            co_return 0;
        }(state));
        (void)st;
    }
    ipc::set_status("Veza otvorena, prijenos ide.");
    rt.run(ipc::publish(state));
    std::string text = read_text(ipc::state_path());
    EXPECT_NE(text.find("\"online\": true"), std::string::npos);
    EXPECT_NE(text.find("\"poruka\": \"Veza otvorena, prijenos ide.\""), std::string::npos);
    EXPECT_NE(text.find("\"pid\": " + std::to_string(::getpid()) + ","), std::string::npos);
    EXPECT_NE(text.find("\"uid\": \"u1\",\n      \"name\": \"Ana\",\n      \"via\": \"net\"\n"), std::string::npos);
    // Each peer carries a fourth value ("ana") that publish leaves out; only uid, name and via are
    // written.
    EXPECT_EQ(text.find("\"ana\"\n"), std::string::npos) << "a peer's user is not published";
    // Publishing goes through stanje.tmp, and that file must not be left behind.
    EXPECT_FALSE(fs::exists(ipc::folder() / "stanje.tmp"));
    struct stat st {};
    ::stat(ipc::state_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
