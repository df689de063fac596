/*
 * Runs a private X virtual framebuffer server, and optionally openbox on it, for as long as one
 * test object lives. The constructor spawns Xvfb with -displayfd aimed at the write end of a pipe
 * and reads back the display number the server prints once it accepts connections. If a window
 * manager is wanted, it spawns openbox with DISPLAY set and then waits until openbox really
 * manages a probe window. Every child is spawned by start() with its standard streams on /dev/null
 * and no other inherited descriptor except one optional pipe end as fd 3. stop() ends a child with
 * SIGTERM and escalates to SIGKILL, and any failure is reported with ADD_FAILURE and leaves
 * display_ empty.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// after gtest: Xlib's macros (None, Bool, ...) clash with its names
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Declared by hand because start() copies the parent's environment into the child's.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Spawns args[0], looked up on PATH, and returns its pid or -1 when posix_spawnp fails; a
// non-negative keep_fd becomes the child's fd 3.
pid_t start(const std::vector<std::string>& args, int keep_fd, const std::string& display) {
    std::vector<std::string> env;
    // The 8-byte compare drops every inherited DISPLAY entry, so the child sees at most one, the
    // one added below.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    std::vector<char*> envp, argv;
    // envp and argv point into env and args, which therefore must stay alive until posix_spawnp
    // has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // dup2 onto 3 gives a copy without close-on-exec, so a pipe end made with O_CLOEXEC still
    // reaches the child; the closefrom below then closes everything above the kept descriptors.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, keep_fd >= 0 ? 4 : 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Polls waitpid every 50 ms up to 100 times (about 5 s) before SIGKILL and a blocking wait; pid is
// reset to -1 so later calls, such as the destructor's after a failed constructor, do nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

Xvfb::Xvfb(bool with_wm, const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // "-displayfd 3" matches the dup2 target in start(); the empty display argument strips DISPLAY
    // from the server's environment.
    server_ = start({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, fds[1], "");
    // Closing the parent's write end lets read() return 0 when the server exits without writing,
    // which ends the loop early.
    close(fds[1]);
    if (server_ < 0) {
        close(fds[0]);
        ADD_FAILURE() << "Xvfb could not be started";
        return;
    }
    // the server writes its display number and a newline once it accepts connections
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Each poll waits at most 200 ms, so the 30 s deadline is rechecked; a timeout or poll
        // error just loops again.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        // Stops at the first newline: reading "12\n" gives number "12" and display ":12".
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    auto nl = number.find('\n');
    // nl == 0 rejects an empty line as well as no line at all.
    if (nl == std::string::npos || nl == 0) {
        ADD_FAILURE() << "Xvfb gave no display number";
        stop(server_);
        return;
    }
    display_ = ":" + number.substr(0, nl);
    if (!with_wm) return;
    wm_ = start({"openbox", "--sm-disable"}, -1, display_);
    // On failure both children are stopped and display_ is cleared, so ok() reports false.
    if (wm_ < 0 || !wait_for_wm()) {
        ADD_FAILURE() << "openbox did not come up on " << display_;
        stop(wm_);
        stop(server_);
        display_.clear();
    }
}

namespace {

// Reads the root window's _NET_CLIENT_LIST, up to 4096 items; Xlib hands back format-32 data as an
// array of long, hence the unsigned long cast. A missing or differently formatted property reads
// as not found.
bool in_client_list(Display* dpy, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && format == 32) {
        auto* list = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < n; ++i) found = found || list[i] == w;
    }
    if (data) XFree(data);
    return found;
}

}  // namespace

// openbox publishes its EWMH check window before it manages windows, and drops windows
// mapped in between: it is ready once a probe window shows up in its client list.
bool Xvfb::wait_for_wm() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return false;
    bool ready = false;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ready && Clock::now() < deadline) {
        // A fresh 10x10 probe each round; XSync makes sure the server has processed the map before
        // polling starts.
        Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(dpy, probe);
        XSync(dpy, False);
        // Each probe is checked for at most 1 s, then destroyed and replaced, because a window
        // mapped before openbox manages windows is never listed.
        auto retry = Clock::now() + std::chrono::seconds(1);
        while (!ready && Clock::now() < retry) {
            ready = in_client_list(dpy, probe);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XDestroyWindow(dpy, probe);
        XSync(dpy, False);
        if (ready) {
            // After success, waits until the destroyed probe leaves the client list, so tests
            // reading the list do not see it; bounded by the same deadline.
            while (in_client_list(dpy, probe) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    XCloseDisplay(dpy);
    return ready;
}

Xvfb::~Xvfb() {
    // The window manager is stopped before the server it runs on.
    stop(wm_);
    stop(server_);
}

}  // namespace testsupport
