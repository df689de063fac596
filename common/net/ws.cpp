// The WebSocket client: TCP, TLS verified against the system's roots with SNI and host-name checks, then Beast's handshake.
#include "common/net/ws.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace common::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<Url> parse_url(std::string_view url) {
    auto bad = [&](const char* why) { return Error("bad address " + std::string(url) + ": " + why); };
    Url u;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("no scheme");
    std::string scheme(url.substr(0, sep));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ws")
        u.tls = false;
    else if (scheme == "wss")
        u.tls = true;
    else
        return bad("scheme is not ws or wss");
    auto rest = url.substr(sep + 3);
    if (rest.find('#') != std::string_view::npos) return bad("fragment not allowed");
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string target(end == std::string_view::npos ? std::string_view("/") : rest.substr(end));
    if (target.front() == '?') target.insert(target.begin(), '/');
    if (authority.find('@') != std::string_view::npos) return bad("user info not allowed");
    if (authority.empty()) return bad("no host");

    std::string_view host = authority, port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed [");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("junk after ]");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return bad("no host");
    if (authority.front() != '[' && host.find(':') != std::string_view::npos) return bad("bad host");
    if (port.data() != nullptr && authority.back() == ':') return bad("empty port");
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return bad("bad port");
        u.port = std::to_string(value);
    } else {
        u.port = u.tls ? "443" : "80";
    }
    u.host = std::string(host);
    u.authority = std::string(authority);
    u.target = std::move(target);
    return u;
}

namespace detail {

// One connection: the stream lives on a strand; received items wait in a bounded inbox.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit Conn(const asio::any_io_executor& ex)
        : strand_(asio::make_strand(ex)), bell_(strand_, 1), room_(strand_, 1) {}
    virtual ~Conn() = default;

    const Strand& strand() const { return strand_; }

    // These run on the strand.
    virtual Task<Status> open(Url url, std::chrono::milliseconds bound) = 0;
    virtual Task<error_code> write_text(std::string text) = 0;
    virtual Task<error_code> write_close() = 0;
    virtual Task<error_code> read(beast::flat_buffer& buf, bool& binary) = 0;
    // Close frame (unless one went out), at most `grace` for the answer, then the socket closes.
    virtual Task<void> end(std::chrono::milliseconds grace) = 0;
    virtual void shutdown() = 0;

    void push(Incoming item) {
        {
            std::lock_guard lk(mu_);
            if (auto* m = std::get_if<Message>(&item)) {
                if (reader_gone_) return;  // nobody would ever take it
                bytes_ += m->data.size();
            }
            inbox_.push_back(std::move(item));
        }
        bell_.try_send(error_code{});
    }

    std::optional<Incoming> take() {
        std::optional<Incoming> item;
        {
            std::lock_guard lk(mu_);
            if (inbox_.empty()) return std::nullopt;
            if (!std::holds_alternative<Message>(inbox_.front())) return inbox_.front();  // final: keep it
            item = std::move(inbox_.front());
            inbox_.pop_front();
            bytes_ -= std::get<Message>(*item).data.size();
        }
        room_.try_send(error_code{});
        return item;
    }

    bool has_item() {
        std::lock_guard lk(mu_);
        return !inbox_.empty();
    }

    Receiver::Backlog backlog() {
        std::lock_guard lk(mu_);
        std::size_t n = inbox_.size();
        if (n && !std::holds_alternative<Message>(inbox_.back())) --n;
        return {n, bytes_};
    }

    Task<void> ring() { co_await bell_.async_receive(asio::use_awaitable); }

    // The pump reads the next frame only while the inbox has room, or nobody reads the inbox.
    bool must_wait() {
        std::lock_guard lk(mu_);
        return !reader_gone_ && !stopped_ && (inbox_.size() >= kInboxMessages || bytes_ >= kInboxBytes);
    }
    Task<void> room() { co_await room_.async_receive(asio::use_awaitable); }

    // The receiving half is gone: what waits and what comes is dropped.
    void drop_reader() {
        {
            std::lock_guard lk(mu_);
            reader_gone_ = true;
            std::erase_if(inbox_, [](const Incoming& i) { return std::holds_alternative<Message>(i); });
            bytes_ = 0;
        }
        room_.try_send(error_code{});
    }
    // The connection is being ended: a pump that waits for room reads on, to see the end.
    void stop_reading() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        room_.try_send(error_code{});
    }

    // Sender and Receiver count as users; when the last one goes the socket is closed.
    void retain() { users_.fetch_add(1); }
    void release() {
        if (users_.fetch_sub(1) == 1) asio::post(strand_, [self = shared_from_this()] { self->shutdown(); });
    }

