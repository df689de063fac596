// libnice for the connection: one agent, one stream of one component, on a
// GMainContext and thread of its own per connection (a slow connection never holds up another,
// and the sender's agent thread is the throughput limit, so connections get a core each).
// On a plain UDP pair the datagrams of one turn of that thread go straight to the pair's socket
// in one sendmmsg, runs of one size as segmented sends; relayed and TCP pairs go through libnice.
#include <nice/agent.h>
#ifdef __linux__
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#endif

#include <array>
#include <condition_variable>
#include <cstring>

#include "common/os/os.h"
#include "common/rtc/detail/connection.h"
#include "common/core/log.h"

namespace common::rtc::detail::dc {

namespace {
constexpr std::size_t kBatchDatagrams = 64;  // the kernel's limit of segments per send
constexpr std::size_t kSegmentBytes = 60000;  // one segmented send stays within a UDP datagram
std::atomic<bool> g_segmentation{true};
}  // namespace

void set_udp_segmentation(bool on) { g_segmentation = on; }

struct Ice::Data {
    Handlers h;
    std::mutex mu;
    unsigned next_id = 1;
    std::map<unsigned, GSource*> timers;
    NiceAgent* agent = nullptr;
    unsigned stream = 0;
    GMainContext* ctx = nullptr;

    // The agent's thread only. What it sends in one turn of its loop (libnice reads every
    // datagram waiting, and each may set off SCTP packets) goes out together before the loop
    // waits again, in few system calls.
    GSource* flusher = nullptr;
    std::vector<std::uint8_t> batch;
    std::vector<std::uint32_t> sizes;
    // The selected pair when it is plain UDP (not relayed, not TCP): its socket and the peer's
    // address, so that a batch needs libnice for nothing.
    GSocket* direct = nullptr;
#ifdef __linux__
    sockaddr_storage to{};
    socklen_t to_len = 0;
#endif
    bool segmentation = true;  // UDP_SEGMENT, until the route refuses it

    void send_batch();
    void send_direct();
    void use_selected_pair();
};

namespace {

// A source that never fires: the loop asks it whether it is ready before it waits, which is
// when the turn's batch goes out.
struct Flusher {
    GSource source;
    Ice::Data* data;
};
GSourceFuncs flusher_funcs = {
    [](GSource* s, gint* timeout) -> gboolean {
        *timeout = -1;
        reinterpret_cast<Flusher*>(s)->data->send_batch();
        return FALSE;
    },
    [](GSource*) -> gboolean { return FALSE; },
    [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    nullptr, nullptr, nullptr};

void cb_candidate(NiceAgent* agent, NiceCandidate* c, gpointer d) {
    auto* data = static_cast<Ice::Data*>(d);
    if (c->component_id != 1) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    if (!sdp) return;
    std::string text = sdp;
    g_free(sdp);
    if (text.starts_with("a=")) text.erase(0, 2);
    if (data->h.candidate) data->h.candidate(std::move(text));
}

void cb_gathering_done(NiceAgent*, guint, gpointer d) {
    auto* data = static_cast<Ice::Data*>(d);
    if (data->h.gathering_done) data->h.gathering_done();
}

void cb_state(NiceAgent*, guint, guint component, guint state, gpointer d) {
    auto* data = static_cast<Ice::Data*>(d);
    if (component == 1 && data->h.state) data->h.state(state);
}

void cb_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer d) {
    auto* data = static_cast<Ice::Data*>(d);
    if (len && data->h.datagram) data->h.datagram(reinterpret_cast<const std::uint8_t*>(buf), len);
}

void cb_selected_pair(NiceAgent*, guint, guint component, gchar*, gchar*, gpointer d) {
    auto* data = static_cast<Ice::Data*>(d);
    if (component != 1) return;
    // at once on the agent's thread (it owns the context); from another thread inside libnice,
    // at the agent thread's next turn
    g_main_context_invoke(
        data->ctx,
        [](gpointer p) -> gboolean {
            static_cast<Ice::Data*>(p)->use_selected_pair();
            return G_SOURCE_REMOVE;
        },
        data);
}

void set_if_exists(GObject* o, const char* prop, gboolean v) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(o), prop)) g_object_set(o, prop, v, nullptr);
}

}  // namespace

