#include "common/os.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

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

Status replace_private_file(const fs::path& path, std::string_view text) {
    fs::path dir = path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());  // 0600, in the same folder so the rename stays on one file system
    if (fd < 0) return errno_error("create temporary file", errno);
    int e = ::fchmod(fd, 0600) != 0 ? errno : write_all(fd, text);
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmpl.c_str());
        return Error(std::strerror(e));
    }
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

}  // namespace common::os
