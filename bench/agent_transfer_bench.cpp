// Agent to agent: two real `tamsic` processes and the test signalling service inside the
// namespace, driven only through naredba.json. One large file and many small ones go from alpha
// to beta, each beside a plain TCP copy of the same bytes over the same veth address in the same
// run (the ratio is the figure); then the peak RSS of sender and receiver for batches of the
// given sizes, above each agent's idle RSS.
// Run inside the test namespace:
//   scripts/netns build-<you>/bin/agent_transfer_bench [large MiB=1024] [files=10000] [peak MiB,...=256,4096]
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/core/json.h"
#include "support/agent_process.h"
#include "support/signal_service.h"
#include "transfer_support.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

// Counts the matches of `what` in `text` that do not overlap, resuming each search just past the
// previous match; for example "aaaa" holds "aa" twice, not three times.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Builds alpha's "send" command with beta as the peer and every path as a string, in the order
// given.
std::string send_command(const std::vector<fs::path>& paths) {
    common::Json list = common::Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return common::to_message(common::Json{{"t", "send"}, {"peerUid", "beta"}, {"paths", list}});
}

// The signalling service and both agents for the whole run; the idle RSS and thread figures set by
// warm_up are the baselines that main subtracts from each batch's peaks.
struct Agents {
    SignalService svc;
    AgentProcess alpha, beta;
    std::string alpha_pid, beta_pid;
    double alpha_idle = 0, beta_idle = 0;
    int alpha_idle_threads = 0, beta_idle_threads = 0;
    double setup_seconds = 0;  // the warm-up batch: dial, ICE, DTLS, one small file

    // The settings are written before each agent starts, and both agents dial the same "/ws" URL;
    // then it waits until each agent's state lists the other as a peer, and only then records the
    // pids that the bench helpers read. It returns false if any of these waits fails.
    bool start() {
        svc.use_agents();
        alpha.write_settings({.name = "alpha"});
        beta.write_settings({.name = "beta"});
        alpha.start(svc.url("/ws"));
        beta.start(svc.url("/ws"));
        if (!svc.wait_agent("alpha") || !svc.wait_agent("beta")) return false;
        // Gives a predicate over an agent's state that is true once any entry of its "peers" array
        // has the given uid.
        auto sees = [](const std::string& uid) {
            return [uid](const common::Json& s) {
                for (const auto& p : s["peers"])
                    if (p["uid"] == uid) return true;
                return false;
            };
        };
        if (!alpha.wait_state(sees("beta")) || !beta.wait_state(sees("alpha"))) return false;
        alpha_pid = std::to_string(alpha.process().pid());
        beta_pid = std::to_string(beta.process().pid());
        return true;
    }
    // One small batch first, so both sides have loaded what a transfer needs; then the idle RSS.
    bool warm_up() {
        bench::write_pattern(alpha.scratch() / "warm.bin", 100000, 9);
        // This first batch's time includes the connection's set-up, so it is kept apart as
        // setup_seconds rather than reported as throughput.
        Batch b = send({alpha.scratch() / "warm.bin"});
        setup_seconds = b.seconds;
        // Empties beta's sync directory so that later batches start from the same state.
        clear_received();
        std::this_thread::sleep_for(3s);
        alpha_idle = bench::rss_mib(alpha_pid);
        beta_idle = bench::rss_mib(beta_pid);
        alpha_idle_threads = bench::threads(alpha_pid);
        beta_idle_threads = bench::threads(beta_pid);
        // The idle figures are taken even when the warm-up batch failed; the caller still stops on
        // false.
        return b.ok;
    }

