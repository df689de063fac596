// The sending side: "meta", the wait for "accept", the files in chunks, the wait for the verdict.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "agent/transfer.h"
#include "common/core/log.h"
#include "common/os/os.h"

namespace tamsic_agent::transfer {

namespace asio = common::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;
using Clock = std::chrono::steady_clock;

// Closures for the blocking pool are named and capture by reference: GCC 12 destroys closure
// temporaries of a co_await expression twice.
namespace {

// Files are read in blocks of whole chunks: one trip to the blocking pool per block.
constexpr std::size_t kBlock = 64 * kChunkSize;

using Replies = common::AsyncQueue<Json>;

// A receiver sends a handful of small replies; more than this piled up, or this many binary
// messages (a receiver sends none), is a flood that fails the batch instead of growing us.
constexpr std::size_t kMaxReplies = 64;
constexpr std::size_t kMaxStrayBinaries = 64;

// What the receiver sent while the batch runs. The handler never waits for the sender: it only
// queues, and a flood closes the queue so that every wait of the sender ends at once.
struct Inbox {
    Replies replies{kMaxReplies};
    std::atomic<bool> flooded{false};
    std::size_t binaries = 0;  // the handler's own: messages are handled one at a time

    void flood() {
        flooded = true;
        replies.close();
    }
};

Error flood_error() { return Error("receiver flooded the channel"); }

Error read_error(const fs::path& p, Error cause) { return Error("read " + p.string(), std::move(cause)); }

// A block of the given size, left uninitialised: the read fills it.
std::unique_ptr<std::uint8_t[]> new_block(std::size_t size) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(size, 1));
}

Task<void> on_reply(std::shared_ptr<Inbox> inbox, std::string data, bool binary) {
    if (binary) {
        if (++inbox->binaries > kMaxStrayBinaries) inbox->flood();
        co_return;
    }
    if (data.size() > kMaxText) co_return;
    auto v = common::parse_json(data);
    if (!v) co_return;
    // full: a flood; closed: the batch is over and nobody reads any more
    if (!inbox->replies.try_push(std::move(*v))) inbox->flood();
}

// The next queued reply whose "t" is one of `wanted`, others dropped; nullopt at the deadline or
// once the channel is flooded.
Task<std::optional<Json>> next_reply(Inbox& inbox, Clock::time_point deadline, std::vector<std::string> wanted) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        while (auto v = inbox.replies.try_pop()) {
            if (inbox.flooded) co_return std::nullopt;
            auto t = common::get_string(*v, "t");
            if (t && std::find(wanted.begin(), wanted.end(), *t) != wanted.end()) co_return v;
        }
        if (inbox.flooded || Clock::now() >= deadline) co_return std::nullopt;
        timer.expires_at(deadline);
        auto r = co_await (inbox.replies.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return std::nullopt;
    }
}

// What the receiver said while the files go out: a "cancel" or a verdict ends the batch here,
// anything else is dropped. An honest verdict only comes after the last "file-end".
Status check_replies(Inbox& inbox) {
    while (!inbox.flooded) {
        auto v = inbox.replies.try_pop();
        if (!v) return common::ok();
        const std::string t = common::get_text(*v, "t");
        if (t == "cancel") return Error("cancelled");
        if (t == "bad") return Error("receiver hash mismatch");
        if (t == "all-ok") return Error("verdict before the last file");
    }
    return flood_error();
}

std::uint64_t offset_for(const Json* offsets, std::uint32_t id, std::uint64_t size) {
    if (!offsets || !offsets->is_object()) return 0;
    auto it = offsets->find(std::to_string(id));
    if (it == offsets->end()) return 0;
    return std::min(common::as_u64(*it).value_or(0), size);
}

// Looks at the replies before every chunk and whenever one comes during the wait, so that a
// "cancel" or a "bad" stops the stream within one chunk. A full buffer is waited out down to the
// low-water mark.
Task<Status> wait_for_room(common::rtc::DataChannel& ch, Inbox& inbox) {
    for (;;) {
        if (auto s = check_replies(inbox); !s) co_return s;
        // a closed channel is left to fail the next send
        if (!ch.is_open() || ch.buffered_amount() <= kMaxBuffered) co_return common::ok();
        (void)co_await (ch.wait_buffered_amount_low() || inbox.replies.wait());
    }
}

