// The encoder run: the encoders tried in turn, the first output awaited, then the pump into the track.
#include "host/media/encoder.h"

#include <algorithm>
#include <array>

#include "common/core/log.h"
#include "host/platform/process.h"

namespace veloran::video {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using common::Error;
using common::Result;

namespace {
constexpr const char* kTarget = "veloran::video";
constexpr std::size_t kReadSize = 65536;
constexpr auto kFirstOutput = std::chrono::seconds(10);
}  // namespace

// The index in list_encoders() of the last encoder that produced output, or -1 for none. It is
// atomic because it is shared by every start_encoder call.
std::atomic<std::int32_t> remembered_encoder{-1};

void log_stderr(bp::async_pipe stderr_pipe, std::string encoder) {
    auto ex = stderr_pipe.get_executor();
    // The pipe and the name are taken by value, so they live in the coroutine frame after
    // log_stderr has returned.
    auto task = [](bp::async_pipe pipe, std::string name) -> common::Task<void> {
        std::string text;
        std::array<char, 4096> buf;
        for (;;) {
            // Reading continues until any error, end of file included. The text is logged once,
            // after the stream ends.
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            text.append(buf.data(), n);
        }
        auto first = text.find_first_not_of(" \t\r\n\f\v");
        // Output made only of whitespace logs nothing.
        if (first == std::string::npos) co_return;
        auto last = text.find_last_not_of(" \t\r\n\f\v");
        common::log::warn(kTarget, "ffmpeg javlja",
                          {{"enkoder", name}, {"ffmpeg", std::string_view(text).substr(first, last - first + 1)}});
    };
    common::spawn_detached(ex, task(std::move(stderr_pipe), std::move(encoder)));
}

common::Status send_sample(common::rtc::VideoTrack& track, std::span<const std::uint8_t> data,
                              std::chrono::microseconds duration) {
    auto st = track.write_sample(data, duration);
    if (!st) return st.error().context("track je zatvoren");
    return common::ok();
}

// The remembered entry is rotated to the front and the others keep their order: [a, b, c, d] with
// 2 gives [c, a, b, d]. An index of -1 or one out of range leaves the order unchanged.
std::vector<std::string> encoder_order(const std::vector<std::string>& list, std::int32_t remembered) {
    std::vector<std::string> order = list;
    if (remembered >= 0 && static_cast<std::size_t>(remembered) < list.size()) {
        auto it = order.begin() + remembered;
        std::rotate(order.begin(), it, it + 1);
    }
    return order;
}

std::chrono::microseconds sample_duration(std::uint32_t fps) {
    // A rate of 0 or 1 gives one second. Otherwise the result is rounded down, for example 30 fps
    // gives 33333 µs.
    if (fps < 2) return std::chrono::seconds(1);
    return std::chrono::microseconds(1000000 / fps);
}

namespace {

common::Task<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// The index in the unrotated list is what gets remembered. Each name comes from that list, so it
// is always found.
std::int32_t position_of(const std::vector<std::string>& list, const std::string& name) {
    auto it = std::find(list.begin(), list.end(), name);
    return static_cast<std::int32_t>(it - list.begin());
}

// Room for a whole access unit in the pipe: ffmpeg's write of one then reaches the reader in
// one piece, never half of it with the writer waiting for space. Linux only; elsewhere units
// are cut when the next one begins.
bool room_for_whole_units(bp::async_pipe& out) { return platform::grow_pipe(out, 1 << 20); }

}  // namespace

Encoder::Encoder(std::string name, CaptureSettings k, ProcessGuard guard, bp::async_pipe out, std::vector<std::uint8_t> first,
                 bool whole_writes)
    : name_(std::move(name)),
      settings_(k),
      guard_(std::move(guard)),
      out_(std::move(out)),
      buf_(std::move(first)),
      first_(buf_.size()),
      whole_writes_(whole_writes) {
    // The first chunk fills the front of the buffer and `first_` records its length. The buffer is
    // then grown to the full read size for later reads.
    buf_.resize(kReadSize);
}

common::Status Encoder::send(common::rtc::VideoTrack& track, const std::vector<AccessUnit>& units) {
    auto duration = sample_duration(settings_.fps);
    for (const auto& u : units) {
        auto st = send_sample(track, *u, duration);
        if (!st) return st;
    }
    return common::ok();
}

common::Task<common::Status> Encoder::pump(common::rtc::VideoTrack& track) {
    for (;;) {
        // The first chunk is processed exactly once: after the exchange, `first_` is 0 and every
        // later pass reads from the pipe.
        std::size_t n = std::exchange(first_, 0);
        if (n == 0) {
            auto [ec, got] = co_await out_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) co_return common::ok();
            if (ec) co_return Error(ec.message());
            // A read of zero bytes is treated as the end of the stream, the same as end of file.
            if (got == 0) co_return common::ok();
            n = got;
        }
        auto units = splitter_.add(std::span(buf_.data(), n));
        // A read short of the buffer took everything written so far.
        if (whole_writes_ && n < buf_.size())
            if (auto whole = splitter_.finish()) units.push_back(std::move(*whole));
        // The first failed write, for example on a closed track, ends the pump with that error.
        if (auto st = send(track, units); !st) co_return st;
    }
}