    // Figures of one batch: wall seconds, CPU seconds used by each process during it, and peak RSS
    // in MiB.
    struct Batch {
        double seconds = 0, alpha_cpu = 0, beta_cpu = 0, alpha_peak = 0, beta_peak = 0;
        int alpha_threads = 0, beta_threads = 0;  // the most seen during the batch
        bool ok = false;
    };
    // From the command to the sender's "Poslano" notice: the connection's set-up is included.
    Batch send(const std::vector<fs::path>& paths, std::chrono::seconds timeout = 900s) {
        Batch b;
        // Notices already in alpha's output are counted first; success is the count rising above
        // this, so a notice left by an earlier batch cannot end this wait.
        const std::size_t before = count(alpha.out(), "Tamsic: Poslano → beta");
        // The peaks are reset so that peak_mib afterwards reflects only this batch.
        bench::reset_peak(alpha_pid);
        bench::reset_peak(beta_pid);
        const double a0 = bench::cpu_seconds(alpha_pid), b0 = bench::cpu_seconds(beta_pid);
        const auto t0 = Clock::now();
        // If the command is not taken within 60 s, the batch is returned with ok false and every
        // figure at zero.
        if (!alpha.command(send_command(paths), 60s)) return b;
        // Each poll also samples both thread counts and keeps the largest seen.
        b.ok = eventually([&] {
            b.alpha_threads = std::max(b.alpha_threads, bench::threads(alpha_pid));
            b.beta_threads = std::max(b.beta_threads, bench::threads(beta_pid));
            return count(alpha.out(), "Tamsic: Poslano → beta") > before;
        }, timeout);
        // The time is taken even on failure, so a batch that timed out reports about the full
        // timeout.
        b.seconds = bench::seconds_since(t0);
        b.alpha_cpu = bench::cpu_seconds(alpha_pid) - a0;
        b.beta_cpu = bench::cpu_seconds(beta_pid) - b0;
        b.alpha_peak = bench::peak_mib(alpha_pid);
        b.beta_peak = bench::peak_mib(beta_pid);
        // Only the first 4000 characters of alpha's output are printed.
        if (!b.ok) std::fprintf(stderr, "batch failed:\n%s\n", alpha.out().substr(0, 4000).c_str());
        return b;
    }
    // Removes everything in beta's sync directory except ".tamsic-sync" and "README.txt"; errors
    // go into `ec` and are not checked.
    void clear_received() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(beta.sync_dir(), ec)) {
            const auto n = e.path().filename().string();
            if (n != ".tamsic-sync" && n != "README.txt") fs::remove_all(e.path(), ec);
        }
    }
};

void report(const char* what, std::uint64_t bytes, std::size_t files, const Agents::Batch& a, const bench::Measured& t) {
    // Decimal megabytes, although callers pass sizes in MiB: 1024 MiB is printed as 1073.7 MB.
    const double mb = bytes / 1e6;
    std::printf("%s: %.1f MB in %zu file(s)\n", what, mb, files);
    // The cores figure is both processes' CPU seconds over the wall seconds.
    std::printf("  agents : %7.2f s  %8.1f MB/s  %8.0f files/s  cpu sender %6.2f s, receiver %6.2f s (%4.2f cores)%s\n",
                a.seconds, mb / a.seconds, files / a.seconds, a.alpha_cpu, a.beta_cpu, (a.alpha_cpu + a.beta_cpu) / a.seconds,
                a.ok ? "" : "  (FAILED)");
    std::printf("  tcp    : %7.2f s  %8.1f MB/s  %8.0f files/s  cpu %6.2f s%s\n", t.seconds, mb / t.seconds, files / t.seconds,
                t.cpu, t.ok ? "" : "  (FAILED)");
    // Tcp time over agent time: 1 means equal, and below 1 means the agents were slower; tcp at 2
    // s and agents at 4 s gives 0.500.
    std::printf("  ratio agents/tcp: %.3f\n", t.seconds / a.seconds);
    std::printf("  cpu per MB: sender %.1f ms, receiver %.1f ms\n", 1000 * a.alpha_cpu / mb, 1000 * a.beta_cpu / mb);
    std::printf("  threads during the batch: sender %d, receiver %d\n", a.alpha_threads, a.beta_threads);
}

