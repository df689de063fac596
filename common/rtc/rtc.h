// WebRTC of our own, shaped for the two programs: peer connections from an ICE server list,
// trickled candidates in the W3C candidate-init form, SDP offer/answer as text, data channels
// and an H.264 sample track. libnice does ICE, OpenSSL DTLS 1.2 (with DTLS-SRTP), usrsctp the
// data channels (DCEP), libsrtp2 the media; the SDP, RTP and RTCP code is our own.
//
// ICE, DTLS and SCTP run on a thread of each connection's own; every user callback here runs
// on the io_context instead (callbacks of one connection one at a time). Every object here
// needs a running common::Runtime.
//
// Lifetime: a connection that has connected keeps itself alive until it ends, so dropping the
// PeerConnection handle closes nothing. It ends when ICE fails, when DTLS or SCTP closes, when
// every data channel it had has closed, or with close(). At the end its channels are no
// longer open, their buffered-amount-low callbacks run once more and their waits end (so
// senders waiting for them wake up), the state callback has had the last state (failed or
// closed), the track refuses samples, the handlers set on the connection are dropped and its
// thread and sockets are freed; channels and tracks still held stay valid objects that refuse
// work. A connection that has not connected when its last PeerConnection handle goes (channels
// and tracks do not count) is closed: at once without a remote description, else unless it
// connects within 5 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"

namespace common::rtc {

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
    std::string username;
    std::string credential;
};

// The W3C RTCIceCandidateInit dictionary.
struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<std::uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
};
Json candidate_to_json(const CandidateInit& c);
// "candidate" must be a string; the other three may be absent or null.
Result<CandidateInit> candidate_from_json(const Json& v);

struct Description {
    std::string type;  // "offer" / "answer"
    std::string sdp;
};

// Readies the stack once per process: the DTLS certificate and libsrtp2 (a few milliseconds; a
// program that will connect soon calls it at start-up, off its workers).
void init();

// How an ICE server list is handed to webrtcbin: at most one STUN server (webrtcbin takes one;
// the first usable URL wins) as "stun://ADDR:PORT", and every TURN URL as
// "turn://USER:CRED@ADDR:PORT?transport=udp" (user and credential percent-escaped). Host names
// are resolved to addresses; one that does not resolve within `resolve_bound` is left out.
// Malformed URLs, unknown schemes and TURN URLs without user name and credential are errors.
// Blocks for up to `resolve_bound`; PeerConnection::create does the same without blocking.
struct StackIce {
    std::optional<std::string> stun_server;
    std::vector<std::string> turn_servers;
};
Result<StackIce> stack_ice(const std::vector<IceServer>& servers,
                           std::chrono::milliseconds resolve_bound = std::chrono::seconds(2));

// The W3C RTCPeerConnectionState.
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    // False once the channel or its connection is closed or failed.
    virtual bool is_open() const = 0;
    // Runs once when the channel is open (at once, posted, when it already is).
    virtual void on_open(std::function<void()> cb) = 0;
    // Delivers one message at a time: the next one waits until the returned task has finished.
    // Messages that arrive before a handler is attached are kept for it. At most 64 MiB wait (each
    // message counted with 128 bytes of bookkeeping): a peer that sends more meanwhile gets the
    // channel closed ("data channel flooded"), and what was waiting is dropped.
    // A message of up to 1 MiB (a=max-message-size:1048576) arrives whole; a larger one closes
    // the channel. (A webrtcbin peer hands a message larger than 64 KiB over in pieces: protocols
    // that send such messages to one need their own framing.)
    virtual void on_message(std::function<Task<void>(std::string data, bool binary)> cb) = 0;
    // Errors when the channel is not open or the message is larger than the negotiated limit
    // (what the peer's a=max-message-size says, at most 1 MiB; 64 KiB when it says nothing).
    virtual Status send_text(std::string_view text) = 0;
    virtual Status send_binary(std::span<const std::uint8_t> data) = 0;
    virtual std::uint64_t buffered_amount() const = 0;
    virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
    // Runs each time the buffered amount falls below the threshold, and once when the channel
    // or its connection closes.
    virtual void on_buffered_amount_low(std::function<void()> cb) = 0;
    // Returns once the buffered amount is at or below the threshold, or the channel is no longer
    // open; can be cancelled (fit for `||` races).
    virtual Task<void> wait_buffered_amount_low() = 0;
    // Returns once the channel has closed (by either side, or with its connection); can be cancelled.
    virtual Task<void> wait_closed() = 0;
    virtual void close() = 0;
};

