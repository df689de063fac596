// The real `tamsic` given hostile send commands by its window: paths that are no regular files.
// Two agents and the test signalling service in the namespace; the sender is watched through
// stanje.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/agent_process.h"
#include "support/signal_service.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every refused batch shows its error in the status line at once and holds nothing: after more
// FIFOs than the blocking pool has threads, a real file still goes through.
TEST(AgentHostile, PathsThatAreNoRegularFilesFailTheBatchInTheStatusLine) {
    SignalService svc;
    svc.use_agents();
    AgentProcess alpha, beta;
    alpha.write_settings({.name = "alpha"});
    beta.write_settings({.name = "beta"});
    alpha.start(svc.url("/ws"));
    beta.start(svc.url("/ws"));
    ASSERT_TRUE(svc.wait_agent("alpha") && svc.wait_agent("beta"));
    ASSERT_TRUE(alpha.wait_state([](const Json& s) { return s["peers"].size() == 1; })) << alpha.state_text();

    std::vector<fs::path> hostile = {"/dev/zero"};
    fs::create_directories(alpha.scratch());
    for (int i = 0; i < 9; ++i) {
        hostile.push_back(alpha.scratch() / ("fifo-" + std::to_string(i)));
        ASSERT_EQ(::mkfifo(hostile.back().c_str(), 0600), 0);
    }
    for (const fs::path& p : hostile) {
        SCOPED_TRACE(p.string());
        ASSERT_TRUE(alpha.command(send_command("beta", {p})));
        const std::string want = "Slanje nije uspjelo: read " + p.string();
        ASSERT_TRUE(alpha.wait_state([&](const Json& s) { return s["poruka"] == want; }, 60s))
            << alpha.state_text() << alpha.out().substr(0, 4000);
    }
    const fs::path real = alpha.scratch() / "real.txt";
    std::ofstream(real) << "still sending";
    ASSERT_TRUE(alpha.command(send_command("beta", {real})));
    EXPECT_TRUE(alpha.wait_state([](const Json& s) { return s["poruka"] == "Poslano → beta"; }, 60s))
        << alpha.state_text();
    EXPECT_TRUE(beta.wait_output("saved path="));
    EXPECT_EQ(testsupport::read_text(beta.sync_dir() / "real.txt"), "still sending");
}
