// Internals of the peer connection (common/rtc/rtc.h, and its data-only flavour in
// common/rtc/data.h).
//
// Threads: each connection has one thread running its GMainContext (libnice's sockets and
// timers, the DTLS retransmission timer); datagrams go up from there through DTLS into usrsctp,
// or, for RTCP, through SRTP to the track. The track's packets go out from the thread that
// writes a sample, under dtls_mu_ (which also says whether the agent still sends).
// usrsctp runs one timer thread per process and calls back (packets out, socket upcalls) on
// whichever thread called into it; messages are handed to usrsctp on the agent's thread only.
// Every user callback is posted to the connection's strand.
//
// The socket is closed on the agent's thread, the one that feeds it what arrives: usrsctp frees
// it there while no packet of its association is being taken in.
//
// Locks: dtls_mu_ guards the DTLS session and is taken inside usrsctp's packet output, so nothing
// calls into usrsctp while holding it. The track's own lock may be held while taking dtls_mu_,
// never the other way round, and never inside mu_. send_mu_ and recv_mu_ serialise sends and reads; upcalls
// only try them (usrsctp may call an upcall from inside a send on the same thread) and leave a
// flag for the holder to go round once more. mu_ and the channels' locks are never held across
// a call into libnice, OpenSSL or usrsctp.
#pragma once

#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#include <glib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/rtc/data.h"
#include "common/rtc/detail/stack.h"
#include "common/rtc/rtcp.h"
#include "common/rtc/rtp.h"
#include "common/rtc/sdp.h"
#include "common/rtc/srtp.h"

typedef struct _NiceAgent NiceAgent;
struct socket;

namespace common::rtc::detail::dc {

inline constexpr const char* kLog = "common::rtc::data";
inline constexpr std::size_t kMaxMessage = 1048576;  // what we advertise and accept
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr int kSctpBuffer = 4 * 1024 * 1024;

// Test hook: each connection made after this drops its first `n` outgoing DTLS handshake
// datagrams.
void set_drop_handshake_datagrams(int n);
// Test hook: each connection made after this sends one datagram per message (false), as on a
// route that cannot segment, or lets the kernel cut runs of datagrams up (true, the default).
void set_udp_segmentation(bool on);
// Test hook: each connection made after this drops every `n`th RTP packet the first time it
// goes out (0: none), as a lossy path would; resent ones always go.
void set_drop_media_packets(int n);
// How many RTP packets every connection has resent for NACKs so far.
std::uint64_t media_packets_resent();
// Test hook: each connection made after this sends messages up to `n` bytes (0: the negotiated
// limit), to show what a receiver does with a message larger than it advertised.
void set_send_limit(std::size_t n);

// ---- descriptions (description.cpp) ----

// What the connection reads of a description: the transport of its first bundled m-line and
// the data m-line, if any.
struct TransportSdp {
    std::string ufrag, pwd;
    std::string fingerprint_alg;  // "sha-256"
    std::string fingerprint;      // "AB:CD:..."
    std::string setup;            // "actpass", "active", "passive"
    std::string mid = "0";        // the transport's m-line
    bool has_data = true;
    std::uint16_t sctp_port = kSctpPort;
    std::optional<std::uint64_t> max_message_size;
    std::vector<std::string> candidates;  // "candidate:..."
    bool end_of_candidates = false;
};
// Refuses a description without fingerprint (or with a weak one) or ICE credentials; with
// `data_only`, also one with an audio or video m-line, or whose data m-line has another
// protocol or is rejected.
Result<TransportSdp> read_transport(const sdp::Description& d, bool data_only);
Result<TransportSdp> parse_data_sdp(const std::string& text);
sdp::Description data_offer(const TransportSdp& local, std::uint64_t session_id);

// The H.264 payload an offer gets the track on.
struct MediaChoice {
    std::size_t mline = 0;
    int payload = 0;
    std::optional<int> playout_delay_id;
};
std::optional<MediaChoice> choose_media(const sdp::Description& offer);
struct AnswerMedia {
    std::optional<MediaChoice> choice;  // none: every media m-line is inactive
    std::uint32_t ssrc = 0;
    std::string cname, stream_id, track_id;
};
// Every m-line of the offer answered in one bundle: the data m-line, the track's video m-line
// (sendonly), the others inactive; rejected m-lines stay rejected.
sdp::Description answer_to(const sdp::Description& offer, const TransportSdp& local, const AnswerMedia& media,
                           std::uint64_t session_id);
// The text, with the candidates on the first m-line of the bundle.
std::string with_candidates(sdp::Description d, const std::vector<std::string>& candidates, bool end);

// ---- SCTP (sctp.cpp) ----

// What a data channel message's PPID says (RFC 8831); none for DCEP and unknown ones.
struct PayloadKind {
    bool binary;
    bool empty;  // sent as one zero byte that stands for nothing
};
std::optional<PayloadKind> payload_kind(std::uint32_t ppid);

// ---- DTLS (dc_dtls.cpp) ----

// "AB:CD:..." of `cert` with the digest named as in a=fingerprint ("sha-256"); nullopt for an
// unknown digest.
std::optional<std::string> cert_fingerprint(X509* cert, const std::string& alg);
// The process's certificate's SHA-256 fingerprint (made at first use).
const std::string& local_fingerprint();

// One DTLS 1.2 session over memory BIOs. Not thread-safe: the owner locks.
class Dtls {
public:
    using Send = std::function<void(const std::uint8_t* data, std::size_t len)>;
    enum class Step { Pending, Done, Failed };
    Dtls(bool client, Send send);
    ~Dtls();
    Dtls(const Dtls&) = delete;
    Dtls& operator=(const Dtls&) = delete;

