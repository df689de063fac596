// A data channel without a connection, for the tests of code that sends on one: it records every
// message it takes and how often it was asked whether it is open, and answers as the test scripts
// it. Its scripts run outside its lock, so a script may call back into the channel.
//
//   auto ch = std::make_shared<FakeChannel>("frames");
//   ch->open_when([](int checks, std::size_t taken) { return taken < 3; });  // closes after 3
//   ch->judge_sends([](std::string_view, bool binary, int) {
//       return binary ? common::ok() : common::Status(common::Error("text not expected"));
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/rtc/rtc.h"

namespace testsupport {

class FakeChannel : public common::rtc::DataChannel {
public:
    using Handler = std::function<common::Task<void>(std::string data, bool binary)>;
    // Whether the channel is open, told how often it was asked (this time included) and how many
    // messages it has taken.
    using OpenRule = std::function<bool(int checks, std::size_t taken)>;
    // Judges a send before it is taken; `attempt` counts every send, text or binary, from 0. An
    // error refuses the send, which is then not recorded.
    using SendRule = std::function<common::Status(std::string_view data, bool binary, int attempt)>;

    explicit FakeChannel(std::string label = "quib") : label_(std::move(label)) {}

    // Scripts; each may be set or replaced at any time. Without one the channel is open, takes
    // every send and has nothing buffered.
    void open_when(OpenRule rule);
    void judge_sends(SendRule rule);
    void buffered_amount_is(std::function<std::uint64_t()> amount);
    // on_open calls back at once, as for a channel that is already open.
    void opens_at_once();

    // What the code under test gave the channel.
    Handler handler() const;
    std::uint64_t low_threshold() const;
    // What it sent, and how often it asked whether the channel is open or tried to send.
    std::vector<std::string> texts() const;
    std::vector<std::vector<std::uint8_t>> binaries() const;
    std::uint64_t binary_bytes() const;
    int open_checks() const;
    int send_attempts() const;

    std::string label() const override { return label_; }
    bool is_open() const override;
    void on_open(std::function<void()> cb) override;
    void on_message(Handler cb) override;
    common::Status send_text(std::string_view text) override;
    common::Status send_binary(std::span<const std::uint8_t> data) override;
    std::uint64_t buffered_amount() const override;
    void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
    void on_buffered_amount_low(std::function<void()>) override {}
    // The scripted amount changes only when it is read again: the wait ends at once.
    common::Task<void> wait_buffered_amount_low() override { co_return; }
    // Ends once the open script says closed (asked without counting as a check).
    common::Task<void> wait_closed() override;
    void close() override {}

private:
    common::Status take(std::string_view data, bool binary);
    // The open script's answer; `count_check` counts it as one of the code's checks.
    bool judge_open(bool count_check) const;

    const std::string label_;
    mutable std::mutex mu_;
    OpenRule open_rule_;
    SendRule send_rule_;
    std::function<std::uint64_t()> buffered_;
    bool opens_at_once_ = false;
    Handler handler_;
    std::uint64_t threshold_ = 0;
    std::vector<std::string> texts_;
    std::vector<std::vector<std::uint8_t>> binaries_;
    std::uint64_t binary_bytes_ = 0;
    mutable int checks_ = 0;
    int attempts_ = 0;
};

}  // namespace testsupport
