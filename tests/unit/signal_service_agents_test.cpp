// The test signalling service's file-agent script, driven by plain WebSocket clients.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/core/json.h"
#include "common/net/ws.h"
#include "support/runtime.h"
#include "support/signal_service.h"

using namespace testsupport;
using common::Json;
using common::Task;
using common::ws::Client;
using common::ws::Closed;
using common::ws::Incoming;
using common::ws::Message;
namespace asio = common::asio;

namespace {

constexpr auto kRead = std::chrono::seconds(20);

// A stand-in for a file agent: one WebSocket connection, read as text.
class Peer {
public:
    Peer(TestRuntime& rt, const std::string& url) : rt_(rt) {
        auto c = rt.run(Client::connect(url));
        if (c)
            client_.emplace(std::move(c).value());
        else
            error_ = c.error().full();
    }
    ~Peer() { client_.reset(); }

    bool ok() const { return client_.has_value(); }
    const std::string& error() const { return error_; }

    bool send_text(const std::string& text) { return client_ && rt_.run(client_->send_text(text)); }
    bool send(const Json& msg) { return send_text(common::to_message(msg)); }
    // Close frame from this side.
    void close() { (void)rt_.run(client_->sender()->close()); }
    // The TCP connection ends without a close frame.
    void drop() { client_.reset(); }

    // The next frame as text, "closed", "error:...", or "timeout".
    std::string next(Clock::duration within = kRead) {
        if (!client_) return "no connection";
        auto in = asio::co_spawn(asio::make_strand(rt_.rt().io()), read_within(client_->receiver(), within),
                                 asio::use_future)
                      .get();
        if (!in) return "timeout";
        if (auto* m = std::get_if<Message>(&*in)) return m->data;
        if (std::holds_alternative<Closed>(*in)) return "closed";
        return "error:" + std::get<common::Error>(*in).full();
    }

    // Sends "join" and returns the answer.
    std::string join(Json extra) {
        extra["t"] = "join";
        if (!send(extra)) return "send failed";
        return next();
    }

private:
    static Task<std::optional<Incoming>> read_within(common::ws::Receiver& r, Clock::duration within) {
        using namespace asio::experimental::awaitable_operators;
        if (auto in = r.try_read()) co_return in;
        asio::steady_timer timer(co_await asio::this_coro::executor, within);
        co_await (r.wait() || timer.async_wait(asio::use_awaitable));
        co_return r.try_read();
    }

    TestRuntime& rt_;
    std::optional<Client> client_;
    std::string error_;
};

std::vector<std::string> uids(const SignalService& svc) {
    std::vector<std::string> out;
    for (const auto& a : svc.agents()) out.push_back(a.uid);
    return out;
}

std::string peer_left(const std::string& uid) { return common::to_message({{"t", "peer-left"}, {"uid", uid}}); }

AutoAgents locked_script() {
    AutoAgents s;
    s.passwords = {{"ana", "pw-ana"}, {"bob", "pw-bob"}};
    s.tokens = {{"listed", "cid"}};
    return s;
}

}  // namespace

