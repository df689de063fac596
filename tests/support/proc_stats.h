// What a process holds: threads, open descriptors and resident memory, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

struct ProcStats {
    int threads = 0;
    int fds = 0;
    std::uint64_t rss_kb = 0;
    std::uint64_t peak_kb = 0;  // the most resident memory since start or reset_peak
    std::string text() const;
};

// `pid` 0: this process (its descriptor count then includes the one that reads the list).
ProcStats proc_stats(pid_t pid);
// Forgets the peak, so that peak_kb counts from now on.
void reset_peak(pid_t pid);
// Children of `pid` whose command name is `comm` (e.g. "ffmpeg").
int child_count(pid_t pid, const std::string& comm);

}  // namespace testsupport
