// The operating-system layer both programs stand on: lookups (environment, known folders, host
// name, processes, own path, the console), private files and folders, and the file calls of the
// file agent. POSIX form in os_posix.cpp, Windows form in os_windows.cpp, the part that is the
// same everywhere in os_utf8.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/core/error.h"

namespace common::os {

// An environment variable; a value that is not valid UTF-8 counts as not set.
std::optional<std::string> env(const char* name);
bool valid_utf8(std::string_view s);
// A character that must not reach a terminal or a file name raw, starting at s[i]: a control
// character (C0, DEL, C1 written as UTF-8) or a bidirectional-formatting one (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), which can make a name read as another. Its code
// point and the length of its UTF-8 form, or nullopt.
struct HiddenChar {
    char32_t code;
    std::size_t length;
};
std::optional<HiddenChar> hidden_char_at(std::string_view s, std::size_t i);

// The user's configuration folder (roaming AppData on Windows, XDG config home elsewhere).
std::optional<std::filesystem::path> config_dir();
// The user's Downloads folder and home folder.
std::optional<std::filesystem::path> download_dir();
std::optional<std::filesystem::path> home_dir();

// The computer's host name, when it can be read as valid UTF-8.
std::optional<std::string> host_name();
std::uint32_t process_id();
// Whether a process with this id is still running.
bool process_alive(std::uint32_t pid);
// Path of the running program.
std::optional<std::filesystem::path> own_exe_path();

// Reads one line from the console without echoing the typed characters.
Result<std::string> read_line_no_echo();

// Creates a folder (and parents) that holds secrets: each missing level is made owner-only
// (0700) on POSIX. The folder itself, when it exists already, is tightened to 0700 if this user
// owns it and it is not a shared sticky folder such as /tmp; its parents are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& dir);
// Writes the file in place (created or truncated). It ends owner-only (0600) on POSIX even when it
// existed with wider modes. A reader may see it empty or half-written meanwhile, and a stop
// mid-write loses the old content: for files that others read, use replace_private_file.
Status write_private_file(const std::filesystem::path& path, std::string_view text);
// How replace_private_file writes its temporary file.
struct ReplaceOptions {
    // The temporary file (created or truncated); empty: a fresh name beside `path`.
    std::filesystem::path temporary;
    // Flush the new content to disk before the rename. A file rewritten every moment, whose loss
    // in a crash costs nothing, need not pay for it.
    bool flush = true;
};
// Writes a temporary file beside `path` (0600), flushes it to disk (unless `options` say not) and
// renames it over `path`: a reader sees the old or the new content whole, and a stop mid-write
// leaves the old file. A failed write or rename removes the temporary file.
Status replace_private_file(const std::filesystem::path& path, std::string_view text, const ReplaceOptions& options);
inline Status replace_private_file(const std::filesystem::path& path, std::string_view text) {
    return replace_private_file(path, text, ReplaceOptions{});
}
// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// A system error code's text as the file calls below report it: "{text} (os error {code})".
Error os_error(int code);

// An open file of the file calls below. Reads and writes go straight to the system; the errors
// are os_error's.
class File {
public:
    File() = default;
    ~File();
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;

    bool is_open() const;
    // Fills as much of `buf` as the file has; fewer bytes only at its end.
    Result<std::size_t> read_full(std::span<std::uint8_t> buf);
    Status write_all(std::span<const std::uint8_t> data);
    // Flushes what was written to disk.
    Status sync();
    // The size the file system gives for it.
    Result<std::uint64_t> size() const;
    // True once no name leads to the file any more (its folder was removed, say).
    bool unlinked() const;
    void close();

private:
    friend Result<File> open_regular_file(const std::filesystem::path&, bool, bool*);
    friend Result<File> create_new_file(const std::filesystem::path&, unsigned, bool*);
    // a file descriptor, or a HANDLE on Windows; -1 is neither
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// Opens a regular file for reading. Anything else that opens (a device, FIFO or folder) fails at
// once with "not a regular file" and `not_regular` set, without waiting for a writer or a device;
// so does a socket when links are followed. Unless `follow_links`, a link there counts as not a
// regular file too.
Result<File> open_regular_file(const std::filesystem::path& path, bool follow_links = true,
                               bool* not_regular = nullptr);
// Creates a new file for writing, never through a link: fails with `exists` set when anything is
// at the path already (a dangling link too). `mode`: the POSIX permission bits before the umask.
Result<File> create_new_file(const std::filesystem::path& path, unsigned mode = 0666, bool* exists = nullptr);
// Moves `from` to `to` unless something is at `to`, which is never replaced: true when moved,
// false when `to` is taken.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file (not a folder); false when it could not.
bool remove_file(const std::filesystem::path& path);

// Gives the memory that the allocator holds free back to the system (glibc keeps what a thread's
// arena once used); false when the allocator gave nothing back or cannot.
bool give_memory_back();

// ---- for the WebRTC stack ----

// Names the calling thread, as top -H and debuggers show it (cut to what the system takes).
void name_this_thread(const char* name);
// An address for the host name, looked up now (blocks): IPv4 when it has one, else IPv6.
std::optional<std::string> resolve_host(const std::string& host);
// Asks for a receive buffer of `bytes` on a UDP socket, past the system's usual cap where this
// process may.
void grow_receive_buffer(std::intptr_t socket, int bytes);

}  // namespace common::os
