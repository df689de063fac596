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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/hash.h"
#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "common/os/os.h"
#include "common/rtc/rtc.h"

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

// The largest text message either side takes: the max-message-size that our SDP advertises.
inline constexpr std::size_t kMaxText = 1048576;

// The readers of the receiver's control messages, plain functions of their input. A control
// message is at most kMaxText bytes of text, read as UTF-8 (invalid sequences replaced).
common::Result<common::Json> read_control(std::string text);

// "meta": the sender's name when given, and the files, each id at most once.
struct Meta {
    std::optional<std::string> peer_name;
    std::vector<FileMeta> files;
};
common::Result<Meta> read_meta(const common::Json& v);
// "file-start": the id must be an unsigned 32-bit integer, the offset an unsigned integer.
struct FileStart {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
};
common::Result<FileStart> read_file_start(const common::Json& v);
// "file-end": the id as in "file-start"; a digest that is missing or no string reads as the
// empty text (which never matches).
struct FileEnd {
    std::uint32_t id = 0;
    std::string sha256;
};
common::Result<FileEnd> read_file_end(const common::Json& v);

// The open files of the sender and the receiver.
using File = common::os::File;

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

// The free names of one receiver: the first of name, stem-1.ext ... stem-9999.ext that is not
// taken, else stem-{hex nanoseconds}.ext. The last number given per name is remembered, so that
// a batch of many equal names does not probe from 1 for each file; a name is only ever given
// where nothing exists.
class FreeNames {
public:
    // Moves the finished file `from` (inside `dir`) to the first free name for `name`, never
    // replacing what exists there; returns its new path.
    common::Result<std::filesystem::path> give(const std::filesystem::path& dir, const std::filesystem::path& from,
                                               std::string_view name);

private:
    std::map<std::string, unsigned, std::less<>> last_;  // safe name -> last number tried
};

// The file being received: written under a hidden temporary name until its "file-end".
struct Incoming {
    std::size_t index = 0;  // in RecvState::files
    std::filesystem::path temp;
    File file;
    hash::ChunkHasher hasher;
    std::uint64_t received = 0;
    // Chunks not yet hashed and written, back to back, with their sizes: one trip to the
    // blocking pool serves many of them.
    std::string pending;
    std::vector<std::size_t> pending_chunks;
    // more bytes came than announced: the file is gone, its "file-end" is still due
    bool failed = false;
};

struct RecvState {
    std::vector<FileMeta> files;  // the batch of the "meta"
    std::vector<bool> started;    // per file
    std::unordered_map<std::uint32_t, std::size_t> index;  // id -> position in files
    bool accepted = false;        // "meta" taken and "accept" sent
    std::optional<Incoming> current;
    std::size_t ended = 0;        // files whose "file-end" has come
    bool all_ok = true;
    // Set once the batch has ended: success once the verdict is sent, else its error. Every
    // later message is ignored.
    std::optional<common::Status> outcome;
    bool reported = false;        // the outcome went to the waiting receiver
    FreeNames names;
};
using SharedRecvState = std::shared_ptr<common::AsyncGuarded<RecvState>>;

// Runs on an open "quib" channel until the batch has ended: success once the verdict is sent,
// else the error that ended it ("cancelled", a refused message or a failed write, each answered
// with "bad", or "datachannel closed during receive"). A file only ever gets its real name once
// it has arrived whole with its digest; every other one is removed.
common::Task<common::Status> receive_auto(std::shared_ptr<common::rtc::DataChannel> channel,
                                          std::filesystem::path dir, std::string peer);
// One whole message of the channel against the shared state. An error has ended the batch:
// "bad" is sent and the file being written is removed.
common::Task<common::Status> handle_recv_msg(std::shared_ptr<common::rtc::DataChannel> channel, SharedRecvState state,
                                             std::filesystem::path dir, std::string peer, std::string data,
                                             bool binary);

// Which file system's naming rules a received name must meet.
enum class NameRules { Posix, Windows };
#ifdef _WIN32
inline constexpr NameRules kHostRules = NameRules::Windows;
#else
inline constexpr NameRules kHostRules = NameRules::Posix;
#endif

// The longest file name, in bytes, that a received file gets.
inline constexpr std::size_t kMaxName = 255;

// The last component of a peer's name (slash and backslash both separate), made a plain file
// name of at most kMaxName bytes (cut on a character boundary, keeping the extension): never
// empty, ".", ".." or a path, and without control or bidirectional-formatting characters (each
// becomes "_"); under Windows rules also without ":", reserved characters, device names (CON,
// NUL, COM1 ...) and trailing dots or blanks.
std::string safe_name(std::string_view name, NameRules rules = kHostRules);
// The first of dir/name, dir/stem-1.ext ... dir/stem-9999.ext at which nothing exists, else
// dir/stem-{hex nanoseconds}.ext. A look only: FreeNames gives the names.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);
// Creates the hidden temporary for a received name in `dir` exclusively (".tamsic-part-…"),
// never through a link.
struct NewFile {
    std::filesystem::path path;
    File file;
};
common::Result<NewFile> create_temp(const std::filesystem::path& dir, std::string_view name);

}  // namespace tamsic_agent::transfer