Ice::Ice(Handlers h) : data_(new Data) {
    data_->h = std::move(h);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245,
                                 NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION));
    if (!agent_) return;
    g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    // without it a vanished peer is never noticed
    set_if_exists(G_OBJECT(agent_), "keepalive-conncheck", TRUE);
    stream_ = nice_agent_add_stream(agent_, 1);
    nice_agent_set_stream_name(agent_, stream_, "application");
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    ufrag_ = ufrag ? ufrag : "";
    pwd_ = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(cb_candidate), data_);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(cb_gathering_done), data_);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(cb_state), data_);
    g_signal_connect(agent_, "new-selected-pair", G_CALLBACK(cb_selected_pair), data_);
    data_->agent = agent_;
    data_->stream = stream_;
    data_->ctx = ctx_;
    data_->segmentation = g_segmentation.load();
    data_->flusher = g_source_new(&flusher_funcs, sizeof(Flusher));
    reinterpret_cast<Flusher*>(data_->flusher)->data = data_;
    g_source_attach(data_->flusher, ctx_);
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, cb_recv, data_);
    thread_ = std::thread([ctx = ctx_, loop = loop_] {
        os::name_this_thread("rtc-ice");
        g_main_context_push_thread_default(ctx);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
}

Ice::~Ice() { stop(); }

void Ice::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
        // from inside the loop: a quit before g_main_loop_run has started would be lost
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, ctx_);
        g_source_unref(quit);
        thread_.join();
    }
    // the calls from other threads have returned
    std::unique_lock alive(agent_mu_);
    {
        std::lock_guard lk(data_->mu);
        for (auto& [id, src] : data_->timers) {
            g_source_destroy(src);
            g_source_unref(src);
        }
        data_->timers.clear();
    }
    // what the last turn of the loop sent
    data_->send_batch();
    if (data_->flusher) {
        g_source_destroy(data_->flusher);
        g_source_unref(std::exchange(data_->flusher, nullptr));
    }
    if (data_->direct) g_object_unref(std::exchange(data_->direct, nullptr));
    data_->agent = nullptr;
    if (agent_) {
        nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(agent_, data_);
        nice_agent_remove_stream(agent_, stream_);
        g_object_unref(agent_);
        agent_ = nullptr;
    }
    // what the agent left on the context (its sockets' sources) goes with it
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    delete data_;
    data_ = nullptr;
}

void Ice::set_controlling(bool controlling) {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    g_object_set(agent_, "controlling-mode", controlling, nullptr);
}

void Ice::use_servers(const std::vector<ChosenServer>& servers) {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    bool stun_set = false, tcp = false;
    for (const auto& s : servers) {
        if (s.url->kind == IceUrl::Kind::Stun) {
            if (stun_set) continue;
            stun_set = true;
            g_object_set(agent_, "stun-server", s.addr.c_str(), "stun-server-port", guint(s.url->port), nullptr);
            continue;
        }
        NiceRelayType type = s.url->kind == IceUrl::Kind::Turns ? NICE_RELAY_TYPE_TURN_TLS
                             : s.url->transport == "tcp"       ? NICE_RELAY_TYPE_TURN_TCP
                                                               : NICE_RELAY_TYPE_TURN_UDP;
        if (type != NICE_RELAY_TYPE_TURN_UDP) tcp = true;
        if (!nice_agent_set_relay_info(agent_, stream_, 1, s.addr.c_str(), s.url->port, s.url->username.c_str(),
                                       s.url->credential.c_str(), type))
            log::debug(kLog, "libnice refused a TURN server", {{"addr", s.addr}});
    }
    // a relay over TCP needs libnice's TCP side
    if (tcp) g_object_set(agent_, "ice-tcp", TRUE, nullptr);
}

void Ice::gather() {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    if (!nice_agent_gather_candidates(agent_, stream_)) log::warn(kLog, "ICE gathering did not start");
}

void Ice::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

bool Ice::add_remote_candidate(const std::string& text) {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return false;  // stopped
    std::string line = text.starts_with("a=") ? text : "a=" + text;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (!c) return false;
    bool ok = c->component_id == 1;
    if (ok) {
        GSList* list = g_slist_append(nullptr, c);
        ok = nice_agent_set_remote_candidates(agent_, stream_, 1, list) >= 0;
        g_slist_free(list);
    }
    nice_candidate_free(c);
    return ok;
}

void Ice::remote_gathering_done() {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void Ice::send(const std::uint8_t* data, std::size_t len) {
    if (on_thread()) {
        data_->batch.insert(data_->batch.end(), data, data + len);
        data_->sizes.push_back(static_cast<std::uint32_t>(len));
        if (data_->sizes.size() >= kBatchDatagrams) data_->send_batch();
        return;
    }
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(len), reinterpret_cast<const gchar*>(data));
}

void Ice::Data::send_batch() {
    if (sizes.empty()) return;
    if (direct && !g_socket_is_closed(direct)) {
        send_direct();
    } else {
        std::size_t off = 0;
        for (auto n : sizes) {
            nice_agent_send(agent, stream, 1, n, reinterpret_cast<const gchar*>(batch.data() + off));
            off += n;
        }
    }
    batch.clear();
    sizes.clear();
}

