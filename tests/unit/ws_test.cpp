// The WebSocket client against the test signalling service (plain and TLS).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/net/ws.h"
#include "support/env.h"
#include "support/host_process.h"
#include "support/run_task.h"
#include "support/runtime.h"
#include "support/signal_service.h"
#include "support/tempdir.h"
#include "support/test_certs.h"

using namespace testsupport;
using common::Task;
using common::ws::Client;
using common::ws::Closed;
using common::ws::Incoming;
using common::ws::Message;
using std::chrono::milliseconds;
namespace asio = common::asio;

namespace {

// Turns an `Incoming` into one comparable string: "text:" or "binary:" plus the data, "closed", or
// "error:" plus the full error text.
std::string describe(const Incoming& in) {
    if (auto* m = std::get_if<Message>(&in)) return (m->binary ? "binary:" : "text:") + m->data;
    if (std::holds_alternative<Closed>(in)) return "closed";
    return "error:" + std::get<common::Error>(in).full();
}

// Each test starts with a client connected to a fresh service at a path with a query, and `conn`
// is the service's end of that same connection; a failed ASSERT in SetUp stops the test before its
// body runs.
struct WsFixture : ::testing::Test {
    TestRuntime rt;
    SignalService svc;
    std::optional<Client> client;
    ConnPtr conn;

    void SetUp() override {
        auto c = rt.run(Client::connect(svc.url("/some/path?x=1")));
        ASSERT_TRUE(c) << c.error().full();
        client.emplace(std::move(c).value());
        conn = svc.next_connection();
        ASSERT_TRUE(conn);
    }
    // Destroys the client inside TearDown, while `svc` and `rt` are still alive.
    void TearDown() override { client.reset(); }

    // Both helpers run one coroutine to completion on the test runtime and return its result.
    std::string read() { return describe(rt.run(client->read())); }
    common::Status send(std::string text) { return rt.run(client->send_text(std::move(text))); }
};

}  // namespace

// `parse_url` reads the scheme case-insensitively, defaults the port to 80 or 443 and the target
// to "/", puts "/" in front of a bare query, and keeps brackets and any explicit port in
// `authority`.
TEST(WsUrl, Parts) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
        const char* authority;
    };
    const Case cases[] = {
        {"ws://example.net", false, "example.net", "80", "/", "example.net"},
        {"WSS://example.net/a/b", true, "example.net", "443", "/a/b", "example.net"},
        {"ws://127.0.0.1:8080/ws?x=1", false, "127.0.0.1", "8080", "/ws?x=1", "127.0.0.1:8080"},
        {"wss://h?x", true, "h", "443", "/?x", "h"},
        {"wss://[::1]:9/", true, "::1", "9", "/", "[::1]:9"},
    };
    for (const auto& c : cases) {
        auto u = common::ws::parse_url(c.url);
        ASSERT_TRUE(u) << c.url << ": " << u.error().full();
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
        EXPECT_EQ(u->authority, c.authority) << c.url;
    }
    // Rejected: a non-ws scheme, no scheme, an empty host, a port that is empty, 0, above 65535 or
    // not a number, user info, a fragment, an unclosed bracket and unbracketed IPv6.
    for (const char* bad : {"http://h/", "h:80", "ws://", "ws://:80/", "ws://h:/", "ws://h:0/", "ws://h:65536/",
                            "ws://h:8x/", "ws://u@h/", "ws://h/#f", "ws://[::1/", "ws://::1/"})
        EXPECT_FALSE(common::ws::parse_url(bad)) << bad;
}

TEST_F(WsFixture, TextRoundTripAndLargeMessages) {
    // The service sees the full target, including the query.
    EXPECT_EQ(conn->path(), "/some/path?x=1");
    ASSERT_TRUE(send("hello"));
    auto got = conn->next_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "hello");
    EXPECT_FALSE(got->binary);

    conn->send_text("back");
    EXPECT_EQ(read(), "text:back");

    // well above Beast's default limit, in both directions
    std::string big(5u << 20, 'x');
    big.front() = '<';
    big.back() = '>';
    conn->send_text(big);
    EXPECT_EQ(read(), "text:" + big);
    ASSERT_TRUE(send(big));
    got = conn->next_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, big);
}

