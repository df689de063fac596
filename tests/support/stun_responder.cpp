/*
 * Answers STUN Binding requests on a UDP IPv4 socket from a thread of its own. The constructor
 * binds the socket and reads the bound port back with getsockname, so port 0 yields the one the
 * system chose. It also opens a pipe, and only after both succeed does it start serve(); on any
 * failure fd_ stays -1 and no thread runs. serve() polls both socket and pipe. The destructor
 * writes one byte to the pipe to end the loop, joins the thread and then closes all descriptors.
 */
#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace testsupport {

namespace {

// Writes v big-endian, the byte order of every STUN field written here.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

StunResponder::StunResponder(const std::string& addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::pipe(stop_) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
    if (thread_.joinable()) {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

void StunResponder::serve() {
    std::array<std::uint8_t, 1500> in{};
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Any event on the stop pipe ends the loop, even while datagrams are still waiting on the
        // socket.
        if (fds[1].revents) return;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // Binding requests only
        // Bytes 4 to 7 equal to the RFC 5389 magic cookie mark the newer form; any other request
        // is answered in the older form.
        const bool rfc5389 = in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42;
        std::array<std::uint8_t, 32> out{};
        put16(&out[0], 0x0101);  // Binding success response
        // The 32-byte reply is a 20-byte header followed by one 12-byte attribute, hence a message
        // length of 12.
        put16(&out[2], 12);
        std::memcpy(&out[4], &in[4], 16);  // the cookie (or the old form's id) and the transaction id
        std::uint16_t p = ntohs(from.sin_port);
        std::uint32_t ip = ntohl(from.sin_addr.s_addr);
        // Example: a request from port 50000 (0xC350) gets 0xE242 in the reply. The address is
        // XOR-ed with the whole 32-bit cookie.
        if (rfc5389) {
            p ^= 0x2112;
            ip ^= 0x2112A442;
        }
        put16(&out[20], rfc5389 ? 0x0020 : 0x0001);  // XOR-MAPPED-ADDRESS / MAPPED-ADDRESS
        put16(&out[22], 8);
        out[25] = 0x01;  // IPv4
        put16(&out[26], p);
        put16(&out[28], static_cast<std::uint16_t>(ip >> 16));
        put16(&out[30], static_cast<std::uint16_t>(ip));
        // Counts only replies that sendto accepted; the counter is atomic because tests read it
        // from their own thread.
        if (::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen) > 0) ++answered_;
    }
}

}  // namespace testsupport
