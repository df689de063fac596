// File transfer throughput between two in-process peers on the agent's data-only connection
// (libnice, DTLS, usrsctp) on the namespace's address (198.18.0.1), beside a plain TCP copy of
// the same bytes over the same address in the same run, and the channel alone (the same messages
// under the same back-pressure rule, dropped on arrival) on the webrtcbin wrapper ("channel")
// and on the data-only connection ("lean"): what each stack allows without files and digests.
// Run inside the test namespace: scripts/netns build-<you>/bin/transfer_bench [large MiB] [files] [rows]
// where rows picks some of agent,tcp,channel,lean (all by default), e.g. to profile one of them.
#include <condition_variable>
#include <mutex>

#include "agent/transfer.h"
#include "common/core/log.h"
#include "common/rtc/data.h"
#include "support/rtc_pair.h"
#include "support/tempdir.h"
#include "transfer_support.h"

using namespace tamsic_agent;
using namespace std::chrono_literals;
namespace asio = common::asio;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Measured;

namespace {

common::Result<testsupport::ChannelPair> connect(common::Runtime& rt, const char* label,
                                                 testsupport::PcFactory make = {}) {
    // co_spawn with use_future and then get() blocks this thread until the coroutine finishes on
    // the runtime's io thread, so callers must not be on that thread; main runs the runtime on its
    // own thread for this.
    auto pair = asio::co_spawn(rt.io(), testsupport::connect_pair(label, std::chrono::seconds(30), std::move(make)),
                               asio::use_future)
                    .get();
    if (!pair) std::fprintf(stderr, "connect: %s\n", pair.error().full().c_str());
    return pair;
}

// Measures one agent send of `paths` into `dir` over a data-only connection. The receiver and
// sender run at the same time on the io thread, and the time covers both finishing. A failed
// connect returns a default Measured with seconds 0, which report then leaves out.
Measured over_agent_stack(common::Runtime& rt, const std::vector<fs::path>& paths, const fs::path& dir) {
    auto pair = connect(rt, "quib", [] { return common::rtc::create_data_connection({}); });
    if (!pair) return {};
    // Peak RSS and the CPU baseline are taken per run, because both are process-wide and would
    // otherwise include earlier rows.
    bench::reset_peak();
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = Clock::now();
    auto rx = asio::co_spawn(rt.io(), transfer::receive_auto(pair->remote, dir, "bench"), asio::use_future);
    auto tx = asio::co_spawn(rt.io(), transfer::send_files(pair->local, paths, "bench"), asio::use_future);
    auto sent = tx.get();
    auto got = rx.get();
    // ok holds only if both the send and the receive succeeded; the errors are printed after the
    // figures are taken, so printing is not timed.
    Measured r{bench::seconds_since(t0), bench::cpu_seconds() - cpu0, bench::peak_mib(), sent.ok() && got.ok()};
    if (!sent) std::fprintf(stderr, "send: %s\n", sent.error().full().c_str());
    if (!got) std::fprintf(stderr, "receive: %s\n", got.error().full().c_str());
    pair->offerer->close();
    pair->answerer->close();
    return r;
}

// Sends `bytes` of filler under the transfer's chunk size and buffer limit, and counts them on
// arrival without storing them. The count rounds up to whole chunks, so the last chunk can carry
// the total past `bytes`.
Measured channel_alone(common::Runtime& rt, std::uint64_t bytes, testsupport::PcFactory make = {}) {
    auto pair = connect(rt, "raw", std::move(make));
    if (!pair) return {};
    struct Count {
        std::mutex mu;
        std::condition_variable cv;
        std::uint64_t got = 0;
    };
    auto count = std::make_shared<Count>();
    // Each message adds its size under the mutex and wakes the waiter below.
    pair->remote->on_message([count](std::string data, bool) -> common::Task<void> {
        std::lock_guard lk(count->mu);
        count->got += data.size();
        count->cv.notify_all();
        co_return;
    });
    auto send = [](std::shared_ptr<common::rtc::DataChannel> ch, std::uint64_t bytes) -> common::Task<bool> {
        std::vector<std::uint8_t> chunk(transfer::kChunkSize, 0x5a);
        for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
            // Back-pressure polls every 10 ms while more than kMaxBuffered is queued. It stops
            // waiting once the channel closes, so a dead channel ends in send_binary's result
            // rather than a hang.
            while (ch->is_open() && ch->buffered_amount() > transfer::kMaxBuffered)
                co_await common::sleep_for(std::chrono::milliseconds(10));
            if (!ch->send_binary(chunk)) co_return false;
        }
        co_return true;
    };
    bench::reset_peak();
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = Clock::now();
    bool ok = asio::co_spawn(rt.io(), send(pair->local, bytes), asio::use_future).get();
    {
        std::unique_lock lk(count->mu);
        // Waits at most 300 s for the far side to count every byte; a timeout, or a failed send
        // through the short-circuit, makes the row FAILED.
        ok = ok && count->cv.wait_for(lk, 300s, [&] { return count->got >= bytes; });
    }
    Measured r{bench::seconds_since(t0), bench::cpu_seconds() - cpu0, bench::peak_mib(), ok};
    pair->offerer->close();
    pair->answerer->close();
    return r;
}

