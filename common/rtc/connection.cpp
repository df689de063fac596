// The peer connection: negotiation, ICE and DTLS on the agent's thread (RTP and RTCP told apart
// from DTLS there), and its end.
#include <nice/agent.h>
#include <usrsctp.h>

#include <algorithm>
#include <random>

#include "common/rtc/detail/connection.h"
#include "common/core/log.h"

namespace common::rtc {

namespace {

// Parses the servers, starts host resolution tied to the io_context's life, then builds and starts
// the connection. On any failure no handle is returned.
Result<std::shared_ptr<PeerConnection>> make_connection(const std::vector<IceServer>& servers, bool data_only) {
    auto urls = detail::parse_ice_servers(servers);
    if (!urls) return urls.error();
    auto res = detail::HostResolution::start(*urls, detail::IoLife::of(Runtime::current().io()));
    auto pc = std::make_shared<detail::dc::DcConn>(std::move(*urls), std::move(res), data_only);
    if (auto s = pc->start(); !s) return s.error();
    // The handle has a count of its own: when the last one goes, a connection that never
    // connected is closed (channels and tracks hold the connection, not a handle).
    detail::dc::DcConn* raw = pc.get();
    // The returned pointer has a reference count of its own. Its deleter owns pc, so the
    // connection outlives every handle, and on the last release it calls handles_gone instead of
    // deleting anything.
    return std::shared_ptr<PeerConnection>(raw, [pc = std::move(pc)](PeerConnection*) { pc->handles_gone(); });
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const std::vector<IceServer>& servers) {
    return make_connection(servers, false);
}

Result<std::shared_ptr<PeerConnection>> create_data_connection(const std::vector<IceServer>& servers) {
    return make_connection(servers, true);
}

void init() {
    prepare_data_connections();
    srtp::init();
}

// The fingerprint is computed only for its side effect of making the local certificate ahead of
// the first offer.
void prepare_data_connections() { (void)detail::dc::local_fingerprint(); }

// Parses only to report an error; the parsed description is discarded.
Status check_data_description(const std::string& sdp) {
    if (auto parsed = detail::dc::parse_data_sdp(sdp); !parsed) return parsed.error();
    return ok();
}

namespace detail::dc {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on how long linger_and_release waits for SCTP to go idle before tearing down.
constexpr auto kCloseLinger = std::chrono::seconds(1);
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

// Process-wide settings, copied into each connection at construction, so a change affects only
// connections made afterwards.
std::atomic<int> g_drop_handshake{0};
std::atomic<std::size_t> g_send_limit{0};
std::atomic<int> g_drop_media{0};

// Takes 64 random bits and clears the top one, so the id stays within signed 64-bit range.
std::uint64_t random_session_id() {
    std::random_device rd;
    return ((std::uint64_t(rd()) << 32) | rd()) & 0x7fffffffffffffffULL;
}

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

void set_drop_handshake_datagrams(int n) { g_drop_handshake = n; }
void set_send_limit(std::size_t n) { g_send_limit = n; }
void set_drop_media_packets(int n) { g_drop_media = n; }

// apply_ice waits for host resolution until resolve_deadline_, two seconds after construction.
DcConn::DcConn(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution, bool data_only)
    : io_(Runtime::current().io()),
      life_(IoLife::of(io_)),
      strand_(asio::make_strand(io_)),
      urls_(std::move(ice)),
      resolution_(std::move(resolution)),
      resolve_deadline_(Clock::now() + std::chrono::seconds(2)),
      session_id_(random_session_id()),
      drop_handshake_(g_drop_handshake.load()),
      send_limit_(g_send_limit.load()),
      data_only_(data_only),
      drop_media_(g_drop_media.load()) {}

DcConn::~DcConn() {
    // released_ is shared with release(): whichever runs first does the teardown, and the other
    // returns at once.
    if (released_.exchange(true)) return;
    if (ice_) ice_->run_and_wait([this] { sctp_release(); });
    else sctp_release();
    {
        std::lock_guard lk(dtls_mu_);
        dtls_timer_ = 0;
        ice_gone_ = true;
    }
    // The last reference may go on the agent's own thread: it cannot join itself.
    if (ice_ && ice_->on_thread()) std::thread([ice = std::move(ice_)]() mutable { ice.reset(); }).detach();
    else ice_.reset();
}

// The handlers hold weak pointers, so the agent cannot keep the connection alive. Candidates and
// gathering-done are posted, while state changes and datagrams run on the agent's thread.
// candidates_posted_ is counted before posting and candidates_run_ after running;
// early_gathering_end_locked compares the two.
Status DcConn::start() {
    (void)local_fingerprint();  // the certificate, once per process, before the first offer
    std::weak_ptr<DcConn> weak = weak_from_this();
    Ice::Handlers h;
    h.candidate = [weak](std::string text) {
        if (auto self = weak.lock()) {
            ++self->candidates_posted_;
            self->post([self, text = std::move(text)]() mutable { self->local_candidate(std::move(text)); });
        }
    };
    h.gathering_done = [weak] {
        if (auto self = weak.lock()) self->post([self] { self->gathering_done(); });
    };
    h.state = [weak](unsigned st) {
        if (auto self = weak.lock()) self->ice_state(st);
    };
    h.datagram = [weak](const std::uint8_t* d, std::size_t n) {
        if (auto self = weak.lock()) self->datagram(d, n);
    };
    ice_ = std::make_unique<Ice>(std::move(h));
    if (!ice_->ok()) return Error("libnice agent could not be made");
    return ok();
}

// ---- negotiation ----

Task<void> DcConn::apply_ice() {
    // Checked before the await and claimed after it: two callers may both wait, but only the first
    // to pass the exchange configures the servers.
    if (ice_applied_) co_return;
    auto resolved = co_await resolution_->wait_async(resolve_deadline_);
    if (ice_applied_.exchange(true)) co_return;
    auto chosen = choose_servers(urls_, resolved);
    ice_->use_servers(chosen);
    std::weak_ptr<DcConn> weak = weak_from_this();
    // Each probe result rings the gather bell, so waiters in wait_gathering_complete re-evaluate
    // an early end.
    auto probes = probe_servers(io_, chosen, [weak] {
        if (auto self = weak.lock()) self->gather_bell_.ring();
    });
    std::lock_guard lk(mu_);
    probes_ = std::move(probes);
}

TransportSdp DcConn::local_transport(const std::string& setup, const std::string& mid) const {
    TransportSdp d;
    d.ufrag = ice_->ufrag();
    d.pwd = ice_->pwd();
    d.fingerprint_alg = "sha-256";
    d.fingerprint = local_fingerprint();
    d.setup = setup;
    d.mid = mid;
    d.max_message_size = kMaxMessage;
    return d;
}

Task<Result<Description>> DcConn::create_offer() {
    if (closed_) co_return Error("the connection is closed");
    // The offer always leaves the DTLS role open (actpass) and uses mid "0".
    co_return Description{"offer", sdp::write(data_offer(local_transport("actpass", "0"), session_id_))};
}

Task<Result<Description>> DcConn::create_answer() {
    if (closed_) co_return Error("the connection is closed");
    std::optional<TransportSdp> remote;
    std::optional<sdp::Description> offer;
    std::shared_ptr<DcTrack> track;
    {
        std::lock_guard lk(mu_);
        if (!offerer_) {
            remote = remote_sdp_;
            offer = remote_desc_;
        }
        track = track_;
    }
    if (!remote || !offer) co_return Error("create-answer: there is no remote offer");
    // the answerer takes the DTLS client's part unless the offer claims it
    auto local = local_transport(remote->setup == "active" ? "passive" : "active", remote->mid);
    AnswerMedia media;
    if (track) {
        media.choice = choose_media(*offer);
        media.ssrc = track->ssrc();
        media.cname = track->cname();
        media.stream_id = track->stream_id();
        media.track_id = track->track_id();
    }
    co_return Description{"answer", sdp::write(answer_to(*offer, local, media, session_id_))};
}

Task<Status> DcConn::set_local_description(const Description& d) { return set_description(d, true); }
Task<Status> DcConn::set_remote_description(const Description& d) { return set_description(d, false); }

Task<Status> DcConn::set_description(const Description& d, bool local) {
    if (closed_) co_return Error("the connection is closed");
    if (d.type != "offer" && d.type != "answer") co_return Error("unsupported description type \"" + d.type + "\"");
    const bool offer = d.type == "offer";
    auto desc = sdp::parse(d.sdp);
    if (!desc) co_return desc.error();
    // The second argument is true only for the remote description of a data-only connection.
    auto sdp = read_transport(*desc, data_only_ && !local);
    if (!sdp) co_return sdp.error();
    std::shared_ptr<DcTrack> track;
    bool rtp_in_bundle = false;
    // Media counts as bundled RTP when it is not an application m-line and is either not rejected
    // (port non-zero) or marked bundle-only.
    for (const auto& m : desc->media)
        if ((m.port != 0 || m.has("bundle-only")) && m.kind != "application") rtp_in_bundle = true;
    if (local && (sdp->ufrag != ice_->ufrag() || sdp->pwd != ice_->pwd()))
        co_return Error("the local description's ICE credentials are not this connection's");
    {
        std::lock_guard lk(mu_);
        const bool have_local = local_sdp_.has_value(), have_remote = remote_sdp_.has_value();
        // Each side is set exactly once. Example: a local offer sets offerer_ to true; a later
        // remote answer passes because have_local && offerer_ holds, while a second remote offer
        // is refused.
        if (local ? have_local : have_remote) co_return Error("renegotiation is not supported");
        // an answer follows an offer of the other side
        if (!offer && !(local ? have_remote && !offerer_ : have_local && offerer_))
            co_return Error("an answer needs the other side's offer first");
        if (offer && (local ? have_remote : have_local)) co_return Error("an offer after the other side's offer");
        if (offer) offerer_ = local;
        if (local) {
            // The stored local transport keeps no candidates; local_description adds those the
            // agent gathered.
            sdp->candidates.clear();
            sdp->end_of_candidates = false;
            local_sdp_ = *sdp;
            local_desc_ = *desc;
            local_type_ = d.type;
        } else {
            remote_sdp_ = *sdp;
            remote_desc_ = *desc;
            if (offer) track = track_;
        }
    }
    // outside mu_: the track's lock is taken before the transport's, never inside mu_
    if (track) track->negotiated(choose_media(*desc));
    // Only an offer decides ICE control: the offering side is controlling.
    if (offer) ice_->set_controlling(local);
    if (local) {
        co_await apply_ice();
        ice_->gather();
        {
            std::lock_guard lk(mu_);
            local_set_at_ = Clock::now();
        }
        gather_bell_.ring();
    } else {
        ice_->set_remote_credentials(sdp->ufrag, sdp->pwd);
        // none given: 64 KiB; 0: no limit of the peer's, so ours
        const auto mms = sdp->max_message_size;
        // Worked cases: send_limit_ set overrides everything; no attribute gives 65536; 0 gives
        // kMaxMessage; a value of 300000 gives the smaller of 300000 and kMaxMessage.
        remote_max_message_ = send_limit_                   ? send_limit_
                              : !mms                        ? 65536
                              : *mms == 0                   ? kMaxMessage
                                                            : std::min<std::uint64_t>(*mms, kMaxMessage);
        have_remote_ = true;
    }
    // both sides known: the DTLS roles are settled
    std::optional<TransportSdp> l, r;
    {
        std::lock_guard lk(mu_);
        l = local_sdp_;
        r = remote_sdp_;
    }
    if (local && rtp_in_bundle) {
        std::lock_guard lk(dtls_mu_);
        media_negotiated_ = true;
    }
    if (l && r) {
        // We are the client if we said "active", or "actpass" while the peer said "passive".
        // Example: we offered actpass and the answer says active, so we are the server.
        const bool client = l->setup == "active" || (l->setup == "actpass" && r->setup == "passive");
        start_dtls_role(client, *r);
        set_state(State::Connecting);
    }
    // Candidates carried in the remote SDP are added only after the remote credentials are set.
    if (!local) add_remote_candidates(sdp->candidates, sdp->end_of_candidates);
    co_return ok();
}

void DcConn::start_dtls_role(bool client, const TransportSdp& remote) {
    std::weak_ptr<DcConn> weak = weak_from_this();
    {
        std::lock_guard lk(dtls_mu_);
        // The role is fixed once: a second call, or one after teardown, changes nothing.
        if (dtls_ || ice_gone_) return;
        remote_fp_alg_ = remote.fingerprint_alg;
        remote_fp_ = remote.fingerprint;
        dtls_client_ = client;
        dtls_ = std::make_unique<Dtls>(client, [this](const std::uint8_t* p, std::size_t n) { send_datagram(p, n); });
    }
    log::debug(kLog, "DTLS role", {{"client", client}});
    // ICE may be up already; the client speaks first, from the agent's thread
    if (client && ice_up_) ice_->schedule(std::chrono::milliseconds(0), [weak] {
            if (auto self = weak.lock()) self->start_handshake();
        });
}

void DcConn::add_remote_candidates(const std::vector<std::string>& cands, bool end) {
    for (const auto& c : cands)
        if (!ice_->add_remote_candidate(c)) log::debug(kLog, "remote candidate not taken", {{"candidate", c}});
    if (end) ice_->remote_gathering_done();
}

std::optional<Description> DcConn::local_description() {
    std::lock_guard lk(mu_);
    if (!local_sdp_) return std::nullopt;
    // The end-of-candidates mark is added only once gathering is done and the connection has not
    // ended.
    return Description{local_type_, with_candidates(*local_desc_, local_candidates_, gathered_ && !ended())};
}

Task<Status> DcConn::add_ice_candidate(const CandidateInit& c) {
    if (closed_) co_return Error("the connection is closed");
    std::string ufrag;
    bool named = false;
    {
        std::lock_guard lk(mu_);
        if (!remote_sdp_) co_return Error("no remote description yet");
        ufrag = remote_sdp_->ufrag;
        // bundled: a candidate may name any m-line
        named = c.sdpMLineIndex ? *c.sdpMLineIndex < remote_desc_->media.size()
                                : c.sdpMid && sdp::mline_of_mid(*remote_desc_, *c.sdpMid).has_value();
    }
    // An empty candidate marks the end of candidates and is accepted even without a valid m-line.
    if (c.candidate.empty()) {  // end of candidates
        ice_->remote_gathering_done();
        co_return ok();
    }
    if (!candidate_parses(c.candidate)) co_return Error("candidate does not parse");
    if (!named) co_return Error("candidate names no m-line of the remote description");
    // one of an m-line's own transport (aiortc gives each its own): the bundle does not use it
    if (c.usernameFragment && !c.usernameFragment->empty() && *c.usernameFragment != ufrag) co_return ok();
    if (!ice_->add_remote_candidate(c.candidate)) log::debug(kLog, "remote candidate not taken", {{"candidate", c.candidate}});
    co_return ok();
}

void DcConn::local_candidate(std::string text) {
    CandidateInit c;
    std::function<void(std::optional<CandidateInit>)> cb;
    {
        std::lock_guard lk(mu_);
        // After the end the candidate is no longer recorded, but it is still handed to a callback
        // that is set.
        if (!ended()) local_candidates_.push_back(text);
        c.sdpMid = local_sdp_ ? local_sdp_->mid : "0";
        // With bundling every local candidate is reported on the first m-line.
        c.sdpMLineIndex = 0;
        c.usernameFragment = ice_->ufrag();
        cb = candidate_cb_;
    }
    c.candidate = std::move(text);
    // The callback runs outside mu_, so it may call back into the connection.
    if (cb) cb(std::move(c));
    {
        std::lock_guard lk(mu_);
        ++candidates_run_;
        last_candidate_ = Clock::now();
    }
    gather_bell_.ring();
}

void DcConn::gathering_done() {
    std::function<void(std::optional<CandidateInit>)> cb;
    {
        std::lock_guard lk(mu_);
        // Runs once: the callback is taken out and told of the end with nullopt, and later
        // on_local_candidate calls are ignored.
        if (gathered_) return;
        gathered_ = true;
        cb = std::move(candidate_cb_);
        candidate_cb_ = nullptr;
    }
    gather_bell_.ring();
    if (cb) cb(std::nullopt);
}

std::optional<Clock::time_point> DcConn::early_gathering_end_locked() const {
    // Caller holds mu_; probes_ and the gathering counters are read under it.
    return early_gathering_end(GatherProgress{local_set_at_, candidates_posted_.load(), candidates_run_, last_candidate_},
                               probes_);
}

Task<void> DcConn::wait_gathering_complete() {
    return wait_gathering(
        gather_bell_, mu_, [this] { return gathered_ || ended(); }, [this] { return early_gathering_end_locked(); });
}

void DcConn::on_local_candidate(std::function<void(std::optional<CandidateInit>)> cb) {
    std::lock_guard lk(mu_);
    if (!gathered_) candidate_cb_ = std::move(cb);
}

void DcConn::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
    std::lock_guard lk(mu_);
    if (!ended()) channel_cb_ = std::move(cb);
}


// ---- ICE and DTLS, on the agent's thread ----

void DcConn::ice_state(unsigned st) {
    log::debug(kLog, "ICE state", {{"state", nice_component_state_to_string(NiceComponentState(st))}});
    // A drop back to CONNECTING after Connected reports Disconnected. CONNECTED or READY restores
    // Connected only from Disconnected, and only the first time starts the handshake. FAILED ends
    // the connection.
    switch (st) {
        case NICE_COMPONENT_STATE_CONNECTING:
            if (state_.get() == State::Connected) set_state(State::Disconnected);
            break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY:
            ice_->grow_receive_buffer(kUdpReceiveBuffer);
            if (state_.get() == State::Disconnected) set_state(State::Connected);
            if (!ice_up_.exchange(true)) start_handshake();
            break;
        case NICE_COMPONENT_STATE_FAILED: fail("ICE failed"); break;
        default: break;
    }
}

void DcConn::start_handshake() {
    std::lock_guard lk(dtls_mu_);
    // Only the DTLS client starts the handshake, and only once, and only while the agent is alive.
    if (!dtls_ || !dtls_->client() || dtls_started_ || ice_gone_) return;
    dtls_started_ = true;
    (void)dtls_step_locked(dtls_->start());
}

void DcConn::send_datagram(const std::uint8_t* data, std::size_t len) {
    if (ice_gone_) return;
    // Drops the first drop_handshake_ outgoing datagrams before DTLS is up: with 2, the first two
    // handshake flights are lost and must be retransmitted.
    if (!dtls_up_ && dropped_ < drop_handshake_) {
        ++dropped_;
        return;
    }
    ice_->send(data, len);
}

// After a DTLS step (dtls_mu_ held): true when the handshake has just completed and the
// peer's certificate is the one signalled.
bool DcConn::dtls_step_locked(Dtls::Step step) {
    if (step == Dtls::Step::Failed) {
        fail("DTLS handshake failed");
        return false;
    }
    // Re-armed after every successful step, so the retransmission timer follows the handshake's
    // current timeout.
    arm_dtls_timer_locked();
    if (step != Dtls::Step::Done || dtls_up_) return false;
    if (!check_fingerprint_locked()) {
        log::warn(kLog, "DTLS: the peer's certificate does not match the fingerprint of its description");
        fail("DTLS fingerprint mismatch");
        return false;
    }
    dtls_up_ = true;
    log::debug(kLog, "DTLS connected", {{"client", dtls_->client()}});
    srtp_start_locked();
    return true;
}

bool DcConn::check_fingerprint_locked() {
    X509* peer = dtls_->peer_certificate();
    // The certificate is freed once hashed. Hex digests may differ in case, so they are compared
    // without regard to case.
    auto fp = cert_fingerprint(peer, remote_fp_alg_);
    X509_free(peer);
    return fp && iequal(*fp, remote_fp_);
}

void DcConn::arm_dtls_timer_locked() {
    // At most one DTLS timer is pending: the previous one is cancelled before a new one is
    // scheduled.
    if (dtls_timer_) ice_->cancel(std::exchange(dtls_timer_, 0u));
    if (!dtls_ || ice_gone_) return;
    auto t = dtls_->next_timeout();
    if (!t) return;
    std::weak_ptr<DcConn> weak = weak_from_this();
    dtls_timer_ = ice_->schedule(*t, [weak] {
        if (auto self = weak.lock()) self->dtls_timer();
    });
}

void DcConn::dtls_timer() {
    std::lock_guard lk(dtls_mu_);
    dtls_timer_ = 0;
    // A finished handshake needs no retransmission, so a late timer does nothing.
    if (!dtls_ || ice_gone_ || dtls_->done()) return;
    (void)dtls_step_locked(dtls_->timeout());
}

void DcConn::datagram(const std::uint8_t* data, std::size_t len) {
    // RFC 7983: 20-63 is DTLS, 128-191 RTP and RTCP; STUN stays inside libnice
    if (data[0] >= 128 && data[0] <= 191) {
        // a viewer sends no media: only its RTCP is read
        if (!rtp::is_rtcp({data, len}) || state_.get() == State::Failed) return;
        rtcp_buf_.assign(data, data + len);
        rtcp_in(rtcp_buf_.data(), rtcp_buf_.size());
        return;
    }
    if (data[0] < 20 || data[0] > 63) return;
    if (state_.get() == State::Failed) return;  // an ended connection still hears its last acknowledgements
    // records_ collects the decrypted application records, which are passed on to SCTP below.
    records_.clear();
    bool up_now = false;
    {
        std::lock_guard lk(dtls_mu_);
        // before the roles are known: the client sends its hello again soon
        if (!dtls_ || ice_gone_) return;
        if (dtls_up_) {
            // Once DTLS is up, a feed failure counts as the peer closing, not as a failure.
            if (dtls_->feed(data, len, records_) == Dtls::Step::Failed) {
                mark_ended("DTLS closed");
                return;
            }
        } else {
            up_now = dtls_step_locked(dtls_->feed(data, len, records_));
            if (!up_now) return;
        }
    }
    if (up_now) {
        connected_once_ = true;
        set_state(State::Connected);
        // The connection holds itself through self_ once connected; ended_on_strand moves it out.
        // Posted and checked against ended(), so an end that came first does not hold it again.
        post([self = shared_from_this()] {
            std::lock_guard lk(self->mu_);
            if (!self->ended()) self->self_ = self;
        });
        sctp_start();  // our INIT goes out before any inbound SCTP reaches usrsctp
    }
    // Without an SCTP socket the records are dropped.
    if (!sock_.load()) return;
    for (auto& r : records_) usrsctp_conninput(reinterpret_cast<void*>(sctp_id_), r.data(), r.size(), 0);
}

// ---- state and the end ----

void DcConn::set_state(State s) {
    // No state changes after the end; the report is posted, so callbacks never run on the agent's
    // thread.
    if (ended()) return;
    State cur = state_.get();
    // "connecting" only from "new"
    if (s == State::Connecting && cur != State::New) return;
    state_.set(s);
    post([self = shared_from_this()] { self->state_.report(); });
}

void DcConn::fail(const char* why) {
    // Failed is set before mark_ended so that mark_ended keeps it instead of setting Closed.
    if (!ended()) state_.set(State::Failed);
    mark_ended(why);
}

void DcConn::mark_ended(const char* why) {
    // Only the first end does anything; later calls, whatever their reason, return here.
    if (ended_.exchange(true)) return;
    if (state_.get() != State::Failed) state_.set(State::Closed);
    log::debug(kLog, "connection ended", {{"why", why}});
    post([self = shared_from_this()] { self->ended_on_strand(); });
}

void DcConn::ended_on_strand() {
    // Everything is taken out under mu_ and acted on outside it. Channels see closed, the track is
    // told, an unfinished gathering gets its end-of-candidates callback, and waiters are woken
    // before lingering starts.
    std::vector<std::shared_ptr<DcChannel>> channels;
    std::shared_ptr<DcConn> keep;
    std::shared_ptr<DcTrack> track;
    std::function<void(std::optional<CandidateInit>)> candidate_cb;
    std::function<void(std::shared_ptr<DataChannel>)> channel_cb;
    bool end_of_candidates;
    {
        std::lock_guard lk(mu_);
        channels = channels_;
        keep = std::move(self_);
        track = std::move(track_);  // the track holds the connection: no cycle
        end_of_candidates = !gathered_;
        gathered_ = true;
        candidate_cb = std::move(candidate_cb_);
        channel_cb = std::move(channel_cb_);
        candidate_cb_ = nullptr;
        channel_cb_ = nullptr;
    }
    for (auto& c : channels) c->fire_closed();
    if (track) track->connection_ended();
    if (end_of_candidates && candidate_cb) candidate_cb(std::nullopt);
    state_.end();
    ended_event_.set();
    gather_bell_.ring();
    asio::co_spawn(strand_, linger_and_release(), asio::detached);
}

// What is still in SCTP's hands (the last messages, the channels' resets) goes out first: the
// peer hears of the end from them or from the abort that closing the socket sends.
Task<void> DcConn::linger_and_release() {
    auto keep = shared_from_this();
    const auto until = Clock::now() + kCloseLinger;
    asio::steady_timer t(strand_);
    // Polls every 10 ms until SCTP is idle, the linger bound passes, or the connection has failed;
    // a failed connection does not linger.
    while (state_.get() != State::Failed && !sctp_idle() && Clock::now() < until) {
        t.expires_after(std::chrono::milliseconds(10));
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    release();
    {
        std::lock_guard lk(mu_);
        // Channels hold the connection; clearing the list after release breaks that cycle.
        channels_.clear();
    }
}

void DcConn::release() {
    if (released_.exchange(true)) return;
    // SCTP is released on the agent's thread. DTLS sends close_notify if it was up, its timer is
    // cancelled, and ice_gone_ stops further sends and timers before the agent stops. The Dtls
    // object itself is destroyed only after ice_->stop().
    ice_->run_and_wait([this] { sctp_release(); });
    {
        std::lock_guard lk(dtls_mu_);
        if (dtls_ && dtls_up_) dtls_->shutdown();  // close_notify
        if (dtls_timer_) ice_->cancel(std::exchange(dtls_timer_, 0u));
        ice_gone_ = true;
    }
    ice_->stop();
    std::lock_guard lk(dtls_mu_);
    dtls_.reset();
}

void DcConn::channel_closed() {
    {
        std::lock_guard lk(mu_);
        // The connection ends only when it has at least one channel and all of them are closed.
        if (channels_.empty()) return;
        for (auto& c : channels_)
            if (!c->closed()) return;
    }
    mark_ended("every data channel closed");
}

void DcConn::close() {
    // Runs once. The channels are closed first, so the peer hears of each, then the connection
    // ends.
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<DcChannel>> channels;
    {
        std::lock_guard lk(mu_);
        channels = channels_;
    }
    for (auto& c : channels) c->close();  // tells the peer at once
    mark_ended("closed");
}

Task<void> DcConn::wait_ended() { (void)co_await ended_event_.wait(); }

// have_remote_ tells close_unheld whether a remote description was ever applied.
void DcConn::handles_gone() { close_unheld(shared_from_this(), have_remote_.load(), io_, strand_); }

// ---- channels ----

Result<std::shared_ptr<DataChannel>> DcConn::create_data_channel(const std::string& label) {
    if (closed_ || ended()) return Error("the connection is closed");
    // The label may be at most 65535 bytes. A stream is chosen now only if SCTP is already
    // established, with the DTLS role passed to next_stream_locked. A negative stream, meaning
    // none, leaves the channel unopened.
    if (label.size() > 65535) return Error("data channel label too long");
    auto ch = std::make_shared<DcChannel>(shared_from_this(), label, -1);
    bool open_now = false;
    {
        std::lock_guard lk(mu_);
        channels_.push_back(ch);
        if (sctp_established_) {
            ch->set_stream(next_stream_locked(dtls_client_));
            open_now = ch->stream() >= 0;
        }
    }
    if (open_now) open_channel(ch);
    return std::shared_ptr<DataChannel>(ch);
}

// The channel holds a strong reference to the connection. No flood bound is given, so ChannelCore
// never drops queued messages for size.
DcChannel::DcChannel(std::shared_ptr<DcConn> pc, std::string label, int stream)
    : ChannelCore(std::move(label), kLog, std::nullopt, pc->life(), pc->io_executor()),
      pc_(std::move(pc)),
      stream_(stream) {}

void DcChannel::post_to_connection(std::function<void()> f) { pc_->post(std::move(f)); }
bool DcChannel::connection_gone() const { return pc_->ended(); }
void DcChannel::closed_in_connection() { pc_->channel_closed(); }
// Reading resumes below the connection's bound: the transport holds the peer back itself.
void DcChannel::handled(std::size_t n) { pc_->consumed(n); }

bool DcChannel::is_open() const { return has_opened() && !closing_ && !has_closed() && !pc_->ended(); }

void DcChannel::opened() {
    if (fire_open()) log::debug(kLog, "data channel open", {{"label", label()}, {"stream", stream_.load()}});
}

Status DcChannel::send_text(std::string_view text) {
    return send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
}

Status DcChannel::send_binary(std::span<const std::uint8_t> data) { return send(data.data(), data.size(), true); }

Status DcChannel::send(const std::uint8_t* data, std::size_t len, bool binary) {
    if (!is_open()) return Error("data channel \"" + label() + "\" is not open");
    return pc_->send_message(self(), data, len, binary);
}

bool DcChannel::drained(std::uint64_t n) {
    const std::uint64_t before = buffered_.fetch_sub(n);
    const std::uint64_t after = before - n, thr = low_threshold();
    // True only on the crossing. With a threshold of 1000 and 1500 buffered, draining 600 gives
    // 900 and returns true; draining another 100 returns false.
    return before > thr && after <= thr;
}

void DcChannel::close() {
    // Runs once, and not at all if the channel has already closed.
    if (has_closed() || closing_.exchange(true)) return;
    pc_->close_channel(self());
}

}  // namespace detail::dc
}  // namespace common::rtc
