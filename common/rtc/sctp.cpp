// SCTP over DTLS with usrsctp, and the data channels on it (DCEP).
//
// One usrsctp instance per process, started without threads of its own (no raw sockets): one
// thread of ours drives its timers. Each connection has a one-to-one AF_CONN socket whose
// address is the connection's id in a registry, so that a packet or upcall for a connection
// that has gone finds nothing.
#include <usrsctp.h>

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

#include "common/os/os.h"
#include "common/rtc/detail/connection.h"
#include "common/core/log.h"

namespace common::rtc::detail::dc {

namespace {

// Not in usrsctp.h, answered by usrsctp: the bytes queued for sending and not yet acknowledged.
constexpr int kGetSndbufUse = 0x00001101;  // SCTP_GET_SNDBUF_USE
struct SctpSockstat {
    sctp_assoc_t ss_assoc_id;
    std::uint32_t ss_total_sndbuf;
    std::uint32_t ss_total_recv_buf;
};

constexpr std::uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinary = 53, kPpidStringEmpty = 56,
                        kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;
constexpr std::uint16_t kStreams = 1024;
constexpr std::size_t kRecvQueueBound = 8 * 1024 * 1024;  // read no more while this much waits for handlers
constexpr std::size_t kSendQueueBound = 64 * 1024 * 1024;
constexpr std::size_t kRecvChunk = 64 * 1024;

struct Registry {
    std::mutex mu;
    std::uintptr_t next = 1;
    std::map<std::uintptr_t, std::weak_ptr<DcConn>> conns;
};
Registry& registry() {
    static auto* r = new Registry;  // usrsctp's timer thread may use it until the process ends
    return *r;
}

// A connection as usrsctp's callbacks hold it. They run inside usrsctp, which may be working on
// the connection's own socket: its last reference is let go on the connection's strand instead,
// or closing the socket would free it under usrsctp's feet.
class Held {
public:
    explicit Held(std::shared_ptr<DcConn> c) : c_(std::move(c)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (c_ && c_.use_count() == 1) {
            DcConn* raw = c_.get();
            raw->post([c = std::move(c_)] {});
        }
    }
    explicit operator bool() const { return c_ != nullptr; }
    DcConn* operator->() const { return c_.get(); }

private:
    std::shared_ptr<DcConn> c_;
};

Held find(void* addr) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.conns.find(reinterpret_cast<std::uintptr_t>(addr));
    return Held(it == r.conns.end() ? nullptr : it->second.lock());
}

int conn_output(void* addr, void* buf, std::size_t len, std::uint8_t, std::uint8_t) {
    Held c = find(addr);
    if (!c) return -1;
    // DTLS protects the packet: usrsctp leaves the checksum to us and checks none on input
    if (len >= 12) {
        auto* crc = static_cast<std::uint8_t*>(buf) + 8;
        std::memset(crc, 0, 4);
        std::uint32_t v = usrsctp_crc32c(buf, len);
        std::memcpy(crc, &v, 4);
    }
    return c->sctp_output(buf, len);
}

void upcall(struct socket*, void* arg, int) {
    if (Held c = find(arg)) c->sctp_upcall();
}

void start_usrsctp() {
    static std::once_flag once;
    std::call_once(once, [] {
        usrsctp_init_nothreads(0, conn_output, nullptr);
        usrsctp_sysctl_set_sctp_sendspace(kSctpBuffer);
        usrsctp_sysctl_set_sctp_recvspace(kSctpBuffer);
        usrsctp_enable_crc32c_offload();
        std::thread([] {
            os::name_this_thread("rtc-sctp-timer");
            auto last = std::chrono::steady_clock::now();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto now = std::chrono::steady_clock::now();
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
                last += ms;
                usrsctp_handle_timers(static_cast<std::uint32_t>(ms.count()));
            }
        }).detach();
    });
}

template <class T>
bool setopt(struct socket* s, int level, int name, const T& v, const char* what) {
    if (usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0) return true;
    log::warn(kLog, "SCTP socket option refused", {{"option", what}, {"e", std::strerror(errno)}});
    return false;
}