TEST_F(WsFixture, BinaryFramesAreReadWithTheirFlag) {
    // The explicit length keeps the embedded NUL and 0xFF bytes that a NUL-terminated constructor
    // would cut off.
    std::string bytes("{\"t\":\"hello\",\"role\":\"host\"}\0\xff", 30);
    conn->send_binary(bytes);
    conn->send_text("after");
    auto in = rt.run(client->read());
    auto* m = std::get_if<Message>(&in);
    ASSERT_TRUE(m) << describe(in);
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->data, bytes);
    // The text frame sent after the binary one arrives after it, so frame order holds across both
    // kinds.
    EXPECT_EQ(read(), "text:after");
}

// The client handles the ping itself and never returns it from read(), so the two texts arrive
// back to back.
TEST_F(WsFixture, PingBetweenTwoMessagesIsSkipped) {
    conn->send_text("one");
    conn->send_ping("are you there");
    conn->send_text("two");
    EXPECT_EQ(read(), "text:one");
    EXPECT_EQ(read(), "text:two");
    // the connection is still fine both ways after the ping
    ASSERT_TRUE(send("three"));
    EXPECT_EQ(conn->next_message()->text, "three");
}

TEST_F(WsFixture, CloseFrameIsTheCleanEndAndStaysSo) {
    conn->send_text("last");
    conn->close();
    EXPECT_EQ(read(), "text:last");
    // Once the close frame is read, every later read keeps returning "closed", and `wait_closed`
    // shows the service's end is closed too.
    EXPECT_EQ(read(), "closed");
    EXPECT_EQ(read(), "closed");
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_FALSE(send("too late"));
}

TEST_F(WsFixture, ClientCloseReachesTheService) {
    // Closing through the sending half also ends the receiving half's stream.
    ASSERT_TRUE(rt.run(client->sender()->close()));
    EXPECT_EQ(read(), "closed");
    EXPECT_TRUE(conn->wait_closed());
}

// A TCP end without a close frame (FIN) counts as the end of the stream; a reset is an error.
TEST_F(WsFixture, DroppedTcpIsTheEndAndResetIsAnError) {
    // `drop` ends the TCP stream without a close frame.
    conn->drop();
    EXPECT_EQ(read(), "closed");

    // The reset case needs its own service and client, because the fixture's connection has
    // already ended.
    SignalService other;
    auto c = rt.run(Client::connect(other.url()));
    ASSERT_TRUE(c) << c.error().full();
    auto oc = other.next_connection();
    ASSERT_TRUE(oc);
    oc->reset();
    auto in = rt.run(c->read());
    ASSERT_TRUE(std::holds_alternative<common::Error>(in)) << describe(in);
    // The error text contains "websocket read", naming the read stage that failed.
    EXPECT_NE(std::get<common::Error>(in).full().find("websocket read"), std::string::npos);
}

// The sending half keeps the connection open after the client (and its receiving half) is gone;
// dropping the last handle closes it.
TEST_F(WsFixture, SenderOutlivesTheClient) {
    // Copies out a sending handle before the client, and with it the receiving half, is destroyed.
    common::ws::SharedSender tx = client->sender();
    client.reset();
    ASSERT_TRUE(rt.run(tx->send_text("still here")));
    auto got = conn->next_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "still here");
    EXPECT_FALSE(conn->closed());
    // Releasing the last sending handle is what closes the connection.
    tx.reset();
    EXPECT_TRUE(conn->wait_closed());
}

// A select loop that races wait() against a short timer loses nothing.
TEST_F(WsFixture, WaitRacedWithATimerLosesNoMessage) {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kCount = 300;
    // 300 messages and then a close are queued on the service side, so the loop must collect all
    // 300 before it sees the end.
    for (int i = 0; i < kCount; ++i) conn->send_text(std::to_string(i));
    conn->close();
    // `||` on a multi-threaded io_context needs a strand: the race's two completions would
    // otherwise run on two threads at once.
    auto select_loop = [](Client& c) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(std::chrono::microseconds(50));
            // Whichever completes first, the timer or wait(), try_read then drains everything
            // already queued, so waking on the timer loses nothing; the loop returns at the first
            // non-message, which here is the close.
            co_await (c.receiver().wait() || timer.async_wait(asio::use_awaitable));
            while (auto in = c.receiver().try_read()) {
                if (!std::holds_alternative<Message>(*in)) co_return out;
                out.push_back(std::get<Message>(*in).data);
            }
        }
    };
    // Spawns the loop on a strand of the runtime's io_context and blocks the test thread in get()
    // until it returns.
    auto got = asio::co_spawn(asio::make_strand(rt.rt().io()), select_loop(*client), asio::use_future).get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// A peer that sends faster than the owner takes: the inbox stops at its bound and reading waits