// Every form of "join" and the exact "hello" it gets; `before` logs in first on another
// connection (that one ends before the case's own join).
TEST(SignalAgents, HelloForEachFormOfJoin) {
    struct Case {
        const char* what;
        bool locked;  // the script has a password table
        const char* before;
        const char* join;
        const char* hello;
        const char* user;  // as the service lists the agent; nullptr: not logged in, "-": not registered
    };
    const Case cases[] = {
        {"anonymous", true, nullptr, R"({"name":"a"})", R"({"auth":"ok","peers":[],"t":"hello"})", nullptr},
        {"right password", true, nullptr, R"({"name":"a","pass":"pw-ana","user":"ana"})",
         R"({"auth":"ok","peers":[],"t":"hello","token":"tok-ana","user":"ana"})", "ana"},
        {"wrong password", true, nullptr, R"({"name":"a","pass":"pw-bob","user":"ana"})",
         R"({"auth":"bad-pass","peers":[],"t":"hello"})", nullptr},
        {"unknown user", true, nullptr, R"({"name":"a","pass":"x","user":"eve"})",
         R"({"auth":"bad-pass","peers":[],"t":"hello"})", nullptr},
        {"any password without a table", false, nullptr, R"({"name":"a","pass":"x","user":"eve"})",
         R"({"auth":"ok","peers":[],"t":"hello","token":"tok-eve","user":"eve"})", "eve"},
        {"token issued by a login", true, R"({"name":"a","pass":"pw-bob","user":"bob"})", R"({"name":"a","token":"tok-bob"})",
         R"({"auth":"ok","peers":[],"t":"hello","token":"tok-bob","user":"bob"})", "bob"},
        {"token not issued", true, nullptr, R"({"name":"a","token":"tok-bob"})",
         R"({"auth":"bad-token","peers":[],"t":"hello"})", nullptr},
        {"token of the script", true, nullptr, R"({"name":"a","token":"listed"})",
         R"({"auth":"ok","peers":[],"t":"hello","token":"listed","user":"cid"})", "cid"},
        {"failed login issues no token", true, R"({"name":"a","pass":"bad","user":"ana"})", R"({"name":"a","token":"tok-ana"})",
         R"({"auth":"bad-token","peers":[],"t":"hello"})", nullptr},
        {"password before token", true, nullptr, R"({"name":"a","pass":"pw-ana","token":"listed","user":"ana"})",
         R"({"auth":"ok","peers":[],"t":"hello","token":"tok-ana","user":"ana"})", "ana"},
        {"no name", true, nullptr, R"({"user":"ana"})", R"({"auth":"bad-input","peers":[],"t":"hello"})", "-"},
        {"password without user", true, nullptr, R"({"name":"a","pass":"pw-ana"})",
         R"({"auth":"bad-input","peers":[],"t":"hello"})", "-"},
        {"token not a string", true, nullptr, R"({"name":"a","token":7})", R"({"auth":"bad-input","peers":[],"t":"hello"})", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestRuntime rt;
        SignalService svc;
        svc.use_agents(c.locked ? locked_script() : AutoAgents{});
        if (c.before) {
            Peer first(rt, svc.url());
            ASSERT_TRUE(first.ok()) << first.error();
            EXPECT_NE(first.join(Json::parse(c.before)), "timeout");
            first.drop();
            ASSERT_TRUE(svc.wait_agent_gone("a"));
        }
        Peer p(rt, svc.url());
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p.join(Json::parse(c.join)), c.hello);
        auto online = svc.agents();
        if (std::string(c.user ? c.user : "") == "-") {
            EXPECT_TRUE(online.empty());
            continue;
        }
        ASSERT_EQ(online.size(), 1u);
        EXPECT_EQ(online[0].uid, "a");
        EXPECT_EQ(online[0].user, c.user ? std::optional<std::string>(c.user) : std::nullopt);
        EXPECT_EQ(online[0].auth, Json::parse(c.hello)["auth"].get<std::string>());
    }
}