std::string dcep_open(const std::string& label) {
    std::string m(12, '\0');
    m[0] = static_cast<char>(kDcepOpen);
    m[1] = 0x00;  // reliable, ordered
    m[2] = 0x01;  // priority 256: normal
    m[8] = static_cast<char>(label.size() >> 8);
    m[9] = static_cast<char>(label.size() & 0xff);
    return m + label;
}

}  // namespace

// ---- set-up, on the agent's thread once DTLS is up ----

void DcConn::sctp_start() {
    start_usrsctp();
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        sctp_id_ = r.next++;
        r.conns[sctp_id_] = weak_from_this();
    }
    void* addr = reinterpret_cast<void*>(sctp_id_);
    usrsctp_register_address(addr);
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!s) {
        log::warn(kLog, "SCTP socket not made", {{"e", std::strerror(errno)}});
        fail("SCTP socket");
        return;
    }
    recv_buf_.resize(kRecvChunk);
    usrsctp_set_non_blocking(s, 1);
    setopt(s, SOL_SOCKET, SO_LINGER, linger{1, 0}, "SO_LINGER");  // closing aborts: the peer hears it at once
    setopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1, "SCTP_RECVRCVINFO");
    setopt(s, IPPROTO_SCTP, SCTP_NODELAY, 1, "SCTP_NODELAY");
    setopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, sctp_assoc_value{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ},
           "SCTP_ENABLE_STREAM_RESET");
    for (std::uint16_t ev : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT})
        setopt(s, IPPROTO_SCTP, SCTP_EVENT, sctp_event{SCTP_FUTURE_ASSOC, ev, 1}, "SCTP_EVENT");
    setopt(s, IPPROTO_SCTP, SCTP_INITMSG, sctp_initmsg{kStreams, kStreams, 0, 0}, "SCTP_INITMSG");
    setopt(s, SOL_SOCKET, SO_SNDBUF, kSctpBuffer, "SO_SNDBUF");
    setopt(s, SOL_SOCKET, SO_RCVBUF, kSctpBuffer, "SO_RCVBUF");
    sctp_paddrparams pp{};
    pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    pp.spp_pathmtu = kMaxDatagram;
    setopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp, "SCTP_PEER_ADDR_PARAMS");
    usrsctp_set_upcall(s, upcall, addr);

    std::uint16_t remote_port = kSctpPort;
    {
        std::lock_guard lk(mu_);
        if (remote_sdp_) remote_port = remote_sdp_->sctp_port;
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = boost::endian::native_to_big<std::uint16_t>(kSctpPort);
    local.sconn_addr = addr;
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        log::warn(kLog, "SCTP bind failed", {{"e", std::strerror(errno)}});
        usrsctp_close(s);
        fail("SCTP bind");
        return;
    }
    sock_ = s;
    sockaddr_conn remote = local;
    remote.sconn_port = boost::endian::native_to_big<std::uint16_t>(remote_port);
    // both sides connect at once, as WebRTC does
    if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS) {
        log::warn(kLog, "SCTP connect failed", {{"e", std::strerror(errno)}});
        fail("SCTP connect");
    }
}

int DcConn::sctp_output(void* buf, std::size_t len) {
    std::lock_guard lk(dtls_mu_);
    if (!dtls_ || !dtls_up_ || ice_gone_) return -1;
    return dtls_->write(static_cast<const std::uint8_t*>(buf), len) ? 0 : -1;
}

void DcConn::sctp_upcall() {
    std::shared_lock gate(upcall_mu_);
    struct socket* s = sock_.load();
    if (!s) return;
    const int ev = usrsctp_get_events(s);
    if (ev & SCTP_EVENT_READ) read_ready();
    if ((ev & SCTP_EVENT_WRITE) && !idle_.load()) flush();
}

void DcConn::sctp_release() {
    struct socket* s;
    {
        // nobody is inside a send or a read of this socket
        std::scoped_lock lk(send_mu_, recv_mu_);
        s = sock_.exchange(nullptr);
    }
    if (s) {
        usrsctp_set_upcall(s, nullptr, nullptr);
        // an upcall that took the socket before it was let go (usrsctp's timer thread) is done with it
        { std::unique_lock gate(upcall_mu_); }
        usrsctp_close(s);
    }
    if (sctp_id_) {
        usrsctp_deregister_address(reinterpret_cast<void*>(sctp_id_));
        auto& r = registry();
        std::lock_guard lk(r.mu);
        r.conns.erase(sctp_id_);
    }
}