// (the peer's frames back up onto TCP); every frame still arrives, in order.
TEST_F(WsFixture, FloodWaitsWhileTheInboxIsFullAndLosesNothing) {
    // 1500 frames of about 64 KiB each, roughly 96 MiB in all, far above the inbox bound.
    constexpr int kFrames = 1500;
    const std::string pad(64 * 1024, 'x');
    for (int i = 0; i < kFrames; ++i) conn->send_text(std::to_string(i) + ":" + pad);
    auto within_bound = [&] {
        auto b = client->receiver().backlog();
        // The byte bound allows one frame of slack: 64 KiB of pad plus up to 8 bytes for the
        // "index:" prefix (at most "1499:"), so the inbox may go past kInboxBytes only by the
        // frame that crossed it.
        return b.messages <= common::ws::kInboxMessages && b.bytes <= common::ws::kInboxBytes + pad.size() + 8;
    };
    // the inbox fills up to its bound and stays there while nobody takes from it
    ASSERT_TRUE(eventually([&] { return client->receiver().backlog().bytes >= common::ws::kInboxBytes; }));
    // For two seconds with nobody reading, the backlog is checked every 10 ms and must stay within
    // the bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(within_bound()) << client->receiver().backlog().messages << " messages, "
                                    << client->receiver().backlog().bytes << " bytes waiting";
        ::usleep(10000);
    }
    for (int i = 0; i < kFrames; ++i) {
        auto in = rt.run(client->read());
        auto* m = std::get_if<Message>(&in);
        ASSERT_TRUE(m) << describe(in).substr(0, 80);
        // The text before ':' is the frame index, so each read must return exactly frame i.
        ASSERT_EQ(m->data.substr(0, m->data.find(':')), std::to_string(i));
        ASSERT_TRUE(within_bound());
    }
    EXPECT_EQ(client->receiver().backlog().messages, 0u);
}

// With the receiving half gone, frames are read and dropped: nothing piles up, and the peer's
// close is still answered behind a flood.
TEST_F(WsFixture, WithoutAReaderFramesAreDroppedAndTheCloseAnswered) {
    common::ws::SharedSender tx = client->sender();
    {
        // Moves the receiving half into this block and destroys it at the closing brace, leaving
        // only the sending handle.
        common::ws::Receiver gone = std::move(client->receiver());
    }
    const std::string pad(64 * 1024, 'y');
    // 300 frames of 64 KiB, about 19 MiB, arrive with no reader; the service's close comes behind
    // them and must still be answered.
    for (int i = 0; i < 300; ++i) conn->send_text(pad);
    ASSERT_TRUE(rt.run(tx->send_text("still here")));
    conn->close();
    EXPECT_TRUE(conn->wait_closed()) << "the close behind the flood was not answered";
}

// shutdown() ends the connection for every holder, also with a full inbox and the reading
// stopped; what had arrived is still taken, then the end.
TEST_F(WsFixture, ShutdownEndsTheConnectionForEveryHolder) {
    // Two sending handles: the shutdown through `a` must also end the connection for `b`.
    common::ws::SharedSender a = client->sender(), b = client->sender();
    const std::string pad(64 * 1024, 'z');
    for (int i = 0; i < 400; ++i) conn->send_text(pad);
    // Waits until the inbox has reached its byte bound, so the client has stopped reading from the
    // socket when shutdown is called.
    ASSERT_TRUE(eventually([&] { return client->receiver().backlog().bytes >= common::ws::kInboxBytes; }));
    rt.run(a->shutdown());
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_FALSE(rt.run(b->send_text("too late")));
    // Drains what was buffered: at least one message is delivered and fewer than 400, since some
    // frames never reached the inbox, and the stream ends with Closed, not an error.
    int messages = 0;
    for (;;) {
        auto in = rt.run(client->read());
        if (!std::holds_alternative<Message>(in)) {
            EXPECT_TRUE(std::holds_alternative<Closed>(in)) << describe(in);
            break;
        }
        ++messages;
    }
    EXPECT_GT(messages, 0);
    EXPECT_LT(messages, 400);
    rt.run(b->shutdown());  // a second end changes nothing
}

