// The operating-system layer on POSIX systems (Linux here).
#include "common/os/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

namespace common::os {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<fs::path> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> config_dir() {
    if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> download_dir() {
    if (auto x = env("XDG_DOWNLOAD_DIR"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
    auto h = home_dir();
    if (!h) return std::nullopt;
    // user-dirs.dirs holds XDG_DOWNLOAD_DIR="$HOME/..."
    if (auto cfg = config_dir()) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            const std::string key = "XDG_DOWNLOAD_DIR=\"";
            if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
            std::string v = line.substr(key.size(), line.size() - key.size() - 1);
            if (v.rfind("$HOME", 0) == 0) return fs::path(h->string() + v.substr(5));
            if (!v.empty() && v[0] == '/') return fs::path(v);
        }
    }
    return *h / "Downloads";
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string s(buf);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // exists, owned by someone else
}

std::optional<fs::path> own_exe_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

Result<std::string> read_line_no_echo() {
    termios old{};
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    bool bad = std::cin.bad();
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    if (bad) return Error("read password: input error");
    if (!got) line.clear();
    return line;
}

std::error_code create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty()) return ec;
    // create each missing level with 0700 so a folder we make never exposes the secrets in it
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (fs::exists(cur, ec)) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    }
    // an existing folder of ours may have been made wider by someone else; a shared one is left alone
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        !(st.st_mode & S_ISVTX) && (st.st_mode & 0777) != 0700)
        (void)::chmod(dir.c_str(), 0700);
    return {};
}

namespace {

Error errno_error(const char* step, int e) { return Error(std::string(step) + ": " + std::strerror(e)); }

// Writes all of `text` to `fd`; the errno of the failure, or 0.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

Status write_private_file(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::strerror(errno));
    // the creation mode applies only to a new file
    int e = ::fchmod(fd, 0600) != 0 ? errno : write_all(fd, text);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) return Error(std::strerror(e));
    return ok();
}

Status replace_private_file(const fs::path& path, std::string_view text, const ReplaceOptions& options) {
    fs::path dir = path.parent_path();
    std::string tmp;
    int fd;
    if (options.temporary.empty()) {
        tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
        fd = ::mkstemp(tmp.data());  // 0600, in the same folder so the rename stays on one file system
    } else {
        tmp = options.temporary.string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errno_error("create temporary file", errno);
    int e = ::fchmod(fd, 0600) != 0 ? errno : write_all(fd, text);
    if (e == 0 && options.flush && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return Error(std::strerror(e));
    }
    if (!options.flush) return ok();
    // the rename itself reaches the disk with the folder
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Error(std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Error os_error(int code) {
    return Error(std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
}

bool File::is_open() const { return handle_ >= 0; }

Result<std::size_t> File::read_full(std::span<std::uint8_t> buf) {
    const int fd = static_cast<int>(handle_);
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Status File::write_all(std::span<const std::uint8_t> data) {
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return Error("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

Status File::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return os_error(errno);
    return ok();
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

bool File::unlinked() const {
    struct stat st {};
    return handle_ >= 0 && ::fstat(static_cast<int>(handle_), &st) == 0 && st.st_nlink == 0;
}

void File::close() {
    if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<File> open_regular_file(const fs::path& path, bool follow_links, bool* not_regular) {
    if (not_regular) *not_regular = false;
    auto refuse = [not_regular]() -> Result<File> {
        if (not_regular) *not_regular = true;
        return Error("not a regular file");
    };
    // without O_NONBLOCK, opening a FIFO waits for a writer (a thread of the blocking pool for good)
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        if (!follow_links && err == ELOOP) return refuse();
        struct stat st {};
        // a socket cannot be opened at all
        if (follow_links && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse();
        return os_error(err);
    }
    File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return refuse();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return f;
}

Result<File> create_new_file(const fs::path& path, unsigned mode, bool* exists) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (exists) *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) return os_error(errno);
    return File(fd);
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // file systems without the flag: a new link fails the same way on a taken name
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error(errno).context("rename to " + to.string());
#endif
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return os_error(errno).context("link " + to.string());
    }
    ::unlink(from.c_str());
    return true;
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

bool give_memory_back() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

void name_this_thread(const char* name) {
    char cut[16] = {};  // Linux takes 15 characters
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}

void grow_receive_buffer(std::intptr_t socket, int bytes) {
    const int fd = static_cast<int>(socket);
    // beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the kernel caps the request
#ifdef SO_RCVBUFFORCE
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
#endif
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace common::os
