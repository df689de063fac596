// The batch record, the notice, the MIME guess, text reassembly and files.
#include "agent/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gio/gio.h>

#include "common/log.h"
#include "common/os.h"

namespace tamsic_agent::transfer {

using common::Error;
using common::Json;
using common::Result;
using common::Status;

void notify(std::string_view title, std::string_view body) {
    std::string line;
    line.reserve(title.size() + 2 + body.size());
    line.append(title).append(": ").append(body);
    common::log::info(kLog, line);
}

Json to_json(const FileMeta& m) {
    return Json{{"id", m.id}, {"name", m.name}, {"size", m.size}, {"mime", m.mime}};
}

namespace {

Error invalid_type(const char* field, const char* expected) {
    return Error(std::string("invalid type for field `") + field + "`, expected " + expected);
}

Result<FileMeta> meta_of(const Json& id, const Json& name, const Json& size, const Json& mime) {
    FileMeta m;
    auto i = common::as_u32(id);
    if (!i) return invalid_type("id", "u32");
    m.id = *i;
    if (!name.is_string()) return invalid_type("name", "a string");
    m.name = name.get<std::string>();
    auto s = common::as_u64(size);
    if (!s) return invalid_type("size", "u64");
    m.size = *s;
    if (!mime.is_string()) return invalid_type("mime", "a string");
    m.mime = mime.get<std::string>();
    return m;
}

}  // namespace

Result<FileMeta> file_meta_from_json(const Json& v) {
    if (v.is_array()) {
        if (v.size() != 4) return Error("invalid length " + std::to_string(v.size()) + ", expected 4 elements");
        return meta_of(v[0], v[1], v[2], v[3]);
    }
    if (!v.is_object()) return Error("invalid type: expected a file record");
    for (const char* key : {"id", "name", "size", "mime"})
        if (!v.contains(key)) return Error(std::string("missing field `") + key + "`");
    return meta_of(v.at("id"), v.at("name"), v.at("size"), v.at("mime"));
}

std::string announced_name(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !common::os::valid_utf8(name)) return "file";
    return name;
}

std::string guess_mime(const std::filesystem::path& p) {
    static const std::string kUnknown = "application/octet-stream";
    const std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return kUnknown;
    const std::string ext = name.substr(dot + 1);
    if (!common::os::valid_utf8(ext)) return kUnknown;
    // a neutral stem: only the extension decides, not names such as "Makefile" or "README"
    const std::string probe = "x." + ext;
    gchar* type = g_content_type_guess(probe.c_str(), nullptr, 0, nullptr);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "";
    g_free(mime);
    g_free(type);
    out = out.substr(0, out.find_first_of("; \t"));
    if (out.empty() || out.find('/') == std::string::npos) return kUnknown;
    return out;
}

// --- files -----------------------------------------------------------------------------------

Error os_error(int err) { return Error(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"); }

File::~File() { close(); }
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Result<File> File::open_read(const std::filesystem::path& p) {
    // without O_NONBLOCK, opening a FIFO waits for a writer (a thread of the blocking pool for good)
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        // a socket cannot be opened at all
        if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Error("not a regular file");
        return os_error(err);
    }
    File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return f;
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<File> File::create_new(const std::filesystem::path& p, bool* exists) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (exists) *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) return os_error(errno);
    return File(fd);
}

Result<std::size_t> File::read_full(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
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
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return Error("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return common::ok();
}

Status File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
    return common::ok();
}

Status File::sync() {
    if (::fsync(fd_) != 0) return os_error(errno);
    return common::ok();
}

bool File::unlinked() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void File::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tamsic_agent::transfer