    bool client() const { return client_; }
    bool done() const { return done_; }
    // Client: the first flight.
    Step start();
    // A datagram from the peer; the application records it carried go to `records`.
    Step feed(const std::uint8_t* data, std::size_t len, std::vector<std::vector<std::uint8_t>>& records);
    bool write(const std::uint8_t* data, std::size_t len);
    // The retransmission timer fired.
    Step timeout();
    // When the timer is due next; nullopt: no timer.
    std::optional<std::chrono::milliseconds> next_timeout() const;
    // The peer's certificate, owned by the caller (null before the handshake is done).
    X509* peer_certificate() const;
    // For the SRTP keys, once done.
    SSL* ssl() const { return ssl_; }
    void shutdown();

private:
    Step handshake();
    void flush();

    bool client_;
    Send send_;
    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    bool done_ = false;
    std::vector<std::uint8_t> plain_;
};

// ---- ICE (dc_ice.cpp) ----

// A libnice agent with one stream of one component, on a GMainContext and thread of its own.
class Ice {
public:
    struct Handlers {
        std::function<void(std::string candidate)> candidate;
        std::function<void()> gathering_done;
        std::function<void(unsigned state)> state;  // NiceComponentState
        std::function<void(const std::uint8_t* data, std::size_t len)> datagram;
    };
    Ice(Handlers h);
    ~Ice();
    Ice(const Ice&) = delete;
    Ice& operator=(const Ice&) = delete;

    bool ok() const { return agent_ != nullptr; }
    std::string ufrag() const { return ufrag_; }
    std::string pwd() const { return pwd_; }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    void set_controlling(bool controlling);
    // Before gather(): the servers the wrapper would hand webrtcbin.
    void use_servers(const std::vector<ChosenServer>& servers);
    void gather();
    void set_remote_credentials(const std::string& ufrag, const std::string& pwd);
    // False when libnice cannot take the candidate (e.g. an mDNS name, another component).
    bool add_remote_candidate(const std::string& text);
    void remote_gathering_done();
    // Not after stop(): the caller knows (the send path checks under its own lock).
    void send(const std::uint8_t* data, std::size_t len);
    // Enlarges the selected pair's UDP receive buffer.
    void grow_receive_buffer(int bytes);
    // Runs `f` once on the agent's thread after `ms` (0: at its next turn); the returned id
    // cancels it.
    unsigned schedule(std::chrono::milliseconds ms, std::function<void()> f);
    void cancel(unsigned id);
    // Runs `f` on the agent's thread and returns once it has run (in place when called there or
    // after stop()). Not while stop() runs on another thread: the owner calls both.
    void run_and_wait(const std::function<void()>& f);
    // Stops the thread; nothing is called back after it returns.
    void stop();

    struct Data;

private:
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::shared_mutex agent_mu_;  // held shared by calls from other threads, taken by stop()
    NiceAgent* agent_ = nullptr;
    unsigned stream_ = 0;
    std::string ufrag_, pwd_;
    Data* data_ = nullptr;
    std::thread thread_;
    bool stopped_ = false;
};

// ---- the connection and its channels (dc_connection.cpp, dc_sctp.cpp) ----

class DcConn;

class DcChannel final : public ChannelCore {
public:
    DcChannel(std::shared_ptr<DcConn> pc, std::string label, int stream);
    bool is_open() const override;
    Status send_text(std::string_view text) override;
    Status send_binary(std::span<const std::uint8_t> data) override;
    std::uint64_t buffered_amount() const override { return buffered_.load(); }
    void close() override;