// Several coroutines on several threads share one sending half; every frame arrives whole and
// each writer's frames keep their order.
TEST(WsConcurrency, SendsFromManyThreadsNeverInterleave) {
    SignalService svc;
    // Eight writers send 40 frames each, 320 in all, over one shared sender.
    constexpr int kWriters = 8, kEach = 40;
    auto body = [](std::string url) -> Task<bool> {
        auto c = co_await Client::connect(url);
        if (!c) co_return false;
        auto tx = c->sender();
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> done;
        for (int w = 0; w < kWriters; ++w) {
            done.push_back(asio::co_spawn(ex, [](common::ws::SharedSender tx, int w) -> Task<bool> {
                for (int k = 0; k < kEach; ++k) {
                    // sizes that need several TCP segments and differ per frame
                    std::string filler(1000 + 7919 * ((w * kEach + k) % 13), static_cast<char>('a' + w));
                    auto st = co_await tx->send_text(std::to_string(w) + ":" + std::to_string(k) + ":" + filler + "|");
                    if (!st) co_return false;
                }
                co_return true;
            }(tx, w), asio::use_future));
        }
        bool all = true;
        // get() blocks, so it runs through run_blocking rather than on an io_context thread; the
        // co_await comes before `&& all`, so every future is waited on even after one writer
        // fails.
        for (auto& f : done) all = co_await common::run_blocking([&f] { return f.get(); }) && all;
        co_return all;
    };
    // writers on the io_context's threads directly, not on one strand
    testsupport::TestRuntime rt;
    ASSERT_TRUE(rt.run(body(svc.url())));

    auto conn = svc.next_connection();
    ASSERT_TRUE(conn);
    // Map lookup creates a missing writer with 0, its first expected index.
    std::map<int, int> next;  // writer -> next expected index
    for (int i = 0; i < kWriters * kEach; ++i) {
        auto m = conn->next_message();
        ASSERT_TRUE(m) << "frame " << i;
        int w = -1, k = -1;
        // Parses the writer and index from the head, then rebuilds the expected frame, so any
        // interleaved or truncated frame fails the whole-text comparison.
        ASSERT_EQ(std::sscanf(m->text.c_str(), "%d:%d:", &w, &k), 2) << m->text.substr(0, 40);
        std::string head = std::to_string(w) + ":" + std::to_string(k) + ":";
        std::string filler(1000 + 7919 * ((w * kEach + k) % 13), static_cast<char>('a' + w));
        EXPECT_EQ(m->text, head + filler + "|") << "frame " << i << " is not whole";
        // Order is checked per writer only; frames of different writers may arrive in any mix.
        EXPECT_EQ(k, next[w]++) << "writer " << w;
    }
}

TEST(WsConnect, FailuresAreErrors) {
    TestRuntime rt;
    SignalService plain;
    auto tls_ca = make_ca("ws test ca");
    auto tls_cert = make_server_cert({"localhost"}, &tls_ca);
    SignalService::Options o;
    o.cert_pem = tls_cert.cert;
    o.key_pem = tls_cert.key;
    SignalService secure(o);
    const std::string port = std::to_string(plain.port());
    struct Case {
        std::string url;
        std::string error;
    };
    // Each failure must report its stage as the prefix of the error text: TCP connect, URL
    // parsing, TLS handshake, or WebSocket handshake.
    const Case cases[] = {
        {"ws://127.0.0.1:1/", "tcp connect 127.0.0.1:1"},
        {"http://127.0.0.1:" + port + "/", "bad address"},
        {"ws:///", "bad address"},
        {"wss://127.0.0.1:" + port + "/", "tls handshake"},                      // TLS to a plain server
        {"ws://127.0.0.1:" + std::to_string(secure.port()) + "/", "websocket handshake"},  // plain to TLS
    };
    for (const auto& c : cases) {
        auto r = rt.run(Client::connect(c.url));
        ASSERT_FALSE(r) << c.url;
        // rfind(prefix, 0) == 0 checks that the error text starts with the expected prefix.
        EXPECT_EQ(r.error().full().rfind(c.error, 0), 0u) << c.url << " -> " << r.error().full();
    }
}

