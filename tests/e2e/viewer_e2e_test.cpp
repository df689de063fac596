// A WebRTC test viewer against the host program: the host runs on an Xvfb of the test's own,
// logs in to the test signalling service and answers the viewer's offer; the viewer sees the
// screen as H.264 or as JPEG frames and drives the host over "input".
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/json.h"
#include "support/e2e_host.h"
#include "support/pattern_window.h"
#include "support/runtime.h"
#include "support/test_viewer.h"

using namespace testsupport;
using common::Json;
using std::chrono::seconds;

namespace {

// Packed RGB, three bytes per pixel, rows one after another with no padding; at() puts them
// together as 0xRRGGBB. The caller must keep x below w and y below h.
struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    std::uint32_t at(int x, int y) const {
        // The index is cast to size_t before the multiply, so the product is done in size_t. For
        // example, x=1 and y=0 start at byte 3.
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    }
};

// Reads the header for the size, sizes the buffer to w*h*3 and decompresses into it as RGB.
// Returns nullopt if the handle cannot be made or either step fails.
std::optional<Picture> decode_jpeg(const std::string& jpeg) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    Picture p;
    int sub = 0, cs = 0;
    // sub and cs are only output slots here. Only the width and height taken from the header are
    // used afterwards.
    bool ok = tjDecompressHeader3(tj, data, jpeg.size(), &p.w, &p.h, &sub, &cs) == 0;
    if (ok) {
        p.rgb.resize(static_cast<std::size_t>(p.w) * p.h * 3);
        // A pitch of 0 tells TurboJPEG that rows are packed at width*3 bytes, which matches the
        // layout that Picture::at expects.
        ok = tjDecompress2(tj, data, jpeg.size(), p.rgb.data(), p.w, 0, p.h, TJPF_RGB, 0) == 0;
    }
    // The handle is destroyed before the result is checked, so the failure path frees it too.
    tjDestroy(tj);
    if (!ok) return std::nullopt;
    return p;
}

// Each channel of the two colours within `tol`.
bool near_colour(std::uint32_t a, std::uint32_t b, int tol = 40) {
    // Example: 0xC00000 against 0xA81010 differs by 24, 16 and 16 per channel, which is within the
    // default 40, so the result is true.
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tol) return false;
    return true;
}

// Six upper-case hex digits for failure messages, for example 0xE02020 gives "E02020".
std::string hex(std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06X", c);
    return buf;
}

// Tests call start_host first, then connect_viewer and offer, either separately or through
// connect_and_offer. Both helpers dereference host and viewer, so this order matters.
struct ViewerE2e : ::testing::Test {
    TestRuntime rt;  // first in, last out: the viewer needs it while it goes down
    std::unique_ptr<E2eHost> host;
    std::shared_ptr<TestViewer> viewer;

    // The viewer is dropped while the host is still up. rt is declared first, so it is destroyed
    // after both.
    void TearDown() override {
        viewer.reset();
        host.reset();
    }

