// A viewer's offer becomes a running peer connection; the viewer's channels get their handlers.
#include "host/peer/peer_session.h"

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/rtc/ice_servers.h"
#include "common/core/log.h"
#include "host/app/config.h"
#include "host/desktop/environment.h"
#include "host/desktop/portal.h"
#include "host/media/probes.h"
#include "host/peer/control.h"
#include "host/peer/frame_task.h"
#include "host/peer/video_task.h"
#include "host/session/consent.h"

namespace veloran {
namespace log = common::log;
namespace rtc = common::rtc;
using common::Error;
using common::Json;
using common::Result;
using common::Status;
using common::Task;

namespace {

constexpr const char* T = "veloran::peer";

// The SDP text of an offer in any of its accepted forms.
Result<std::string> offer_sdp(const Json& offer) {
    if (offer.is_object() && offer.contains("type")) {
        auto s = common::get_string(offer, "sdp");
        if (!s) return Error("sdp string");
        return *s;
    }
    if (offer.is_string()) return offer.get<std::string>();
    auto s = common::get_string(offer, "sdp");
    if (!s) return Error("sdp");
    return *s;
}

bool has_video_line(const Json& offer) {
    auto s = common::get_string(offer, "sdp");
    return s && s->find("m=video") != std::string::npos;
}

// The host's candidate messages of one answer: sent one at a time in the order found, so the
// viewer gets them all before the answer, which waits for flushed().
class CandidateSender : public std::enable_shared_from_this<CandidateSender> {
public:
    CandidateSender(SignalSender sender, std::string viewer) : sender_(std::move(sender)), viewer_(std::move(viewer)) {}

    void push(const rtc::CandidateInit& c) {
        auto cfg = HostConfig::load();
        if (!cfg || !cfg->token) return;
        Json msg{{"t", "signal"},
                 {"token", *cfg->token},
                 {"to", viewer_},
                 {"data", Json{{"kind", "ice"}, {"candidate", rtc::candidate_to_json(c)}}}};
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(msg));
            if (running_) return;
            running_ = true;
        }
        common::spawn_detached(drain(shared_from_this()));
    }

    // Returns once every candidate pushed so far has been sent (or failed to).
    Task<void> flushed() {
        auto ch = std::make_shared<Idle>(co_await common::asio::this_coro::executor, 1);
        {
            std::lock_guard lk(mu_);
            if (!running_) co_return;
            waiters_.push_back(ch);
        }
        (void)co_await ch->async_receive(common::asio::as_tuple(common::asio::use_awaitable));
    }

private:
    using Idle = common::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    static Task<void> drain(std::shared_ptr<CandidateSender> self) {
        for (;;) {
            Json msg;
            {
                std::lock_guard lk(self->mu_);
                if (self->queue_.empty()) {
                    self->running_ = false;
                    for (auto& w : self->waiters_) w->try_send(boost::system::error_code{});
                    self->waiters_.clear();
                    co_return;
                }
                msg = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            (void)co_await send_shared(self->sender_, msg);  // a lost candidate is not reported
        }
    }

    const SignalSender sender_;
    const std::string viewer_;
    std::mutex mu_;
    std::deque<Json> queue_;
    bool running_ = false;
    std::vector<std::shared_ptr<Idle>> waiters_;
};

Task<void> drain_rtcp(std::shared_ptr<rtc::VideoTrack> track) {
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
        auto n = co_await track->read_rtcp(buf);
        if (!n) co_return;
    }
}

// Runs `fn` with the channel once it is open: at once when it already is.
void when_open(const std::shared_ptr<rtc::DataChannel>& ch, std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) {
    if (ch->is_open()) return fn(ch);
    std::weak_ptr<rtc::DataChannel> weak = ch;  // the channel keeps this callback
    ch->on_open([weak, fn = std::move(fn)] {
        if (auto c = weak.lock()) fn(c);
    });
}

