// Offer/answer and candidates of a peer connection.
#include "common/core/log.h"
#include "support/webrtcbin/wrapper.h"

namespace common::rtc::detail {

// g_object_get hands out an owned copy that the shared_ptr frees. The result is null when the
// connection is gone or the property is unset.
std::shared_ptr<GstWebRTCSessionDescription> PcImpl::description(const char* property) const {
    auto w = webrtc();
    if (!w) return nullptr;
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(w.get(), property, &d, nullptr);
    if (!d) return nullptr;
    return std::shared_ptr<GstWebRTCSessionDescription>(d, gst_webrtc_session_description_free);
}

// The servers are applied once per connection, after resolution finishes or resolve_deadline_
// passes. The check before the await spares later callers the wait; exchange after it lets only
// the first caller that finished waiting apply them.
Task<void> PcImpl::apply_ice() {
    if (ice_applied_) co_return;
    auto resolved = co_await resolution_->wait_async(resolve_deadline_);
    if (ice_applied_.exchange(true)) co_return;
    auto w = webrtc();
    if (!w) co_return;
    std::weak_ptr<PcImpl> weak = weak_from_this();
    auto chosen = choose_servers(ice_, resolved);
    for (auto& s : chosen) {
        // stun-server is a single property, so when several STUN entries are chosen, the last one
        // set is the one webrtcbin keeps.
        if (s.url->kind == IceUrl::Kind::Stun) {
            g_object_set(w.get(), "stun-server", s.uri.c_str(), nullptr);
        } else {
            gboolean added = FALSE;
            g_signal_emit_by_name(w.get(), "add-turn-server", s.uri.c_str(), &added);
            if (!added) log::debug(kLog, "webrtcbin refused a TURN server");
        }
    }
    // The probes hold only a weak pointer, so one finishing after the connection is freed rings
    // nothing. Each ring lets gathering waiters recompute the early end.
    auto probes = probe_servers(io_, chosen, [weak] {
        if (auto self = weak.lock()) self->gather_bell_.ring();
    });
    // probes_ is stored under mu_ because early_gathering_end_locked reads it.
    std::lock_guard lk(mu_);
    probes_ = std::move(probes);
}

// signal names the webrtcbin action, field names the reply's field and type becomes the
// Description type; for example, create_offer emits "create-offer" and reads the "offer" field.
Task<Result<Description>> PcImpl::create(const char* signal, const char* field, const char* type) {
    if (closed_) co_return Error("the connection is closed");
    // The ICE servers are set before any description is created, so gathering uses them.
    co_await apply_ice();
    PromiseCall call(life_);
    {
        auto w = webrtc();
        if (!w) co_return Error("the connection is closed");
        g_signal_emit_by_name(w.get(), signal, nullptr, call.promise());
    }
    auto reply = co_await call.wait(signal);
    if (!reply) co_return reply.error();
    GstWebRTCSessionDescription* desc = nullptr;
    // Fails when the reply has no structure, lacks the field, or holds a null description.
    if (!*reply || !gst_structure_get(reply->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
        co_return Error(std::string(signal) + ": webrtcbin gave no description");
    // Added before the text is taken, so the returned Description already carries
    // max-message-size.
    add_max_message_size(desc->sdp);
    Description out{type, sdp_text(desc->sdp)};
    gst_webrtc_session_description_free(desc);
    co_return out;
}

Task<Result<Description>> PcImpl::create_offer() { return create("create-offer", "offer", "offer"); }
Task<Result<Description>> PcImpl::create_answer() { return create("create-answer", "answer", "answer"); }

Task<Status> PcImpl::set_description(const Description& d, bool local) {
    const char* what = local ? "set-local-description" : "set-remote-description";
    if (closed_) co_return Error("the connection is closed");
    GstWebRTCSDPType type;
    if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else co_return Error("unsupported description type \"" + d.type + "\"");
    auto sdp = parse_sdp(d.sdp);
    if (!sdp) co_return sdp.error();
    if (local) add_max_message_size(sdp->get());
    co_await apply_ice();
    // desc takes over the released SDP. It is freed right after the emit, on both paths, so
    // nothing leaks when the connection is gone.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp->release());
    PromiseCall call(life_);
    {
        // not held across the wait: a connection that ends meanwhile is freed at once
        auto w = webrtc();
        if (w) g_signal_emit_by_name(w.get(), what, desc, call.promise());
        gst_webrtc_session_description_free(desc);
        if (!w) co_return Error("the connection is closed");
    }
    auto reply = co_await call.wait(what);
    if (!reply) co_return reply.error();
    if (local) {
        {
            std::lock_guard lk(mu_);
            // local_set_at_ marks the start of gathering and feeds early_gathering_end_locked.
            local_set_at_ = std::chrono::steady_clock::now();
        }
        gather_bell_.ring();
    } else {
        // have_remote_ lets add_ice_candidate read the remote description.
        have_remote_ = true;
    }
    watch_transports();
    co_return ok();
}

Task<Status> PcImpl::set_remote_description(const Description& d) { return set_description(d, false); }
Task<Status> PcImpl::set_local_description(const Description& d) { return set_description(d, true); }

std::optional<Description> PcImpl::local_description() {
    auto d = description("local-description");
    if (!d) return std::nullopt;
    return Description{gst_webrtc_sdp_type_to_string(d->type), sdp_text(d->sdp)};
}

Task<Status> PcImpl::add_ice_candidate(const CandidateInit& c) {
    if (closed_) co_return Error("the connection is closed");
    // The property is read only once a remote description has been set through this wrapper.
    auto remote = have_remote_ ? description("remote-description") : nullptr;
    if (!remote) co_return Error("no remote description yet");
    // An empty candidate marks the end of candidates; it is accepted without reaching webrtcbin.
    if (c.candidate.empty()) co_return ok();  // end of candidates
    if (!candidate_parses(c.candidate)) co_return Error("candidate does not parse");
    // An explicit m-line index wins over the mid. With only sdpMid "1", mline_of_mid picks the
    // m-line whose mid attribute is "1".
    std::optional<unsigned> mline;
    if (c.sdpMLineIndex) mline = *c.sdpMLineIndex;
    else if (c.sdpMid) mline = mline_of_mid(remote->sdp, *c.sdpMid);
    // Rejects an unknown mid and any index past the remote's media count; with two m-lines, for
    // example, index 2 fails.
    if (!mline || *mline >= gst_sdp_message_medias_len(remote->sdp))
        co_return Error("candidate names no m-line of the remote description");
    if (auto w = webrtc()) g_signal_emit_by_name(w.get(), "add-ice-candidate", *mline, c.candidate.c_str());
    co_return ok();
}

using Clock = std::chrono::steady_clock;

// The caller must hold mu_, which guards local_set_at_, candidates_run_, last_candidate_ and
// probes_.
std::optional<Clock::time_point> PcImpl::early_gathering_end_locked() const {
    return early_gathering_end(GatherProgress{local_set_at_, candidates_posted_.load(), candidates_run_, last_candidate_},
                               probes_);
}

Task<void> PcImpl::wait_gathering_complete() {
    // The first lambda is the completion test and the second gives the early end time.
    // gather_bell_ is rung when the local description is set and when a probe finishes, both of
    // which can move that time.
    return wait_gathering(
        gather_bell_, mu_, [this] { return gathered_ || ended(); }, [this] { return early_gathering_end_locked(); });
}

}  // namespace common::rtc::detail