// ---- receiving ----

// Reads what usrsctp holds, one caller at a time; a caller that finds it busy leaves it to the
// holder, who goes round once more.
void DcConn::read_ready() {
    recv_again_ = true;
    while (recv_again_.load()) {
        if (!recv_mu_.try_lock()) return;
        recv_again_ = false;
        struct socket* s = sock_.load();
        while (s && !read_paused_.load()) {
            sctp_rcvinfo info{};
            socklen_t infolen = sizeof info;
            sockaddr_conn from{};
            socklen_t fromlen = sizeof from;
            unsigned infotype = 0;
            int flags = 0;
            ssize_t n = usrsctp_recvv(s, recv_buf_.data(), recv_buf_.size(), reinterpret_cast<sockaddr*>(&from), &fromlen,
                                      &info, &infolen, &infotype, &flags);
            if (n < 0) {
                if (errno != EWOULDBLOCK && errno != EAGAIN) log::debug(kLog, "SCTP read failed", {{"e", std::strerror(errno)}});
                break;
            }
            if (n == 0) {
                sctp_lost_ = true;
                mark_ended("SCTP association closed");
                break;
            }
            const auto* p = recv_buf_.data();
            const auto len = static_cast<std::size_t>(n);
            if (flags & MSG_NOTIFICATION) {
                if (notification_.size() + len <= kRecvChunk) notification_.append(reinterpret_cast<const char*>(p), len);
                if (flags & MSG_EOR) {
                    handle_notification(reinterpret_cast<const std::uint8_t*>(notification_.data()), notification_.size());
                    notification_.clear();
                }
                continue;
            }
            const std::uint16_t stream = info.rcv_sid;
            const std::uint32_t ppid = boost::endian::big_to_native<std::uint32_t>(info.rcv_ppid);
            if (!oversize_ && partial_.size() + len > kMaxMessage) {
                // nothing the peer sends sizes a buffer beyond the advertised limit
                oversize_ = true;
                std::string().swap(partial_);
                log::warn(kLog, "data channel message larger than 1 MiB: closing the channel", {{"stream", stream}});
                std::shared_ptr<DcChannel> ch;
                {
                    std::lock_guard lk(mu_);
                    for (auto& c : channels_)
                        if (c->stream() == stream && !c->closed()) ch = c;
                }
                if (ch) ch->close();
            }
            if (!oversize_) {
                if ((flags & MSG_EOR) && partial_.empty()) {
                    handle_message(stream, ppid, std::string(reinterpret_cast<const char*>(p), len));
                    continue;
                }
                if (partial_.size() + len > partial_.capacity())
                    partial_.reserve(std::min(kMaxMessage, std::max(partial_.capacity() * 2, partial_.size() + len)));
                partial_.append(reinterpret_cast<const char*>(p), len);
            }
            if (flags & MSG_EOR) {
                if (!oversize_) handle_message(stream, ppid, std::exchange(partial_, std::string()));
                oversize_ = false;
            }
        }
        recv_mu_.unlock();
    }
}

void DcConn::consumed(std::size_t n) {
    const std::size_t left = queued_bytes_.fetch_sub(n) - n;
    if (read_paused_.load() && left < kRecvQueueBound / 2) {
        read_paused_ = false;
        read_ready();
    }
}

void DcConn::handle_notification(const std::uint8_t* data, std::size_t len) {
    if (len < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification n{};
    std::memcpy(&n, data, std::min(len, sizeof n));
    switch (n.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            log::debug(kLog, "SCTP association", {{"state", n.sn_assoc_change.sac_state}});
            if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) sctp_up();
            else if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                     n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
                sctp_lost_ = true;
                mark_ended("SCTP association closed");
            }
            break;
        case SCTP_STREAM_RESET_EVENT: {
            const auto& e = n.sn_strreset_event;
            const std::size_t count = (std::min<std::size_t>(e.strreset_length, len) - sizeof(sctp_stream_reset_event)) / 2;
            const std::size_t base = offsetof(sctp_stream_reset_event, strreset_stream_list);
            for (std::size_t i = 0; i < count && base + 2 * i + 2 <= len; ++i) {
                std::uint16_t sid;
                std::memcpy(&sid, data + base + 2 * i, 2);
                if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
                    if (!(e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) stream_reset(sid);
                } else if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
                    if (resets_out_.load() > 0) --resets_out_;
                }
            }
            break;
        }
        case SCTP_SEND_FAILED_EVENT: log::debug(kLog, "SCTP send failed", {{"error", n.sn_send_failed_event.ssfe_error}}); break;
        default: break;
    }
}

