// The receiving side: every file of the batch into a hidden temporary in the folder, given its
// free name only once it has arrived whole with its digest, and the verdict after the last one.
#include <algorithm>
#include <random>
#include <unordered_set>

#include "agent/transfer.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "common/core/text.h"

namespace tamsic_agent::transfer {

namespace asio = common::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;

// --- readers of the sender's messages ---------------------------------------------------------

namespace {

// Received chunks are written in runs of up to this many bytes.
constexpr std::size_t kWriteBatch = 1048576;

Error too_large() { return Error("text message larger than " + std::to_string(kMaxText) + " bytes"); }

Result<std::uint32_t> file_id(const Json& v) {
    const Json* id = common::member(v, "id");
    auto n = id ? common::as_u32(*id) : std::nullopt;
    if (!n) return Error("invalid file id");
    return *n;
}

}  // namespace

Result<Json> read_control(std::string text) {
    if (text.size() > kMaxText) return too_large();
    return common::parse_json(common::text::utf8_lossy(text));
}

Result<Meta> read_meta(const Json& v) {
    Meta m;
    m.peer_name = common::get_string(v, "peerName");
    const Json* list = common::member(v, "files");
    if (!list) return m;
    if (!list->is_array()) return Error("invalid type for field `files`, expected an array");
    m.files.reserve(list->size());
    std::unordered_set<std::uint32_t> ids;
    ids.reserve(list->size());
    for (const Json& e : *list) {
        auto f = file_meta_from_json(e);
        if (!f) return f.error();
        if (!ids.insert(f->id).second) return Error("duplicate file id " + std::to_string(f->id));
        m.files.push_back(std::move(*f));
    }
    return m;
}

Result<FileStart> read_file_start(const Json& v) {
    auto id = file_id(v);
    if (!id) return id.error();
    const Json* offset = common::member(v, "offset");
    auto at = offset ? common::as_u64(*offset) : std::nullopt;
    if (!at) return Error("invalid offset");
    return FileStart{*id, *at};
}

Result<FileEnd> read_file_end(const Json& v) {
    auto id = file_id(v);
    if (!id) return id.error();
    return FileEnd{*id, common::get_text(v, "sha256")};
}

// --- the receiver ------------------------------------------------------------------------------

// Closures for the blocking pool are named and capture by reference: GCC 12 destroys closure
// temporaries of a co_await expression twice.
namespace {

using Done = common::AsyncQueue<bool>;
using Channel = std::shared_ptr<common::rtc::DataChannel>;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file system error as users are shown it: what failed and why, in one message.
Error io_error(const Error& e) { return Error(e.full()); }

const FileMeta& meta_of(const RecvState& s, const Incoming& in) { return s.files[in.index]; }

// Closes and removes the temporary of the file being received, which is then no longer being
// written; `why` is logged with the file's announced name.
Task<void> drop_file(RecvState& s, const char* why) {
    Incoming& in = *s.current;
    in.pending.clear();
    in.pending.shrink_to_fit();
    in.pending_chunks.clear();
    auto remove = [&in] {
        in.file.close();
        (void)common::os::remove_file(in.temp);
    };
    co_await common::run_blocking(remove);
    in.failed = true;
    common::log::warn(kLog, why, {{"name", meta_of(s, in).name}, {"size", meta_of(s, in).size}, {"got", in.received}});
}

// Ends the batch: the file being written (if any) is removed; nothing more is written.
Task<void> end_batch(RecvState& s, const Error& e) {
    if (s.current && !s.current->failed) co_await drop_file(s, "partial file removed");
    s.current.reset();
    s.outcome = e;
}

// A refused message or a failed write: the sender hears "bad" at once, and the batch is over.
Task<void> fail_batch(common::rtc::DataChannel& ch, RecvState& s, const Error& e) {
    if (ch.is_open()) (void)ch.send_text(common::to_message({{"t", "bad"}}));
    co_await end_batch(s, e);
}

// The verdict once every announced file has ended.
Status verdict_when_done(common::rtc::DataChannel& ch, RecvState& s) {
    if (s.ended < s.files.size()) return common::ok();
    if (auto r = ch.send_text(common::to_message({{"t", s.all_ok ? "all-ok" : "bad"}})); !r) return r.error();
    s.outcome = common::ok();
    return common::ok();
}

// Hashes and writes the chunks held back, in one trip to the blocking pool; the lock keeps the
// state still.
Task<Status> write_pending(Incoming& in) {
    if (in.pending_chunks.empty()) co_return common::ok();
    auto write = [&in]() -> Status {
        const auto* at = reinterpret_cast<const std::uint8_t*>(in.pending.data());
        for (std::size_t n : in.pending_chunks) {
            in.hasher.add({at, n});
            at += n;
        }
        if (auto w = in.file.write_all(bytes_of(in.pending)); !w) return w.error().context("write " + in.temp.string());
        if (in.file.unlinked()) return Error("the file being received was removed: " + in.temp.string());
        return common::ok();
    };
    auto written = co_await common::run_blocking(write);
    in.pending.clear();
    in.pending_chunks.clear();
    if (!written) co_return io_error(written.error());
    co_return common::ok();
}

Task<Status> on_binary(RecvState& s, const std::string& data) {
    // data with no file being written is dropped
    if (!s.current || s.current->failed) co_return common::ok();
    Incoming& in = *s.current;
    if (data.size() > meta_of(s, in).size - in.received) {
        in.received += data.size();
        s.all_ok = false;
        co_await drop_file(s, "size mismatch");
        co_return common::ok();
    }
    // a trip to the blocking pool per chunk would cost more than the write itself
    // no larger than the file: a batch of small files does not take a large buffer per file
    if (in.pending.empty())
        in.pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBatch, meta_of(s, in).size)));
    in.pending += data;
    in.pending_chunks.push_back(data.size());
    in.received += data.size();
    if (in.pending.size() + kChunkSize <= kWriteBatch && in.received < meta_of(s, in).size) co_return common::ok();
    co_return co_await write_pending(in);
}