// Streams one file from its first byte, hashing every chunk and sending those from `offset` on.
// The file is opened again here; a size other than the announced one fails the batch. Trips to
// the blocking pool: the open (a file that is gone by its turn sends nothing), then one per
// block, the last of which also checks that the file has not grown and closes it; a small file
// costs two.
Task<Status> send_one(common::rtc::DataChannel& ch, Inbox& inbox, const fs::path& path, const FileMeta& meta,
                      std::uint64_t offset) {
    auto open = [&path] { return common::os::open_regular_file(path); };
    auto opened = co_await common::run_blocking(open);
    if (!opened) co_return read_error(path, opened.error());
    File file = std::move(*opened);
    hash::ChunkHasher hasher;
    // no larger than the file: a batch of small files does not fill a large block per file
    const std::size_t block_size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, meta.size));
    auto block = new_block(block_size);

    if (auto s = check_replies(inbox); !s) co_return s;
    if (auto s = ch.send_text(common::to_message({{"t", "file-start"}, {"id", meta.id}, {"offset", offset}})); !s)
        co_return s.error();
    for (std::uint64_t pos = 0;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, meta.size - pos));
        const bool last = pos + want == meta.size;
        auto step = [&file, &block, &hasher, want, last]() -> Status {
            auto n = file.read_full({block.get(), want});
            if (!n) return n.error();
            if (*n < want) return Error("the file shrank after it was announced");
            for (std::size_t c = 0; c < want; c += kChunkSize) hasher.add({block.get() + c, std::min(kChunkSize, want - c)});
            if (!last) return common::ok();
            std::uint8_t byte = 0;
            auto more = file.read_full({&byte, 1});
            if (!more) return more.error();
            if (*more != 0) return Error("the file grew after it was announced");
            file.close();
            return common::ok();
        };
        auto read = co_await common::run_blocking(step);
        if (!read) co_return read_error(path, read.error());
        for (std::size_t c = 0; c < want; c += kChunkSize) {
            const std::uint64_t start = pos + c;
            const std::size_t len = std::min(kChunkSize, want - c);
            if (start + len <= offset) continue;
            // an offset inside a chunk: its bytes from the offset on, where the receiver puts them
            const std::size_t skip = start < offset ? static_cast<std::size_t>(offset - start) : 0;
            if (auto s = co_await wait_for_room(ch, inbox); !s) co_return s;
            if (auto s = ch.send_binary({block.get() + c + skip, len - skip}); !s) co_return s.error();
        }
        pos += want;
        if (last) break;
    }
    if (auto s = check_replies(inbox); !s) co_return s;
    if (auto s = ch.send_text(common::to_message({{"t", "file-end"}, {"id", meta.id}, {"sha256", hasher.final_hex()}})); !s)
        co_return s.error();
    co_return common::ok();
}

Task<Status> run_batch(std::shared_ptr<common::rtc::DataChannel> ch, std::vector<fs::path> paths, std::string label,
                       SendOptions options) {
    ch->set_buffered_amount_low_threshold(kLowThreshold);

    std::vector<FileMeta> files;
    files.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto id = static_cast<std::uint32_t>(i);
        const fs::path& p = paths[i];
        // the size as the file system gives it: nothing is read before the file's turn
        auto look = [&p, id]() -> Result<FileMeta> {
            auto f = common::os::open_regular_file(p);
            if (!f) return f.error();
            auto n = f->size();
            if (!n) return n.error();
            return FileMeta{id, announced_name(p), *n, guess_mime(p)};
        };
        auto meta = co_await common::run_blocking(look);
        if (!meta) co_return read_error(paths[i], meta.error());
        files.push_back(std::move(*meta));
    }
    const std::string peer_name = common::os::host_name().value_or("linux");

    auto inbox = std::make_shared<Inbox>();
    struct CloseAtEnd {
        std::shared_ptr<Inbox> in;
        ~CloseAtEnd() { in->replies.close(); }  // later replies go nowhere
    } close_at_end{inbox};
    ch->on_message([inbox](std::string data, bool binary) { return on_reply(inbox, std::move(data), binary); });

    Json list = Json::array();
    for (const auto& f : files) list.push_back(to_json(f));
    if (auto s = ch->send_text(common::to_message({{"t", "meta"}, {"peerName", peer_name}, {"files", std::move(list)}})); !s)
        co_return s.error();

    // "bad" here: the receiver refused the batch and has ended it
    std::vector<std::string> answers{"accept", "decline", "cancel", "bad"};
    auto reply = co_await next_reply(*inbox, Clock::now() + options.accept_wait, std::move(answers));
    if (!reply) co_return inbox->flooded ? flood_error() : Error("timeout waiting accept");
    if (common::get_text(*reply, "t") == "cancel") co_return Error("cancelled");
    if (common::get_text(*reply, "t") == "bad") co_return Error("receiver hash mismatch");
    if (common::get_text(*reply, "t") != "accept") {
        notify("Tamsic", label + " je odbio prijenos");
        co_return Error("declined");
    }
    const Json* offsets = common::member(*reply, "offsets");
    for (const auto& f : files) {
        auto s = co_await send_one(*ch, *inbox, paths[f.id], f, offset_for(offsets, f.id, f.size));
        if (!s) co_return s;
    }

    std::vector<std::string> verdicts{"all-ok", "bad", "cancel"};
    auto verdict = co_await next_reply(*inbox, Clock::now() + options.verdict_wait, std::move(verdicts));
    if (!verdict) co_return inbox->flooded ? flood_error() : Error("timeout final ack");
    const std::string t = common::get_text(*verdict, "t");
    if (t == "all-ok") {
        notify("Tamsic", "Poslano → " + label);
        co_return common::ok();
    }
    co_return Error(t == "bad" ? "receiver hash mismatch" : "cancelled");
}

}  // namespace

Task<Status> send_files(std::shared_ptr<common::rtc::DataChannel> channel, std::vector<fs::path> paths, std::string label,
                        SendOptions options) {
    // on a strand of its own: the waits race the reply queue against a timer
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_batch(std::move(channel), std::move(paths), std::move(label), options),
                                      asio::use_awaitable);
}

}  // namespace tamsic_agent::transfer
