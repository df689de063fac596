// File transfer throughput between two in-process webrtcbin peers on the namespace's address
// (198.18.0.1), beside a plain TCP copy of the same bytes over the same address in the same run.
// Run inside the test namespace: scripts/netns build-xfer/bin/transfer_bench [large MiB] [files]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/transfer.h"
#include "common/log.h"
#include "support/rtc_pair.h"
#include "support/tempdir.h"

using namespace tamsic_agent;
using namespace std::chrono_literals;
namespace asio = common::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

void write_pattern(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// A line of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
}
double peak_mib() { return status_mib("VmHWM:"); }
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double seconds = 0;
    double cpu = 0;
    double peak = 0;
    bool ok = false;
};

Run over_webrtc(common::Runtime& rt, const std::vector<fs::path>& paths, const fs::path& dir) {
    auto pair = asio::co_spawn(rt.io(), testsupport::connect_pair("quib"), asio::use_future).get();
    if (!pair) {
        std::fprintf(stderr, "connect: %s\n", pair.error().full().c_str());
        return {};
    }
    reset_peak();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto rx = asio::co_spawn(rt.io(), transfer::receive_auto(pair->remote, dir, "bench"), asio::use_future);
    auto tx = asio::co_spawn(rt.io(), transfer::send_files(pair->local, paths, "bench"), asio::use_future);
    auto sent = tx.get();
    auto got = rx.get();
    Run r{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0, peak_mib(), sent.ok() && got.ok()};
    if (!sent) std::fprintf(stderr, "send: %s\n", sent.error().full().c_str());
    if (!got) std::fprintf(stderr, "receive: %s\n", got.error().full().c_str());
    pair->offerer->close();
    pair->answerer->close();
    return r;
}

// The same files over one TCP connection: name length, name, size, bytes; each written to its
// own file on the far side, flushed to disk as the receiver does.
Run over_tcp(const std::vector<fs::path>& paths, const fs::path& dir) {
    fs::create_directories(dir);
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("198.18.0.1"), 0));
    const auto port = acc.local_endpoint().port();
    reset_peak();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::thread server([&] {
        tcp::socket s = acc.accept();
        std::vector<char> buf(1 << 20);
        for (;;) {
            std::uint32_t n = 0;
            boost::system::error_code ec;
            asio::read(s, asio::buffer(&n, 4), ec);
            if (ec) break;
            std::string name(n, '\0');
            asio::read(s, asio::buffer(name));
            std::uint64_t size = 0;
            asio::read(s, asio::buffer(&size, 8));
            int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            for (std::uint64_t left = size; left > 0;) {
                const auto k = asio::read(s, asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())));
                if (::write(fd, buf.data(), k) != static_cast<ssize_t>(k)) break;
                left -= k;
            }
            ::fdatasync(fd);
            ::close(fd);
        }
    });
    tcp::socket c(io);
    c.connect(tcp::endpoint(asio::ip::make_address("198.18.0.1"), port));
    std::vector<char> buf(1 << 20);
    for (const auto& p : paths) {
        const std::string name = p.filename().string();
        const std::uint32_t n = static_cast<std::uint32_t>(name.size());
        const std::uint64_t size = fs::file_size(p);
        asio::write(c, asio::buffer(&n, 4));
        asio::write(c, asio::buffer(name));
        asio::write(c, asio::buffer(&size, 8));
        int fd = ::open(p.c_str(), O_RDONLY);
        for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0;) asio::write(c, asio::buffer(buf.data(), static_cast<std::size_t>(k)));
        ::close(fd);
    }
    c.shutdown(tcp::socket::shutdown_send);
    server.join();
    return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0, peak_mib(), true};
}

void report(const char* what, std::uint64_t bytes, std::size_t files, const Run& w, const Run& t) {
    const double mb = bytes / 1e6;
    std::printf("%s: %.1f MB in %zu file(s)\n", what, mb, files);
    std::printf("  webrtc : %7.2f s  %8.1f MB/s  %8.0f files/s  cpu %6.2f s  peak RSS %6.1f MiB%s\n", w.seconds,
                mb / w.seconds, files / w.seconds, w.cpu, w.peak, w.ok ? "" : "  (FAILED)");
    std::printf("  tcp    : %7.2f s  %8.1f MB/s  %8.0f files/s  cpu %6.2f s  peak RSS %6.1f MiB\n", t.seconds, mb / t.seconds,
                files / t.seconds, t.cpu, t.peak);
    std::printf("  ratio webrtc/tcp: %.3f\n", t.seconds / w.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t large_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::size_t small_files = argc > 2 ? std::stoul(argv[2]) : 10000;
    common::log::install("TRANSFER_BENCH_LOG", "warn");
    common::rtc::init();
    common::Runtime rt;
    std::thread io([&] { rt.run(); });
    testsupport::TempDir tmp;
    std::printf("idle RSS %.1f MiB\n", status_mib("VmRSS:"));

    {
        const fs::path src = tmp.path() / "large";
        fs::create_directories(src);
        std::vector<fs::path> paths{src / "large.bin"};
        write_pattern(paths[0], large_mib << 20, 1);
        auto w = over_webrtc(rt, paths, tmp.path() / "rx-large");
        auto t = over_tcp(paths, tmp.path() / "tcp-large");
        report("one large file", large_mib << 20, 1, w, t);
        fs::remove_all(tmp.path() / "rx-large");
        fs::remove_all(tmp.path() / "tcp-large");
        fs::remove_all(src);
    }
    if (small_files > 0) {
        const fs::path src = tmp.path() / "small";
        fs::create_directories(src);
        std::vector<fs::path> paths;
        for (std::size_t i = 0; i < small_files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f-%05zu.bin", i);
            paths.push_back(src / name);
            write_pattern(paths.back(), 4096, i + 2);
        }
        auto w = over_webrtc(rt, paths, tmp.path() / "rx-small");
        auto t = over_tcp(paths, tmp.path() / "tcp-small");
        report("small files of 4 KiB", 4096ull * small_files, small_files, w, t);
    }
    rt.stop();
    io.join();
}
