// Consent boxes that nobody answers must not starve the blocking pool that frame grabs, window
// and clipboard calls run on.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "host/peer/control.h"
#include "host/session/consent.h"
#include "host/session/state.h"
#include "support/fake_platform.h"
#include "support/host_process.h"
#include "support/runtime.h"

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