// The peers list of "hello" and the announcements to the others, with user and via, in the
// order the agents joined; a rename reaches the others only, and later joiners see the new name.
TEST(SignalAgents, PeersListedAndAnnouncedInJoinOrder) {
    TestRuntime rt;
    SignalService svc;
    svc.use_agents(locked_script());
    Peer alpha(rt, svc.url()), beta(rt, svc.url("/any/path")), gamma(rt, svc.url());
    ASSERT_TRUE(alpha.ok() && beta.ok() && gamma.ok());

    EXPECT_EQ(alpha.join({{"name", "Alpha"}}), R"({"auth":"ok","peers":[],"t":"hello"})");
    // a ping on the way gets no answer: the next frame is the hello
    ASSERT_TRUE(beta.send_text(R"({"t":"ping"})"));
    EXPECT_EQ(beta.join({{"name", "Beta"}, {"user", "ana"}, {"pass", "pw-ana"}}),
              R"({"auth":"ok","peers":[{"name":"Alpha","uid":"Alpha","via":"net"}],"t":"hello","token":"tok-ana","user":"ana"})");
    EXPECT_EQ(alpha.next(), R"({"peer":{"name":"Beta","uid":"Beta","user":"ana","via":"net"},"t":"peer-joined"})");
    EXPECT_EQ(gamma.join({{"name", "Gamma"}}),
              R"({"auth":"ok","peers":[{"name":"Alpha","uid":"Alpha","via":"net"},)"
              R"({"name":"Beta","uid":"Beta","user":"ana","via":"net"}],"t":"hello"})");
    const std::string gamma_joined = R"({"peer":{"name":"Gamma","uid":"Gamma","via":"net"},"t":"peer-joined"})";
    EXPECT_EQ(alpha.next(), gamma_joined);
    EXPECT_EQ(beta.next(), gamma_joined);
    EXPECT_EQ(uids(svc), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

    ASSERT_TRUE(svc.rename_agent("Beta", "Beta's laptop"));
    EXPECT_FALSE(svc.rename_agent("nobody", "x"));
    ASSERT_TRUE(svc.send_error("Beta", "slow down"));
    const std::string renamed = R"({"name":"Beta's laptop","t":"peer-renamed","uid":"Beta"})";
    EXPECT_EQ(alpha.next(), renamed);
    EXPECT_EQ(gamma.next(), renamed);
    EXPECT_EQ(beta.next(), R"({"reason":"slow down","t":"error"})");  // no rename of itself before it

    Peer delta(rt, svc.url());
    ASSERT_TRUE(delta.ok());
    auto hello = Json::parse(delta.join({{"name", "Delta"}}));
    EXPECT_EQ(hello["peers"][1], Json::parse(R"({"name":"Beta's laptop","uid":"Beta","user":"ana","via":"net"})"));
    EXPECT_EQ(hello["peers"].size(), 3u);
    const std::string delta_joined = R"({"peer":{"name":"Delta","uid":"Delta","via":"net"},"t":"peer-joined"})";
    EXPECT_EQ(alpha.next(), delta_joined);
    EXPECT_EQ(gamma.next(), delta_joined);

    beta.close();
    for (Peer* p : {&alpha, &gamma, &delta}) EXPECT_EQ(p->next(), peer_left("Beta"));
    EXPECT_TRUE(svc.wait_agent_gone("Beta"));
    EXPECT_EQ(uids(svc), (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));
    // the list of a later joiner keeps the order of the rest
    Peer eps(rt, svc.url());
    ASSERT_TRUE(eps.ok());
    EXPECT_EQ(eps.join({{"name", "Eps"}}), R"({"auth":"ok","peers":[{"name":"Alpha","uid":"Alpha","via":"net"},)"
                                           R"({"name":"Gamma","uid":"Gamma","via":"net"},)"
                                           R"({"name":"Delta","uid":"Delta","via":"net"}],"t":"hello"})");
}

// However an agent's connection ends, the others hear "peer-left" once and it is offline.
TEST(SignalAgents, PeerLeftForEveryKindOfEnd) {
    enum class End { ClientClose, ClientDrop, ServiceClose, ServiceDrop, ServiceReset };
    const std::pair<End, const char*> ends[] = {{End::ClientClose, "client close frame"},
                                                {End::ClientDrop, "client TCP close"},
                                                {End::ServiceClose, "service close frame"},
                                                {End::ServiceDrop, "service TCP close"},
                                                {End::ServiceReset, "service TCP reset"}};
    for (auto [end, what] : ends) {
        SCOPED_TRACE(what);
        TestRuntime rt;
        SignalService svc;
        svc.use_agents();
        Peer stay(rt, svc.url()), go(rt, svc.url());
        ASSERT_TRUE(stay.ok() && go.ok());
        EXPECT_NE(stay.join({{"name", "stay"}}), "timeout");
        EXPECT_NE(go.join({{"name", "go"}}), "timeout");
        EXPECT_EQ(stay.next(), R"({"peer":{"name":"go","uid":"go","via":"net"},"t":"peer-joined"})");
        ConnPtr conn = svc.wait_agent("go");
        ASSERT_TRUE(conn);
        switch (end) {
        case End::ClientClose: go.close(); break;
        case End::ClientDrop: go.drop(); break;
        case End::ServiceClose: conn->close(); break;
        case End::ServiceDrop: conn->drop(); break;
        case End::ServiceReset: conn->reset(); break;
        }
        EXPECT_EQ(stay.next(), peer_left("go"));
        EXPECT_TRUE(conn->wait_closed());
        EXPECT_EQ(uids(svc), std::vector<std::string>{"stay"});
        EXPECT_EQ(svc.find("go"), nullptr);
        EXPECT_EQ(stay.next(std::chrono::milliseconds(300)), "timeout");  // said once
    }
}

// "signal" between agents by uid: "from" filled in, "to" and "token" gone, "data" as sent.
TEST(SignalAgents, SignalRelayedByUidWithDataUnchanged) {
    TestRuntime rt;
    SignalService svc;
    svc.use_agents();
    Peer a(rt, svc.url()), b(rt, svc.url());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.join({{"name", "twin"}}), "timeout");
    EXPECT_NE(b.join({{"name", "twin"}}), "timeout");
    EXPECT_NE(a.next(), "timeout");  // peer-joined twin-2

    Json offer = {{"t", "rtc"},
                  {"payload",
                   {{"kind", "offer"},
                    {"sdp",
                     {{"type", "offer"},
                      {"sdp", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\na=label:\"quib\" \\ \xc5\xa1\xc4\x91 \t end\r\n"}}}}}};
    const std::string data = common::to_message(offer);
    ASSERT_TRUE(a.send_text(R"({"data":)" + data + R"(,"t":"signal","to":"twin-2","token":"secret"})"));
    EXPECT_EQ(b.next(), R"({"data":)" + data + R"(,"from":"twin","t":"signal"})");

    Json ice = {{"t", "rtc"},
                {"payload",
                 {{"kind", "ice"},
                  {"cand",
                   {{"candidate", "candidate:1 1 UDP 2122252543 198.18.0.1 40000 typ host"},
                    {"sdpMLineIndex", 0},
                    {"sdpMid", ""},
                    {"usernameFragment", nullptr}}}}}};
    ASSERT_TRUE(b.send(Json{{"t", "signal"}, {"to", "twin"}, {"data", ice}}));
    EXPECT_EQ(a.next(), R"({"data":)" + common::to_message(ice) + R"(,"from":"twin-2","t":"signal"})");

    // to an agent that has gone: dropped, and the sender goes on
    b.drop();
    ASSERT_TRUE(svc.wait_agent_gone("twin-2"));
    EXPECT_EQ(a.next(), peer_left("twin-2"));
    ASSERT_TRUE(a.send(Json{{"t", "signal"}, {"to", "twin-2"}, {"data", ice}}));
    ASSERT_TRUE(a.send_text(R"({"t":"ping"})"));
    auto conn = svc.wait_agent("twin");
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->wait_for("ping"));
    EXPECT_FALSE(conn->closed());
}

// uids: the name, then name-2, name-3 for names in use; a free uid is given again to the next
// agent of that name, and a name that looks like a suffixed uid is suffixed in turn.
TEST(SignalAgents, UidSuffixedForDuplicatesAndReusedAfterReconnect) {
    TestRuntime rt;
    SignalService svc;
    svc.use_auto_host();
    svc.use_agents();
    auto join = [&](const std::string& name) {
        auto p = std::make_unique<Peer>(rt, svc.url());
        EXPECT_TRUE(p->ok()) << p->error();
        EXPECT_NE(p->join({{"name", name}}), "timeout");
        return p;
    };
    auto first = join("pc");
    auto second = join("pc");
    auto third = join("pc");
    auto odd = join("pc-2");
    EXPECT_EQ(uids(svc), (std::vector<std::string>{"pc", "pc-2", "pc-3", "pc-2-2"}));

    ConnPtr old_second = svc.wait_agent("pc-2");
    ASSERT_TRUE(old_second);
    second->drop();
    ASSERT_TRUE(svc.wait_agent_gone("pc-2"));
    second = join("pc");
    ConnPtr new_second = svc.wait_agent("pc-2", kSignalWait, old_second);
    ASSERT_TRUE(new_second);
    EXPECT_NE(new_second, old_second);
    EXPECT_EQ(svc.find("pc-2"), new_second);

    first->close();
    ASSERT_TRUE(svc.wait_agent_gone("pc"));
    first = join("pc");
    EXPECT_EQ(uids(svc), (std::vector<std::string>{"pc-3", "pc-2-2", "pc-2", "pc"}));

    // a live host holds its id too: an agent named like it is suffixed, the host stays
    Peer host(rt, svc.url("/ws"));
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.send_text(R"({"t":"host-hello"})"));
    EXPECT_EQ(host.next(), R"({"role":"host","t":"hello"})");
    auto named_host = join("host");
    EXPECT_EQ(svc.agents().back().uid, "host-2");
    EXPECT_EQ(svc.find("host"), svc.wait_peer("host"));
    EXPECT_EQ(svc.find("host")->path(), "/ws");
    // and a second "join" on the same connection keeps its uid; a new name is announced
    ASSERT_TRUE(named_host->send_text(R"({"name":"lab","t":"join"})"));
    EXPECT_NE(named_host->next(), "timeout");
    EXPECT_EQ(svc.agents().back().uid, "host-2");
    EXPECT_EQ(svc.agents().back().name, "lab");
    EXPECT_EQ(svc.agents().size(), 5u);
}

