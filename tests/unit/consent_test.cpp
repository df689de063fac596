// Consent boxes that nobody answers must not starve the blocking pool that frame grabs, window
// and clipboard calls run on, nor outlive the signalling session of their call.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/log.h"
#include "host/peer/control.h"
#include "host/session/consent.h"
#include "host/session/session_loop.h"
#include "host/session/state.h"
#include "support/env.h"
#include "support/fake_platform.h"
#include "support/host_process.h"
#include "support/runtime.h"
#include "support/signal_service.h"
#include "support/tempdir.h"
#include "support/transfer_script.h"

using namespace veloran;
using testsupport::eventually;
using std::chrono::seconds;
namespace asio = common::asio;

namespace {

struct ConsentTest : ::testing::Test {
    testsupport::FakePlatform fake;
    testsupport::UsePlatform use{fake};
    testsupport::TestRuntime rt;
    std::vector<std::future<bool>> asked;

    void ask(int n) {
        for (int i = 0; i < n; ++i)
            asked.push_back(asio::co_spawn(rt.rt().io(), consent::ask_user("caller " + std::to_string(i)),
                                           asio::use_future));
    }
    int answered() const {
        int n = 0;
        for (const auto& f : asked) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return n;
    }
    // Lets the held boxes go, so that no box thread outlives the test.
    void TearDown() override {
        fake.hold_boxes(false);
        for (auto& f : asked) f.wait();
        EXPECT_TRUE(eventually([] { return consent::open_boxes() == 0; }));
    }
};

}  // namespace

TEST_F(ConsentTest, OpenBoxesLeaveTheBlockingPoolFree) {
    fake.hold_boxes(true);
    ask(consent::kMaxOpenBoxes);
    ASSERT_TRUE(eventually([&] { return fake.open_boxes() == consent::kMaxOpenBoxes; })) << fake.open_boxes();
    EXPECT_EQ(answered(), 0);

    // more blocking calls than the pool has threads, all at once, and a clipboard message
    std::vector<std::future<int>> work;
    for (int i = 0; i < 20; ++i)
        work.push_back(asio::co_spawn(rt.rt().io(), common::run_blocking([i] { return i * i; }), asio::use_future));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(work[i].wait_for(seconds(30)), std::future_status::ready) << "blocking call " << i << " starved";
        EXPECT_EQ(work[i].get(), i * i);
    }
    auto state = SessionState::make(HostConfig::defaults(), {capture::DisplayInfo{"0", "M", 640, 480, 0, 0, true}});
    auto clip = asio::co_spawn(rt.rt().io(), peer::handle_control(state, nullptr, R"({"t":"clipboard","text":"abc"})"),
                               asio::use_future);
    ASSERT_EQ(clip.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(fake.clips(), std::vector<std::string>{"abc"});

    // the boxes are still open and answer on their own when the user does
    EXPECT_EQ(answered(), 0);
    fake.answer_boxes({platform::IDYES, platform::IDNO});
    fake.hold_boxes(false);
    int yes = 0;
    for (auto& f : asked) {
        ASSERT_EQ(f.wait_for(seconds(30)), std::future_status::ready);
        yes += f.get();
    }
    EXPECT_EQ(yes, 1);
    asked.clear();
}