    // An ASSERT inside a void helper ends only the helper. This is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void start_host(E2eHost::Options o = {}) {
        host = std::make_unique<E2eHost>(std::move(o));
        ASSERT_TRUE(host->start()) << host->output();
    }

    // rt.run drives the asynchronous connect to completion. The video flag decides whether the
    // offer asks for a video track.
    void connect_viewer(bool video) {
        TestViewer::Options o;
        o.video = video;
        auto v = rt.run(TestViewer::connect(host->svc.url("/viewer"), o));
        ASSERT_TRUE(v) << v.error().full();
        viewer = *v;
    }

    // Needs connect_viewer to have succeeded first, because it dereferences viewer. On failure it
    // also prints the host's output.
    void offer() {
        auto s = rt.run(viewer->start());
        ASSERT_TRUE(s.ok()) << s.error().full() << "\n" << host->output();
    }

    // Without ASSERT_NO_FATAL_FAILURE, a failed connect would go on to offer() with a null viewer.
    void connect_and_offer(bool video) {
        ASSERT_NO_FATAL_FAILURE(connect_viewer(video));
        ASSERT_NO_FATAL_FAILURE(offer());
    }

    // The first `n` JPEG frames (fewer on time-out).
    std::vector<ViewerFrame> frames(std::size_t n) {
        // The wait result is ignored. Whatever has arrived is returned, which may be more than n,
        // so callers trim it.
        viewer->wait([&] { return viewer->frames().size() >= n; });
        return viewer->frames();
    }

    // The first message on "input" whose "t" is `type`.
    std::optional<Json> input_message(const std::string& type) {
        // Set from inside the predicate, so the match is kept once wait returns. It stays nullopt
        // on time-out.
        std::optional<Json> found;
        viewer->wait([&] {
            for (const auto& m : viewer->input_messages())
                if (m.is_object() && m.value("t", "") == type) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }

    // A send failure is fatal within this helper, and the message is dumped.
    void send(const Json& msg) { ASSERT_TRUE(viewer->send_input(msg).ok()) << msg.dump(); }

    // Works before either side exists: a missing host gives an empty string, and a missing viewer
    // adds no lines.
    std::string diagnostics() const {
        std::string s = host ? host->output() : "";
        if (viewer)
            for (const auto& e : viewer->errors()) s += "viewer: " + e + "\n";
        return s;
    }
};

// Compared as a whole with ==, so any added, missing or changed field fails the check.
const Json kCapability = {{"kontrola", true}, {"monitori", true}, {"okolina", "Windows"},
                          {"prozori", true},  {"resize", true},   {"t", "mogucnosti"}};

// Header fields against the message itself, and the picture against the header.
void expect_well_formed(const std::vector<ViewerFrame>& got, unsigned w, unsigned h) {
    // Frames must be numbered 1, 2, 3 in arrival order, and the length field must equal the
    // payload bytes. The width and height must match both in the header and in the decoded
    // picture.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const ViewerFrame& f = got[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(f.seq, i + 1);  // a new frame task counts from 1
        EXPECT_EQ(f.length, f.jpeg.size());
        EXPECT_EQ(f.reserved, 0);
        EXPECT_EQ(f.width, w);
        EXPECT_EQ(f.height, h);
        auto pic = decode_jpeg(f.jpeg);
        // An undecodable frame stops the loop, since the later checks would read a missing
        // picture.
        ASSERT_TRUE(pic) << "JPEG does not decode";
        EXPECT_EQ(pic->w, int(w));
        EXPECT_EQ(pic->h, int(h));
    }
}

}  // namespace

TEST_F(ViewerE2e, VideoTrackCarriesTheScreenAndCapabilityComesFirstOnInput) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(connect_and_offer(true));
    // EXPECT rather than ASSERT, so the size checks still run and report even if fewer frames
    // came.
    EXPECT_TRUE(viewer->wait([&] { return viewer->video().frames >= 10; })) << diagnostics();
    const ViewerVideo v = viewer->video();
    EXPECT_EQ(v.width, 1280);
    EXPECT_EQ(v.height, 1024);

    // Waits for at least one message before front() is read.
    ASSERT_TRUE(viewer->wait([&] { return !viewer->input_messages().empty(); })) << diagnostics();
    EXPECT_EQ(viewer->input_messages().front(), kCapability);
    // the picture goes by video: the frames channel stays quiet
    EXPECT_TRUE(viewer->frames().empty());
    EXPECT_TRUE(host->wait_log("frames kanal otvoren, ali slika ide video trackom"));
}

