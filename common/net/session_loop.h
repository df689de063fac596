// The loop of a signalling session: a fair poll of its sources (the service's frames, the ping
// timer and whatever else the program serves), one item at a time, until a source ends it.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include "common/async/async.h"
#include "common/core/json.h"
#include "common/net/json_socket.h"

namespace common::session_loop {

using Clock = std::chrono::steady_clock;

constexpr auto kPingEvery = std::chrono::seconds(25);

// What a turn does once it has slept until some source woke it.
enum class AfterWake {
    ServeWoken,  // serve the source that woke it, if it has something; else a new turn
    PollAgain,   // a new turn: poll every source again from a random one
};

// A periodic deadline, first due at once. It moves one period at a time, so a late tick is not
// lost. `Tick` returns nothing or an awaitable whose result is dropped.
template <class Tick>
class Ticker {
public:
    Ticker(asio::any_io_executor ex, Clock::duration every, Tick tick)
        : timer_(std::move(ex)), every_(every), tick_(std::move(tick)) {}

    bool poll() const { return next_ <= Clock::now(); }
    Task<void> wait() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    Task<void> serve() {
        next_ += every_;
        if constexpr (std::is_void_v<std::invoke_result_t<Tick&>>) {
            tick_();
        } else {
            (void)co_await tick_();
        }
    }

private:
    asio::steady_timer timer_;
    Clock::duration every_;
    Tick tick_;
    Clock::time_point next_ = Clock::now();
};

// The ping timer: {"t":"ping"} on the socket every `every`; a failed send is left to the reader.
inline auto pinger(asio::any_io_executor ex, const JsonSocket& socket, Clock::duration every = kPingEvery) {
    auto send_ping = [&socket, ping = Json{{"t", "ping"}}] { return socket.send(ping); };
    return Ticker<decltype(send_ping)>(std::move(ex), every, std::move(send_ping));
}

// The service's frames, each handed to `on_frame` (Received -> awaitable of std::optional<R>,
// a value ending the loop).
template <class OnFrame>
class Frames {
public:
    Frames(JsonSocket& socket, OnFrame on_frame) : socket_(socket), on_frame_(std::move(on_frame)) {}

    bool poll() { return (frame_ = socket_.try_recv()).has_value(); }
    Task<void> wait() { return socket_.wait(); }
    auto serve() { return on_frame_(std::move(*std::exchange(frame_, std::nullopt))); }

private:
    JsonSocket& socket_;
    OnFrame on_frame_;
    std::optional<Received> frame_;
};

namespace detail {

template <class R, class Source>
Task<std::optional<R>> serve_one(Source& source) {
    if constexpr (std::is_same_v<decltype(source.serve()), Task<void>>) {
        co_await source.serve();
        co_return std::nullopt;
    } else {
        co_return co_await source.serve();
    }
}

}  // namespace detail

// Serves the sources until one of them returns a value, which is the loop's result. A source has
// poll() (take an item without suspending; true when it did), wait() (returns once poll() may
// have something; safe to cancel) and serve() (the item poll() took: an awaitable of nothing or
// of std::optional<R>). Each turn polls them from a random one, so none starves the others;
// when none has anything the turn sleeps on all of them at once.
template <class R, class... Sources>
Task<R> run(AfterWake after_wake, Sources&... sources) {
    constexpr int count = static_cast<int>(sizeof...(Sources));
    static_assert(count >= 2, "a loop of one source needs no poll");
    auto poll_at = [&](int index) {
        bool taken = false;
        int k = 0;
        ((k++ == index ? (void)(taken = sources.poll()) : (void)0), ...);
        return taken;
    };
    std::mt19937 rng(std::random_device{}());

    for (;;) {
        int chosen = -1;
        const int start = static_cast<int>(rng() % count);
        for (int k = 0; k < count && chosen < 0; ++k) {
            if (poll_at((start + k) % count)) chosen = (start + k) % count;
        }
        if (chosen < 0) {
            using namespace asio::experimental::awaitable_operators;
            auto woken = co_await (... || sources.wait());
            if (after_wake == AfterWake::PollAgain) continue;
            chosen = static_cast<int>(woken.index());
            if (!poll_at(chosen)) continue;
        }
        std::optional<Task<std::optional<R>>> serving;
        int k = 0;
        ((k++ == chosen ? (void)serving.emplace(detail::serve_one<R>(sources)) : (void)0), ...);
        if (auto end = co_await std::move(*serving)) co_return std::move(*end);
    }
}

}  // namespace common::session_loop