// Beyond the limit a call is refused at once instead of opening yet another box.
TEST_F(ConsentTest, CallsBeyondTheLimitCountAsNo) {
    fake.hold_boxes(true);
    ask(consent::kMaxOpenBoxes);
    ASSERT_TRUE(eventually([&] { return fake.open_boxes() == consent::kMaxOpenBoxes; }));
    auto extra = asio::co_spawn(rt.rt().io(), consent::ask_user("one too many"), asio::use_future);
    ASSERT_EQ(extra.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_FALSE(extra.get());
    EXPECT_EQ(fake.boxes().size(), static_cast<std::size_t>(consent::kMaxOpenBoxes));

    // once a box is answered there is room again
    fake.answer_boxes({platform::IDYES});
    fake.hold_boxes(false);
    for (auto& f : asked) f.wait();
    asked.clear();
    ASSERT_TRUE(eventually([] { return consent::open_boxes() == 0; }));
    fake.answer_boxes({platform::IDYES});
    auto again = asio::co_spawn(rt.rt().io(), consent::ask_user("later"), asio::use_future);
    ASSERT_EQ(again.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(again.get());
}

namespace {

// How each wait ended, in the order they ended.
class Outcomes {
public:
    void add(std::string o) {
        std::lock_guard lk(mu_);
        list_.push_back(std::move(o));
    }
    std::vector<std::string> all() const {
        std::lock_guard lk(mu_);
        return list_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> list_;
};

common::Task<void> record_answer(std::shared_ptr<Outcomes> out, std::string who) {
    try {
        out->add(co_await consent::ask_user(std::move(who)) ? "yes" : "no");
    } catch (const boost::system::system_error& e) {
        out->add(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    }
}

}  // namespace

// A cancelled wait ends at once, while its box stays on screen and keeps its place under the
// limit until its thread is done with it.
TEST_F(ConsentTest, ACancelledWaitEndsAtOnceAndItsBoxStillCounts) {
    constexpr auto kMax = static_cast<std::size_t>(consent::kMaxOpenBoxes);
    fake.hold_boxes(true);
    auto outcomes = std::make_shared<Outcomes>();
    common::TaskGroup group("consent_test");
    for (std::size_t i = 0; i < kMax; ++i) group.spawn("ask", record_answer(outcomes, "caller " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return fake.open_boxes() == consent::kMaxOpenBoxes; })) << fake.open_boxes();
    EXPECT_TRUE(outcomes->all().empty());

    group.close();
    auto idle = asio::co_spawn(rt.rt().io(), group.wait(), asio::use_future);
    ASSERT_EQ(idle.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcomes->all(), std::vector<std::string>(kMax, "cancelled"));
    EXPECT_EQ(fake.open_boxes(), consent::kMaxOpenBoxes);
    EXPECT_EQ(consent::open_boxes(), consent::kMaxOpenBoxes);
    auto extra = asio::co_spawn(rt.rt().io(), consent::ask_user("one too many"), asio::use_future);
    ASSERT_EQ(extra.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_FALSE(extra.get());
    EXPECT_EQ(fake.boxes().size(), kMax);

    // the answers come after all: the places come free once the boxes' threads are done
    fake.answer_boxes(std::vector<int>(kMax, platform::IDYES));
    fake.hold_boxes(false);
    EXPECT_TRUE(eventually([] { return consent::open_boxes() == 0; }));
}

namespace {

// Whole signalling sessions of the host against the test service, whose boxes are the fakes.
struct CallSessionTest : ConsentTest {
    testsupport::TempDir home;
    testsupport::ScopedEnv env;
    testsupport::SignalService svc;
    HostConfig cfg = HostConfig::defaults();
    const std::vector<capture::DisplayInfo> displays{capture::DisplayInfo{"0", "Monitor 1", 800, 600, 0, 0, true}};

    void SetUp() override {
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("VELORAN_CONFIG", std::nullopt);
        svc.use_auto_host();
        cfg.user = "ana";
        cfg.pass = "pw";
        cfg.signal = svc.url("/ws");
        common::log::set_filter(*common::log::Filter::parse("veloran=info"));
    }
    // The service's end of a session that serves as the host by now; nullptr when none does.
    testsupport::ConnPtr host_connection() {
        auto conn = svc.next_connection();
        if (conn && !eventually([&] { return svc.find("host") == conn; })) return nullptr;
        return conn;
    }
};

// Standard output captured for its log lines; a failure reported meanwhile is shown after all.
using CapturedOutput = testsupport::Output;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(CallSessionTest, AnEndedSessionEndsItsCallAndTheNextOneAnswersItsOwn) {
    fake.hold_boxes(true);
    CapturedOutput log;
    // the test keeps the first session's state, as a viewer task of that session would
    auto state = SessionState::make(cfg, displays);
    auto connected = rt.run(common::signal::SignalClient::connect(cfg.signal));
    ASSERT_TRUE(connected) << connected.error().full();
    auto session = asio::co_spawn(rt.rt().io(), run_session(std::move(connected).value(), state), asio::use_future);
    testsupport::ConnPtr first = host_connection();
    ASSERT_TRUE(first);
    ASSERT_TRUE(svc.call_host("viewer-1", "ana", "Ana"));
    ASSERT_TRUE(eventually([&] { return fake.open_boxes() == 1; }));
    EXPECT_EQ(state->calls.running(), 1u);

    // the service ends the session while the box waits: its call ends with it, the box still up
    first->close();
    ASSERT_EQ(session.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(session.get());
    auto idle = asio::co_spawn(rt.rt().io(), state->calls.wait(), asio::use_future);
    ASSERT_EQ(idle.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(fake.open_boxes(), 1);
    EXPECT_EQ(consent::open_boxes(), 1);

    // the user says Yes afterwards: the answer is dropped once the box's thread is done
    fake.answer_boxes({platform::IDYES});
    fake.hold_boxes(false);
    ASSERT_TRUE(eventually([] { return consent::open_boxes() == 0; }));

    // a call of the next session is answered on it
    fake.answer_boxes({platform::IDYES});
    session = asio::co_spawn(rt.rt().io(), run_session(cfg, displays), asio::use_future);
    testsupport::ConnPtr second = host_connection();
    ASSERT_TRUE(second);
    ASSERT_TRUE(svc.call_host("viewer-2", "bob", "Bob"));
    auto accept = second->wait_for("call-accept");
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->text, R"({"t":"call-accept","token":"tok-1","trust":false,"viewerUid":"viewer-2"})");
    second->close();
    ASSERT_EQ(session.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(session.get());
    const std::string out = log.take();

    for (const auto& conn : {first, second}) {
        std::size_t replies = 0;
        for (const auto& m : conn->messages()) replies += m.type() == "call-accept" || m.type() == "call-reject";
        EXPECT_EQ(replies, conn == first ? 0u : 1u) << "connection " << conn->id();
    }
    EXPECT_EQ(count(out, "Sesija odobrena"), 1u) << out;
    EXPECT_NE(out.find("Veloran: Sesija odobrena: bob"), std::string::npos) << out;
    // a call ended with its session is no failure
    EXPECT_EQ(out.find(" WARN "), std::string::npos) << out;
}
