// The H.264 sample track of the stack, received by an independent webrtcbin viewer (test
// namespace, 198.18.0.1): what a viewer gets when its connection comes up, the playout-delay
// extension, and packets lost on the way.
#include <algorithm>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/core/log.h"
#include "common/rtc/detail/connection.h"
#include "common/rtc/rtc.h"
#include "support/h264_receiver.h"
#include "support/host_process.h"
#include "support/media.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"
#include "support/webrtcbin/webrtcbin.h"

using namespace common;
using namespace common::rtc;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

constexpr const char* kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// 40 pictures at 10 frames/s with an IDR every 20, cut at their delimiters.
std::vector<std::vector<std::uint8_t>> access_units() {
    auto data = testsupport::h264_stream(320, 240, 40, true);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<std::uint8_t>> aus;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        aus.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return aus;
}

bool is_idr(const std::vector<std::uint8_t>& au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
}

// Adds an extmap line to the offer's video section.
std::function<void(std::string&)> offer_extension(int id) {
    return [id](std::string& sdp) {
        auto video = sdp.find("m=video");
        ASSERT_NE(video, std::string::npos);
        auto line_end = sdp.find("\r\n", video);
        sdp.insert(line_end + 2, "a=extmap:" + std::to_string(id) + " " + kPlayoutDelay + "\r\n");
    };
}

// The answer's video section.
std::string video_section(const std::string& sdp) {
    auto at = sdp.find("m=video");
    if (at == std::string::npos) return {};
    auto next = sdp.find("\r\nm=", at);
    return sdp.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at);
}

struct Viewer {
    std::shared_ptr<PeerConnection> offerer, answerer;
    std::shared_ptr<VideoTrack> track;
    mutable std::mutex mu;
    std::vector<testsupport::VideoFrameInfo> frames;

    std::size_t decoded() const {
        std::lock_guard lk(mu);
        return frames.size();
    }
};

class H264Track : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::install("RTC_TEST_LOG", "warn");
        init();
    }

    // A receiving offerer and an answerer with the track, not yet negotiated.
    std::unique_ptr<Viewer> make(bool nack = false) {
        auto v = std::make_unique<Viewer>();
        auto o = testsupport::webrtcbin::create({});
        auto a = PeerConnection::create({});
        EXPECT_TRUE(o.ok() && a.ok());
        if (!o || !a) return nullptr;
        v->offerer = *o;
        v->answerer = *a;
        auto* raw = v.get();
        EXPECT_TRUE(testsupport::add_h264_receiver(*v->offerer, [raw](testsupport::VideoFrameInfo f) {
            std::lock_guard lk(raw->mu);
            raw->frames.push_back(f);
        }, nack).ok());
        EXPECT_TRUE(v->offerer->create_data_channel("input").ok());
        auto t = v->answerer->add_h264_track("screen", "veloran");
        EXPECT_TRUE(t.ok());
        if (!t) return nullptr;
        v->track = *t;
        return v;
    }

    testsupport::TestRuntime rt_;
};

// Before the connection is up only the units from the latest IDR on are kept; they reach the
// viewer as soon as it is up, with nothing more written, and the stream goes on from there.
TEST_F(H264Track, TheViewerDecodesTheLatestPictureAsSoonAsItIsConnected) {
    auto aus = access_units();
    ASSERT_EQ(aus.size(), 40u);
    ASSERT_TRUE(is_idr(aus[0]) && is_idr(aus[20]) && !is_idr(aus[24]));
    auto v = make();
    ASSERT_TRUE(v);
    for (std::size_t i = 0; i < 25; ++i) ASSERT_TRUE(v->track->write_sample(aus[i], 100ms).ok());

    ASSERT_TRUE(rt_.run(testsupport::exchange(*v->offerer, *v->answerer, offer_extension(3))).ok());
    ASSERT_TRUE(eventually([&] { return v->answerer->connection_state() == common::rtc::ConnectionState::Connected; }, 30s));
    // units 20 to 24; none of 0 to 19, which an IDR made useless. The receiver may ask for a
    // key unit once it has them (webrtcbin's does): each request gets the same five again.
    ASSERT_TRUE(eventually([&] { return v->decoded() >= 5; }, 30s)) << v->decoded();
    std::this_thread::sleep_for(600ms);  // a request answered by now is seen
    const std::size_t caught_up = v->decoded();
    EXPECT_EQ(caught_up % 5, 0u) << caught_up;
    EXPECT_LT(caught_up, 25u);

    for (std::size_t i = 25; i < aus.size(); ++i) {
        ASSERT_TRUE(v->track->write_sample(aus[i], 100ms).ok());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return v->decoded() >= caught_up + 15; }, 30s)) << v->decoded();
    std::lock_guard lk(v->mu);
    for (const auto& f : v->frames) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        EXPECT_LE(f.received_at, f.decoded_at);
        // the test pattern is not black: the thumbnail holds the picture's own luma
        ASSERT_EQ(f.luma_w, 40);
        ASSERT_EQ(f.luma_h, 30);
        EXPECT_GT(f.luma_at(160, 120), 0);
        EXPECT_EQ(f.luma_at(320, 0), -1);
    }
}

