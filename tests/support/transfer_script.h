// The far side of a "quib" channel spoken by a test, and the fixture of the transfer tests: two
// in-process webrtcbin peers joined by one channel, the sender and the receiver started on them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/transfer.h"
#include "common/log.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace testsupport {

using namespace std::chrono_literals;
using common::Json;
using common::Status;
using common::Task;
using tamsic_agent::transfer::receive_auto;
using tamsic_agent::transfer::send_files;
using tamsic_agent::transfer::SendOptions;
namespace asio = common::asio;
namespace fs = std::filesystem;

struct Msg {
    std::string data;
    bool binary = false;
};

// The far side of the channel, spoken by the test: everything that arrives is kept in order.
class Script {
public:
    explicit Script(std::shared_ptr<common::rtc::DataChannel> ch) : ch_(std::move(ch)) {
        auto box = box_;
        ch_->on_message([box](std::string data, bool binary) -> Task<void> {
            {
                std::lock_guard lk(box->mu);
                box->msgs.push_back({std::move(data), binary});
            }
            box->cv.notify_all();
            co_return;
        });
    }
    // The next message; fails the test when none comes in time.
    Msg next(std::chrono::milliseconds bound = 30s) {
        std::unique_lock lk(box_->mu);
        if (!box_->cv.wait_for(lk, bound, [&] { return !box_->msgs.empty(); })) {
            ADD_FAILURE() << "no message within " << bound.count() << " ms";
            return {"<none>", false};
        }
        Msg m = std::move(box_->msgs.front());
        box_->msgs.pop_front();
        return m;
    }
    Json next_json() {
        Msg m = next();
        EXPECT_FALSE(m.binary);
        auto v = common::parse_json(m.data);
        EXPECT_TRUE(v.ok()) << m.data.substr(0, 200);
        return v.ok() ? *v : Json();
    }
    void send(const Json& v) { send_text(common::to_message(v)); }
    void send_text(const std::string& text) { EXPECT_TRUE(ch_->send_text(text).ok()); }
    void send_binary(const std::string& bytes) {
        EXPECT_TRUE(ch_->send_binary({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
    }

private:
    struct Box {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Msg> msgs;
    };
    std::shared_ptr<common::rtc::DataChannel> ch_;
    std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

std::string random_bytes(std::size_t n, unsigned seed);

std::string digest_of(const std::string& data);

// Captured standard output: the notices and log lines of a test.
class Output {
public:
    Output() { testing::internal::CaptureStdout(); }
    ~Output() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

bool has_line(const std::string& out, const std::string& part);

class Transfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        common::log::install("TRANSFER_TEST_LOG", "tamsic_agent=info");
        common::rtc::init();
    }
    void SetUp() override {
        auto p = rt_.run(testsupport::connect_pair("quib"));
        ASSERT_TRUE(p.ok()) << p.error().full();
        pair_ = *p;
    }
    void TearDown() override {
        if (pair_.offerer) pair_.offerer->close();
        if (pair_.answerer) pair_.answerer->close();
    }
    // Starts the sender on the offerer's channel.
    std::future<Status> start_send(std::vector<fs::path> paths, SendOptions options = {}) {
        return asio::co_spawn(rt_.rt().io(), send_files(pair_.local, std::move(paths), "druga", options), asio::use_future);
    }
    // Starts the receiver on the answerer's channel.
    std::future<Status> start_receive(const fs::path& dir) {
        return asio::co_spawn(rt_.rt().io(), receive_auto(pair_.remote, dir, "peer-uid"), asio::use_future);
    }
    // Starts the receiver and takes it through "meta" and "accept" for these names.
    std::future<Status> begin_batch(Script& tx, const fs::path& dir, const std::vector<std::string>& names);
    fs::path file(const std::string& name, const std::string& content) {
        fs::path p = tmp_.path() / "out" / name;
        fs::create_directories(p.parent_path());
        testsupport::write_text(p, content);
        return p;
    }
    static Status wait(std::future<Status>& f, std::chrono::seconds bound = 60s) {
        if (f.wait_for(bound) != std::future_status::ready) return common::Error("<still running>");
        return f.get();
    }

    testsupport::TempDir tmp_;
    testsupport::TestRuntime rt_;
    testsupport::ChannelPair pair_;
};

std::string error_of(const Status& s);

}  // namespace testsupport
