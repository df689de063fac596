// Incoming calls through the host program: a real consent box on the test's own X server,
// answered with xdotool while the session goes on.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "host/app/status.h"
#include "support/e2e_host.h"
#include "support/env.h"
#include "support/host_process.h"
#include "support/signal_service.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

// Ids of the consent boxes that are open now.
std::set<std::string> boxes() {
    std::set<std::string> ids;
    std::istringstream in(run_command("xdotool search --onlyvisible --name '^Veloran$' 2>/dev/null"));
    std::string id;
    while (in >> id) ids.insert(id);
    return ids;
}

std::string new_box(const std::set<std::string>& before) {
    std::string found;
    eventually(
        [&] {
            for (const auto& id : boxes())
                if (!before.count(id)) found = id;
            return !found.empty();
        },
        seconds(30));
    return found;
}

// A key that arrives before the box has the focus is lost, so it is sent again until the box is
// gone; it has to be an xdotool command of its own, or GTK sees a synthetic event and ignores it.
void answer(const std::string& box, const char* key) {
    eventually(
        [&] {
            if (!boxes().count(box)) return true;
            run_command("xdotool windowactivate --sync " + box + " >/dev/null 2>&1");
            run_command(std::string("xdotool key --clearmodifiers ") + key + " >/dev/null 2>&1");
            ::usleep(300000);
            return !boxes().count(box);
        },
        seconds(30));
}

}  // namespace

TEST(HostCall, ConsentBoxAnswersWhileTheSessionGoesOn) {
    Xvfb x(true);
    ASSERT_TRUE(x.ok());
    UseDisplay use(x);
    TempDir home;
    ScopedEnv env("XDG_CONFIG_HOME", home.path().string());
    SignalService svc;
    svc.use_auto_host();
    HostProcess::Options o;
    o.env = {{"VELORAN_SIGNAL", svc.url("/ws")}, {"VELORAN_USER", "ana"}, {"VELORAN_PASS", "pw"},
             {"VELORAN_STUN", "127.0.0.1"}, {"VELORAN_LOG", std::nullopt}};
    HostProcess host(home.path(), o);
    ConnPtr c = svc.next_connection();
    ASSERT_TRUE(c);
    ASSERT_TRUE(eventually([] { return veloran::HostStatus::load().phase == "host"; })) << host.out();

    ASSERT_TRUE(svc.call_host("viewer-1", "ana", "Ana"));
    const std::string first = new_box({});
    ASSERT_FALSE(first.empty()) << host.out();

    // a second call and other messages are handled while the first box waits
    ASSERT_TRUE(svc.call_host("viewer-2", "", "Bob"));
    const std::string second = new_box({first});
    ASSERT_FALSE(second.empty()) << host.out();
    c->send_json({{"t", "audit"}, {"line", "still serving"}});
    EXPECT_TRUE(host.wait_output("still serving"));

    answer(first, "Return");
    auto accept = c->wait_for("call-accept");
    ASSERT_TRUE(accept) << host.out();
    EXPECT_EQ(accept->text, R"({"t":"call-accept","token":"tok-1","trust":false,"viewerUid":"viewer-1"})");
    EXPECT_TRUE(host.wait_output("Veloran: Sesija odobrena: ana"));
    // the service confirms the call; the host then asks for relays
    EXPECT_EQ(c->wait_for("turn")->text, R"({"t":"turn","token":"tok-1"})");

    answer(second, "Escape");
    auto reject = c->wait_for("call-reject");
    ASSERT_TRUE(reject) << host.out();
    EXPECT_EQ(reject->text, R"({"t":"call-reject","token":"tok-1","viewerUid":"viewer-2"})");
    EXPECT_TRUE(host.wait_output("poziv odbijen"));
}
