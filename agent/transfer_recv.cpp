// The receiving side: every file of the batch into the folder under a free name, its digest
// checked, and the verdict after the last one.
#include <algorithm>
#include <limits>
#include <random>

#include <glib.h>

#include "agent/transfer.h"
#include "common/log.h"
#include "common/os.h"

namespace tamsic_agent::transfer {

namespace asio = common::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;

// Closures for the blocking pool are named and capture by reference: GCC 12 destroys closure
// temporaries of a co_await expression twice.
namespace {

using Done = common::AsyncQueue<Status>;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text as UTF-8, invalid sequences replaced.
std::string valid_text(std::string data) {
    if (common::os::valid_utf8(data)) return data;
    gchar* fixed = g_utf8_make_valid(data.data(), static_cast<gssize>(data.size()));
    std::string s = fixed ? fixed : "";
    g_free(fixed);
    return s;
}

Result<std::vector<FileMeta>> files_of(const Json& v) {
    std::vector<FileMeta> files;
    const Json* list = common::member(v, "files");
    if (!list) return files;
    if (!list->is_array()) return Error("invalid type for field `files`, expected an array");
    files.reserve(list->size());
    for (const Json& e : *list) {
        auto m = file_meta_from_json(e);
        if (!m) return m.error();
        files.push_back(std::move(*m));
    }
    return files;
}

Task<Status> on_binary(SharedRecvState state, std::string data) {
    auto st = co_await state->lock();
    if (!st->file) {
        if (st->hasher) st->hasher->add(bytes_of(data));
        co_return common::ok();
    }
    // hashing and writing in one trip to the blocking pool; the lock keeps the state still
    RecvState& s = *st;
    auto write = [&s, &data]() -> Status {
        if (s.hasher) s.hasher->add(bytes_of(data));
        return s.file->write_all(bytes_of(data));
    };
    auto written = co_await common::run_blocking(write);
    if (!written) s.write_failed = true;
    co_return written;
}

Task<Status> on_meta(common::rtc::DataChannel& ch, SharedRecvState state, const std::string& peer, const Json& v) {
    auto files = files_of(v);
    if (!files) co_return files.error();
    const std::string sender = common::get_string(v, "peerName").value_or(peer);
    const std::size_t count = files->size();
    Json offsets = Json::object();
    for (const auto& f : *files) offsets[std::to_string(f.id)] = 0;
    {
        auto st = co_await state->lock();
        st->files = std::move(*files);
        st->all_ok = true;
        st->cur_id = std::numeric_limits<std::uint32_t>::max();
    }
    if (auto s = ch.send_text(common::to_message({{"t", "accept"}, {"offsets", std::move(offsets)}})); !s) co_return s.error();
    notify("Tamsic sync", "Prima se od " + sender + ": " + std::to_string(count) + " datoteka → Downloads/Tamsic");
    co_return common::ok();
}

Task<Status> on_file_start(SharedRecvState state, const fs::path& dir, const Json& v) {
    const Json* id_v = common::member(v, "id");
    const Json* off_v = common::member(v, "offset");
    const auto id = static_cast<std::uint32_t>(id_v ? common::as_u64(*id_v).value_or(0) : 0);
    const std::uint64_t offset = off_v ? common::as_u64(*off_v).value_or(0) : 0;

    auto st = co_await state->lock();
    auto entry = std::find_if(st->files.begin(), st->files.end(), [id](const FileMeta& f) { return f.id == id; });
    if (entry == st->files.end()) co_return Error("unknown file id");
    const std::string& name = entry->name;
    auto create = [&dir, &name, offset]() -> Result<NewFile> {
        auto n = create_unique(dir, name);
        if (!n) return n;
        if (offset != 0)
            if (auto s = n->file.seek(offset); !s) return s.error().context("seek " + n->path.string());
        return n;
    };
    auto created = co_await common::run_blocking(create);
    if (!created) co_return created.error();
    if (st->file) {
        File old = std::move(*st->file);
        auto close_old = [&old] { old.close(); };
        co_await common::run_blocking(close_old);
    }
    st->file = std::move(created->file);
    st->path = std::move(created->path);
    st->hasher.emplace();
    st->cur_id = id;
    st->resumed = offset != 0;
    st->write_failed = false;
    co_return common::ok();
}

Task<Status> on_file_end(common::rtc::DataChannel& ch, SharedRecvState state, const Json& v) {
    const std::string expected = common::get_text(v, "sha256");
    auto st = co_await state->lock();
    if (st->file) {
        File f = std::move(*st->file);
        st->file.reset();
        // errors of the flush are not the batch's
        auto finish = [&f] {
            (void)f.sync();
            f.close();
        };
        co_await common::run_blocking(finish);
    }
    // the digest covers what arrived; a failed write means the file on disk is not that
    bool saved = st->resumed && !st->write_failed;
    if (!st->resumed) {
        std::optional<hash::ChunkHasher> h = std::move(st->hasher);
        st->hasher.reset();
        saved = h && h->final_hex() == expected && !st->write_failed;
    }
    if (saved) {
        if (st->path) {
            common::log::info(kLog, "saved", {{"path", st->path->string()}});
            notify("Tamsic — spremljeno", st->path->string());
        }
    } else {
        st->all_ok = false;
        if (st->path) common::log::warn(kLog, "hash mismatch", {{"path", st->path->string()}});
    }
    if (!st->files.empty() && st->files.back().id == st->cur_id) {
        const char* verdict = st->all_ok ? "all-ok" : "bad";
        if (auto s = ch.send_text(common::to_message({{"t", verdict}})); !s) co_return s.error();
        st->finished = true;
    }
    co_return common::ok();
}

// The channel's message handler: text pieces joined into whole messages, each handled in turn.
Task<void> on_message(std::weak_ptr<common::rtc::DataChannel> weak, SharedRecvState state, fs::path dir, std::string peer,
                      std::shared_ptr<Done> done, std::shared_ptr<TextAssembler> texts, std::string data, bool binary) {
    std::vector<std::pair<std::string, bool>> whole;
    if (binary) {
        // a text cut short by binary data is judged as it stands
        if (auto t = texts->flush()) whole.emplace_back(std::move(*t), false);
        whole.emplace_back(std::move(data), true);
    } else if (auto t = texts->feed(std::move(data))) {
        whole.emplace_back(std::move(*t), false);
    }
    for (auto& [msg, is_binary] : whole) {
        auto ch = weak.lock();
        if (!ch) co_return;
        auto r = co_await handle_recv_msg(ch, state, dir, peer, std::move(msg), is_binary);
        if (!r) {
            common::log::warn(kLog, "recv", {{"e", r.error()}});
            co_await done->push(r);
        } else if ((co_await state->lock())->finished) {
            co_await done->push(common::ok());
        }
    }
}

// Whether the channel left the open state before the done queue had an entry. Either wait may
// be the first to start, so neither source is favoured when both are ready.
Task<bool> closed_first(Done& done, std::shared_ptr<common::rtc::DataChannel> ch) {
    static thread_local std::minstd_rand coin{std::random_device{}()};
    if (coin() & 1) {
        auto r = co_await (done.wait() || wait_dc_closed(ch));
        co_return r.index() == 1;
    }
    auto r = co_await (wait_dc_closed(ch) || done.wait());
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
    ch->on_message([weak = std::weak_ptr(ch), state, dir, peer, done,
                    texts = std::make_shared<TextAssembler>()](std::string data, bool binary) {
        return on_message(weak, state, dir, peer, done, texts, std::move(data), binary);
    });

    if (co_await closed_first(*done, ch)) co_return Error("datachannel closed during receive");
    auto entry = done->try_pop();
    if (!entry) co_return Error("datachannel closed during receive");
    if (!*entry) co_return *entry;
    common::log::info(kLog, "receive done", {{"peer", peer}, {"dir", dir.string()}});
    co_return common::ok();
}

}  // namespace

Task<Status> handle_recv_msg(std::shared_ptr<common::rtc::DataChannel> channel, SharedRecvState state, fs::path dir,
                             std::string peer, std::string data, bool binary) {
    if (binary) co_return co_await on_binary(std::move(state), std::move(data));
    auto v = common::parse_json(valid_text(std::move(data)));
    if (!v) co_return v.error();
    auto t = common::get_string(*v, "t");
    if (!t) co_return common::ok();
    if (*t == "meta") co_return co_await on_meta(*channel, std::move(state), peer, *v);
    if (*t == "file-start") co_return co_await on_file_start(std::move(state), dir, *v);
    if (*t == "file-end") co_return co_await on_file_end(*channel, std::move(state), *v);
    if (*t == "cancel") (co_await state->lock())->finished = true;
    co_return common::ok();
}

Task<void> wait_dc_closed(std::shared_ptr<common::rtc::DataChannel> channel, std::chrono::steady_clock::duration poll) {
    for (;;) {
        co_await common::sleep_for(poll);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        if (!channel->is_open()) co_return;
    }
}

Task<Status> receive_auto(std::shared_ptr<common::rtc::DataChannel> channel, fs::path dir, std::string peer) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_receiver(std::move(channel), std::move(dir), std::move(peer)),
                                      asio::use_awaitable);
}

}  // namespace tamsic_agent::transfer