void on_channel(const std::shared_ptr<SessionState>& state, bool has_video, std::shared_ptr<rtc::DataChannel> ch) {
    const std::string label = ch->label();
    log::info(T, "datachannel", {{"label", label}});
    if (label == "input") {
        std::string text = common::to_message(environment::capability_message(environment::capabilities()));
        auto send = [text](std::shared_ptr<rtc::DataChannel> c) { (void)c->send_text(text); };
        // An open channel gets the capability message before the dispatcher can answer any
        // control message already waiting; the wrapper keeps those until a handler is attached.
        const bool open = ch->is_open();
        if (open) send(ch);
        peer::wire_input(state, ch);
        if (!open) when_open(ch, send);
    } else if (label == "frames") {
        state->frames_channel.set(ch);
        const bool jpeg = state->jpeg_active.get();
        if (has_video && !jpeg) {
            log::info(T, "frames kanal otvoren, ali slika ide video trackom");
            return;
        }
        when_open(ch, [state, has_video](std::shared_ptr<rtc::DataChannel> c) {
            peer::spawn_frame_loop(std::move(c), state, has_video);
        });
    }
}

}  // namespace

namespace peer {

void request_portal_session() {
    auto cfg = HostConfig::load();
    if (!cfg) return;
    consent::notify("Veloran", "Potvrdi dijeljenje ekrana u dijalogu da sesija krene.");
    auto s = portal::open_session(cfg->portalToken);
    if (!s) {
        log::warn(T, "portal nije dao sesiju; bez njega na Waylandu nema slike ni kontrole", {{"e", s.error()}});
        consent::notify("Veloran", "Dijeljenje ekrana nije odobreno. Bez toga na Waylandu nema slike.");
    }
}

std::vector<rtc::IceServer> ice_servers(const std::vector<Json>& records) {
    return common::ice::from_records(stun_host(), records, common::ice::RecordUrls::AsGiven);
}

}  // namespace peer

Task<Result<std::shared_ptr<PeerSession>>> PeerSession::answer_offer(std::shared_ptr<SessionState> state,
                                                                     SignalSender sender, std::string viewer_id,
                                                                     Json offer, std::vector<Json> ice_records) {
    // The stack brings its default codecs and RTP/RTCP processing with every connection.
    auto made = rtc::PeerConnection::create(peer::ice_servers(ice_records));
    if (!made) co_return made.error();
    std::shared_ptr<rtc::PeerConnection> pc = std::move(made).value();

    auto candidates = std::make_shared<CandidateSender>(sender, viewer_id);
    pc->on_local_candidate([candidates](std::optional<rtc::CandidateInit> c) {
        if (c) candidates->push(*c);
    });

    std::shared_ptr<rtc::VideoTrack> track;
    if (!has_video_line(offer)) {
        log::info(T, "offer nema video liniju, saljem JPEG sli\u010dice");
    } else if (video::has_ffmpeg()) {
        auto added = pc->add_h264_track("screen", "veloran");
        if (!added) co_return added.error();
        track = std::move(added).value();
    } else if (video::pipewire_available()) {
        peer::request_portal_session();
    }
    const bool has_video = track != nullptr;
    if (!has_video) log::info(T, "H.264 nije dostupan, saljem JPEG sli\u010dice");

    pc->on_data_channel([state, has_video](std::shared_ptr<rtc::DataChannel> ch) { on_channel(state, has_video, ch); });

    auto sdp = offer_sdp(offer);
    if (!sdp) co_return sdp.error();
    // named: GCC 12 destroys a temporary inside co_await twice
    const rtc::Description remote{"offer", *sdp};
    if (auto s = co_await pc->set_remote_description(remote); !s) co_return s.error();
    auto answer = co_await pc->create_answer();
    if (!answer) co_return answer.error();
    if (auto s = co_await pc->set_local_description(*answer); !s) co_return s.error();
    // Only an answer that stands gets the encoder: an abandoned one would keep it running for
    // a connection that never comes up.
    if (track) {
        common::spawn_detached(drain_rtcp(track));
        peer::spawn_video_loop(track, state);
    }
    co_await pc->wait_gathering_complete();
    co_await candidates->flushed();
    co_return std::make_shared<PeerSession>(pc);
}

Task<Result<rtc::Description>> PeerSession::local_description() {
    auto d = pc_->local_description();
    if (!d) co_return Error("no local description");
    co_return *d;
}

Task<Status> PeerSession::add_ice_candidate(const rtc::CandidateInit& candidate) {
    co_return co_await pc_->add_ice_candidate(candidate);
}

}  // namespace veloran
