// A window that answers input at once, for latency measurements: on every key press it gets
// (it takes the input focus) and every pointer button press over it, it repaints itself in the
// other of its two colours, on a thread of its own, and notes when the X server had the new
// picture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace testsupport {

class InputWindow {
public:
    using Clock = std::chrono::steady_clock;
    struct Repaint {
        Clock::time_point at;  // the X server has drawn it (after a round trip)
        int colour = 0;        // 0 or 1: index of the colour now shown
    };

    // A mapped top-level window at (x, y), w x h, showing `rgb0` first. Fails the test (and
    // leaves ok() false) when the display cannot be opened.
    InputWindow(const std::string& display, int x, int y, unsigned w, unsigned h, std::uint32_t rgb0,
                std::uint32_t rgb1);
    ~InputWindow();
    InputWindow(const InputWindow&) = delete;
    InputWindow& operator=(const InputWindow&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    // Repaints in the other colour now, as input would.
    Repaint toggle();
    std::vector<Repaint> repaints() const;
    int colour() const;

private:
    void run();
    Repaint paint_next(Display* dpy);

    Display* dpy_ = nullptr;   // the event thread's connection
    Display* ctl_ = nullptr;   // toggle()'s connection
    unsigned long win_ = 0;
    unsigned long pixels_[2] = {0, 0};
    mutable std::mutex mu_;
    int colour_ = 0;
    std::vector<Repaint> repaints_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