// hello can be bent by the script; an anonymous result is the script's.
TEST(SignalAgents, ScriptEditsHello) {
    TestRuntime rt;
    SignalService svc;
    AutoAgents s;
    s.anonymous_auth = "anon";
    s.via = "lan";
    s.token_prefix = "t/";
    s.edit_hello = [](Json& h) {
        if (h.contains("token")) {
            h["token"] = "";
            h["user"] = "";
        }
    };
    svc.use_agents(s);
    Peer a(rt, svc.url()), b(rt, svc.url());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.join({{"name", "a"}}), R"({"auth":"anon","peers":[],"t":"hello"})");
    EXPECT_EQ(b.join({{"name", "b"}, {"user", "u"}, {"pass", "p"}}),
              R"({"auth":"ok","peers":[{"name":"a","uid":"a","via":"lan"}],"t":"hello","token":"","user":""})");
    EXPECT_EQ(a.next(), R"({"peer":{"name":"b","uid":"b","user":"u","via":"lan"},"t":"peer-joined"})");
    // the token was issued all the same
    b.close();
    ASSERT_TRUE(svc.wait_agent_gone("b"));
    Peer c(rt, svc.url());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(Json::parse(c.join({{"name", "b"}, {"token", "t/u"}}))["auth"], "ok");
}