Task<Status> on_meta(common::rtc::DataChannel& ch, RecvState& s, const std::string& peer, const Json& v) {
    if (s.accepted) co_return Error("meta during a batch");
    auto meta = read_meta(v);
    if (!meta) co_return meta.error();
    const std::string sender = meta->peer_name.value_or(peer);
    Json offsets = Json::object();
    for (const auto& f : meta->files) offsets[std::to_string(f.id)] = 0;
    s.files = std::move(meta->files);
    s.started.assign(s.files.size(), false);
    s.index.reserve(s.files.size());
    for (std::size_t i = 0; i < s.files.size(); ++i) s.index.emplace(s.files[i].id, i);
    s.accepted = true;
    s.all_ok = true;
    if (auto r = ch.send_text(common::to_message({{"t", "accept"}, {"offsets", std::move(offsets)}})); !r) co_return r.error();
    notify("Tamsic sync", "Prima se od " + sender + ": " + std::to_string(s.files.size()) + " datoteka → Downloads/Tamsic");
    // an empty batch is complete at once: the sender waits for its verdict
    co_return verdict_when_done(ch, s);
}

Task<Status> on_file_start(RecvState& s, const fs::path& dir, const Json& v) {
    auto start = read_file_start(v);
    if (!start) co_return start.error();
    auto at = s.index.find(start->id);
    if (at == s.index.end()) co_return Error("unknown file id");
    if (s.started[at->second]) co_return Error("file id " + std::to_string(start->id) + " started twice");
    if (s.current) co_return Error("file-start before the file-end of the file being received");
    // every file is asked from 0
    if (start->offset != 0) co_return Error("file-start at offset " + std::to_string(start->offset) + ", not asked for");
    const std::string& name = s.files[at->second].name;
    auto create = [&dir, &name] { return create_temp(dir, name); };
    auto created = co_await common::run_blocking(create);
    if (!created) co_return io_error(created.error());
    s.started[at->second] = true;
    s.current.emplace();
    s.current->index = at->second;
    s.current->temp = std::move(created->path);
    s.current->file = std::move(created->file);
    co_return common::ok();
}

Task<Status> on_file_end(common::rtc::DataChannel& ch, RecvState& s, const fs::path& dir, const Json& v) {
    auto end = read_file_end(v);
    if (!end) co_return end.error();
    if (!s.current || meta_of(s, *s.current).id != end->id) co_return Error("file-end for a file not being received");
    Incoming& in = *s.current;
    const FileMeta& meta = meta_of(s, in);
    if (!in.failed) {
        if (auto w = co_await write_pending(in); !w) co_return w;
        if (in.received != meta.size) {
            s.all_ok = false;
            co_await drop_file(s, "size mismatch");
        } else if (in.hasher.final_hex() != end->sha256) {
            s.all_ok = false;
            co_await drop_file(s, "hash mismatch");
        } else {
            FreeNames& names = s.names;
            auto finish = [&in, &names, &dir, &meta]() -> Result<fs::path> {
                auto synced = in.file.sync();
                in.file.close();
                if (!synced) return synced.error().context("write " + in.temp.string());
                return names.give(dir, in.temp, meta.name);
            };
            auto placed = co_await common::run_blocking(finish);
            if (!placed) co_return io_error(placed.error());
            common::log::info(kLog, "saved", {{"path", placed->string()}});
            notify("Tamsic — spremljeno", placed->string());
        }
    }
    s.current.reset();
    ++s.ended;
    co_return verdict_when_done(ch, s);
}

