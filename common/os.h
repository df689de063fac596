// Operating-system lookups both programs need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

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
// Writes a temporary file beside `path` (0600), flushes it to disk and renames it over `path`:
// a reader sees the old or the new content whole, and a stop mid-write leaves the old file.
Status replace_private_file(const std::filesystem::path& path, std::string_view text);
// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace common::os
