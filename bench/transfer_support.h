// What the transfer benchmarks share: pattern files, a plain TCP copy of the same files over the
// namespace's address as the reference, and a process's CPU time and memory from /proc.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
inline constexpr const char* kAddress = "198.18.0.1";

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes that do not compress, the same for the same seed.
inline void write_pattern(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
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

// "self" or a pid.
inline std::string proc_dir(const std::string& pid = "self") { return "/proc/" + pid; }
// Peak resident memory is counted again from now on.
inline void reset_peak(const std::string& pid = "self") { std::ofstream(proc_dir(pid) + "/clear_refs") << "5"; }
// The number on a line of /proc/PID/status ("VmHWM:", "Threads:").
inline double status_value(const char* key, const std::string& pid = "self") {
    std::ifstream in(proc_dir(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
    return 0;
}
// A line of /proc/PID/status ("VmHWM:", "VmRSS:") in MiB.
inline double status_mib(const char* key, const std::string& pid = "self") { return status_value(key, pid) / 1024.0; }
inline int threads(const std::string& pid = "self") { return static_cast<int>(status_value("Threads:", pid)); }
inline double peak_mib(const std::string& pid = "self") { return status_mib("VmHWM:", pid); }
inline double rss_mib(const std::string& pid = "self") { return status_mib("VmRSS:", pid); }
// User plus system CPU time of a process, its threads included.
inline double cpu_seconds(const std::string& pid = "self") {
    std::ifstream in(proc_dir(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first three fields of /proc/loadavg: figures from a busy machine read differently.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Measured {
    double seconds = 0;
    double cpu = 0;
    double peak = 0;  // MiB
    bool ok = false;
};

// The same files over one TCP connection on the namespace's address: name length, name, size,
// bytes; each written to its own new file on the far side and flushed to disk, as the receiver
// does. Both ends run in this process.
inline Measured tcp_copy(const std::vector<fs::path>& paths, const fs::path& dir) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    fs::create_directories(dir);
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(kAddress), 0));
    const auto port = acc.local_endpoint().port();
    reset_peak();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    bool ok = true;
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
            int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) ok = false;
            for (std::uint64_t left = size; left > 0;) {
                const auto k = asio::read(s, asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())));
                if (::write(fd, buf.data(), k) != static_cast<ssize_t>(k)) ok = false;
                left -= k;
            }
            ::fsync(fd);
            ::close(fd);
        }
    });
    tcp::socket c(io);
    c.connect(tcp::endpoint(asio::ip::make_address(kAddress), port));
    std::vector<char> buf(1 << 20);
    for (const auto& p : paths) {
        const std::string name = p.filename().string();
        const auto n = static_cast<std::uint32_t>(name.size());
        const std::uint64_t size = fs::file_size(p);
        asio::write(c, asio::buffer(&n, 4));
        asio::write(c, asio::buffer(name));
        asio::write(c, asio::buffer(&size, 8));
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0;)
            asio::write(c, asio::buffer(buf.data(), static_cast<std::size_t>(k)));
        ::close(fd);
    }
    c.shutdown(tcp::socket::shutdown_send);
    server.join();
    return {seconds_since(t0), cpu_seconds() - cpu0, peak_mib(), ok};
}

// n files of `size` bytes named f-00000.bin ... in `dir`.
inline std::vector<fs::path> write_small_files(const fs::path& dir, std::size_t n, std::uint64_t size) {
    fs::create_directories(dir);
    std::vector<fs::path> paths;
    paths.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%05zu.bin", i);
        paths.push_back(dir / name);
        write_pattern(paths.back(), size, i + 2);
    }
    return paths;
}

}  // namespace bench