Task<Status> on_text(common::rtc::DataChannel& ch, RecvState& s, const fs::path& dir, const std::string& peer,
                     std::string data) {
    auto v = read_control(std::move(data));
    if (!v) co_return v.error();
    auto t = common::get_string(*v, "t");
    if (!t) co_return common::ok();
    if (*t == "meta") co_return co_await on_meta(ch, s, peer, *v);
    if (*t == "file-start") co_return co_await on_file_start(s, dir, *v);
    if (*t == "file-end") co_return co_await on_file_end(ch, s, dir, *v);
    // the sender gave up: nothing is answered
    if (*t == "cancel") {
        const Error cancelled("cancelled");
        co_await end_batch(s, cancelled);
    }
    co_return common::ok();
}

// A text larger than any message may be: refused unread.
Task<Status> refuse_text(Channel ch, SharedRecvState state) {
    auto st = co_await state->lock();
    if (st->outcome) co_return common::ok();
    const Error e = too_large();
    co_await fail_batch(*ch, *st, e);
    co_return e;
}

// The channel's message handler: each message arrives whole and is handled in turn.
Task<void> on_message(std::weak_ptr<common::rtc::DataChannel> weak, SharedRecvState state, fs::path dir, std::string peer,
                      std::shared_ptr<Done> done, std::string data, bool binary) {
    auto ch = weak.lock();
    if (!ch) co_return;
    Status r;
    if (!binary && data.size() > kMaxText) r = co_await refuse_text(ch, state);
    else r = co_await handle_recv_msg(ch, state, dir, peer, std::move(data), binary);
    if (!r) common::log::warn(kLog, "recv", {{"e", r.error()}});
    auto st = co_await state->lock();
    if (st->outcome && !std::exchange(st->reported, true)) (void)done->try_push(true);
}

// Until the batch has ended or the channel has closed. Either wait may be the first
// to start, so neither source is favoured when both are ready.
Task<bool> closed_first(Done& done, std::shared_ptr<common::rtc::DataChannel> ch) {
    static thread_local std::minstd_rand coin{std::random_device{}()};
    if (coin() & 1) {
        auto r = co_await (done.wait() || ch->wait_closed());
        co_return r.index() == 1;
    }
    auto r = co_await (ch->wait_closed() || done.wait());
    co_return r.index() == 0;
}

Task<Status> run_receiver(std::shared_ptr<common::rtc::DataChannel> ch, fs::path dir, std::string peer) {
    auto make_dir = [&dir]() -> Status {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error("create " + dir.string(), Error(ec.message()));
        return common::ok();
    };
    auto made = co_await common::run_blocking(make_dir);
    if (!made) co_return made;
    ch->set_buffered_amount_low_threshold(kLowThreshold);

    auto state = std::make_shared<common::AsyncGuarded<RecvState>>();
    auto done = std::make_shared<Done>(1);
    struct CloseAtEnd {
        std::shared_ptr<Done> q;
        ~CloseAtEnd() { q->close(); }  // later pushes fail and are dropped
    } close_at_end{done};
    ch->on_message([weak = std::weak_ptr(ch), state, dir, peer, done](std::string data, bool binary) {
        return on_message(weak, state, dir, peer, done, std::move(data), binary);
    });

    co_await closed_first(*done, ch);
    auto st = co_await state->lock();
    // a batch that ended as the channel closed keeps its own outcome
    if (!st->outcome) {
        const Error closed("datachannel closed during receive");
        co_await end_batch(*st, closed);
    }
    st->reported = true;
    Status outcome = *st->outcome;
    if (outcome) common::log::info(kLog, "receive done", {{"peer", peer}, {"dir", dir.string()}});
    co_return outcome;
}

}  // namespace

Task<Status> handle_recv_msg(std::shared_ptr<common::rtc::DataChannel> channel, SharedRecvState state, fs::path dir,
                             std::string peer, std::string data, bool binary) {
    auto st = co_await state->lock();
    RecvState& s = *st;
    // the batch has ended: nothing more is written or answered
    if (s.outcome) co_return common::ok();
    Status r;
    if (binary) r = co_await on_binary(s, data);
    else r = co_await on_text(*channel, s, dir, peer, std::move(data));
    if (!r && !s.outcome) co_await fail_batch(*channel, s, r.error());
    co_return r;
}

Task<Status> receive_auto(std::shared_ptr<common::rtc::DataChannel> channel, fs::path dir, std::string peer) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_receiver(std::move(channel), std::move(dir), std::move(peer)),
                                      asio::use_awaitable);
}

}  // namespace tamsic_agent::transfer
