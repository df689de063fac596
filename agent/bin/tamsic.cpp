// tamsic: the headless file agent. No arguments; it runs until the process is ended.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "agent/config.h"
#include "agent/runtime.h"
#include "common/async.h"
#include "common/log.h"
#include "common/os.h"
#include "common/rtc.h"

namespace {

using namespace tamsic_agent;
using common::Task;

Task<common::Status> async_main() {
    common::log::install("TAMSIC_LOG", "tamsic_agent=info");
    auto settings = config::AgentConfig::load();
    if (!settings) co_return settings.error();
    (void)settings->ensure_sync_dir();
    common::log::info("tamsic", "tamsic starting (headless)",
                      {{"name", settings->name}, {"dir", settings->downloads().string()}});
    // GStreamer's registry and the DTLS key take a second or two: ready them before the first
    // dial or offer needs them, off the workers
    auto warm_up = []() -> Task<void> { co_await common::run_blocking([] { common::rtc::init(); }); };
    common::spawn_detached(warm_up());
    std::optional<std::string> pass = common::os::env("TAMSIC_PASS");
    // kept for the life of the process: its command sender keeps the agent's channel open
    static std::optional<runtime::AgentHandle> handle;
    handle = runtime::spawn_agent(std::move(*settings), std::move(pass));
    co_return common::ok();
}

}  // namespace

int main() {
    std::optional<common::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    // no Ctrl+C handler: the default action ends the process, and nothing is written on the way out
    common::Status result = common::ok();
    bool failed = false;
    common::asio::co_spawn(rt->io(), async_main(), [&](std::exception_ptr ex, common::Status s) {
        if (ex) s = common::Error("start-up failed");
        if (!s) {
            result = std::move(s);
            failed = true;
            rt->stop();
        }
    });
    rt->run();
    if (failed) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
        return 1;
    }
    return 0;
}