    int stream() const { return stream_.load(); }
    void set_stream(int s) { stream_ = s; }
    bool closed() const { return has_closed(); }
    bool closing() const { return closing_.load() || has_closed(); }
    // On the strand.
    void opened();
    // Bytes handed to the connection's send path and not yet taken out of SCTP's send buffer.
    void add_buffered(std::uint64_t n) { buffered_ += n; }
    // True when the amount crossed the threshold downwards.
    bool drained(std::uint64_t n);

private:
    void post_to_connection(std::function<void()> f) override;
    bool connection_gone() const override;
    void closed_in_connection() override;
    void handled(std::size_t n) override;
    Status send(const std::uint8_t* data, std::size_t len, bool binary);
    std::shared_ptr<DcChannel> self() { return std::static_pointer_cast<DcChannel>(shared_from_this()); }

    std::shared_ptr<DcConn> pc_;
    std::atomic<int> stream_;
    std::atomic<bool> closing_{false};  // close() was called
    std::atomic<std::uint64_t> buffered_{0};
};

// The H.264 track: access units packetized (RFC 6184), protected with SRTP and sent on the
// connection's transport; what the viewer reports back (NACK, PLI, FIR) is answered from here.
class DcTrack final : public VideoTrack, public std::enable_shared_from_this<DcTrack> {
public:
    DcTrack(std::shared_ptr<DcConn> pc, std::string track_id, std::string stream_id);

    Status write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) override;
    Task<Result<std::size_t>> read_rtcp(std::span<std::uint8_t> buf) override;
    bool ended() const override;
    Task<void> wait_ended() override;

    const std::string& track_id() const { return track_id_; }
    const std::string& stream_id() const { return stream_id_; }
    const std::string& cname() const { return cname_; }
    std::uint32_t ssrc() const { return ssrc_; }
    // The remote offer is in: the payload the track goes out with, or none.
    void negotiated(std::optional<MediaChoice> choice);
    // On the strand: SRTP is up, the viewer gets the units from the latest IDR on at once.
    void connection_up();
    // On the strand: a PLI or FIR came in.
    void key_unit_requested();
    // On the agent's thread: a plain RTCP compound from the viewer, for read_rtcp.
    void rtcp_packet(std::span<const std::uint8_t> packet);
    // The protected packets still kept for these sequence numbers.
    std::vector<std::vector<std::uint8_t>> for_resend(const std::vector<std::uint16_t>& seqs);
    // A plain sender report for now, or none before the first packet.
    std::optional<std::vector<std::uint8_t>> sender_report();
    // Ends the RTCP reads and lets go of the kept units.
    void connection_ended();

private:
    enum class Link { Pending, Linked, NoPayload };
    struct Unit {
        std::vector<std::uint8_t> bytes;
        std::chrono::nanoseconds duration;
    };
    // Under mu_.
    Status push_locked(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration);
    Status catch_up_locked();

    std::shared_ptr<DcConn> pc_;
    const std::string track_id_, stream_id_, cname_;
    const std::uint32_t ssrc_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::uint32_t first_timestamp_;
    mutable std::mutex mu_;
    Link link_ = Link::Pending;
    std::optional<rtp::H264Packetizer> packetizer_;
    rtp::SendHistory history_;
    std::optional<std::chrono::nanoseconds> next_pts_, last_pts_;  // since start_
    // The units from the latest IDR on: what a viewer needs to decode the current picture.
    std::vector<Unit> since_key_;
    std::size_t since_key_bytes_ = 0;
    bool caught_up_ = false;  // the viewer has had them
    std::chrono::steady_clock::time_point last_catch_up_{};
    std::uint32_t packets_ = 0, octets_ = 0;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> last_sent_;  // when, timestamp
    std::vector<std::vector<std::uint8_t>> out_;
    using RtcpChan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;
    RtcpChan rtcp_;
};

class DcConn final : public PeerConnection, public std::enable_shared_from_this<DcConn> {
public:
    // `data_only`: refuses descriptions with media m-lines and takes no track.
    DcConn(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution, bool data_only);
    ~DcConn() override;
    Status start();
    void handles_gone();