// The echo of the program hides passwords and tokens both ways.
TEST(SignalAgents, EchoMasksPasswordsAndTokens) {
    TestRuntime rt;
    testing::internal::CaptureStdout();
    {
        SignalService svc({.echo = true});
        AutoAgents s;
        s.token_prefix = "sekret-";
        svc.use_agents(s);
        Peer a(rt, svc.url());
        ASSERT_TRUE(a.ok());
        EXPECT_NE(a.join({{"name", "a"}, {"user", "u"}, {"pass", "hunter2"}}), "timeout");
        ASSERT_TRUE(a.send_text(R"({"name":"a","t":"join","token":"sekret-u"})"));
        EXPECT_EQ(Json::parse(a.next())["token"], "sekret-u");
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(R"("t":"join")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("pass":"***")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("token":"***")"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("sekret-"), std::string::npos) << out;
}

// A new service binds the port of the one before it, even with connections just ended there,
// and agents come back on it.
TEST(SignalAgents, RestartOnTheSamePort) {
    TestRuntime rt;
    std::uint16_t port = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SignalService::Options o;
        o.port = port;
        std::optional<SignalService> svc;
        ASSERT_NO_THROW(svc.emplace(o));
        if (round == 0) port = svc->port();
        ASSERT_EQ(svc->port(), port);
        svc->use_agents();
        Peer a(rt, svc->url()), b(rt, svc->url());
        ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
        EXPECT_EQ(a.join({{"name", "a"}}), R"({"auth":"ok","peers":[],"t":"hello"})");
        EXPECT_NE(b.join({{"name", "b"}}), "timeout");
        EXPECT_EQ(a.next(), R"({"peer":{"name":"b","uid":"b","via":"net"},"t":"peer-joined"})");
        // the service ends one connection itself (its side waits in TIME_WAIT), and the other
        // is still open when the service stops
        ConnPtr conn = svc->wait_agent("a");
        ASSERT_TRUE(conn);
        conn->close();
        EXPECT_EQ(a.next(), "closed");
        EXPECT_TRUE(conn->wait_closed());
        EXPECT_EQ(b.next(), peer_left("a"));
        svc.reset();
        std::string end = b.next();
        EXPECT_TRUE(end == "closed" || end.starts_with("error:")) << end;
    }
}