// Without a video line the host must fall back to JPEG frames on the frames channel.
TEST_F(ViewerE2e, OfferWithoutVideoLineGetsJpegFrames) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(connect_and_offer(false));
    auto got = frames(5);
    ASSERT_GE(got.size(), 5u) << diagnostics();
    // Trimmed so the sequence check covers exactly the first five frames.
    got.resize(5);
    // the first picture of a session on a 1280x1024 screen goes out at 1280x720
    expect_well_formed(got, 1280, 720);
    // the striped screen, squeezed: bar 5 of 8 is red
    auto pic = decode_jpeg(got.back().jpeg);
    ASSERT_TRUE(pic);
    // With eight equal bars over 1280 pixels, each bar is 160 wide. x=880 is 5.5 bars in, so the
    // sample sits mid-bar, away from the edges that JPEG smears; y=360 is mid-height of 720.
    EXPECT_TRUE(near_colour(pic->at(880, 360), 0xC00000)) << hex(pic->at(880, 360));

    const std::string log = host->output();
    // Both messages must appear, and the no-video-line one must come first in the log.
    const auto no_line = log.find("offer nema video liniju, saljem JPEG sli\u010dice");
    const auto no_h264 = log.find("H.264 nije dostupan, saljem JPEG sli\u010dice");
    ASSERT_NE(no_line, std::string::npos) << log;
    ASSERT_NE(no_h264, std::string::npos) << log;
    EXPECT_LT(no_line, no_h264);
    // The capability message must also come first on the JPEG path.
    ASSERT_TRUE(viewer->wait([&] { return !viewer->input_messages().empty(); }));
    EXPECT_EQ(viewer->input_messages().front(), kCapability);
}

TEST_F(ViewerE2e, PointerMessagesMoveTheXPointerWhereTheMappingSays) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(connect_and_offer(false));
    // Waits until the channel is live before any pointer messages are sent.
    ASSERT_TRUE(input_message("mogucnosti")) << diagnostics();
    struct Case {
        double x, y;
        int px, py;  // on the 1280x1024 screen, the whole screen being captured
    };
    // Expected pixels are fraction times size, rounded. For example, 0.9*1024 = 921.6 gives 922.
    // Out-of-range values clamp to 0 and to size-1: 1.7 gives 1279 and -3 gives 0.
    const Case cases[] = {
        {0.5, 0.5, 640, 512},
        {0.25, 0.75, 320, 768},
        {0.1, 0.9, 128, 922},
        {1.7, -3, 1279, 0},  // clamped onto the edges
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // A move with buttons 0, so no click reaches the screen.
        send({{"t", "pointer"}, {"x", c.x}, {"y", c.y}, {"ty", "move"}, {"buttons", 0}});
        std::optional<PointerPos> p;
        // one pixel of rounding on the way through the 0..65535 scale
        EXPECT_TRUE(eventually([&] {
            p = query_pointer(host->x.display());
            return p && std::abs(p->x - c.px) <= 1 && std::abs(p->y - c.py) <= 1;
        })) << "pointer at " << (p ? std::to_string(p->x) + "," + std::to_string(p->y) : "?") << "\n"
            << diagnostics();
    }
}

TEST_F(ViewerE2e, WindowMessageMakesTheCaptureFollowThatWindow) {
    E2eHost::Options o;
    o.with_wm = true;  // the window list comes from the window manager
    ASSERT_NO_FATAL_FAILURE(start_host(o));
    // A 320x240 window at 200,150 filled with 0xE02020, distinct from the striped background.
    PatternWindow target(host->x.display(), 200, 150, 320, 240, "e2e target", 0xE02020);
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(connect_and_offer(false));
    auto before = frames(1);
    ASSERT_FALSE(before.empty()) << diagnostics();
    // Before any window is chosen, the full screen is captured.
    EXPECT_EQ(before[0].width, 1280);

    // asked until the window manager has taken the window on
    std::string id;
    Json listed;
    // list-windows is re-sent for up to 30 s. Each try counts the messages already received, so
    // only replies to this request are scanned.
    ASSERT_TRUE(eventually(
        [&] {
            const std::size_t asked = viewer->input_messages().size();
            send({{"t", "list-windows"}});
            std::optional<Json> reply;
            viewer->wait(
                [&] {
                    const auto all = viewer->input_messages();
                    for (std::size_t i = asked; i < all.size(); ++i)
                        if (all[i].is_object() && all[i].value("t", "") == "windows") reply = all[i];
                    return reply.has_value();
                },
                seconds(10));
            if (reply)
                for (const auto& w : (*reply)["list"])
                    if (w.value("title", "") == "e2e target") {
                        id = w.value("id", "");
                        listed = w;
                    }
            // An empty id means the window was not listed yet, so eventually tries again.
            return !id.empty();
        },
        seconds(30)))
        << diagnostics();
    // The listed size must match the window that was created.
    EXPECT_EQ(listed.value("w", 0), 320) << listed.dump();
    EXPECT_EQ(listed.value("h", 0), 240) << listed.dump();
    send({{"t", "window"}, {"id", id}});

    std::optional<ViewerFrame> shot;
    // Frames from before the switch are 1280 wide, so the 320x240 size singles out the window
    // capture.
    ASSERT_TRUE(viewer->wait([&] {
        for (const auto& f : viewer->frames())
            if (f.width == 320 && f.height == 240) shot = f;
        return shot.has_value();
    })) << diagnostics();
    auto pic = decode_jpeg(shot->jpeg);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->w, 320);
    EXPECT_EQ(pic->h, 240);
    // the window's own colour, not the striped screen around it
    EXPECT_TRUE(near_colour(pic->at(160, 120), 0xE02020)) << hex(pic->at(160, 120));
    EXPECT_TRUE(near_colour(pic->at(20, 20), 0xE02020)) << hex(pic->at(20, 20));
}

