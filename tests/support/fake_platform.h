// A recording stand-in for the platform layer. Install it for a scope with
// `testsupport::FakePlatform fake; testsupport::UsePlatform use(fake);`, describe the desktop
// with the setters, run the code under test and read what it asked for.
// All members are safe to call from several threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/platform/platform.h"

namespace testsupport {

class FakePlatform : public veloran::platform::Platform {
public:
    struct Window {
        std::int64_t hwnd = 0;
        std::u16string title;
        std::optional<veloran::platform::Rect> rect;  // none: GetWindowRect fails
        bool visible = true;
        bool iconic = false;
    };
    struct Box {
        std::u16string text, caption;
        std::uint32_t style = 0;
    };
    struct Move {
        std::int64_t hwnd;
        std::int32_t x, y, w, h;
        bool operator==(const Move&) const = default;
    };

    // --- the desktop as the code under test sees it
    void set_monitors(std::vector<std::optional<veloran::platform::MonitorRecord>> m);
    // One monitor per rectangle, the first primary.
    void set_monitor_rects(const std::vector<veloran::platform::Rect>& rects);
    void set_windows(std::vector<Window> w);
    // Answers of the next consent boxes, in order; with none left the box fails (0).
    void answer_boxes(std::vector<int> answers);
    // While held, a consent box stays open (blocks its caller) like one that nobody answers;
    // releasing lets every open box take its answer.
    void hold_boxes(bool hold);
    // Boxes that are open (held) right now.
    int open_boxes() const;
    // Programs that `where` finds; `clip` succeeds unless told otherwise.
    void set_found(std::set<std::string> names);
    void set_clip_ok(bool ok);
    // SetForegroundWindow / SetWindowPos results for known windows (unknown ones always fail).
    void set_window_calls_ok(bool ok);

    // --- what was asked for
    std::vector<veloran::platform::InputRecord> inputs() const;
    std::vector<Box> boxes() const;
    std::vector<std::string> clips() const;
    std::vector<std::string> where_calls() const;
    std::vector<std::int64_t> foreground_calls() const;
    std::vector<Move> moves() const;
    void clear_records();

    // --- Platform
    std::vector<std::optional<veloran::platform::MonitorRecord>> enum_monitors() override;
    std::vector<std::int64_t> enum_windows() override;
    bool is_window_visible(std::int64_t hwnd) override;
    std::u16string window_text(std::int64_t hwnd) override;
    std::optional<veloran::platform::Rect> window_rect(std::int64_t hwnd) override;
    bool is_iconic(std::int64_t hwnd) override;
    bool set_foreground_window(std::int64_t hwnd) override;
    bool set_window_pos(std::int64_t hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override;
    int message_box(const std::u16string& text, const std::u16string& caption, std::uint32_t style) override;
    std::uint32_t send_input(const veloran::platform::InputRecord& record) override;
    bool where(const std::string& name) override;
    bool clip(std::string_view bytes) override;

private:
    const Window* find(std::int64_t hwnd) const;

    mutable std::mutex mu_;
    std::vector<std::optional<veloran::platform::MonitorRecord>> monitors_;
    std::vector<Window> windows_;
    std::deque<int> answers_;
    mutable std::mutex hold_mu_;  // apart from mu_: a held box must not block the other calls
    std::condition_variable hold_cv_;
    bool hold_ = false;
    int open_ = 0;
    std::set<std::string> found_;
    bool clip_ok_ = true;
    bool window_calls_ok_ = true;
    std::vector<veloran::platform::InputRecord> inputs_;
    std::vector<Box> boxes_;
    std::vector<std::string> clips_;
    std::vector<std::string> where_calls_;
    std::vector<std::int64_t> foreground_calls_;
    std::vector<Move> moves_;
};

// Installs a platform for its lifetime; the native one comes back afterwards.
class UsePlatform {
public:
    explicit UsePlatform(veloran::platform::Platform& p) { veloran::platform::set_current(&p); }
    ~UsePlatform() { veloran::platform::set_current(nullptr); }
    UsePlatform(const UsePlatform&) = delete;
    UsePlatform& operator=(const UsePlatform&) = delete;
};

}  // namespace testsupport
