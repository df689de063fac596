// The guard of an encoder run's processes: killed, never waited for.
#include "host/media/process_guard.h"

#include <system_error>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#endif

namespace veloran::video {

void kill_process(bp::child& child) {
    if (!child.valid()) return;
    std::error_code ec;
    // A child that is no longer running has been reaped already; its id may belong to
    // another process by now.
    if (!child.running(ec) || ec) return;
#ifdef _WIN32
    child.terminate(ec);
#else
    pid_t pid = child.id();
    ::kill(pid, SIGKILL);
    child.detach();
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
#endif
}

ProcessGuard::~ProcessGuard() {
    kill_process(encoder);
    if (feeder) kill_process(*feeder);
}

}  // namespace veloran::video
