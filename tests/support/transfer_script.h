// The far side of a "quib" channel spoken by a test, and a fixture with two in-process data-only
// peers on the namespace's address for the transfer tests: the real sender or receiver on one
// end, a scripted peer (or the other real side) on the other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/transfer.h"
#include "common/core/json.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "common/rtc/data.h"
#include "support/rtc_pair.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace testsupport {

struct Msg {
    std::string data;
    bool binary = false;
};

// Everything that arrives is kept in order.
class Script {
public:
    explicit Script(std::shared_ptr<common::rtc::DataChannel> ch) : ch_(std::move(ch)) {
        auto box = box_;
        ch_->on_message([box](std::string data, bool binary) -> common::Task<void> {
            {
                std::lock_guard lk(box->mu);
                box->msgs.push_back({std::move(data), binary});
            }
            box->cv.notify_all();
            co_return;
        });
    }
    // The next message; fails the test when none comes in time.
    Msg next(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lk(box_->mu);
        if (!box_->cv.wait_for(lk, bound, [&] { return !box_->msgs.empty(); })) {
            ADD_FAILURE() << "no message within " << bound.count() << " ms";
            return {"<none>", false};
        }
        Msg m = std::move(box_->msgs.front());
        box_->msgs.pop_front();
        return m;
    }
    // The next message if one comes within `bound`.
    std::optional<Msg> poll(std::chrono::milliseconds bound) {
        std::unique_lock lk(box_->mu);
        if (!box_->cv.wait_for(lk, bound, [&] { return !box_->msgs.empty(); })) return std::nullopt;
        Msg m = std::move(box_->msgs.front());
        box_->msgs.pop_front();
        return m;
    }
    common::Json next_json(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        Msg m = next(bound);
        EXPECT_FALSE(m.binary);
        auto v = common::parse_json(m.data);
        EXPECT_TRUE(v.ok()) << m.data.substr(0, 200);
        return v.ok() ? *v : common::Json();
    }
    void send(const common::Json& v) { send_text(common::to_message(v)); }
    void send_text(const std::string& text) {
        wait_for_room();
        EXPECT_TRUE(ch_->send_text(text).ok());
    }
    void send_binary(const std::string& bytes) {
        wait_for_room();
        EXPECT_TRUE(ch_->send_binary({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
    }

private:
    // as a sender does: the channel's send buffer must not overflow
    void wait_for_room() {
        while (ch_->is_open() && ch_->buffered_amount() > tamsic_agent::transfer::kMaxBuffered)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct Box {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Msg> msgs;
    };
    std::shared_ptr<common::rtc::DataChannel> ch_;
    std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The chunk digest of a file's content, as a sender computes it.
inline std::string digest_of(const std::string& data) {
    tamsic_agent::hash::ChunkHasher h;
    for (std::size_t at = 0; at < data.size(); at += tamsic_agent::transfer::kChunkSize) {
        const std::size_t n = std::min(tamsic_agent::transfer::kChunkSize, data.size() - at);
        h.add({reinterpret_cast<const std::uint8_t*>(data.data()) + at, n});
    }
    return h.final_hex();
}

// Captured standard output: the notices and log lines of a test.
class Output {
public:
    Output() { testing::internal::CaptureStdout(); }
    ~Output() {
        if (!taken_) (void)take();
    }
    // A failure reported while stdout was captured is shown after all.
    std::string take() {
        taken_ = true;
        std::string out = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure()) std::fputs(out.c_str(), stdout);
        return out;
    }

private:
    bool taken_ = false;
};

inline bool has_line(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// A "meta" announcing these names, each with the given size (0 when none is given).
inline common::Json meta_of(const std::vector<std::string>& names, const std::vector<std::uint64_t>& sizes = {}) {
    common::Json files = common::Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
        files.push_back(tamsic_agent::transfer::to_json(
            {static_cast<std::uint32_t>(i), names[i], i < sizes.size() ? sizes[i] : 0, "text/plain"}));
    return {{"t", "meta"}, {"peerName", "druga"}, {"files", files}};
}

// One file as a sender sends it.
inline void send_file(Script& tx, std::uint32_t id, const std::string& content,
                      std::optional<std::string> sha = std::nullopt) {
    tx.send({{"t", "file-start"}, {"id", id}, {"offset", 0}});
    for (std::size_t at = 0; at < content.size(); at += tamsic_agent::transfer::kChunkSize)
        tx.send_binary(content.substr(at, tamsic_agent::transfer::kChunkSize));
    tx.send({{"t", "file-end"}, {"id", id}, {"sha256", sha.value_or(digest_of(content))}});
}

// Every entry of a folder (hidden ones too) with its content.
inline std::map<std::string, std::string> folder(const std::filesystem::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        m[e.path().filename().string()] = read_text(e.path());
    return m;
}

inline common::Json accept_for(std::size_t n) {
    common::Json offsets = common::Json::object();
    for (std::size_t i = 0; i < n; ++i) offsets[std::to_string(i)] = 0;
    return {{"t", "accept"}, {"offsets", offsets}};
}

inline std::string error_of(const common::Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

// The connection the agent makes: the data-only one.
inline PcFactory agent_stack() {
    return [] { return common::rtc::create_data_connection({}); };
}

class TransferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        common::log::install("TRANSFER_TEST_LOG", "tamsic_agent=info");
        common::rtc::init();
    }
    void SetUp() override {
        auto p = rt_.run(connect_pair("quib", std::chrono::seconds(30), agent_stack()));
        ASSERT_TRUE(p.ok()) << p.error().full();
        pair_ = *p;
    }
    void TearDown() override {
        if (pair_.offerer) pair_.offerer->close();
        if (pair_.answerer) pair_.answerer->close();
    }
    // Starts the sender on the offerer's channel.
    std::future<common::Status> start_send(std::vector<std::filesystem::path> paths,
                                           tamsic_agent::transfer::SendOptions options = {}) {
        return common::asio::co_spawn(rt_.rt().io(),
                                      tamsic_agent::transfer::send_files(pair_.local, std::move(paths), "druga", options),
                                      common::asio::use_future);
    }
    // Starts the receiver on the answerer's channel of `pair` (the fixture's when none is given).
    std::future<common::Status> start_receive(const std::filesystem::path& dir, const ChannelPair* pair = nullptr) {
        auto ch = (pair ? *pair : pair_).remote;
        return common::asio::co_spawn(rt_.rt().io(), tamsic_agent::transfer::receive_auto(ch, dir, "peer-uid"),
                                      common::asio::use_future);
    }
    // Starts the receiver and takes it through "meta" and "accept" for these names.
    std::future<common::Status> begin_batch(Script& tx, const std::filesystem::path& dir,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::uint64_t>& sizes = {},
                                            const ChannelPair* pair = nullptr) {
        auto done = start_receive(dir, pair);
        tx.send(meta_of(names, sizes));
        EXPECT_EQ(tx.next_json(), accept_for(names.size()));
        return done;
    }
    std::filesystem::path file(const std::string& name, const std::string& content) {
        std::filesystem::path p = tmp_.path() / "out" / name;
        std::filesystem::create_directories(p.parent_path());
        write_text(p, content);
        return p;
    }
    static common::Status wait(std::future<common::Status>& f, std::chrono::seconds bound = std::chrono::seconds(60)) {
        if (f.wait_for(bound) != std::future_status::ready) return common::Error("<still running>");
        return f.get();
    }

    // A pair of its own for one case of a table; closed with the object.
    struct FreshPair {
        ChannelPair pair;
        ~FreshPair() {
            if (pair.offerer) pair.offerer->close();
            if (pair.answerer) pair.answerer->close();
        }
    };
    std::unique_ptr<FreshPair> fresh_pair() {
        auto p = rt_.run(connect_pair("quib", std::chrono::seconds(30), agent_stack()));
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().full());
        auto f = std::make_unique<FreshPair>();
        if (p.ok()) f->pair = *p;
        return f;
    }

    TempDir tmp_;
    TestRuntime rt_;
    ChannelPair pair_;
};

}  // namespace testsupport