// A burst of samples (an encoder's first pictures come faster than their rate) must not push the
// timestamps ahead of the clock: a viewer that plays by them would show every later picture late
// by the lead for the rest of the session.
TEST_F(H264Track, ABurstOfSamplesDoesNotDelayThePicturesAfterIt) {
    auto aus = access_units();
    ASSERT_EQ(aus.size(), 40u);
    auto v = make();
    ASSERT_TRUE(v);
    ASSERT_TRUE(rt_.run(testsupport::exchange(*v->offerer, *v->answerer)).ok());
    ASSERT_TRUE(eventually([&] { return v->answerer->connection_state() == common::rtc::ConnectionState::Connected; }, 30s));
    // 20 pictures of 100 ms each written at once: 2 s of timestamps in a moment
    for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(v->track->write_sample(aus[i], 100ms).ok());
    for (std::size_t i = 20; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(v->track->write_sample(aus[i], 100ms).ok());
    }
    const auto last_written = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    std::lock_guard lk(v->mu);
    ASSERT_GE(v->frames.size(), 25u);
    auto last_received = v->frames.front().received_at;
    for (const auto& f : v->frames) last_received = std::max(last_received, f.received_at);
    // ahead by the burst, the last picture would come about 2 s after it was written
    EXPECT_LT(last_received - last_written, 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(last_received - last_written).count() << " ms";
}

// The answer offers the playout-delay extension back, under the offer's id, only when the offer
// has it in the one-byte form (ids 1 to 14).
TEST_F(H264Track, AnswerCarriesThePlayoutDelayExtensionOnlyWhenOffered) {
    struct Case {
        const char* what;
        int id;  // 0: not offered
        bool answered;
    };
    const Case cases[] = {
        {"not offered", 0, false},
        {"offered as 5", 5, true},
        {"offered as 14", 14, true},
        {"offered in the two-byte range", 15, false},
    };
    for (const auto& c : cases) {
        auto v = make();
        ASSERT_TRUE(v) << c.what;
        auto edit = c.id ? offer_extension(c.id) : std::function<void(std::string&)>{};
        ASSERT_TRUE(rt_.run(testsupport::exchange(*v->offerer, *v->answerer, edit)).ok()) << c.what;
        auto answer = v->answerer->local_description();
        ASSERT_TRUE(answer) << c.what;
        const std::string video = video_section(answer->sdp);
        ASSERT_FALSE(video.empty()) << c.what;
        const std::string line = "a=extmap:" + std::to_string(c.id) + " " + kPlayoutDelay + "\r\n";
        EXPECT_EQ(video.find(line) != std::string::npos, c.answered) << c.what << "\n" << video;
        EXPECT_EQ(answer->sdp.find(kPlayoutDelay) != std::string::npos, c.answered) << c.what;
        v->offerer->close();
        v->answerer->close();
    }
}

}  // namespace

// On a path that loses 1 packet in 50, the viewer's NACKs get every lost packet again, and the
// pictures decode.
TEST_F(H264Track, PacketsLostOnTheWayAreResentWhenTheViewerAsks) {
    auto aus = access_units();
    ASSERT_EQ(aus.size(), 40u);
    detail::dc::set_drop_media_packets(50);
    auto v = make(true);
    detail::dc::set_drop_media_packets(0);
    ASSERT_TRUE(v);
    ASSERT_TRUE(rt_.run(testsupport::exchange(*v->offerer, *v->answerer)).ok());
    ASSERT_TRUE(eventually([&] { return v->answerer->connection_state() == common::rtc::ConnectionState::Connected; }, 30s));
    const auto resent_before = detail::dc::media_packets_resent();
    for (const auto& au : aus) {
        ASSERT_TRUE(v->track->write_sample(au, 100ms).ok());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(eventually([&] { return v->decoded() >= aus.size(); }, 10s)) << v->decoded();
    EXPECT_GT(detail::dc::media_packets_resent(), resent_before);
}
