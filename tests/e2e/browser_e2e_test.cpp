// The browser viewer page (tests/web) in headless Chromium against the host program: the page
// is served by the test signalling service, the host runs on its own Xvfb, and the test reads
// the page's window.stats and sends it input over the DevTools protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "common/core/json.h"
#include "support/chromium.h"
#include "support/e2e_host.h"
#include "support/pattern_window.h"

using namespace testsupport;
using common::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The page's window.stats, polled until `pred` holds; the last value seen either way.
template <class Pred>
Json stats_until(Cdp& cdp, const std::string& session, Pred pred, milliseconds timeout = seconds(90)) {
    Json last;
    eventually(
        [&] {
            auto j = cdp.evaluate_json(session, "JSON.stringify(window.stats || null)");
            if (!j || !j->is_object()) return false;
            last = *j;
            return pred(last);
        },
        timeout);
    return last;
}

struct BrowserFixture : ::testing::Test {
    std::unique_ptr<Chromium> browser;
    Cdp cdp;
    std::string page;  // DevTools session of the viewer page

    // Loads the page from the host's service in a fresh browser and attaches to it.
    void open_page(const E2eHost& h, const std::string& query) {
        const std::string url = "http://127.0.0.1:" + std::to_string(h.svc.port()) + "/" + query;
        browser = std::make_unique<Chromium>(url);
        ASSERT_TRUE(browser->ok());
        ASSERT_TRUE(cdp.connect(browser->devtools_url())) << browser->log();
        page = cdp.attach_page(url);
        ASSERT_FALSE(page.empty()) << browser->log();
    }
};

}  // namespace

TEST_F(BrowserFixture, PageShowsTheVideoAndItsPointerMovesTheXPointer) {
    E2eHost::Options o;
    o.unattended = true;
    o.web_dir = std::string(TEST_SOURCE_DIR) + "/web";
    E2eHost h(o);
    ASSERT_TRUE(h.start()) << h.output();

    ASSERT_NO_FATAL_FAILURE(open_page(h, "?call=0"));

    Json s = stats_until(cdp, page, [](const Json& j) { return j.value("decodedFrames", 0) > 0; });
    ASSERT_GT(s.value("decodedFrames", 0), 0) << s.dump() << "\n" << h.output();
    EXPECT_EQ(s.value("videoWidth", 0), 1280);
    EXPECT_EQ(s.value("videoHeight", 0), 1024);
    EXPECT_EQ(s.value("firstInput", ""), "mogucnosti") << s.dump();
    EXPECT_EQ(s.value("surface", ""), "video");
    EXPECT_EQ(s.value("errors", Json::array()), Json::array());
    // the video shows the striped screen: bar 5 of 8 is red
    auto px = cdp.evaluate(page, R"((() => {
        const v = document.getElementById('video');
        const c = document.createElement('canvas');
        c.width = v.videoWidth; c.height = v.videoHeight;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0);
        return Array.from(g.getImageData(880, 512, 1, 1).data.slice(0, 3));
    })())");
    ASSERT_TRUE(px && px->is_array() && px->size() == 3) << (px ? px->dump() : "threw");
    EXPECT_NEAR((*px)[0].get<int>(), 0xC0, 40) << px->dump();
    EXPECT_NEAR((*px)[1].get<int>(), 0x00, 40) << px->dump();
    EXPECT_NEAR((*px)[2].get<int>(), 0x00, 40) << px->dump();

    // a real mouse move over the picture, at 30 % across and 60 % down
    auto at = cdp.evaluate(page, R"((() => {
        const v = document.getElementById('video');
        const b = v.getBoundingClientRect();
        const k = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
        const w = v.videoWidth * k, h = v.videoHeight * k;
        return {x: b.left + (b.width - w) / 2 + 0.3 * w, y: b.top + (b.height - h) / 2 + 0.6 * h};
    })())");
    ASSERT_TRUE(at && at->contains("x")) << (at ? at->dump() : "threw");
    ASSERT_TRUE(cdp.call("Input.dispatchMouseEvent",
                         {{"type", "mouseMoved"}, {"x", (*at)["x"]}, {"y", (*at)["y"]}, {"button", "none"}}, page));
    s = stats_until(cdp, page, [](const Json& j) { return j.value("sentPointer", 0) > 0; }, seconds(30));
    ASSERT_TRUE(s.contains("lastPointer") && s["lastPointer"].is_object()) << s.dump();
    const Json& sent = s["lastPointer"];
    EXPECT_EQ(sent.value("t", ""), "pointer");
    EXPECT_EQ(sent.value("ty", ""), "move");
    const double fx = sent.value("x", -1.0), fy = sent.value("y", -1.0);
    EXPECT_NEAR(fx, 0.3, 0.01);
    EXPECT_NEAR(fy, 0.6, 0.01);

    // one desktop pixel of rounding on the way through the 0..65535 scale
    const int want_x = static_cast<int>(std::lround(fx * 1280)), want_y = static_cast<int>(std::lround(fy * 1024));
    std::optional<PointerPos> p;
    EXPECT_TRUE(eventually([&] {
        p = query_pointer(h.x.display());
        return p && std::abs(p->x - want_x) <= 1 && std::abs(p->y - want_y) <= 1;
    })) << "pointer at " << (p ? std::to_string(p->x) + "," + std::to_string(p->y) : "?") << ", wanted " << want_x
        << "," << want_y << "\n"
        << h.output();
}

TEST_F(BrowserFixture, CalledHostWithoutVideoLineFillsTheCanvasWithJpegFrames) {
    E2eHost::Options o;
    o.unattended = false;
    o.with_wm = true;  // the consent box is answered through the window manager
    o.web_dir = std::string(TEST_SOURCE_DIR) + "/web";
    E2eHost h(o);
    ASSERT_TRUE(h.start()) << h.output();

    ASSERT_NO_FATAL_FAILURE(open_page(h, "?video=0&user=ana"));

    ASSERT_TRUE(h.wait_log("dolazni poziv - pitam korisnika")) << h.output();
    ASSERT_TRUE(h.answer_consent(true)) << h.output();

    Json s = stats_until(cdp, page, [](const Json& j) { return j.value("jpegFrames", 0) >= 3; });
    ASSERT_GE(s.value("jpegFrames", 0), 3) << s.dump() << "\n" << h.output();
    EXPECT_EQ(s.value("jpegBad", -1), 0);
    // the first picture of a session on a 1280x1024 screen is sent at 1280x720
    EXPECT_EQ(s.value("jpegWidth", 0), 1280);
    EXPECT_EQ(s.value("jpegHeight", 0), 720);
    EXPECT_EQ(s.value("surface", ""), "canvas");
    EXPECT_EQ(s.value("decodedFrames", -1), 0);
    EXPECT_EQ(s.value("firstInput", ""), "mogucnosti");
    ASSERT_TRUE(s["capability"].is_object()) << s.dump();
    EXPECT_EQ(s["capability"].value("kontrola", false), true);
    // drawn, not just counted: the canvas shows the striped screen (bar 2 of 8 is cyan)
    auto px = cdp.evaluate(page, "Array.from(document.getElementById('canvas').getContext('2d')"
                                 ".getImageData(400, 360, 1, 1).data.slice(0, 3))");
    ASSERT_TRUE(px && px->is_array() && px->size() == 3) << (px ? px->dump() : "threw");
    EXPECT_NEAR((*px)[0].get<int>(), 0x00, 40) << px->dump();
    EXPECT_NEAR((*px)[1].get<int>(), 0xC0, 40) << px->dump();
    EXPECT_NEAR((*px)[2].get<int>(), 0xC0, 40) << px->dump();
}
