// The shared state of one signalling session. The session loop builds it; the message
// dispatcher and every viewer task of the session hold it by reference count, so it may outlive
// the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/core/json.h"
#include "common/rtc/rtc.h"
#include "host/app/config.h"
#include "host/desktop/capture.h"
#include "host/desktop/windows.h"
#include "host/media/capture_settings.h"

namespace veloran {

class PeerSession;

// A value behind a plain mutex, for short copy-or-update access that never spans a suspension.
template <class T>
class Locked {
public:
    explicit Locked(T v = T{}) : v_(std::move(v)) {}
    T get() const {
        std::lock_guard lk(mu_);
        return v_;
    }
    void set(T v) {
        std::lock_guard lk(mu_);
        v_ = std::move(v);
    }
    template <class F>
    auto with(F f) {
        std::lock_guard lk(mu_);
        return f(v_);
    }

private:
    mutable std::mutex mu_;
    T v_;
};

// A value behind a read-write lock.
template <class T>
class Shared {
public:
    explicit Shared(T v = T{}) : v_(std::move(v)) {}
    T get() const {
        std::shared_lock lk(mu_);
        return v_;
    }
    void set(T v) {
        std::unique_lock lk(mu_);
        v_ = std::move(v);
    }
    template <class F>
    auto read(F f) const {
        std::shared_lock lk(mu_);
        return f(v_);
    }
    template <class F>
    auto write(F f) {
        std::unique_lock lk(mu_);
        return f(v_);
    }

private:
    mutable std::shared_mutex mu_;
    T v_;
};

using Clock = std::chrono::steady_clock;

struct SessionState {
    // fixed when built
    const HostConfig config;
    const std::vector<capture::DisplayInfo> displays;

    Locked<std::optional<std::string>> viewer_id;
    Locked<std::vector<common::Json>> ice_servers;
    // lock order when two are held: display, then window, then viewport
    Shared<capture::Viewport> viewport;
    Shared<capture::DisplayInfo> display;
    Shared<std::optional<windows::WindowInfo>> window;
    // held across the async add of a viewer candidate
    common::AsyncGuarded<std::shared_ptr<PeerSession>> peer;
    Locked<Clock::time_point> last_input;
    Locked<Clock::time_point> last_activation;
    Locked<std::optional<video::CaptureSettings>> capture_settings;
    Locked<Clock::time_point> last_move;
    Locked<std::optional<std::uint32_t>> viewer_kbit;
    Locked<float> mode_factor{1.0f};
    Locked<std::shared_ptr<common::rtc::DataChannel>> frames_channel;
    Locked<bool> jpeg_active{false};
    Locked<bool> encoder_retry_used{false};
    // Call confirmations of this session. The session loop closes the group when the session ends,
    // though viewer tasks may still hold the state: a call is never answered on another session.
    // Last, so that dropping the state cancels them first.
    common::TaskGroup calls{"veloran"};

    SessionState(HostConfig cfg, std::vector<capture::DisplayInfo> list);

    static std::shared_ptr<SessionState> make(HostConfig cfg, std::vector<capture::DisplayInfo> list) {
        return std::make_shared<SessionState>(std::move(cfg), std::move(list));
    }
};

// The display a session starts on: the first primary one, else the first.
capture::DisplayInfo choose_display(const std::vector<capture::DisplayInfo>& list);

}  // namespace veloran