protected:
    Strand strand_;

private:
    asio::experimental::concurrent_channel<void(error_code)> bell_, room_;
    std::mutex mu_;
    std::deque<Incoming> inbox_;
    std::size_t bytes_ = 0;
    bool reader_gone_ = false;
    bool stopped_ = false;
    std::atomic<int> users_{0};
};

namespace {

Error step_error(const std::string& step, const error_code& ec) { return Error(step + ": " + ec.message()); }

// asio's name check, plus the matching verification error so that a failed handshake says why.
struct NameCheck {
    ssl::host_name_verification check;
    bool is_address;
    bool operator()(bool preverified, ssl::verify_context& ctx) {
        if (check(preverified, ctx)) return true;
        X509_STORE_CTX* store = ctx.native_handle();
        if (preverified && X509_STORE_CTX_get_error_depth(store) == 0)
            X509_STORE_CTX_set_error(store, is_address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
    }
};

template <bool Tls>
class ConnT final : public Conn {
    using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    explicit ConnT(const asio::any_io_executor& ex)
        : Conn(ex), ctx_(ssl::context::tls_client), ws_(make_next()) {}

    Task<Status> open(Url u, std::chrono::milliseconds bound) override {
        error_code ec;
        // when the bound runs out the lookup is cancelled and the socket closed under whichever
        // step waits; that step then fails and says it timed out
        struct Watch {
            explicit Watch(const Strand& s) : resolver(s) {}
            tcp::resolver resolver;
            bool expired = false, done = false;
        };
        auto watch = std::make_shared<Watch>(strand_);
        asio::steady_timer deadline(strand_, bound);
        deadline.async_wait([self = shared_from_this(), watch](error_code e) {
            if (e || watch->done) return;
            watch->expired = true;
            watch->resolver.cancel();
            self->shutdown();
        });
        struct Finish {
            Watch& w;
            asio::steady_timer& t;
            ~Finish() {
                w.done = true;
                t.cancel();
            }
        } finish{*watch, deadline};
        auto failed = [&](const std::string& step, const error_code& e) {
            return watch->expired ? Error(step + ": timed out") : step_error(step, e);
        };
        auto endpoints =
            co_await watch->resolver.async_resolve(u.host, u.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || watch->expired) co_return failed("resolve " + u.host, ec);
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || watch->expired) co_return failed("tcp connect " + u.authority, ec);
        if constexpr (Tls) {
            auto& tls = ws_.next_layer();
            error_code ip_ec;
            asio::ip::make_address(u.host, ip_ec);
            // SNI carries names only, never addresses.
            if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
                co_return Error("tls: cannot set server name " + u.host);
            tls.set_verify_callback(NameCheck{ssl::host_name_verification(u.host), !ip_ec});
            co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            if (watch->expired) co_return failed("tls handshake with " + u.host, ec);
            if (ec) {
                std::string msg = "tls handshake with " + u.host + ": " + ec.message();
                long vr = SSL_get_verify_result(tls.native_handle());
                if (vr != X509_V_OK) msg += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
                co_return Error(msg);
            }
        }
        ws_.read_message_max(kMaxMessage);
        co_await ws_.async_handshake(u.authority, u.target, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || watch->expired) co_return failed("websocket handshake", ec);
        co_return ok();
    }