// The association is up: the channels made so far get their streams and are announced.
void DcConn::sctp_up() {
    std::vector<std::shared_ptr<DcChannel>> to_open;
    {
        std::lock_guard lk(mu_);
        sctp_established_ = true;
        for (auto& c : channels_) {
            if (c->stream() >= 0 || c->closed()) continue;
            c->set_stream(next_stream_locked(dtls_client_));
            if (c->stream() >= 0) to_open.push_back(c);
        }
    }
    for (auto& c : to_open) open_channel(c);
}

// Streams by DTLS role: the client's are even, the server's odd.
int DcConn::next_stream_locked(bool client) {
    for (int sid = client ? 0 : 1; sid < kStreams; sid += 2) {
        bool used = reset_streams_.count(static_cast<std::uint16_t>(sid)) > 0;
        for (auto& c : channels_)
            if (c->stream() == sid && !c->closed()) used = true;
        if (!used) return sid;
    }
    log::warn(kLog, "no free SCTP stream for a data channel");
    return -1;
}

void DcConn::open_channel(const std::shared_ptr<DcChannel>& ch) {
    (void)queue_out(Outgoing{static_cast<std::uint16_t>(ch->stream()), kPpidDcep, dcep_open(ch->label()), nullptr});
}

std::optional<PayloadKind> payload_kind(std::uint32_t ppid) {
    switch (ppid) {
        case 51: return PayloadKind{false, false};
        case 52: return PayloadKind{true, false};  // binary partial (deprecated)
        case 53: return PayloadKind{true, false};
        case 54: return PayloadKind{false, false};  // string partial (deprecated)
        case 56: return PayloadKind{false, true};
        case 57: return PayloadKind{true, true};
        default: return std::nullopt;
    }
}

void DcConn::handle_message(std::uint16_t stream, std::uint32_t ppid, std::string data) {
    if (ppid == kPpidDcep) {
        handle_dcep(stream, data);
        return;
    }
    std::shared_ptr<DcChannel> ch;
    {
        std::lock_guard lk(mu_);
        for (auto& c : channels_)
            if (c->stream() == stream && !c->closing()) ch = c;
    }
    if (!ch) {  // closed here, or never opened
        log::debug(kLog, "message on a stream without a channel", {{"stream", stream}});
        return;
    }
    bool binary;
    const auto kind = payload_kind(ppid);
    if (!kind) {
        log::debug(kLog, "message with an unknown PPID", {{"ppid", ppid}});
        return;
    }
    binary = kind->binary;
    if (kind->empty) data.clear();
    // data before the acknowledgement: the peer has taken the channel
    if (!ch->is_open()) post([ch] { ch->opened(); });
    const std::size_t n = data.size();
    if (queued_bytes_.fetch_add(n) + n > kRecvQueueBound) read_paused_ = true;
    ch->push_message(std::move(data), binary);
}

void DcConn::handle_dcep(std::uint16_t stream, const std::string& m) {
    if (m.empty()) return;
    const auto type = static_cast<std::uint8_t>(m[0]);
    if (type == kDcepAck) {
        std::shared_ptr<DcChannel> ch;
        {
            std::lock_guard lk(mu_);
            for (auto& c : channels_)
                if (c->stream() == stream && !c->closed()) ch = c;
        }
        if (ch) post([ch] { ch->opened(); });
        return;
    }
    if (type != kDcepOpen || m.size() < 12) return;
    const auto u8 = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(m[i])); };
    const std::size_t label_len = (u8(8) << 8) | u8(9), proto_len = (u8(10) << 8) | u8(11);
    if (12 + label_len + proto_len > m.size()) {
        log::debug(kLog, "DCEP open does not parse");
        return;
    }
    if ((stream % 2 == 0) == dtls_client_.load()) {
        log::debug(kLog, "DCEP open on a stream of ours", {{"stream", stream}});
        return;
    }
    auto ch = std::make_shared<DcChannel>(shared_from_this(), m.substr(12, label_len), stream);
    {
        std::lock_guard lk(mu_);
        if (ended()) return;
        for (auto& c : channels_)
            if (c->stream() == stream && !c->closed()) return;  // a repeated open
        channels_.push_back(ch);
    }
    (void)queue_out(Outgoing{stream, kPpidDcep, std::string(1, static_cast<char>(kDcepAck)), nullptr});
    post([self = shared_from_this(), ch] {
        std::function<void(std::shared_ptr<DataChannel>)> cb;
        {
            std::lock_guard lk(self->mu_);
            cb = self->channel_cb_;
        }
        if (cb) cb(ch);
        ch->opened();
    });
}

