// Headless Chromium for tests and benchmarks that drive the browser viewer page (tests/web), and
// a DevTools protocol client to read the page and send it input.
//
//   Chromium browser(url);                       // its own profile, its own process group
//   Cdp cdp;
//   cdp.connect(browser.devtools_url());
//   std::string page = cdp.attach_page(url);
//   auto v = cdp.evaluate(page, "document.title");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/core/json.h"
#include "common/net/ws.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace testsupport {

// The flags that let headless Chromium take part in WebRTC inside the test namespace.
class Chromium {
public:
    explicit Chromium(const std::string& url);
    ~Chromium();  // ends the whole process group
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    bool ok() const { return pid_ > 0; }
    // ws://127.0.0.1:PORT/devtools/browser/ID once Chromium has written DevToolsActivePort, or "".
    std::string devtools_url() const;
    std::string log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// A DevTools protocol client on the browser endpoint, with flat sessions for pages.
class Cdp {
public:
    bool connect(const std::string& url);
    // The "result" of a command, or nullopt on an error reply, a closed socket or time-out.
    std::optional<common::Json> call(const std::string& method, common::Json params = common::Json::object(),
                                     const std::string& session = {});
    // Attaches to the page whose URL begins with `url_prefix`: the session id, or "".
    std::string attach_page(const std::string& url_prefix);
    // The value of a page expression (JSON-serialisable), or nullopt when it threw.
    std::optional<common::Json> evaluate(const std::string& session, const std::string& expr);
    // A page expression that gives JSON text (JSON.stringify(...)), parsed; nullopt on failure.
    std::optional<common::Json> evaluate_json(const std::string& session, const std::string& expr);

private:
    common::Task<bool> open(std::string url);
    common::Task<std::optional<common::Json>> exchange(std::string text, int id);

    TestRuntime rt_;
    std::optional<common::ws::Client> client_;
    int next_id_ = 0;
};

}  // namespace testsupport
