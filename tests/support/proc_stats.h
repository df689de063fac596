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
    std::string text() const;
};

ProcStats proc_stats(pid_t pid);
// Children of `pid` whose command name is `comm` (e.g. "ffmpeg").
int child_count(pid_t pid, const std::string& comm);

}  // namespace testsupport
