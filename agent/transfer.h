// The file transfer protocol on the "quib" data channel: the batch record, the notice, the
// sender and the receiver.
//
// Messages: "meta" (sender), "accept"/"decline" (receiver), then per file "file-start", binary
// chunks of 16384 bytes and "file-end" with the chunk digest, and after the last file a verdict
// "all-ok"/"bad" (receiver); "cancel" either way. Control messages are compact JSON objects
// whose key "t" names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hash.h"
#include "common/async.h"
#include "common/error.h"
#include "common/json.h"
#include "common/rtc.h"

namespace tamsic_agent::transfer {

inline constexpr const char* kLog = "tamsic_agent::transfer";
inline constexpr std::size_t kChunkSize = 16384;
inline constexpr std::uint64_t kLowThreshold = 262144;
// The sender pauses while more than this sits in the channel's send buffer.
inline constexpr std::uint64_t kMaxBuffered = 1048576;

// The user notice: one INFO line "{title}: {body}".
void notify(std::string_view title, std::string_view body);

struct FileMeta {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string mime;
    bool operator==(const FileMeta&) const = default;
};
common::Json to_json(const FileMeta& m);
// An object with the four keys (other keys skipped) or an array of exactly four values in
// field order. Missing keys and values of the wrong type fail.
common::Result<FileMeta> file_meta_from_json(const common::Json& v);

// The name announced for a path: its last component, or "file" when it has none or it is not
// valid UTF-8.
std::string announced_name(const std::filesystem::path& p);
// The MIME type (type/subtype) for the path's extension, "application/octet-stream" when there
// is no extension, it is not valid UTF-8 or no type is known for it.
std::string guess_mime(const std::filesystem::path& p);

// A webrtcbin receiver hands over a text message above 64 KiB in several pieces, each as a
// message of its own. This joins them back: a text that starts a JSON object or array and
// arrives in a piece of at least 64 KiB is collected until the value is complete. Smaller texts
// (every message below 64 KiB) pass at once, whatever they hold.
class TextAssembler {
public:
    static constexpr std::size_t kPieceSize = 65536;
    static constexpr std::size_t kMaxText = 64u << 20;

    // The whole text once it is complete; nullopt while more pieces are due.
    std::optional<std::string> feed(std::string piece);
    // What was collected so far (for a binary message that cut the text short); nullopt when
    // nothing was.
    std::optional<std::string> flush();
    bool pending() const { return !buf_.empty(); }

private:
    // Scans buf_ from scanned_; true once the value is complete or can no longer be JSON.
    bool scan();
    void reset();

    std::string buf_;
    std::size_t scanned_ = 0;
    unsigned depth_ = 0;
    bool started_ = false, in_string_ = false, escape_ = false;
};

// An open file on the blocking pool's side: reads, writes, the final flush.
class File {
public:
    File() = default;
    ~File();
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;

    // Only a regular file: a device, FIFO, socket or folder fails at once with "not a regular
    // file" (a FIFO would block the open, /dev/zero the reads for ever).
    static common::Result<File> open_read(const std::filesystem::path& p);
    // Creates a new file; fails with `exists` set when something is at the path already.
    static common::Result<File> create_new(const std::filesystem::path& p, bool* exists = nullptr);

    bool is_open() const { return fd_ >= 0; }
    // Fills as much of `buf` as the file has; fewer bytes only at its end.
    common::Result<std::size_t> read_full(std::span<std::uint8_t> buf);
    common::Status write_all(std::span<const std::uint8_t> data);
    common::Status seek(std::uint64_t offset);
    common::Status sync();
    // The size the file system gives for it.
    common::Result<std::uint64_t> size() const;
    void close();

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// --- sender ----------------------------------------------------------------------------------

struct SendOptions {
    std::chrono::steady_clock::duration accept_wait = std::chrono::seconds(120);
    std::chrono::steady_clock::duration verdict_wait = std::chrono::seconds(60);
};

// One batch over an open channel. Every file is opened before "meta" for its size (only regular
// files are taken); at its turn it is read chunk by chunk, and a file whose size changed fails
// the batch with "read {}". A "cancel" or "bad" from the receiver stops the stream within one
// chunk, a verdict before the last file fails the batch, and so does a receiver that floods the
// channel with replies or binary messages.
common::Task<common::Status> send_files(std::shared_ptr<common::rtc::DataChannel> channel,
                                        std::vector<std::filesystem::path> paths, std::string label,
                                        SendOptions options = {});

// --- receiver --------------------------------------------------------------------------------

struct RecvState {
    std::vector<FileMeta> files;
    std::optional<std::filesystem::path> path;
    std::optional<hash::ChunkHasher> hasher;
    std::optional<File> file;
    std::uint32_t cur_id = 0;
    bool resumed = false;
    // a write of the file last started failed: it cannot count as saved
    bool write_failed = false;
    bool all_ok = false;
    bool finished = false;
};
using SharedRecvState = std::shared_ptr<common::AsyncGuarded<RecvState>>;

// Runs on an open "quib" channel until the batch is finished (success), a message fails (its
// error) or the channel is no longer open ("datachannel closed during receive").
common::Task<common::Status> receive_auto(std::shared_ptr<common::rtc::DataChannel> channel,
                                          std::filesystem::path dir, std::string peer);
// One whole message of the channel against the shared state.
common::Task<common::Status> handle_recv_msg(std::shared_ptr<common::rtc::DataChannel> channel, SharedRecvState state,
                                             std::filesystem::path dir, std::string peer, std::string data,
                                             bool binary);
// Completes once the channel is no longer open, looking every `poll`.
common::Task<void> wait_dc_closed(std::shared_ptr<common::rtc::DataChannel> channel,
                                  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(400));

// Which file system's naming rules a received name must meet.
enum class NameRules { Posix, Windows };
#ifdef _WIN32
inline constexpr NameRules kHostRules = NameRules::Windows;
#else
inline constexpr NameRules kHostRules = NameRules::Posix;
#endif

// The last component of a peer's name (slash and backslash both separate), made a plain file
// name: never empty, ".", ".." or a path; under Windows rules also without ":", reserved
// characters, control characters, device names (CON, NUL, COM1 ...) and trailing dots or blanks.
std::string safe_name(std::string_view name, NameRules rules = kHostRules);
// The first of dir/name, dir/stem-1.ext ... dir/stem-9999.ext at which nothing exists, else
// dir/stem-{hex nanoseconds}.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);
// Creates the received file exclusively under the name unique_path would choose, moving on to
// the next candidate when another process takes a name first; never opens an existing file.
struct NewFile {
    std::filesystem::path path;
    File file;
};
common::Result<NewFile> create_unique(const std::filesystem::path& dir, std::string_view name);

}  // namespace tamsic_agent::transfer