// Channel rows pass files as 0, so their files/s prints 0; callers print only when seconds > 0, so
// the divisions never divide by zero.
void row(const char* what, double mb, std::size_t files, const Measured& m) {
    std::printf("  %-8s: %7.2f s  %8.1f MB/s  %8.0f files/s  cpu %6.2f s (%4.2f cores)  peak RSS %6.1f MiB%s\n", what,
                m.seconds, mb / m.seconds, files / m.seconds, m.cpu, m.cpu / m.seconds, m.peak, m.ok ? "" : "  (FAILED)");
}

void report(const char* what, std::uint64_t bytes, std::size_t files, const Measured& w, const Measured& t,
            const Measured* alone = nullptr, const Measured* lean = nullptr) {
    const double mb = bytes / 1e6;
    std::printf("%s: %.1f MB in %zu file(s)\n", what, mb, files);
    if (w.seconds > 0) row("agent", mb, files, w);
    if (alone && alone->seconds > 0) row("channel", mb, 0, *alone);
    if (lean && lean->seconds > 0) row("lean", mb, 0, *lean);
    if (t.seconds > 0) row("tcp", mb, files, t);
    // The ratio is tcp time over agent time, so 0.5 means the agent took twice as long.
    if (w.seconds > 0 && t.seconds > 0) std::printf("  ratio agent/tcp: %.3f\n", t.seconds / w.seconds);
    if (alone && lean && alone->seconds > 0 && lean->seconds > 0)
        std::printf("  lean/channel: throughput %.2f, cpu per MB %.2f\n", alone->seconds / lean->seconds,
                    lean->cpu / alone->cpu);
}

}  // namespace

int main(int argc, char** argv) {
    // The size is in MiB and is shifted by 20 to get bytes; 0 skips the large-file section. A
    // non-numeric argument throws from stoull.
    const std::uint64_t large_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::size_t small_files = argc > 2 ? std::stoul(argv[2]) : 10000;
    const std::string rows = argc > 3 ? argv[3] : "agent,tcp,channel,lean";
    // Commas go around both sides so that a name matches only whole: rows "agent,tcp" becomes
    // ",agent,tcp," and finds ",tcp," but not ",cp,".
    const auto wanted = [&](const char* r) { return ("," + rows + ",").find("," + std::string(r) + ",") != std::string::npos; };
    common::log::install("TRANSFER_BENCH_LOG", "warn");
    common::rtc::init();
    common::Runtime rt;
    // The runtime runs on its own thread so the blocking get() calls above can wait from this one.
    std::thread io([&] { rt.run(); });
    testsupport::TempDir tmp;
    // Line buffering shows each row as soon as it is printed, even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average at start: %s, %u CPUs\n", bench::load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("idle RSS %.1f MiB\n", bench::rss_mib());

    if (large_mib > 0) {
        const fs::path src = tmp.path() / "large";
        fs::create_directories(src);
        std::vector<fs::path> paths{src / "large.bin"};
        bench::write_pattern(paths[0], large_mib << 20, 1);
        Measured w, t, alone, lean;
        if (wanted("agent")) w = over_agent_stack(rt, paths, tmp.path() / "rx-large");
        // Each copy is removed after its run to free the disk; the source goes before the channel
        // rows, which use no files.
        fs::remove_all(tmp.path() / "rx-large");
        if (wanted("tcp")) t = bench::tcp_copy(paths, tmp.path() / "tcp-large");
        fs::remove_all(tmp.path() / "tcp-large");
        fs::remove_all(src);
        if (wanted("channel")) alone = channel_alone(rt, large_mib << 20);
        if (wanted("lean"))
            lean = channel_alone(rt, large_mib << 20, [] { return common::rtc::create_data_connection({}); });
        report("one large file", large_mib << 20, 1, w, t, &alone, &lean);
    }
    if (small_files > 0) {
        // Each file is 4096 bytes, the same figure report is given as 4096 × the file count.
        auto paths = bench::write_small_files(tmp.path() / "small", small_files, 4096);
        Measured w, t;
        if (wanted("agent")) w = over_agent_stack(rt, paths, tmp.path() / "rx-small");
        if (wanted("tcp")) t = bench::tcp_copy(paths, tmp.path() / "tcp-small");
        report("small files of 4 KiB", 4096ull * small_files, small_files, w, t);
    }
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    // The runtime is stopped before join, otherwise the io thread would keep running and join
    // would not return.
    rt.stop();
    io.join();
}
