// The POSIX forms of the child-process controls: fcntl on the pipe ends, SIGKILL and a reaping
// thread.
#ifndef _WIN32
#include "host/platform/process.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

namespace veloran::platform {

void close_on_exec(boost::process::async_pipe& pipe) {
    for (int fd : {pipe.native_source(), pipe.native_sink()})
        if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool grow_pipe(boost::process::async_pipe& pipe, std::size_t bytes) {
#ifdef __linux__
    const int want = static_cast<int>(bytes);
    return ::fcntl(pipe.native_source(), F_SETPIPE_SZ, want) >= want;
#else
    (void)pipe;
    (void)bytes;
    return false;
#endif
}

void kill_process(boost::process::child& child) {
    if (!child.valid()) return;
    std::error_code ec;
    if (!child.running(ec) || ec) return;
    pid_t pid = child.id();
    ::kill(pid, SIGKILL);
    child.detach();
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace veloran::platform
#endif
