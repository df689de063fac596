// WebSocket client ("ws://" and "wss://") over Boost.Beast, split into a shared sending half
// and a receiving half that belongs to one reader.
//
//   auto c = co_await ws::Client::connect("wss://example.net/agent");
//   if (!c) return c.error().context("connect " + url);
//   ws::SharedSender tx = c->sender();          // copy freely; every send is one whole frame
//   co_await tx->send_text(text);               // any thread, any coroutine
//   ws::Incoming in = co_await c->receiver().read();
//
// TLS trusts the system's root certificates (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) and checks the server's name; there is no way to turn that off.
// A connect (name lookup, TCP, TLS, WebSocket handshake) has a time limit (kConnectBound by
// default); a read waits as long as the network lets it.
//
// The socket stays open while either half is alive, or until Sender::shutdown. A frame is read
// from the network as soon as it arrives (so pings are answered while the owner is busy) and waits
// in the receiving half, up to kInboxMessages frames or kInboxBytes bytes: then reading stops until
// the owner takes one, and the peer's sending backs up onto TCP. While reading is stopped, pings
// wait for their answer too (Beast answers them only within a read). Once the receiving half is
// gone, frames are still read (pings and the close are answered) and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async/async.h"
#include "common/core/error.h"

namespace common::ws {

namespace detail {
class Conn;
}

// How long a connect may take, all its steps together: a server that takes the TCP connection
// and never answers the handshake must not hold the caller.
inline constexpr std::chrono::milliseconds kConnectBound = std::chrono::seconds(15);

// A parsed "ws://" or "wss://" address.
struct Url {
    bool tls = false;
    std::string host;    // name or address, without brackets
    std::string port;    // from the address, else "80" / "443"
    std::string target;  // path and query, at least "/"
    std::string authority;  // host[:port] as written, for the Host header
};
Result<Url> parse_url(std::string_view url);

// A text or binary message (fragments already joined).
struct Message {
    std::string data;
    bool binary = false;
};
// The peer closed the connection: a close frame, or the end of the TCP stream.
struct Closed {};
// What the receiving half yields. After Closed or an Error, every later read yields it again.
using Incoming = std::variant<Message, Closed, Error>;

// The sending half: one per connection, shared by reference count. Sends are serialised by an
// async mutex, so each frame goes out whole; the order is the order in which senders get the lock.
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Conn> conn);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // One text frame. A failed send leaves the connection unusable for sending.
    Task<Status> send_text(std::string text);
    // A close frame (normal closure); the receiving half then sees Closed once the peer answers.
    Task<Status> close();
    // Ends the connection for every holder of either half: a close frame unless one went out
    // already, the peer's answer awaited for at most `grace`, then the socket is closed. Later
    // sends fail; the receiving half gets what had arrived, then Closed.
    Task<void> shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    std::shared_ptr<detail::Conn> conn_;
    AsyncMutex mu_;
};
using SharedSender = std::shared_ptr<Sender>;

// The receiving half. One reader at a time.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Conn> conn);
    ~Receiver();
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;

    // The next message, or Closed, or the read error. Ping and pong frames never show up here.
    // Not for racing with `||`: a message that completes the read just as the other side wins
    // is lost. In a select loop, race wait() instead and then take the message with try_read().
    // On a multi-threaded io_context, run a coroutine that uses `||` on a strand
    // (co_spawn(asio::make_strand(io), ...)): Asio's racing is not safe across threads.
    Task<Incoming> read();
    // Returns once try_read() has something. Safe to cancel (nothing is consumed).
    Task<void> wait();
    // The next waiting item, without suspending.
    std::optional<Incoming> try_read();

    // What waits to be taken.
    struct Backlog {
        std::size_t messages = 0, bytes = 0;
    };
    Backlog backlog() const;

private:
    std::shared_ptr<detail::Conn> conn_;
};

class Client {
public:
    // Opens the connection: name lookup, TCP, TLS for "wss", then the WebSocket handshake with
    // Beast's default request (no extra headers, no subprotocol). The error names the step
    // that failed; callers add their own context (the address). A connect that has not finished
    // within `bound` fails with "{step}: timed out".
    static Task<Result<Client>> connect(std::string url, std::chrono::milliseconds bound = kConnectBound);

    const SharedSender& sender() const { return sender_; }
    Receiver& receiver() { return receiver_; }

    Task<Status> send_text(std::string text) { return sender_->send_text(std::move(text)); }
    Task<Incoming> read() { return receiver_.read(); }

private:
    Client(SharedSender s, Receiver r) : sender_(std::move(s)), receiver_(std::move(r)) {}
    SharedSender sender_;
    Receiver receiver_;
};

// Largest message accepted from the peer.
inline constexpr std::uint64_t kMaxMessage = 16u << 20;
// Reading stops while the receiving half holds this many messages or bytes (so at most
// kInboxBytes plus one message wait).
inline constexpr std::size_t kInboxMessages = 256;
inline constexpr std::size_t kInboxBytes = 4u << 20;

}  // namespace common::ws