    void on_local_candidate(std::function<void(std::optional<CandidateInit>)> cb) override;
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) override;
    Result<std::shared_ptr<VideoTrack>> add_h264_track(const std::string& track_id, const std::string& stream_id) override;
    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override;
    Task<Status> set_remote_description(const Description& d) override;
    Task<Result<Description>> create_offer() override;
    Task<Result<Description>> create_answer() override;
    Task<Status> set_local_description(const Description& d) override;
    Task<void> wait_gathering_complete() override;
    std::optional<Description> local_description() override;
    Task<Status> add_ice_candidate(const CandidateInit& c) override;
    ConnectionState connection_state() const override { return state_.get(); }
    void on_connection_state(std::function<void(ConnectionState)> cb) override { state_.on_change(std::move(cb)); }
    Task<void> wait_ended() override;
    void close() override;

    // For the channels.
    bool ended() const { return ended_.load(); }
    bool connected_once() const { return connected_once_.load(); }
    template <class F>
    void post(F&& f) {
        life_->run([&] { asio::post(strand_, std::forward<F>(f)); });
    }
    const Life& life() const { return life_; }
    asio::io_context::executor_type io_executor() { return io_.get_executor(); }
    Status send_message(const std::shared_ptr<DcChannel>& ch, const std::uint8_t* data, std::size_t len, bool binary);
    void close_channel(const std::shared_ptr<DcChannel>& ch);
    // A channel's handler took a message of `n` bytes: reading resumes below the bound.
    void consumed(std::size_t n);
    // A channel closed (on the strand): the connection ends when it was the last open one.
    void channel_closed();

    // For the track: whether SRTP is up, and the packets' way out (protected in place).
    bool media_up() const { return srtp_up_.load(); }
    Status protect_rtp(std::vector<std::uint8_t>& packet);
    // `fresh`: first sends, which the loss hook may drop.
    void send_media(const std::vector<std::vector<std::uint8_t>>& packets, bool fresh = false);

    // From usrsctp (dc_sctp.cpp).
    int sctp_output(void* buf, std::size_t len);
    void sctp_upcall();