// Splits on commas and skips empty items, so "256,,4096" gives 256 and 4096; std::stoull throws on
// an item that is not a number.
std::vector<std::uint64_t> sizes_of(const std::string& list) {
    std::vector<std::uint64_t> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::stoull(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are positional: a later one can be given only with those before it.
    const std::uint64_t large_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::size_t small_files = argc > 2 ? std::stoul(argv[2]) : 10000;
    const auto peaks = sizes_of(argc > 3 ? argv[3] : "256,4096");
    ::setenv("TAMSIC_STUN", bench::kAddress, 0);  // nothing outside the namespace
    // Line buffering makes each row appear as soon as it is printed, even when the output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average at start: %s, %u CPUs\n", bench::load_average().c_str(), std::thread::hardware_concurrency());
    Agents agents;
    if (!agents.start() || !agents.warm_up()) {
        std::fprintf(stderr, "the agents did not come up\n%s\n%s\n", agents.alpha.out().c_str(), agents.beta.out().c_str());
        return 1;
    }
    std::printf("idle RSS: sender %.1f MiB, receiver %.1f MiB; idle threads: sender %d, receiver %d; "
                "one batch of 100 kB with its set-up: %.2f s\n",
                agents.alpha_idle, agents.beta_idle, agents.alpha_idle_threads, agents.beta_idle_threads,
                agents.setup_seconds);
    const fs::path src = agents.alpha.scratch() / "bench";
    const fs::path tcp_dir = agents.alpha.scratch() / "tcp";

    // A size of 0 skips this part; `<< 20` turns MiB into bytes, so the default 1024 becomes
    // 1073741824.
    if (large_mib > 0) {
        fs::create_directories(src);
        std::vector<fs::path> paths{src / "large.bin"};
        bench::write_pattern(paths[0], large_mib << 20, 1);
        auto a = agents.send(paths);
        agents.clear_received();
        // The TCP copy runs after the agent batch on the same source files, which are removed only
        // after both copies.
        auto t = bench::tcp_copy(paths, tcp_dir);
        fs::remove_all(tcp_dir);
        fs::remove_all(src);
        report("one large file", large_mib << 20, 1, a, t);
        std::printf("  peak RSS above idle: sender %.1f MiB, receiver %.1f MiB\n", a.alpha_peak - agents.alpha_idle,
                    a.beta_peak - agents.beta_idle);
    }
    if (small_files > 0) {
        // Each small file is 4096 bytes, matching the byte total given to report.
        auto paths = bench::write_small_files(src, small_files, 4096);
        auto a = agents.send(paths);
        agents.clear_received();
        auto t = bench::tcp_copy(paths, tcp_dir);
        fs::remove_all(tcp_dir);
        fs::remove_all(src);
        report("small files of 4 KiB", 4096ull * small_files, small_files, a, t);
    }
    // One file per listed size, sent through the agents only, with no TCP comparison; the peaks
    // reported are absolute and also above idle.
    for (std::uint64_t mib : peaks) {
        fs::create_directories(src);
        std::vector<fs::path> paths{src / "peak.bin"};
        bench::write_pattern(paths[0], mib << 20, 3);
        auto a = agents.send(paths);
        agents.clear_received();
        fs::remove_all(src);
        std::printf("peak RSS, one file of %llu MiB: sender %.1f MiB (+%.1f above idle), receiver %.1f MiB (+%.1f); "
                    "%.1f MB/s%s\n",
                    static_cast<unsigned long long>(mib), a.alpha_peak, a.alpha_peak - agents.alpha_idle, a.beta_peak,
                    a.beta_peak - agents.beta_idle, (mib << 20) / 1e6 / a.seconds, a.ok ? "" : "  (FAILED)");
    }
    std::this_thread::sleep_for(7s);  // past the agent's linger after a batch
    // Final RSS and thread counts after every batch and the wait.
    std::printf("after every batch: RSS sender %.1f MiB, receiver %.1f MiB; threads sender %d, receiver %d\n",
                bench::rss_mib(agents.alpha_pid), bench::rss_mib(agents.beta_pid), bench::threads(agents.alpha_pid),
                bench::threads(agents.beta_pid));
    std::printf("load average at end: %s\n", bench::load_average().c_str());
}
