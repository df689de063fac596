// Two real `tamsic` agents and the test signalling service in the namespace, driven only through
// naredba.json and watched through stanje.json, their logs and the sync folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "support/agent_process.h"
#include "support/proc_stats.h"
#include "support/signal_service.h"

using namespace testsupport;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Writes size bytes from a 64-bit Mersenne Twister seeded with seed, so the same seed always gives
// the same content. Each round fills 2^17 words (1 MiB) and writes at most that much. For example,
// 16385 bytes is a single partial round, and a size of 0 leaves an empty file.
void write_random(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    while (size > 0) {
        for (auto& w : block) w = rng();
        auto n = std::min<std::uint64_t>(size, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// Compares the two files in 1 MiB chunks, and a file that cannot be opened gives false. Read
// counts that differ mean the lengths differ. Both counts reaching zero together means both files
// ended with every chunk equal.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
}

// Each test gets a fresh signalling service set up by use_agents, plus two agent processes.
struct TwoAgents : ::testing::Test {
    std::unique_ptr<SignalService> svc;
    AgentProcess alpha, beta;

    void SetUp() override {
        svc = std::make_unique<SignalService>();
        svc->use_agents();
    }
    // Returns only once the service has seen both agents and each agent's state lists the other's
    // uid among its peers. beta_sync goes into beta's settings, and false is how a test turns
    // beta's receiving off.
    void start_both(bool beta_sync = true) {
        alpha.write_settings({.name = "alpha"});
        beta.write_settings({.name = "beta", .sync = beta_sync});
        alpha.start(svc->url("/ws"));
        beta.start(svc->url("/ws"));
        ASSERT_TRUE(svc->wait_agent("alpha") && svc->wait_agent("beta"));
        auto sees = [](const std::string& uid) {
            return [uid](const Json& s) {
                for (const auto& p : s["peers"])
                    if (p["uid"] == uid) return true;
                return false;
            };
        };
        ASSERT_TRUE(alpha.wait_state(sees("beta")) && beta.wait_state(sees("alpha"))) << alpha.state_text();
    }
    // Sends from alpha to beta and waits for alpha's verdict notice.
    bool send_and_wait(const std::vector<fs::path>& paths, std::chrono::seconds timeout = 120s) {
        // The notices already present are counted first, so a notice from an earlier send cannot
        // satisfy this wait. Only a higher count does.
        std::size_t before = count(alpha.out(), "Tamsic: Poslano → beta");
        if (!alpha.command(send_command("beta", paths))) return false;
        return eventually([&] { return count(alpha.out(), "Tamsic: Poslano → beta") > before; }, timeout);
    }
    // What a failed wait leaves to look at: whether each agent still runs, and its last output.
    std::string last_words() {
        // Keeps only the last 6000 characters of each output, so a failure message stays bounded.
        auto tail = [](const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; };
        auto one = [&](const char* name, AgentProcess& a) {
            return std::string("--- ") + name + (a.process().running() ? " (running)" : " (ended)") + "\n" + tail(a.out());
        };
        return one("alpha", alpha) + one("beta", beta);
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Counts matches that do not overlap, resuming after each one. For example, "aa" is found
        // twice in "aaaa", not three times.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }
};

}  // namespace

// The batch holds an empty file, 16385 bytes, 256 MiB (256u << 20), a non-ASCII name, and two
// files both named report.pdf from different folders. Both land in one folder, so the one listed
// second must arrive as report-1.pdf.
TEST_F(TwoAgents, ABatchArrivesByteIdenticalUnderFreeNames) {
    start_both();
    fs::path src = alpha.scratch();
    fs::create_directories(src / "a");
    fs::create_directories(src / "b");
    std::ofstream(src / "empty.bin").close();
    write_random(src / "odd.bin", 16385, 1);
    write_random(src / "big.bin", 256u << 20, 2);
    write_random(src / "a" / "report.pdf", 1000, 3);
    write_random(src / "b" / "report.pdf", 2000, 4);
    write_random(src / "Čačak ünï.txt", 777, 5);
    std::vector<fs::path> batch = {src / "empty.bin", src / "odd.bin", src / "big.bin", src / "a" / "report.pdf",
                                   src / "b" / "report.pdf", src / "Čačak ünï.txt"};
    ASSERT_TRUE(send_and_wait(batch)) << alpha.out() << beta.out();
    fs::path in = beta.sync_dir();
    EXPECT_EQ(received_files(in), (std::vector<std::string>{"big.bin", "empty.bin", "odd.bin", "report-1.pdf", "report.pdf",
                                                      "Čačak ünï.txt"}));
    EXPECT_EQ(fs::file_size(in / "empty.bin"), 0u);
    EXPECT_TRUE(same_bytes(src / "odd.bin", in / "odd.bin"));
    EXPECT_TRUE(same_bytes(src / "big.bin", in / "big.bin"));
    EXPECT_TRUE(same_bytes(src / "a" / "report.pdf", in / "report.pdf"));
    EXPECT_TRUE(same_bytes(src / "b" / "report.pdf", in / "report-1.pdf"));
    EXPECT_TRUE(same_bytes(src / "Čačak ünï.txt", in / "Čačak ünï.txt"));
    // There must be one "saved path=" line per file, the empty one included.
    EXPECT_EQ(count(beta.out(), "saved path="), 6u) << beta.out();
    EXPECT_TRUE(beta.wait_output("receive done peer=\"alpha\""));
    EXPECT_NE(beta.out().find("Tamsic sync: Prima se od "), std::string::npos);
}

// Ten thousand tiny files go in one batch with 600 s allowed. The test checks the count and the
// last file's content.
TEST_F(TwoAgents, TenThousandSmallFilesInOneBatch) {
    start_both();
    fs::path src = alpha.scratch() / "many";
    fs::create_directories(src);
    std::vector<fs::path> batch;
    for (int i = 0; i < 10000; ++i) {
        batch.push_back(src / ("file-" + std::to_string(i) + ".txt"));
        std::ofstream(batch.back()) << "content of file " << i << "\n";
    }
    ASSERT_TRUE(send_and_wait(batch, 600s)) << alpha.out().substr(0, 4000);
    auto got = received_files(beta.sync_dir());
    EXPECT_EQ(got.size(), 10000u);
    EXPECT_EQ(testsupport::read_text(beta.sync_dir() / "file-9999.txt"), "content of file 9999\n");
}

// With beta's sync off, beta logs its sync-off notice and alpha's state shows the open-connection
// message. Even so, alpha must end with a channel timeout within 150 s, and beta's folder must
// stay empty.
TEST_F(TwoAgents, SyncOffAtTheReceiverWritesNothingAndTheDialTimesOut) {
    start_both(false);
    write_random(alpha.scratch() / "x.bin", 100, 1);
    ASSERT_TRUE(alpha.command(send_command("beta", {alpha.scratch() / "x.bin"})));
    EXPECT_TRUE(beta.wait_output("Tamsic sync isključen: Uključi Sync u trayu da primiš datoteke."));
    EXPECT_TRUE(alpha.wait_state([](const Json& s) { return s["poruka"] == "Veza otvorena, prijenos ide."; }));
    EXPECT_TRUE(alpha.wait_output("Tamsic — greška: timeout waiting channel", 150s)) << alpha.out();
    EXPECT_TRUE(received_files(beta.sync_dir()).empty());
}

TEST_F(TwoAgents, AReceiverKilledMidBatchEndsTheSendersBatchWithAnError) {
    start_both();
    write_random(alpha.scratch() / "big.bin", 512u << 20, 7);
    ASSERT_TRUE(alpha.command(send_command("beta", {alpha.scratch() / "big.bin"})));
    // the file grows under its hidden temporary name until it is whole
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(beta.sync_dir(), ec)) {
            const std::string n = e.path().filename().string();
            // Waits until big.bin's hidden part file passes 4 MiB (4u << 20), so the kill lands
            // while the 512 MiB transfer is under way.
            if (n.starts_with(".tamsic-part-") && n.ends_with("-big.bin") && e.file_size(ec) > (4u << 20)) return true;
        }
        return false;
    }, 60s)) << beta.out();
    // After the kill, the final name must not exist. Alpha must log an error notice, must never
    // log "Poslano", and must keep running.
    beta.kill();
    EXPECT_FALSE(fs::exists(beta.sync_dir() / "big.bin"));
    EXPECT_TRUE(alpha.wait_output("Tamsic — greška: ", 120s)) << alpha.out();
    EXPECT_EQ(alpha.out().find("Poslano"), std::string::npos);
    EXPECT_TRUE(alpha.process().running());
}

