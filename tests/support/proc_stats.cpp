/*
 * Reads a process's thread count, resident memory and peak from /proc/<pid>/status, counts its
 * open descriptors by listing /proc/<pid>/fd, clears the peak through clear_refs, and counts
 * children with a given command name by scanning every numeric /proc entry's stat line. An
 * unreadable status file leaves the zero defaults, and a directory error stops a count at whatever
 * it has reached instead of throwing.
 */
#include "support/proc_stats.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string ProcStats::text() const {
    return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds, " + std::to_string(rss_kb) + " kB";
}

ProcStats proc_stats(pid_t pid) {
    ProcStats s;
    // A pid of 0 reads this process through /proc/self.
    const std::string base = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "Threads:") in >> s.threads;
        if (key == "VmRSS:") in >> s.rss_kb;
        if (key == "VmHWM:") in >> s.peak_kb;
    }
    std::error_code ec;
    // The error_code overloads make a vanished process or an unreadable fd directory end the count
    // quietly instead of throwing.
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++s.fds;
    return s;
}

// Writing "5" to clear_refs resets the kernel's peak resident size, which is what VmHWM reports.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

int child_count(pid_t pid, const std::string& comm) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string all;
        try {
            // a process that ends between the open and the read fails the read with ESRCH,
            // which the stream's buffer reports by throwing
            std::ifstream stat(it->path() / "stat");
            all.assign(std::istreambuf_iterator<char>(stat), {});
        } catch (const std::exception&) {
            continue;
        }
        // The command name sits in parentheses and may itself hold spaces or ')', so the last ')'
        // ends it; the state and parent pid follow after ") ". Example: "42 (my prog) S 7 ..."
        // gives comm "my prog", state 'S', ppid 7.
        auto open = all.find('('), close = all.rfind(')');
        // close + 2 must stay within the text, or the substr below would throw.
        if (open == std::string::npos || close == std::string::npos || close + 2 > all.size()) continue;
        std::istringstream rest(all.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid && all.substr(open + 1, close - open - 1) == comm) ++n;
    }
    return n;
}

}  // namespace testsupport