// Sends H.264 access units (Annex B, one access unit per sample).
class VideoTrack {
public:
    virtual ~VideoTrack() = default;
    // Timestamps advance by `duration` at 90 kHz. Samples before the connection is up are
    // dropped (success); after it failed or closed the write is an error, and so it is once
    // the remote description is set when the offer had no usable H.264 payload
    // (packetization-mode=1, constrained baseline).
    virtual Status write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) = 0;
    // Waits for the next incoming RTCP packet into `buf`; an error once the connection has ended.
    virtual Task<Result<std::size_t>> read_rtcp(std::span<std::uint8_t> buf) = 0;
    // True once the connection has ended (the viewer is gone): every later write fails.
    virtual bool ended() const { return false; }
    // Returns once the connection has ended; can be cancelled (fit for `||` races).
    virtual Task<void> wait_ended();
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // Host names in the URLs are resolved here with a bounded wait and handed on as addresses.
    static Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& servers);

    // Runs once per local candidate, then once with nullopt when gathering is complete (or the
    // connection ended first); the callback is dropped after that.
    virtual void on_local_candidate(std::function<void(std::optional<CandidateInit>)> cb) = 0;
    // A channel the remote side announced; called before it is open.
    virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) = 0;

    // Answerer: an H.264 send-only track, linked to the offer's H.264 payload when the remote
    // description is set.
    virtual Result<std::shared_ptr<VideoTrack>> add_h264_track(const std::string& track_id,
                                                                const std::string& stream_id) = 0;
    virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;

    virtual Task<Status> set_remote_description(const Description& d) = 0;
    virtual Task<Result<Description>> create_offer() = 0;
    virtual Task<Result<Description>> create_answer() = 0;
    virtual Task<Status> set_local_description(const Description& d) = 0;
    // Ends once the candidates that can still come are in: when the stack declares gathering
    // complete, or earlier, 30 ms after the host candidates, when no ICE server can add one (none
    // given, or each refused a STUN request of our own); a server that answered it is given
    // time for a few round trips, a silent one 500 ms (TURN 1 s) after the last candidate;
    // after 5 s at the latest. The local-candidate callbacks of every candidate gathered so far
    // have run by then and local_description() carries those candidates; candidates found
    // later still reach the callback.
    virtual Task<void> wait_gathering_complete() = 0;
    // Carries the candidates gathered so far.
    virtual std::optional<Description> local_description() = 0;
    // An error when there is no remote description yet, the candidate does not parse, or
    // neither sdpMLineIndex nor a known sdpMid names its m-line. An empty candidate text
    // (end of candidates) is accepted and does nothing.
    virtual Task<Status> add_ice_candidate(const CandidateInit& c) = 0;

    virtual ConnectionState connection_state() const = 0;
    // Runs on the io side, one at a time with the connection's other callbacks, when the state
    // has changed since it last ran (a state passed through quickly may be skipped); the last
    // call has failed or closed, and the callback is dropped after it.
    virtual void on_connection_state(std::function<void(ConnectionState)> cb) = 0;
    // Returns once the connection has ended (its state is failed or closed); can be cancelled.
    virtual Task<void> wait_ended() = 0;
    // Closes the channels and the connection; later calls fail. The transport goes once the
    // channels' closes are out to the peer (at most 1 s later).
    virtual void close() = 0;
};

}  // namespace common::rtc
