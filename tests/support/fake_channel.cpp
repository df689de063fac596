// The data channel without a connection: its records and its scripts.
#include "support/fake_channel.h"

#include "common/async/async.h"

namespace testsupport {

void FakeChannel::open_when(OpenRule rule) {
    std::lock_guard lk(mu_);
    open_rule_ = std::move(rule);
}

void FakeChannel::judge_sends(SendRule rule) {
    std::lock_guard lk(mu_);
    send_rule_ = std::move(rule);
}

void FakeChannel::buffered_amount_is(std::function<std::uint64_t()> amount) {
    std::lock_guard lk(mu_);
    buffered_ = std::move(amount);
}

void FakeChannel::opens_at_once() {
    std::lock_guard lk(mu_);
    opens_at_once_ = true;
}

FakeChannel::Handler FakeChannel::handler() const {
    std::lock_guard lk(mu_);
    return handler_;
}

std::uint64_t FakeChannel::low_threshold() const {
    std::lock_guard lk(mu_);
    return threshold_;
}

std::vector<std::string> FakeChannel::texts() const {
    std::lock_guard lk(mu_);
    return texts_;
}

std::vector<std::vector<std::uint8_t>> FakeChannel::binaries() const {
    std::lock_guard lk(mu_);
    return binaries_;
}

std::uint64_t FakeChannel::binary_bytes() const {
    std::lock_guard lk(mu_);
    return binary_bytes_;
}

int FakeChannel::open_checks() const {
    std::lock_guard lk(mu_);
    return checks_;
}

int FakeChannel::send_attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
}

bool FakeChannel::judge_open(bool count_check) const {
    OpenRule rule;
    int checks;
    std::size_t taken;
    {
        std::lock_guard lk(mu_);
        checks = count_check ? ++checks_ : checks_;
        taken = texts_.size() + binaries_.size();
        rule = open_rule_;
    }
    return !rule || rule(checks, taken);
}

bool FakeChannel::is_open() const { return judge_open(true); }

void FakeChannel::on_open(std::function<void()> cb) {
    bool now;
    {
        std::lock_guard lk(mu_);
        now = opens_at_once_;
    }
    if (now && cb) cb();
}

void FakeChannel::on_message(Handler cb) {
    std::lock_guard lk(mu_);
    handler_ = std::move(cb);
}

common::Status FakeChannel::take(std::string_view data, bool binary) {
    SendRule rule;
    int attempt;
    {
        std::lock_guard lk(mu_);
        attempt = attempts_++;
        rule = send_rule_;
    }
    if (rule)
        if (auto s = rule(data, binary, attempt); !s) return s;
    std::lock_guard lk(mu_);
    if (binary) {
        binaries_.emplace_back(data.begin(), data.end());
        binary_bytes_ += data.size();
    } else {
        texts_.emplace_back(data);
    }
    return common::ok();
}

common::Status FakeChannel::send_text(std::string_view text) { return take(text, false); }

common::Status FakeChannel::send_binary(std::span<const std::uint8_t> data) {
    return take({reinterpret_cast<const char*>(data.data()), data.size()}, true);
}

common::Task<void> FakeChannel::wait_closed() {
    while (judge_open(false)) co_await common::sleep_for(std::chrono::milliseconds(10));
}

std::uint64_t FakeChannel::buffered_amount() const {
    std::function<std::uint64_t()> amount;
    {
        std::lock_guard lk(mu_);
        amount = buffered_;
    }
    return amount ? amount() : 0;
}

void FakeChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    threshold_ = bytes;
}

}  // namespace testsupport