private:
    using State = ConnectionState;
    struct Outgoing {
        std::uint16_t stream;
        std::uint32_t ppid;  // 0: reset the stream
        std::string data;
        std::shared_ptr<DcChannel> ch;  // null for DCEP
    };
    struct InFlight {
        std::shared_ptr<DcChannel> ch;
        std::uint64_t bytes;
    };

    // ICE and DTLS, on the agent's thread (dc_connection.cpp).
    void ice_state(unsigned st);
    void datagram(const std::uint8_t* data, std::size_t len);
    void send_datagram(const std::uint8_t* data, std::size_t len);
    void start_handshake();
    bool dtls_step_locked(Dtls::Step step);
    void arm_dtls_timer_locked();
    void dtls_timer();
    bool check_fingerprint_locked();

    // SCTP (dc_sctp.cpp).
    void sctp_start();
    void sctp_up();
    void read_ready();
    void handle_notification(const std::uint8_t* data, std::size_t len);
    void handle_message(std::uint16_t stream, std::uint32_t ppid, std::string data);
    void handle_dcep(std::uint16_t stream, const std::string& data);
    void stream_reset(std::uint16_t stream);
    Status queue_out(Outgoing o);
    void flush();
    void schedule_flush();
    void flush_locked(std::vector<std::shared_ptr<DcChannel>>& low);
    void account_locked(std::vector<std::shared_ptr<DcChannel>>& low);
    void retry_flush_later();
    int next_stream_locked(bool client);
    void open_channel(const std::shared_ptr<DcChannel>& ch);
    bool sctp_idle();
    void sctp_release();

    // Negotiation and the end (dc_connection.cpp).
    Task<void> apply_ice();
    Task<Status> set_description(const Description& d, bool local);
    TransportSdp local_transport(const std::string& setup, const std::string& mid) const;
    void start_dtls_role(bool client, const TransportSdp& remote);
    // Media (track.cpp), on the agent's thread.
    void srtp_start_locked();
    void rtcp_in(std::uint8_t* data, std::size_t len);
    void send_sender_report();
    void add_remote_candidates(const std::vector<std::string>& cands, bool end);
    void local_candidate(std::string text);
    void gathering_done();
    void set_state(State s);
    void fail(const char* why);
    void mark_ended(const char* why);
    void ended_on_strand();
    Task<void> linger_and_release();
    void release();
    std::optional<std::chrono::steady_clock::time_point> early_gathering_end_locked() const;

    asio::io_context& io_;
    Life life_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::vector<IceUrl> urls_;
    std::shared_ptr<HostResolution> resolution_;
    std::chrono::steady_clock::time_point resolve_deadline_;
    std::atomic<bool> ice_applied_{false};
    std::unique_ptr<Ice> ice_;
    const std::uint64_t session_id_;
    const int drop_handshake_;
    const std::size_t send_limit_;

    StateReport state_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> connected_once_{false};
    std::atomic<bool> have_remote_{false};
    std::atomic<bool> released_{false};
    Event ended_event_;

    // DTLS.
    std::mutex dtls_mu_;
    std::unique_ptr<Dtls> dtls_;
    std::string remote_fp_alg_, remote_fp_;
    unsigned dtls_timer_ = 0;
    int dropped_ = 0;
    bool dtls_started_ = false;
    bool ice_gone_ = false;  // the agent is stopping: nothing more is sent through it
    std::atomic<bool> ice_up_{false};
    std::atomic<bool> dtls_up_{false};
    std::vector<std::vector<std::uint8_t>> records_;  // the agent's thread only

    // Media: the track (answerer only) and SRTP, set up once DTLS is.
    const bool data_only_;
    std::shared_ptr<DcTrack> track_;
    std::unique_ptr<srtp::Session> srtp_;  // set once under dtls_mu_, before srtp_up_
    std::atomic<bool> srtp_up_{false};
    std::vector<std::uint8_t> rtcp_buf_;  // the agent's thread only
    const int drop_media_;
    std::uint64_t media_sent_ = 0;  // under dtls_mu_
    bool media_negotiated_ = false;  // under dtls_mu_: an RTP m-line is in the bundle

    // SCTP: the socket and its id in the registry of associations.
    std::atomic<struct socket*> sock_{nullptr};
    std::shared_mutex upcall_mu_;  // held shared by an upcall using the socket; closing waits for it
    std::uintptr_t sctp_id_ = 0;
    std::atomic<bool> sctp_established_{false};
    std::atomic<bool> sctp_lost_{false};  // the peer aborted or shut down
    std::atomic<bool> dtls_client_{false};
    std::atomic<std::uint64_t> remote_max_message_{65536};

    // Sending: the queue (queue_mu_) is handed to usrsctp by whoever holds send_mu_.
    std::mutex queue_mu_;
    std::deque<Outgoing> pending_;
    std::uint64_t pending_bytes_ = 0;
    std::atomic<bool> idle_{true};  // nothing queued nor in SCTP's send buffer
    std::mutex send_mu_;
    std::atomic<bool> send_again_{false};
    std::atomic<bool> flush_scheduled_{false};
    std::deque<InFlight> inflight_;
    std::uint64_t inflight_total_ = 0;
    std::atomic<int> resets_out_{0};  // our stream resets not yet answered

    std::mutex recv_mu_;
    std::atomic<bool> recv_again_{false};
    std::vector<std::uint8_t> recv_buf_;
    std::string partial_;  // a message arriving in pieces
    std::string notification_;
    bool oversize_ = false;
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<bool> read_paused_{false};

    // Gathering.
    std::atomic<int> candidates_posted_{0};
    Bell gather_bell_;

    mutable std::mutex mu_;
    std::optional<TransportSdp> local_sdp_, remote_sdp_;
    std::optional<sdp::Description> local_desc_, remote_desc_;
    std::string local_type_;
    bool offerer_ = false;
    std::vector<std::string> local_candidates_;
    bool gathered_ = false;
    int candidates_run_ = 0;
    std::chrono::steady_clock::time_point last_candidate_{};
    std::optional<std::chrono::steady_clock::time_point> local_set_at_;
    std::vector<std::pair<const IceUrl*, std::shared_ptr<ServerProbe>>> probes_;
    std::shared_ptr<DcConn> self_;
    std::vector<std::shared_ptr<DcChannel>> channels_;  // every channel it had
    std::set<std::uint16_t> reset_streams_;  // our outgoing resets whose peer's reset is still to come
    std::function<void(std::optional<CandidateInit>)> candidate_cb_;
    std::function<void(std::shared_ptr<DataChannel>)> channel_cb_;
};

}  // namespace common::rtc::detail::dc