// wss against a local TLS service whose certificate authority is trusted through SSL_CERT_FILE.
TEST(WsTls, ServerCertificateIsVerified) {
    TempDir dir;
    Pem ca = make_ca("ws test ca");
    write_text(dir.path() / "ca.pem", ca.cert);
    // Points the trust store at a file holding only the test CA, so only certificates it signs can
    // verify.
    ScopedEnv env("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    env.set("SSL_CERT_DIR", dir.path().string());  // nothing else is trusted
    TestRuntime rt;

    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool signed_by_ca;
        const char* host;
        const char* error;  // nullptr: connects
    };
    const Case cases[] = {
        {"right name", {"localhost"}, true, "localhost", nullptr},
        {"right address", {"127.0.0.1"}, true, "127.0.0.1", nullptr},
        {"other name", {"other.example"}, true, "localhost", "hostname mismatch"},
        {"name for an address", {"localhost"}, true, "127.0.0.1", "IP address mismatch"},
        {"self-signed", {"localhost"}, false, "localhost", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        // A case not signed by the CA passes nullptr, which gives the self-signed certificate
        // case.
        Pem cert = make_server_cert(c.names, c.signed_by_ca ? &ca : nullptr);
        SignalService::Options o;
        o.cert_pem = cert.cert;
        o.key_pem = cert.key;
        SignalService svc(o);
        // The URL uses the case's host, so verification checks the certificate against that name
        // or address.
        auto r = rt.run(Client::connect(svc.url("/", c.host)));
        if (!c.error) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().full();
            ASSERT_TRUE(rt.run(r->send_text("over tls"))) << c.what;
            auto conn = svc.next_connection();
            ASSERT_TRUE(conn) << c.what;
            EXPECT_EQ(conn->next_message()->text, "over tls") << c.what;
            conn->send_binary("back");
            EXPECT_EQ(describe(rt.run(r->read())), "binary:back") << c.what;
            conn->close();
            EXPECT_EQ(describe(rt.run(r->read())), "closed") << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            const std::string e = r.error().full();
            // Every rejected certificate fails at the TLS handshake, and the error text includes
            // the verification reason.
            EXPECT_EQ(e.rfind("tls handshake", 0), 0u) << c.what << ": " << e;
            EXPECT_NE(e.find(c.error), std::string::npos) << c.what << ": " << e;
        }
    }
}