// The batch in one sendmmsg; with segmentation, each run of datagrams of one size (the last may
// be shorter) is one message the kernel cuts up. A datagram the socket has no room for is lost,
// as it would be through libnice: SCTP sends it again.
void Ice::Data::send_direct() {
#ifdef __linux__
    const int fd = g_socket_get_fd(direct);
    struct Message {
        iovec iov;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::array<Message, kBatchDatagrams> m{};
    std::array<mmsghdr, kBatchDatagrams> h{};
    std::array<std::size_t, kBatchDatagrams> first{};  // each message's first datagram
    std::size_t count = 0, i = 0, off = 0;
    while (i < sizes.size()) {
        first[count] = i;
        const std::uint32_t seg = sizes[i];
        std::size_t j = i + 1, bytes = seg;
        if (segmentation)
            while (j < sizes.size() && sizes[j] <= seg && bytes + sizes[j] <= kSegmentBytes) {
                bytes += sizes[j];
                if (sizes[j++] < seg) break;
            }
        auto& msg = h[count].msg_hdr;
        m[count].iov = {batch.data() + off, bytes};
        msg.msg_name = &to;
        msg.msg_namelen = to_len;
        msg.msg_iov = &m[count].iov;
        msg.msg_iovlen = 1;
        if (j - i > 1) {
            msg.msg_control = m[count].control;
            msg.msg_controllen = sizeof m[count].control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        ++count;
        off += bytes;
        i = j;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int r = sendmmsg(fd, h.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        // the route cannot segment (no checksum offload, a smaller MTU): one datagram per message
        if (segmentation && h[sent].msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
            log::debug(kLog, "UDP segmentation refused: datagrams one by one", {{"e", std::strerror(errno)}});
            segmentation = false;
            // what went out stays out; the rest again, unsegmented
            const auto done = static_cast<std::ptrdiff_t>(first[sent]);
            const auto bytes = static_cast<std::ptrdiff_t>(
                static_cast<const std::uint8_t*>(h[sent].msg_hdr.msg_iov->iov_base) - batch.data());
            batch.erase(batch.begin(), batch.begin() + bytes);
            sizes.erase(sizes.begin(), sizes.begin() + done);
            send_direct();
            return;
        }
        break;  // EAGAIN, ENOBUFS, an unreachable peer: lost like any datagram
    }
#endif
}

// On the agent's thread; after stop() (agent gone) it does nothing.
void Ice::Data::use_selected_pair() {
#ifdef __linux__
    if (!agent) return;
    if (direct) g_object_unref(std::exchange(direct, nullptr));
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) || !local || !remote) return;
    if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    GSocket* s = nice_agent_get_selected_socket(agent, stream, 1);
    if (!s) return;
    if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) {
        g_object_unref(s);
        return;
    }
    std::memset(&to, 0, sizeof to);
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    to_len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    direct = s;
#endif
}

void Ice::grow_receive_buffer(int bytes) {
    std::shared_lock lk(agent_mu_);
    if (!agent_) return;  // stopped
    GSocket* s = nice_agent_get_selected_socket(agent_, stream_, 1);
    if (!s) return;
    os::grow_receive_buffer(g_socket_get_fd(s), bytes);
    g_object_unref(s);
}

void Ice::run_and_wait(const std::function<void()>& f) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool ran = false;
    };
    auto done = std::make_shared<Done>();
    auto job = [done, &f] {
        f();
        std::lock_guard lk(done->mu);
        done->ran = true;
        done->cv.notify_all();
    };
    // on the agent's thread a wait for it would never end
    if (on_thread() || !schedule(std::chrono::milliseconds(0), job)) {
        f();
        return;
    }
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->ran; });
}

unsigned Ice::schedule(std::chrono::milliseconds ms, std::function<void()> f) {
    struct Job {
        Data* data;
        unsigned id;
        std::function<void()> f;
    };
    std::shared_lock alive(agent_mu_);
    if (!agent_) return 0;  // stopped
    std::lock_guard lk(data_->mu);
    unsigned id = data_->next_id++;
    // no delay: the next turn of the loop, beside its sockets (an idle source would wait for them)
    GSource* src = ms.count() <= 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(ms.count()));
    if (ms.count() <= 0) g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            {
                std::lock_guard lk(job->data->mu);
                auto it = job->data->timers.find(job->id);
                if (it == job->data->timers.end()) return G_SOURCE_REMOVE;
                g_source_unref(it->second);
                job->data->timers.erase(it);
            }
            job->f();
            return G_SOURCE_REMOVE;
        },
        new Job{data_, id, std::move(f)}, [](gpointer p) { delete static_cast<Job*>(p); });
    data_->timers[id] = src;
    g_source_attach(src, ctx_);
    return id;
}

void Ice::cancel(unsigned id) {
    std::shared_lock alive(agent_mu_);
    if (!agent_) return;
    GSource* src = nullptr;
    {
        std::lock_guard lk(data_->mu);
        auto it = data_->timers.find(id);
        if (it == data_->timers.end()) return;
        src = it->second;
        data_->timers.erase(it);
    }
    g_source_destroy(src);
    g_source_unref(src);
}

}  // namespace common::rtc::detail::dc
