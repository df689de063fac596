// A STUN server for tests: answers every Binding request on a UDP port with the sender's
// address, in the form the request came in (RFC 5389 with XOR-MAPPED-ADDRESS, or the older
// RFC 3489 form with MAPPED-ADDRESS that libnice uses for server-reflexive discovery). It runs
// on a thread of its own until destroyed.
//
//   StunResponder stun("198.18.0.1");          // port 0: a free one
//   ... "stun:198.18.0.1:" + std::to_string(stun.port()) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class StunResponder {
public:
    explicit StunResponder(const std::string& addr, std::uint16_t port = 0);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Binding requests answered so far.
    int answered() const { return answered_.load(); }

private:
    void serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace testsupport
