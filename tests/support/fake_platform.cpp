#include "support/fake_platform.h"

namespace testsupport {

using veloran::platform::InputRecord;
using veloran::platform::MonitorRecord;
using veloran::platform::Rect;

void FakePlatform::set_monitors(std::vector<std::optional<MonitorRecord>> m) {
    std::lock_guard lk(mu_);
    monitors_ = std::move(m);
}

void FakePlatform::set_monitor_rects(const std::vector<Rect>& rects) {
    std::vector<std::optional<MonitorRecord>> m;
    for (const auto& r : rects) m.push_back(MonitorRecord{r, m.empty()});
    set_monitors(std::move(m));
}

void FakePlatform::set_windows(std::vector<Window> w) {
    std::lock_guard lk(mu_);
    windows_ = std::move(w);
}

void FakePlatform::answer_boxes(std::vector<int> answers) {
    std::lock_guard lk(mu_);
    answers_.assign(answers.begin(), answers.end());
}

void FakePlatform::set_found(std::set<std::string> names) {
    std::lock_guard lk(mu_);
    found_ = std::move(names);
}

void FakePlatform::set_clip_ok(bool ok) {
    std::lock_guard lk(mu_);
    clip_ok_ = ok;
}

void FakePlatform::set_window_calls_ok(bool ok) {
    std::lock_guard lk(mu_);
    window_calls_ok_ = ok;
}

std::vector<InputRecord> FakePlatform::inputs() const {
    std::lock_guard lk(mu_);
    return inputs_;
}

std::vector<FakePlatform::Box> FakePlatform::boxes() const {
    std::lock_guard lk(mu_);
    return boxes_;
}

std::vector<std::string> FakePlatform::clips() const {
    std::lock_guard lk(mu_);
    return clips_;
}

std::vector<std::string> FakePlatform::where_calls() const {
    std::lock_guard lk(mu_);
    return where_calls_;
}

std::vector<std::int64_t> FakePlatform::foreground_calls() const {
    std::lock_guard lk(mu_);
    return foreground_calls_;
}

std::vector<FakePlatform::Move> FakePlatform::moves() const {
    std::lock_guard lk(mu_);
    return moves_;
}

void FakePlatform::clear_records() {
    std::lock_guard lk(mu_);
    inputs_.clear();
    boxes_.clear();
    clips_.clear();
    where_calls_.clear();
    foreground_calls_.clear();
    moves_.clear();
}

const FakePlatform::Window* FakePlatform::find(std::int64_t hwnd) const {
    for (const auto& w : windows_)
        if (w.hwnd == hwnd) return &w;
    return nullptr;
}

std::vector<std::optional<MonitorRecord>> FakePlatform::enum_monitors() {
    std::lock_guard lk(mu_);
    return monitors_;
}

std::vector<std::int64_t> FakePlatform::enum_windows() {
    std::lock_guard lk(mu_);
    std::vector<std::int64_t> out;
    for (const auto& w : windows_) out.push_back(w.hwnd);
    return out;
}

bool FakePlatform::is_window_visible(std::int64_t hwnd) {
    std::lock_guard lk(mu_);
    auto* w = find(hwnd);
    return w && w->visible;
}

std::u16string FakePlatform::window_text(std::int64_t hwnd) {
    std::lock_guard lk(mu_);
    auto* w = find(hwnd);
    if (!w) return {};
    // GetWindowTextW into 256 units
    return w->title.substr(0, 255);
}

std::optional<Rect> FakePlatform::window_rect(std::int64_t hwnd) {
    std::lock_guard lk(mu_);
    auto* w = find(hwnd);
    return w ? w->rect : std::nullopt;
}

bool FakePlatform::is_iconic(std::int64_t hwnd) {
    std::lock_guard lk(mu_);
    auto* w = find(hwnd);
    return w && w->iconic;
}

bool FakePlatform::set_foreground_window(std::int64_t hwnd) {
    std::lock_guard lk(mu_);
    foreground_calls_.push_back(hwnd);
    return find(hwnd) && window_calls_ok_;
}

bool FakePlatform::set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    std::lock_guard lk(mu_);
    moves_.push_back(Move{hwnd, x, y, w, h});
    for (auto& win : windows_) {
        if (win.hwnd == hwnd && window_calls_ok_) {
            win.rect = Rect{x, y, x + w, y + h};
            return true;
        }
    }
    return false;
}

void FakePlatform::hold_boxes(bool hold) {
    std::lock_guard lk(hold_mu_);
    hold_ = hold;
    hold_cv_.notify_all();
}

int FakePlatform::open_boxes() const {
    std::lock_guard lk(hold_mu_);
    return open_;
}

int FakePlatform::message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t style) {
    {
        std::lock_guard lk(mu_);
        boxes_.push_back(Box{text, caption, style});
    }
    {
        std::unique_lock hold(hold_mu_);
        ++open_;
        hold_cv_.wait(hold, [&] { return !hold_; });
        --open_;
    }
    std::lock_guard lk(mu_);
    if (answers_.empty()) return 0;
    int a = answers_.front();
    answers_.pop_front();
    return a;
}

std::uint32_t FakePlatform::send_input(const InputRecord& record) {
    std::lock_guard lk(mu_);
    inputs_.push_back(record);
    return 1;
}

bool FakePlatform::where(const std::string& name) {
    std::lock_guard lk(mu_);
    where_calls_.push_back(name);
    return found_.count(name) > 0;
}

bool FakePlatform::clip(std::string_view bytes) {
    std::lock_guard lk(mu_);
    clips_.emplace_back(bytes);
    return clip_ok_;
}

}  // namespace testsupport