    Task<error_code> write_text(std::string text) override {
        error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<error_code> write_close() override {
        error_code ec;
        closing_ = true;
        co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    Task<error_code> read(beast::flat_buffer& buf, bool& binary) override {
        error_code ec;
        co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        binary = ws_.got_binary();
        // Our own close frame takes over the reading and aborts this read; after our own end the
        // socket is gone under it.
        if ((ec == asio::error::operation_aborted && closing_) || (ec && ended_)) ec = websocket::error::closed;
        co_return ec;
    }

    Task<void> end(std::chrono::milliseconds grace) override {
        ended_ = true;
        stop_reading();
        // a peer that never answers (or a write stuck on a peer that reads nothing) must not
        // keep the socket: the deadline closes it under whatever waits
        asio::steady_timer deadline(strand_, grace);
        deadline.async_wait([self = shared_from_this()](error_code e) {
            if (!e) self->shutdown();
        });
        if (!closing_) {
            closing_ = true;
            error_code ec;
            co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        }
        deadline.cancel();
        shutdown();
    }

    void shutdown() override {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    Next make_next() {
        if constexpr (Tls) {
            error_code ec;
            // Leaves the store empty on failure; the handshake then fails verification.
            ctx_.set_default_verify_paths(ec);
            ctx_.set_verify_mode(ssl::verify_peer);
            return Next(strand_, ctx_);
        } else {
            return Next(strand_);
        }
    }

    ssl::context ctx_;
    websocket::stream<Next> ws_;
    bool closing_ = false;
    bool ended_ = false;
};

Incoming final_item(const error_code& ec) {
    // The peer's close frame, or its end of the TCP stream (with TLS: without close_notify).
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated)
        return Closed{};
    return step_error("websocket read", ec);
}

Task<void> pump(std::shared_ptr<Conn> conn) {
    for (;;) {
        // a full inbox stops the reading: the peer's sending backs up onto TCP
        while (conn->must_wait()) co_await conn->room();
        beast::flat_buffer buf;
        bool binary = false;
        error_code ec = co_await conn->read(buf, binary);
        if (ec) {
            conn->push(final_item(ec));
            co_return;
        }
        conn->push(Message{beast::buffers_to_string(buf.cdata()), binary});
    }
}

// Keeps a send from being cancelled half-way, which would leave the stream broken.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace
}  // namespace detail

Sender::Sender(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) { conn_->retain(); }
Sender::~Sender() { conn_->release(); }

Task<Status> Sender::send_text(std::string text) {
    auto guard = co_await mu_.lock();
    error_code ec = co_await asio::co_spawn(conn_->strand(), conn_->write_text(std::move(text)), detail::uncancellable());
    if (ec) co_return detail::step_error("websocket write", ec);
    co_return ok();
}

Task<Status> Sender::close() {
    auto guard = co_await mu_.lock();
    error_code ec = co_await asio::co_spawn(conn_->strand(), conn_->write_close(), detail::uncancellable());
    if (ec) co_return detail::step_error("websocket close", ec);
    co_return ok();
}

Task<void> Sender::shutdown(std::chrono::milliseconds grace) {
    // not under mu_: a send stuck on a peer that reads nothing would hold it for good
    co_await asio::co_spawn(conn_->strand(), conn_->end(grace), detail::uncancellable());
}

Receiver::Receiver(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) { conn_->retain(); }
Receiver::~Receiver() {
    if (!conn_) return;
    conn_->drop_reader();
    conn_->release();
}
Receiver::Receiver(Receiver&& o) noexcept : conn_(std::move(o.conn_)) {}
Receiver& Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        if (conn_) {
            conn_->drop_reader();
            conn_->release();
        }
        conn_ = std::move(o.conn_);
    }
    return *this;
}

std::optional<Incoming> Receiver::try_read() { return conn_->take(); }

Receiver::Backlog Receiver::backlog() const { return conn_->backlog(); }

Task<void> Receiver::wait() {
    // A ring may be stale (its item already taken); the inbox is what counts.
    while (!conn_->has_item()) co_await conn_->ring();
}

Task<Incoming> Receiver::read() {
    for (;;) {
        if (auto item = conn_->take()) co_return std::move(*item);
        co_await conn_->ring();
    }
}

Task<Result<Client>> Client::connect(std::string url, std::chrono::milliseconds bound) {
    auto u = parse_url(url);
    if (!u) co_return u.error();
    // the connection's strand sits on the io_context itself: a strand wrapped around the caller's
    // strand crashed under concurrent sends
    asio::any_io_executor ex = common::Runtime::current().io().get_executor();
    std::shared_ptr<detail::Conn> conn;
    if (u->tls)
        conn = std::make_shared<detail::ConnT<true>>(ex);
    else
        conn = std::make_shared<detail::ConnT<false>>(ex);
    Status st = co_await asio::co_spawn(conn->strand(), conn->open(std::move(*u), bound), asio::use_awaitable);
    if (!st) co_return st.error();
    asio::co_spawn(conn->strand(), detail::pump(conn), asio::detached);
    co_return Client(std::make_shared<Sender>(conn), Receiver(conn));
}

}  // namespace common::ws
