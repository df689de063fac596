// Internals of the webrtcbin wrapper, shared by its source files.
#pragma once


#ifndef COMMON_INTERNALS
#error "private to the common library; a test that needs it links common_internals"
#endif

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // the WebRTC library's API is marked unstable
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "common/rtc/detail/stack.h"

namespace common::rtc::detail {

// A GstPromise whose reply is awaited without blocking: the change function (webrtcbin's
// thread) copies the reply and wakes the coroutine through the io_context.
class PromiseCall {
public:
    explicit PromiseCall(Life life);
    ~PromiseCall();
    PromiseCall(const PromiseCall&) = delete;
    PromiseCall& operator=(const PromiseCall&) = delete;

    GstPromise* promise() const { return promise_; }
    // The reply (may be null on success); an error when webrtcbin reported one, or gave none.
    Task<Result<std::shared_ptr<GstStructure>>> wait(const char* what);

private:
    Result<std::shared_ptr<GstStructure>> reply(const char* what) const;
    struct State {
        Life life;
        Event done;
        std::mutex mu;
        GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
        std::shared_ptr<GstStructure> reply;
    };
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

// Sets a pipeline to NULL and drops it on a thread of its own, away from GStreamer's threads.
void teardown(GstElement* pipeline);

// g_signal_connect with a weak reference to `T` as data; the callback gets the locked object.
template <class T>
struct WeakData {
    std::weak_ptr<T> w;
    static void destroy(gpointer d, GClosure*) { delete static_cast<WeakData*>(d); }
};
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& obj) {
    return g_signal_connect_data(instance, signal, cb, new WeakData<T>{obj}, &WeakData<T>::destroy, GConnectFlags(0));
}
template <class T>
std::shared_ptr<T> lock_weak(gpointer d) {
    return static_cast<WeakData<T>*>(d)->w.lock();
}

// SDP helpers.
using SdpPtr = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;
Result<SdpPtr> parse_sdp(const std::string& text);
std::string sdp_text(const GstSDPMessage* sdp);
// Adds a=max-message-size to each application m-line that has none.
void add_max_message_size(GstSDPMessage* sdp);
std::optional<std::string> media_mid(const GstSDPMessage* sdp, unsigned mline);
std::optional<std::string> media_ufrag(const GstSDPMessage* sdp, unsigned mline);
std::optional<unsigned> mline_of_mid(const GstSDPMessage* sdp, const std::string& mid);

// A GStreamer object reference, dropped with the holder.
struct GstUnref {
    void operator()(gpointer p) const {
        if (p) gst_object_unref(p);
    }
};
using ElementRef = std::unique_ptr<GstElement, GstUnref>;
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

class PcImpl;

class ChannelImpl final : public ChannelCore {
public:
    // Takes a reference of its own on `ch` and connects its signals.
    static std::shared_ptr<ChannelImpl> wrap(std::shared_ptr<PcImpl> pc, GstWebRTCDataChannel* ch);
    ChannelImpl(std::shared_ptr<PcImpl> pc, GstWebRTCDataChannel* ch);
    ~ChannelImpl() override;

    bool is_open() const override;
    Status send_text(std::string_view text) override;
    Status send_binary(std::span<const std::uint8_t> data) override;
    std::uint64_t buffered_amount() const override;
    void close() override;

    // The connection ended (on the connection's strand): no longer open, callbacks let go.
    void connection_ended() { fire_closed(); }
    // Whether webrtcbin's channel has finished closing (or is gone).
    bool closing_done() const;
    // Lets go of the GStreamer channel.
    void release();

private:
    using ChanRef = std::unique_ptr<GstWebRTCDataChannel, GObjectUnref>;
    static void cb_open(GstWebRTCDataChannel*, gpointer d);
    static void cb_close(GstWebRTCDataChannel*, gpointer d);
    static void cb_string(GstWebRTCDataChannel*, gchar* s, gpointer d);
    static void cb_data(GstWebRTCDataChannel*, GBytes* b, gpointer d);
    static void cb_low(GstWebRTCDataChannel*, gpointer d);

    void post_to_connection(std::function<void()> f) override;
    bool connection_gone() const override;
    void closed_in_connection() override;
    void apply_low_threshold(std::uint64_t bytes) override;

    // The GStreamer channel, or null once it has been let go.
    ChanRef channel() const;
    GstWebRTCDataChannelState ready_state() const;  // closed once let go
    bool ready_open() const;