TEST_F(ViewerE2e, FailingEncoderIsRetriedOnceThenJpegFramesFollow) {
    // Setting PATH from ffmpeg.path_env() makes the host start this failing encoder.
    FailingFfmpeg ffmpeg;
    E2eHost::Options o;
    o.env["PATH"] = ffmpeg.path_env();
    ASSERT_NO_FATAL_FAILURE(start_host(o));
    ASSERT_NO_FATAL_FAILURE(connect_and_offer(true));

    auto got = frames(3);
    ASSERT_GE(got.size(), 3u) << diagnostics();
    got.resize(3);
    expect_well_formed(got, 1280, 720);
    // No video frame may arrive, only JPEG frames.
    EXPECT_EQ(viewer->video().frames, 0);

    const std::string log = host->output();
    const auto retry = log.find("snimanje ne krece, obnavljam portal sesiju");
    const auto fallback = log.find("video se ne moze pokrenuti, prelazim na JPEG");
    ASSERT_NE(retry, std::string::npos) << log;
    ASSERT_NE(fallback, std::string::npos) << log;
    // The retry is logged before the fall-back. A second search from retry+1 must find nothing,
    // which proves there was only one retry.
    EXPECT_LT(retry, fallback);
    // exactly one retry before the fall-back
    EXPECT_EQ(log.find("snimanje ne krece, obnavljam portal sesiju", retry + 1), std::string::npos);
    EXPECT_NE(log.find("stand-in ffmpeg: this encoder does not start"), std::string::npos) << log;
}

TEST_F(ViewerE2e, AttendedCallIsConfirmedInTheBoxAndThenAnswered) {
    E2eHost::Options o;
    // Attended mode makes the host ask the user before accepting a call.
    o.unattended = false;
    o.with_wm = true;  // the consent box is answered through the window manager
    ASSERT_NO_FATAL_FAILURE(start_host(o));
    ASSERT_NO_FATAL_FAILURE(connect_viewer(true));

    viewer->call("ana", "Ana");
    ASSERT_TRUE(host->wait_log("dolazni poziv - pitam korisnika")) << diagnostics();
    ASSERT_TRUE(host->answer_consent(true)) << diagnostics();
    // The host's call-accept must carry this viewer's uid and trust false. The default of true
    // means a missing field fails.
    auto accept = host->host_conn->wait_for("call-accept");
    ASSERT_TRUE(accept) << diagnostics();
    EXPECT_EQ(accept->json.value("viewerUid", ""), viewer->id());
    EXPECT_EQ(accept->json.value("trust", true), false);
    ASSERT_TRUE(viewer->wait_service("call-ok")) << diagnostics();

    // The offer goes out only after call-ok, once the call has been accepted.
    ASSERT_NO_FATAL_FAILURE(offer());
    EXPECT_TRUE(viewer->wait([&] { return viewer->video().frames >= 3; })) << diagnostics();
    ASSERT_TRUE(viewer->wait([&] { return !viewer->input_messages().empty(); }));
    EXPECT_EQ(viewer->input_messages().front(), kCapability);
}