TEST_F(TwoAgents, TheServiceRestartedBetweenTwoBatches) {
    start_both();
    write_random(alpha.scratch() / "one.bin", 5000, 1);
    write_random(alpha.scratch() / "two.bin", 6000, 2);
    ASSERT_TRUE(send_and_wait({alpha.scratch() / "one.bin"}));
    // The new service reuses the old port, so the agents can reconnect to the address they were
    // started with. Resetting first ends the old service before the new one starts on that port.
    const auto port = svc->port();
    svc.reset();
    SignalService::Options o;
    o.port = port;
    svc = std::make_unique<SignalService>(o);
    svc->use_agents();
    // Both agents must register again within 60 s, and alpha must list exactly one peer again,
    // before the second batch is sent.
    ASSERT_TRUE(svc->wait_agent("alpha", 60s) && svc->wait_agent("beta", 60s));
    ASSERT_TRUE(alpha.wait_state([](const Json& s) { return s["peers"].size() == 1; }));
    ASSERT_TRUE(send_and_wait({alpha.scratch() / "two.bin"})) << alpha.out();
    EXPECT_TRUE(same_bytes(alpha.scratch() / "two.bin", beta.sync_dir() / "two.bin"));
}

// Takes a baseline of threads, descriptors and resident memory after one send and a 3 s settle.
// Then, in each of two rounds, it makes 50 unanswered dials and 50 real sends and checks how much
// each measure grew.
TEST_F(TwoAgents, DialsAndBatchesGiveBackWhatTheyTook) {
    start_both();
    write_random(alpha.scratch() / "f.bin", 300000, 1);
    ASSERT_TRUE(send_and_wait({alpha.scratch() / "f.bin"})) << last_words();
    auto settle = [] { std::this_thread::sleep_for(3s); };
    settle();
    const ProcStats a0 = proc_stats(alpha.process().pid()), b0 = proc_stats(beta.process().pid());
    std::vector<ProcStats> as, bs;
    for (std::size_t round = 1; round <= 2; ++round) {
        // dials nobody answers (a uid the service does not know), until their bound runs out
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(alpha.command(send_command("nobody", {alpha.agent_json()}), 30s));
        // Timeout notices accumulate across rounds, so the bound is 50 after round one and 100
        // after round two.
        ASSERT_TRUE(eventually([&] {
            return count(alpha.out(), "Tamsic — greška: timeout waiting channel") >= 50 * round;
        }, 300s)) << last_words();
        // Each send waits for its own notice, so the 50 sends run one after another.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(send_and_wait({alpha.scratch() / "f.bin"})) << i << last_words();
        settle();
        as.push_back(proc_stats(alpha.process().pid()));
        bs.push_back(proc_stats(beta.process().pid()));
        std::printf("round %zu: alpha %s -> %s, beta %s -> %s\n", round, a0.text().c_str(), as.back().text().c_str(),
                    b0.text().c_str(), bs.back().text().c_str());
        // In each round, an agent may have at most 2 more threads and 4 more descriptors than its
        // baseline.
        EXPECT_LE(as.back().threads, a0.threads + 2) << a0.text() << " -> " << as.back().text();
        EXPECT_LE(bs.back().threads, b0.threads + 2) << b0.text() << " -> " << bs.back().text();
        EXPECT_LE(as.back().fds, a0.fds + 4) << a0.text() << " -> " << as.back().text();
        EXPECT_LE(bs.back().fds, b0.fds + 4) << b0.text() << " -> " << bs.back().text();
    }
    // 50 connections at once spread the heap over many malloc arenas, which keep part of it;
    // what matters is that the next round takes nothing more
    EXPECT_LE(as[0].rss_kb, a0.rss_kb + 32 * 1024) << a0.text() << " -> " << as[0].text();
    EXPECT_LE(bs[0].rss_kb, b0.rss_kb + 16 * 1024) << b0.text() << " -> " << bs[0].text();
    EXPECT_LE(as[1].rss_kb, as[0].rss_kb + 6 * 1024) << as[0].text() << " -> " << as[1].text();
    EXPECT_LE(bs[1].rss_kb, bs[0].rss_kb + 6 * 1024) << bs[0].text() << " -> " << bs[1].text();
}
