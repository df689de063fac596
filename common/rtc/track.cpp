// The H.264 track on the connection's own transport: RTP packets of the access units (RFC 6184)
// under SRTP, the units since the latest IDR kept for a viewer that joins or loses the picture,
// NACKed packets resent from a short history, and sender reports about once a second.
#include <random>

#include "common/core/log.h"
#include "common/rtc/detail/connection.h"

namespace common::rtc::detail::dc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// More than a key-frame interval's worth means the encoder sends no IDR: keep nothing then.
constexpr std::size_t kMaxSinceKeyBytes = 8u << 20;
// Requests for a key unit that come faster than this are answered once.
constexpr auto kCatchUpSpacing = 250ms;
constexpr std::size_t kMtu = 1200;

std::uint32_t random32() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

std::string random_cname() {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 16; ++i) s += chars[random32() % 62];
    return s;
}

std::atomic<std::uint64_t> g_resent{0};

std::uint32_t to_rtp(std::chrono::nanoseconds t) { return static_cast<std::uint32_t>(t.count() * 9 / 100000); }

}  // namespace

DcTrack::DcTrack(std::shared_ptr<DcConn> pc, std::string track_id, std::string stream_id)
    : pc_(std::move(pc)),
      track_id_(std::move(track_id)),
      stream_id_(std::move(stream_id)),
      cname_(random_cname()),
      ssrc_(random32() | 1),
      first_timestamp_(random32()),
      rtcp_(pc_->io_executor(), 32) {}

bool DcTrack::ended() const { return pc_->ended(); }

Task<void> DcTrack::wait_ended() { return pc_->wait_ended(); }

void DcTrack::negotiated(std::optional<MediaChoice> choice) {
    std::lock_guard lk(mu_);
    if (link_ != Link::Pending) return;
    if (!choice) {
        link_ = Link::NoPayload;
        log::debug(kLog, "offer has no usable H.264 payload", {{"track", track_id_}});
        return;
    }
    rtp::PacketizerConfig cfg;
    cfg.payload_type = static_cast<std::uint8_t>(choice->payload);
    cfg.ssrc = ssrc_;
    cfg.mtu = kMtu;
    cfg.playout_delay_id = choice->playout_delay_id;
    packetizer_.emplace(cfg);
    link_ = Link::Linked;
    log::debug(kLog, "H.264 track linked", {{"payload", choice->payload}});
}

// Samples before the connection is up go nowhere, but the units from the latest IDR on are kept:
// once it is up (and whenever the viewer asks for a key unit) they go out at once, so the
// viewer decodes the current picture without waiting for the encoder's next IDR.
Status DcTrack::write_sample(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration) {
    if (pc_->ended()) return Error("video track: the connection has ended");
    std::lock_guard lk(mu_);
    if (link_ == Link::NoPayload) return Error("video track: H.264 was not negotiated");
    if (duration.count() < 0) duration = {};
    const bool idr = rtp::has_idr(au);
    if (idr) {
        since_key_.clear();
        since_key_bytes_ = 0;
    }
    if (idr || !since_key_.empty()) {
        if (since_key_bytes_ + au.size() <= kMaxSinceKeyBytes) {
            since_key_.push_back(Unit{std::vector<std::uint8_t>(au.begin(), au.end()), duration});
            since_key_bytes_ += au.size();
        } else {
            since_key_.clear();
            since_key_bytes_ = 0;
        }
    }
    if (link_ == Link::Pending || !pc_->media_up()) return ok();  // nobody to send to yet
    if (!caught_up_ && !since_key_.empty()) return catch_up_locked();
    caught_up_ = true;
    return push_locked(au, duration);
}

Status DcTrack::push_locked(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration) {
    const auto now_tp = Clock::now();
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp - start_);
    // Timestamps advance by each sample's duration, but never run ahead of the clock: a burst of
    // samples (an encoder's first pictures come faster than their rate) would put them ahead for
    // good, and a viewer that plays by timestamps would show every later picture that much late.
    // They still rise by at least 1 ms, so no two pictures share one.
    auto pts = next_pts_ ? *next_pts_ : now;
    if (pts > now) pts = last_pts_ ? std::max(now, *last_pts_ + std::chrono::nanoseconds(1ms)) : now;
    last_pts_ = pts;
    next_pts_ = pts + duration;
    const std::uint32_t ts = first_timestamp_ + to_rtp(pts);

    out_.clear();
    packetizer_->packetize(au, ts, out_);
    for (auto& p : out_) {
        const auto seq = rtp::sequence_of(p);
        octets_ += static_cast<std::uint32_t>(p.size() - rtp::kHeaderSize);
        ++packets_;
        if (auto s = pc_->protect_rtp(p); !s) return Error("video track: " + s.error().message());
        if (seq) history_.add(*seq, p, now_tp);
    }
    last_sent_ = {start_ + std::chrono::duration_cast<Clock::duration>(pts), ts};
    pc_->send_media(out_, true);
    return ok();
}

// The kept units in a quick run: timestamps 1 ms apart, the last one with its own duration, so
// the samples that follow keep their spacing.
Status DcTrack::catch_up_locked() {
    caught_up_ = true;
    last_catch_up_ = Clock::now();
    for (std::size_t i = 0; i < since_key_.size(); ++i) {
        const auto& u = since_key_[i];
        const bool last = i + 1 == since_key_.size();
        const auto d = last ? u.duration : std::min<std::chrono::nanoseconds>(u.duration, 1ms);
        if (auto st = push_locked(u.bytes, d); !st) return st;
    }
    return ok();
}

void DcTrack::connection_up() {
    std::lock_guard lk(mu_);
    if (link_ != Link::Linked || caught_up_ || since_key_.empty() || !pc_->media_up()) return;
    (void)catch_up_locked();
}