    std::shared_ptr<PcImpl> pc_;
    mutable std::mutex ch_mu_;
    GstWebRTCDataChannel* ch_;
    std::vector<gulong> handlers_;
};

class PcImpl final : public PeerConnection, public std::enable_shared_from_this<PcImpl> {
public:
    PcImpl(std::vector<IceUrl> ice, std::shared_ptr<HostResolution> resolution);
    ~PcImpl() override;
    Status start();
    // The last PeerConnection handle went.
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

    // For channels.
    bool ended() const { return ended_.load(); }
    bool connected_once() const { return connected_once_.load(); }
    // A channel saw its close (on the strand): the connection ends when it was the last open one.
    void channel_closed();
    // A channel of a connection closed here finished closing (on the strand).
    void channel_close_done();
    // What links an incoming H.264 stream's pad into the pipeline (on webrtcbin's thread); false
    // when it did not, and a fake sink takes the stream.
    using IncomingSink = std::function<bool(GstElement* pipeline, GstPad* pad)>;
    // Offerer (test viewers): a receive-only H.264 transceiver whose stream goes to `sink`,
    // which is let go when the connection ends.
    // `nack`: its jitter buffer asks for lost packets again.
    Status add_receiver(IncomingSink sink, bool nack = false);
    // Posts to the connection's strand, from any thread, while the io_context is alive.
    template <class F>
    void post(F&& f) {
        life_->run([&] { asio::post(strand_, std::forward<F>(f)); });
    }
    const Life& life() const { return life_; }
    asio::io_context::executor_type io_executor() { return io_.get_executor(); }

private:
    static void cb_candidate(GstElement*, guint mline, gchar* cand, gpointer d);
    static void cb_conn_state(GObject*, GParamSpec*, gpointer d);
    static void cb_ice_conn_state(GObject*, GParamSpec*, gpointer d);
    static void cb_transport_state(GObject*, GParamSpec*, gpointer d);
    static void cb_gathering(GObject*, GParamSpec*, gpointer d);
    static void cb_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d);
    static void cb_pad_added(GstElement*, GstPad* pad, gpointer d);

    // webrtcbin and the pipeline, referenced, or null once the connection has ended.
    ElementRef webrtc() const;
    ElementRef pipeline() const;
    // Connects `cb` (with a weak reference to this) and keeps a reference on `obj` until release.
    void watch(gpointer obj, const char* signal, GCallback cb);
    // Watches the SCTP and DTLS transports' states, once each, as they appear.
    void watch_transports();
    void transport_state(GObject* transport);
    // Lets go of everything GStreamer: handlers, references, the pipeline (torn down).
    void release_gst();
    void mark_ended(const char* why);
    void ended_on_strand();
    void end_lingering();
    void link_incoming(GstPad* pad);
    void local_candidate(const std::string& text, guint mline);
    void gathering_done();
    Task<void> apply_ice();
    Task<Result<Description>> create(const char* signal, const char* field, const char* type);
    Task<Status> set_description(const Description& d, bool local);
    std::shared_ptr<GstWebRTCSessionDescription> description(const char* property) const;
    // When the wait for gathering may end short of "complete" (under mu_); nullopt: not yet known.
    std::optional<std::chrono::steady_clock::time_point> early_gathering_end_locked() const;

    asio::io_context& io_;
    Life life_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::vector<IceUrl> ice_;
    std::shared_ptr<HostResolution> resolution_;
    std::chrono::steady_clock::time_point resolve_deadline_;
    std::atomic<bool> ice_applied_{false};

    mutable std::mutex gst_mu_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    struct Watch {
        GObject* obj;
        gulong id;
    };
    std::vector<Watch> watches_;

    StateReport state_;
    std::atomic<bool> connected_once_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> have_remote_{false};
    Event ended_event_;

    // Gathering: candidates announced by webrtcbin and those whose callback has run.
    std::atomic<int> candidates_posted_{0};
    Bell gather_bell_;

    mutable std::mutex mu_;
    int candidates_run_ = 0;
    std::chrono::steady_clock::time_point last_candidate_{};
    std::optional<std::chrono::steady_clock::time_point> local_set_at_;
    bool gathered_ = false;
    ServerProbes probes_;  // null probe: not probed
    std::shared_ptr<PcImpl> self_;  // keeps a live connection up while nobody else holds it
    std::vector<std::shared_ptr<ChannelImpl>> channels_;
    // Closed here: the pipeline stays until the channels' closes are out, so the peer hears them.
    std::vector<std::shared_ptr<ChannelImpl>> lingering_;
    std::function<void(std::optional<CandidateInit>)> candidate_cb_;
    std::function<void(std::shared_ptr<DataChannel>)> channel_cb_;
    IncomingSink incoming_sink_;
};

}  // namespace common::rtc::detail