common::Task<Result<std::unique_ptr<Encoder>>> start_encoder(CaptureSource source, CaptureSettings k) {
    // Synchronous, on this worker (once per ffmpeg): the start can be cancelled at any await,
    // and a cancelled hand-off to the blocking pool would throw there instead of here.
    auto list = list_encoders();
    if (list.empty()) co_return Error("nema upotrebljivog H.264 enkodera");
    auto order = encoder_order(list, remembered_encoder.load());
    auto& io = common::Runtime::current().io();

    for (const auto& name : order) {
        // Lost the race meanwhile: start nothing more.
        if (co_await cancelled()) co_return Error("otkazano");
        std::int32_t pos = position_of(list, name);

        bp::async_pipe out(io), err(io);
        std::error_code ec;
        bp::child child = start_process(encoder_command(name, source, k), out, err, ec);
        // A program that cannot be started is logged and the next encoder is tried.
        if (ec) {
            common::log::warn(kTarget, "enkoder se ne pokrece", {{"enkoder", name}, {"err", ec.message()}});
            continue;
        }
        // stderr is read in its own task for the whole life of the process.
        log_stderr(std::move(err), name);
        ProcessGuard guard(std::move(child));
        const bool whole = room_for_whole_units(out);

        std::vector<std::uint8_t> buf(kReadSize);
        asio::steady_timer deadline(io, kFirstOutput);
        // The first read races the 10 s timer. With the || operator, the first operation to
        // complete cancels the other, and variant index 0 means the read won.
        auto first = co_await (out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        std::size_t got = 0;
        if (first.index() == 0) {
            auto [rec, n] = std::get<0>(first);
            // A read error counts as no output, just as a timeout does.
            if (!rec) got = n;
        }
        if (got == 0) {
            if (co_await cancelled()) co_return Error("otkazano");
            common::log::warn(kTarget, "nema izlaza u 10 s, idem na sljedeci", {{"enkoder", name}});
            std::int32_t expected = pos;
            // The remembered index is cleared only if it still names this encoder, so a winner
            // stored meanwhile by another start is kept.
            remembered_encoder.compare_exchange_strong(expected, -1);
            continue;
        }

        common::log::info(kTarget, "video enkoder radi", {{"enkoder", name}});
        // The next start tries this encoder first.
        remembered_encoder.store(pos);
        // The buffer is trimmed to the bytes received and passed to the Encoder as its first
        // chunk, which pump sends before reading again.
        buf.resize(got);
        co_return std::make_unique<Encoder>(name, k, std::move(guard), std::move(out), std::move(buf), whole);
    }
    // Reached when every encoder failed to start or produced nothing within the deadline.
    co_return Error("nijedan enkoder nije dao sliku");
}

common::Task<Result<std::string>> start_and_pump(std::shared_ptr<common::rtc::VideoTrack> track,
                                                   CaptureSource source, CaptureSettings k) {
    // Errors from the start or from the pump are passed up. A pump that ends normally yields the
    // encoder's name.
    auto enc = co_await start_encoder(std::move(source), k);
    if (!enc) co_return enc.error();
    auto st = co_await (*enc)->pump(*track);
    if (!st) co_return st.error();
    co_return (*enc)->name();
}

}  // namespace veloran::video
