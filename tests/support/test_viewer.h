// A WebRTC viewer for end-to-end tests against the real host, built on the rtc wrapper: it is
// the offerer, with the "input" and "frames" data channels and (optionally) a receive-only H.264
// transceiver whose decoded frames it counts.
//
// Over the test signalling service (path "/viewer"):
//   auto v = run(TestViewer::connect(svc.url("/viewer"), {}));   // reads "welcome"
//   v->call("ana", "Ana");                     // {"t":"call",...}; the host is asked
//   ASSERT_TRUE(v->wait_service("call-ok"));
//   ASSERT_TRUE(run(v->start()).ok());         // offer out, answer and candidates applied
//   ASSERT_TRUE(v->wait([&] { return v->video().frames > 10; }));
//
// With a transport of one's own: TestViewer::create(options, send) takes the function that sends
// one JSON message to the service, and every message from the service goes to handle().
//
// Signalling, as the host expects it: the offer goes out after ICE gathering has completed, as
// {"t":"signal","to":host,"data":{"kind":"offer","sdp":{"sdp":...,"type":"offer"}}}; the
// viewer's candidates follow it as {"t":"signal","to":host,"data":{"candidate":{...},"kind":"ice"}}.
// From the host it takes {"t":"signal","data":{"kind":"answer","sdp":{...}}} and
// {"t":"signal","data":{"kind":"ice","candidate":{...}}}; candidates that arrive before the
// answer are kept and added after it.
//
// "frames": binary messages are joined and cut into JPEG frames by their 12-byte big-endian
// header (length, width, height, sequence number, zero), since a webrtcbin receiver hands over
// messages above 64 KiB in pieces.
//
// Everything may be read from any thread. The waits block the calling thread (a test thread,
// never an io thread) and poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/core/json.h"
#include "common/rtc/rtc.h"
#include "support/h264_receiver.h"

namespace testsupport {

struct ViewerFrame {
    std::uint32_t length = 0;  // from the header
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t seq = 0;
    std::uint16_t reserved = 0;  // the header's last field (zero)
    std::string jpeg;
};

struct ViewerVideo {
    int frames = 0;  // decoded frames
    int width = 0;   // of the last one
    int height = 0;
};

class TestViewer : public std::enable_shared_from_this<TestViewer> {
public:
    struct Options {
        std::string host_id = "host";  // "to" of the signal messages
        bool video = true;             // add the receive-only H.264 transceiver
        bool trickle = true;           // send local candidates after the offer as well
        std::vector<common::rtc::IceServer> ice;
        // Runs for every decoded frame (on an io thread), after video() counts it.
        std::function<void(const testsupport::VideoFrameInfo&)> on_frame;
    };
    using SendFn = std::function<void(const common::Json&)>;

    // Needs a running common::Runtime.
    static common::Result<std::shared_ptr<TestViewer>> create(Options options, SendFn send);
    // Connects a WebSocket to `url`, waits for the service's "welcome" and feeds every later
    // message to handle().
    static common::Task<common::Result<std::shared_ptr<TestViewer>>> connect(std::string url, Options options);
    ~TestViewer();

    // Opens the channels, creates the offer, waits for gathering and sends the offer.
    common::Task<common::Status> start();
    // A message from the service.
    void handle(const common::Json& msg);
    // Sends {"t":"call","user":user,"name":name} to the service.
    void call(const std::string& user, const std::string& name);
    // Any message to the service.
    void send_service(const common::Json& msg);

    // The id from "welcome" ("" before it).
    std::string id() const;
    common::rtc::ConnectionState connection_state() const;
    bool input_open() const;
    bool frames_open() const;
    // A text message on "input" (a control message).
    common::Status send_input(const common::Json& msg);
    common::Status send_input_text(const std::string& text);
    // Text messages received on "input", in order; text that is not JSON is kept as a string.
    std::vector<common::Json> input_messages() const;
    // Whole frames received on "frames", in order.
    std::vector<ViewerFrame> frames() const;
    // Bytes on "frames" not yet forming a whole frame.
    std::size_t frames_partial_bytes() const;
    ViewerVideo video() const;
    // Every message from the service, in order.
    std::vector<common::Json> service_messages() const;
    // What went wrong in signalling (answer not applied, candidate refused, ...).
    std::vector<std::string> errors() const;

    // Polls `pred` until it holds; false after `timeout`.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Waits for a service message whose "t" is `type`.
    bool wait_service(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The connection, for tests that need more.
    const std::shared_ptr<common::rtc::PeerConnection>& pc() const { return pc_; }

    struct Link;  // the WebSocket transport of connect()
    template <class T>
    class Serial;  // runs items one at a time, in order

    TestViewer(Options options, SendFn send, std::shared_ptr<common::rtc::PeerConnection> pc);

private:
    void signal(common::Json data);
    void error(std::string e);
    common::Task<void> apply(const common::Json& data);
    static common::Task<void> apply_to(std::weak_ptr<TestViewer> weak, const common::Json& data);
    void on_frames_bytes(const std::string& data);
    void wire_channels();

    const Options opt_;
    SendFn send_;
    std::shared_ptr<common::rtc::PeerConnection> pc_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<Serial<common::Json>> ops_;  // signalling steps one at a time, in arrival order

    mutable std::mutex mu_;
    std::string id_;
    std::shared_ptr<common::rtc::DataChannel> input_, frames_;
    bool offer_sent_ = false;
    bool remote_set_ = false;
    std::vector<common::Json> local_pending_;
    std::vector<common::rtc::CandidateInit> remote_pending_;
    std::vector<common::Json> input_msgs_;
    std::vector<ViewerFrame> frames_got_;
    std::string frames_buf_;
    ViewerVideo video_;
    std::vector<common::Json> service_;
    std::vector<std::string> errors_;
};

}  // namespace testsupport
