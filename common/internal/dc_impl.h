// Internals of the data-only peer connection (common/rtc_data.h).
//
// Threads: each connection has one thread running its GMainContext (libnice's sockets and
// timers, the DTLS retransmission timer); datagrams go up from there through DTLS into usrsctp.
// usrsctp runs one timer thread per process and calls back (packets out, socket upcalls) on
// whichever thread called into it; messages are handed to usrsctp on the agent's thread only.
// Every user callback is posted to the connection's strand.
//
// The socket is closed on the agent's thread, the one that feeds it what arrives: usrsctp frees
// it there while no packet of its association is being taken in.
//
// Locks: dtls_mu_ guards the DTLS session and is taken inside usrsctp's packet output, so nothing
// calls into usrsctp while holding it. send_mu_ and recv_mu_ serialise sends and reads; upcalls
// only try them (usrsctp may call an upcall from inside a send on the same thread) and leave a
// flag for the holder to go round once more. mu_ and the channels' locks are never held across
// a call into libnice, OpenSSL or usrsctp.
#pragma once

#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/rtc_data.h"
#include "rtc_impl.h"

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
// Test hook: each connection made after this sends messages up to `n` bytes (0: the negotiated
// limit), to show what a receiver does with a message larger than it advertised.
void set_send_limit(std::size_t n);

// ---- SDP (dc_sdp.cpp) ----

struct DataSdp {
    std::string ufrag, pwd;
    std::string fingerprint_alg;  // "sha-256"
    std::string fingerprint;      // "AB:CD:..."
    std::string setup;            // "actpass", "active", "passive"
    std::string mid = "0";
    std::uint16_t sctp_port = kSctpPort;
    std::optional<std::uint64_t> max_message_size;
    std::vector<std::string> candidates;  // "candidate:..."
    bool end_of_candidates = false;
};
// Refuses a description without fingerprint or ICE credentials, with an audio or video m-line,
// or whose data m-line has another protocol or is rejected.
Result<DataSdp> parse_data_sdp(const std::string& text);
std::string write_data_sdp(const DataSdp& d, std::uint64_t session_id);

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

class DcConn final : public PeerConnection, public std::enable_shared_from_this<DcConn> {
public:
    DcConn(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution);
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
    void start_dtls_role(bool client, const DataSdp& remote);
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
    std::optional<DataSdp> local_sdp_, remote_sdp_;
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