void DcTrack::key_unit_requested() {
    std::lock_guard lk(mu_);
    if (link_ != Link::Linked || !caught_up_ || !pc_->media_up() || pc_->ended()) return;
    if (Clock::now() - last_catch_up_ < kCatchUpSpacing) return;
    log::debug(kLog, "key unit requested: the units since the latest IDR go again", {{"units", since_key_.size()}});
    (void)catch_up_locked();
}

std::vector<std::vector<std::uint8_t>> DcTrack::for_resend(const std::vector<std::uint16_t>& seqs) {
    std::vector<std::vector<std::uint8_t>> out;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (auto s : seqs)
        if (const auto* p = history_.find(s, now)) out.push_back(*p);
    return out;
}

std::optional<std::vector<std::uint8_t>> DcTrack::sender_report() {
    std::lock_guard lk(mu_);
    if (!last_sent_) return std::nullopt;
    // the timestamp that stands for now, on the clock the packets' timestamps follow
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last_sent_->first);
    return rtcp::sender_report(ssrc_, rtcp::ntp_now(), last_sent_->second + to_rtp(since), packets_, octets_, cname_);
}

void DcTrack::rtcp_packet(std::span<const std::uint8_t> packet) {
    rtcp_.try_send(boost::system::error_code{}, std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

Task<Result<std::size_t>> DcTrack::read_rtcp(std::span<std::uint8_t> buf) {
    auto [ec, packet] = co_await rtcp_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("video track: the connection has ended");
    std::size_t n = std::min(buf.size(), packet.size());
    std::copy_n(packet.begin(), n, buf.begin());
    co_return n;
}

void DcTrack::connection_ended() {
    rtcp_.close();
    std::lock_guard lk(mu_);
    since_key_.clear();
    since_key_bytes_ = 0;
    history_.clear();
}

// ---- the connection's side ----

Result<std::shared_ptr<VideoTrack>> DcConn::add_h264_track(const std::string& track_id, const std::string& stream_id) {
    if (data_only_) return Error("data-only connection");
    if (closed_ || ended()) return Error("the connection is closed");
    std::lock_guard lk(mu_);
    if (remote_desc_) return Error("add the track before the remote offer");
    if (track_) return Error("the connection has a video track already");
    track_ = std::make_shared<DcTrack>(shared_from_this(), track_id, stream_id);
    return std::shared_ptr<VideoTrack>(track_);
}

Status DcConn::protect_rtp(std::vector<std::uint8_t>& packet) {
    if (!srtp_up_) return Error("SRTP is not up");
    return srtp_->protect_rtp(packet);
}

std::uint64_t media_packets_resent() { return g_resent.load(); }

void DcConn::send_media(const std::vector<std::vector<std::uint8_t>>& packets, bool fresh) {
    std::lock_guard lk(dtls_mu_);
    if (ice_gone_) return;
    for (const auto& p : packets) {
        if (fresh && drop_media_ > 0 && ++media_sent_ % static_cast<unsigned>(drop_media_) == 0) continue;
        ice_->send(p.data(), p.size());
    }
}

// After the handshake (dtls_mu_ held): the keys for the media m-lines, then the track's first
// units and the sender reports.
void DcConn::srtp_start_locked() {
    if (!media_negotiated_ || srtp_) return;
    auto keys = srtp::export_keys(dtls_->ssl(), dtls_->client());
    if (!keys) {
        log::warn(kLog, "DTLS-SRTP: no keys for the media", {{"e", keys.error()}});
        return;
    }
    auto session = srtp::Session::create(*keys);
    if (!session) {
        log::warn(kLog, "SRTP could not be set up", {{"e", session.error()}});
        return;
    }
    srtp_ = std::move(*session);
    srtp_up_ = true;
    log::debug(kLog, "SRTP up", {{"profile", static_cast<std::uint64_t>(keys->profile)}});
    std::shared_ptr<DcTrack> track;
    {
        std::lock_guard lk(mu_);
        track = track_;
    }
    if (!track) return;
    post([track] { track->connection_up(); });
    std::weak_ptr<DcConn> weak = weak_from_this();
    ice_->schedule(std::chrono::milliseconds(0), [weak] {
        if (auto self = weak.lock()) self->send_sender_report();
    });
}

void DcConn::send_sender_report() {
    std::shared_ptr<DcTrack> track;
    {
        std::lock_guard lk(mu_);
        track = track_;
    }
    if (!track || ended()) return;
    if (auto sr = track->sender_report()) {
        if (srtp_->protect_rtcp(*sr)) send_media({*sr});
    }
    // about once a second, a little jitter so that reports of many hosts do not line up
    std::weak_ptr<DcConn> weak = weak_from_this();
    ice_->schedule(std::chrono::milliseconds(900 + random32() % 200), [weak] {
        if (auto self = weak.lock()) self->send_sender_report();
    });
}

// On the agent's thread: an SRTCP packet from the viewer.
void DcConn::rtcp_in(std::uint8_t* data, std::size_t len) {
    if (!srtp_up_) return;
    auto n = srtp_->unprotect_rtcp(data, len);
    if (!n) return;  // not ours, or forged: dropped
    std::shared_ptr<DcTrack> track;
    {
        std::lock_guard lk(mu_);
        track = track_;
    }
    if (!track) return;
    const std::span<const std::uint8_t> plain(data, *n);
    auto fb = rtcp::parse(plain, track->ssrc());
    if (!fb.nacks.empty()) {
        auto again = track->for_resend(fb.nacks);
        g_resent += again.size();
        if (!again.empty()) send_media(again);
    }
    if (fb.pli || fb.fir) post([track] { track->key_unit_requested(); });
    track->rtcp_packet(plain);
}

}  // namespace common::rtc::detail::dc