// The peer reset its outgoing stream: the channel is closed; ours follows unless it went first.
void DcConn::stream_reset(std::uint16_t stream) {
    std::shared_ptr<DcChannel> ch;
    bool ours_sent;
    {
        std::lock_guard lk(mu_);
        ours_sent = reset_streams_.erase(stream) > 0;
        for (auto& c : channels_)
            if (c->stream() == stream && !c->closed()) ch = c;
    }
    if (!ours_sent) (void)queue_out(Outgoing{stream, 0, {}, ch});
    if (ch) post([ch] { ch->fire_closed(); });
}

void DcConn::close_channel(const std::shared_ptr<DcChannel>& ch) {
    const int sid = ch->stream();
    if (sid >= 0 && sock_.load()) {
        {
            std::lock_guard lk(mu_);
            reset_streams_.insert(static_cast<std::uint16_t>(sid));
        }
        (void)queue_out(Outgoing{static_cast<std::uint16_t>(sid), 0, {}, ch});
    }
    post([ch] { ch->fire_closed(); });
}

// ---- sending ----

Status DcConn::send_message(const std::shared_ptr<DcChannel>& ch, const std::uint8_t* data, std::size_t len, bool binary) {
    if (len > remote_max_message_.load())
        return Error("data channel \"" + ch->label() + "\": message larger than the negotiated limit of " +
                     std::to_string(remote_max_message_.load()) + " bytes");
    if (!sock_.load() || ch->stream() < 0) return Error("data channel \"" + ch->label() + "\" is not open");
    Outgoing o{static_cast<std::uint16_t>(ch->stream()),
               binary ? (len ? kPpidBinary : kPpidBinaryEmpty) : (len ? kPpidString : kPpidStringEmpty),
               len ? std::string(reinterpret_cast<const char*>(data), len) : std::string(1, '\0'), ch};
    return queue_out(std::move(o));
}

Status DcConn::queue_out(Outgoing o) {
    {
        std::lock_guard lk(queue_mu_);
        if (pending_bytes_ + o.data.size() > kSendQueueBound) return Error("data channel send queue full");
        pending_bytes_ += o.data.size();
        if (o.ch) o.ch->add_buffered(o.data.size());
        pending_.push_back(std::move(o));
        idle_ = false;
    }
    flush();
    return ok();
}

// Sending happens on the agent's thread only: there usrsctp also takes the acknowledgements in,
// so nothing else contends for its locks or for DTLS, and the messages queued meanwhile go out
// in one run.
void DcConn::flush() {
    if (!ice_->on_thread()) {
        schedule_flush();
        return;
    }
    send_again_ = true;
    while (send_again_.load()) {
        if (!send_mu_.try_lock()) return;  // the holder goes round again
        send_again_ = false;
        std::vector<std::shared_ptr<DcChannel>> low;
        flush_locked(low);
        send_mu_.unlock();
        for (auto& c : low) post([c] { c->fire_low(); });
    }
}

void DcConn::schedule_flush() {
    if (flush_scheduled_.exchange(true)) return;
    std::weak_ptr<DcConn> weak = weak_from_this();
    ice_->schedule(std::chrono::milliseconds(0), [weak] {
        if (auto self = weak.lock()) {
            self->flush_scheduled_ = false;
            self->flush();
        }
    });
}