// The service's own rules that the end-to-end tests build on: the auto-host script, the viewer
// protocol and relaying.
TEST(WsService, AutoHostViewerCallAndRelay) {
    TestRuntime rt;
    SignalService svc;
    // With the auto-host script, the viewer gets a welcome, a call before any host is refused with
    // "no-host", and the host authenticates, registers and says hello before calls are relayed.
    svc.use_auto_host();
    auto connect = [&](const std::string& path) {
        auto c = rt.run(Client::connect(svc.url(path)));
        EXPECT_TRUE(c) << c.error().full();
        return std::move(c).value();
    };
    auto recv = [&](Client& c) {
        auto in = rt.run(c.read());
        auto* m = std::get_if<Message>(&in);
        EXPECT_TRUE(m) << describe(in);
        return m ? common::parse_json(m->data).value() : common::Json();
    };
    auto send = [&](Client& c, const common::Json& j) { ASSERT_TRUE(rt.run(c.send_text(common::to_message(j)))); };

    Client host = connect("/ws");
    Client viewer = connect("/viewer");
    EXPECT_EQ(recv(viewer), (common::Json{{"t", "welcome"}, {"id", "viewer-1"}}));

    send(viewer, {{"t", "call"}, {"user", "ana"}, {"name", "Ana"}});
    EXPECT_EQ(recv(viewer), (common::Json{{"t", "error"}, {"reason", "no-host"}}));

    send(host, {{"t", "resume"}, {"token", "T7"}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "auth"}, {"rez", "ok"}, {"token", "T7"}, {"user", "user-1"}}));
    send(host, {{"t", "device-register"}, {"name", "pc"}, {"token", "T7"}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "device-register"}, {"deviceId", "dev-1"}, {"deviceSecret", "sec-1"}}));
    send(host, {{"t", "host-hello"}, {"token", "T7"}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "hello"}, {"role", "host"}}));
    // Waits until the service has the host registered as a peer, so the second call finds it.
    ASSERT_TRUE(svc.wait_peer("host"));

    send(viewer, {{"t", "call"}, {"user", "ana"}, {"name", "Ana"}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "call"}, {"from", "viewer-1"}, {"user", "ana"}, {"name", "Ana"}}));
    send(host, {{"t", "call-accept"}, {"viewerUid", "viewer-1"}, {"trust", false}, {"token", "T7"}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "call-ok"}, {"viewerUid", "viewer-1"}}));
    EXPECT_EQ(recv(viewer), (common::Json{{"t", "call-ok"}, {"host", "host"}}));
    send(host, {{"t", "turn"}, {"token", "T7"}});
    // The turn reply carries the default credential field of AutoHost.
    EXPECT_EQ(recv(host)["kred"], AutoHost{}.kred);

    // relaying both ways; a message for nobody goes nowhere
    common::Json offer = {{"kind", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}};
    // The signal to "nobody" is dropped: the host's next message is the second signal, so the
    // first one reached no one.
    send(viewer, {{"t", "signal"}, {"to", "nobody"}, {"data", offer}});
    send(viewer, {{"t", "signal"}, {"to", "host"}, {"data", offer}});
    EXPECT_EQ(recv(host), (common::Json{{"t", "signal"}, {"from", "viewer-1"}, {"data", offer}}));
    send(host, {{"t", "signal"}, {"to", "viewer-1"}, {"token", "T7"}, {"data", {{"kind", "answer"}}}});
    EXPECT_EQ(recv(viewer), (common::Json{{"t", "signal"}, {"from", "host"}, {"data", {{"kind", "answer"}}}}));
}

TEST(WsService, ServesStaticFilesOnlyFromItsFolder) {
    TempDir web;
    write_text(web.path() / "index.html", "<p>viewer</p>");
    std::filesystem::create_directory(web.path() / "js");
    write_text(web.path() / "js" / "app.js", "let x = 1;");
    TempDir outside;
    write_text(outside.path() / "secret.txt", "no");
    SignalService::Options o;
    o.web_dir = web.path().string();
    SignalService svc(o);

    namespace beast = boost::beast;
    namespace http = beast::http;
    // A plain blocking HTTP/1.1 GET on its own io_context, returning the status, the content type
    // and the body.
    auto get = [&](const std::string& target) {
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), svc.port()});
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(sock, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        return std::make_tuple(res.result_int(), std::string(res[http::field::content_type]), res.body());
    };
    EXPECT_EQ(get("/"), std::make_tuple(200u, std::string("text/html; charset=utf-8"), std::string("<p>viewer</p>")));
    EXPECT_EQ(get("/js/app.js?v=2"), std::make_tuple(200u, std::string("text/javascript; charset=utf-8"), std::string("let x = 1;")));
    // Paths that climb out of the web folder with "..", plainly or percent-encoded, must get 404
    // like a missing file, so the outside file is never served.
    const std::string escape = "/../" + outside.path().filename().string() + "/secret.txt";
    for (const std::string& t : {std::string("/missing.html"), escape, std::string("/%2e%2e/x")})
        EXPECT_EQ(std::get<0>(get(t)), 404u) << t;
}

TEST(WsService, AlsoListensOnTheTestAddress) {
    SignalService::Options o;
    o.test_addr = true;
    SignalService svc(o);
    // The test is skipped where the service could not bind 198.18.0.1.
    if (!svc.test_addr_bound()) GTEST_SKIP() << "198.18.0.1 is not configured here";
    TestRuntime rt;
    auto c = rt.run(Client::connect(svc.url("/", "198.18.0.1")));
    ASSERT_TRUE(c) << c.error().full();
    ASSERT_TRUE(rt.run(c->send_text("via veth")));
    auto conn = svc.next_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->next_message()->text, "via veth");
}