// Hands the queue to usrsctp until its send buffer is full (send_mu_ held).
void DcConn::flush_locked(std::vector<std::shared_ptr<DcChannel>>& low) {
    struct socket* s = sock_.load();
    if (!s) return;
    account_locked(low);
    for (;;) {
        Outgoing* o;
        {
            std::lock_guard lk(queue_mu_);
            if (pending_.empty()) break;
            o = &pending_.front();  // only this holder pops; pushes at the back leave it in place
        }
        bool sent = true;
        if (o->ppid == 0 && o->ch && o->ch->buffered_amount() > 0) {
            // usrsctp holds a reset back while the stream has data in flight, and may not come
            // back to it: ask once everything sent on it is acknowledged
            break;
        }
        if (o->ppid == 0) {
            std::uint8_t buf[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
            auto* rs = reinterpret_cast<sctp_reset_streams*>(buf);
            rs->srs_assoc_id = SCTP_ALL_ASSOC;
            rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
            rs->srs_number_streams = 1;
            std::memcpy(buf + sizeof(sctp_reset_streams), &o->stream, sizeof o->stream);
            if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) == 0) {
                log::debug(kLog, "SCTP stream reset", {{"stream", o->stream}});
                ++resets_out_;
            } else if (errno == EALREADY || errno == EBUSY || errno == EAGAIN) {
                log::debug(kLog, "SCTP stream reset: later", {{"stream", o->stream}, {"e", std::strerror(errno)}});
                retry_flush_later();
                break;  // one reset at a time: later
            } else {
                log::debug(kLog, "SCTP stream reset refused", {{"stream", o->stream}, {"e", std::strerror(errno)}});
            }
        } else {
            sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = o->stream;
            spa.sendv_sndinfo.snd_ppid = boost::endian::native_to_big<std::uint32_t>(o->ppid);
            spa.sendv_sndinfo.snd_flags = SCTP_EOR;
            ssize_t r = usrsctp_sendv(s, o->data.data(), o->data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            if (r < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) break;  // the upcall says when there is room
            if (r < 0) {
                sent = false;
                log::warn(kLog, "SCTP send failed", {{"stream", o->stream}, {"e", std::strerror(errno)}});
            }
        }
        Outgoing done;
        {
            std::lock_guard lk(queue_mu_);
            done = std::move(pending_.front());
            pending_.pop_front();
            pending_bytes_ -= done.data.size();
        }
        if (done.ppid == 0) continue;
        if (sent) {
            inflight_.push_back(InFlight{done.ch, done.data.size()});
            inflight_total_ += done.data.size();
        } else if (done.ch && done.ch->drained(done.data.size())) {
            low.push_back(done.ch);
        }
    }
    account_locked(low);
    std::lock_guard lk(queue_mu_);
    idle_ = pending_.empty() && inflight_total_ == 0;
}

// What left SCTP's send buffer since last time comes off the channels' buffered amounts,
// in the order it was sent.
void DcConn::account_locked(std::vector<std::shared_ptr<DcChannel>>& low) {
    struct socket* s = sock_.load();
    if (!s || inflight_total_ == 0) return;
    SctpSockstat st{};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(s, IPPROTO_SCTP, kGetSndbufUse, &st, &len) != 0) return;
    // it counts a few bytes of its own beside ours while messages wait in the stream queues
    std::uint64_t in_sctp = st.ss_total_sndbuf;
    if (in_sctp >= inflight_total_) {
        sctp_status ss{};
        len = sizeof ss;
        if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &ss, &len) != 0 || ss.sstat_unackdata || ss.sstat_penddata) return;
        in_sctp = 0;  // every chunk acknowledged
    }
    std::uint64_t gone = inflight_total_ - in_sctp;
    inflight_total_ = in_sctp;
    while (gone && !inflight_.empty()) {
        auto& f = inflight_.front();
        const std::uint64_t take = std::min(gone, f.bytes);
        f.bytes -= take;
        gone -= take;
        if (f.ch && f.ch->drained(take)) low.push_back(f.ch);
        if (f.bytes == 0) inflight_.pop_front();
    }
}

void DcConn::retry_flush_later() {
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(20));
    std::weak_ptr<DcConn> weak = weak_from_this();
    life_->run([&] {
        timer->async_wait([weak, timer](boost::system::error_code) {
            if (auto self = weak.lock()) self->flush();
        });
    });
}

bool DcConn::sctp_idle() {
    if (!sock_.load() || sctp_lost_.load()) return true;
    flush();
    std::lock_guard lk(queue_mu_);
    return idle_.load() && resets_out_.load() == 0;
}

}  // namespace common::rtc::detail::dc
