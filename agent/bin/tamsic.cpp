// tamsic: the headless file agent. No arguments; it runs until the process is ended.
#include <optional>

#include "agent/config.h"
#include "agent/runtime.h"
#include "common/async/async.h"
#include "common/core/log.h"
#include "common/os/os.h"
#include "common/core/program.h"
#include "common/rtc/data.h"

namespace {

using namespace tamsic_agent;
using common::Task;

Task<common::Status> async_main() {
    auto settings = config::AgentConfig::load();
    if (!settings) co_return settings.error();
    (void)settings->ensure_sync_dir();
    common::log::info("tamsic", "tamsic starting (headless)",
                      {{"name", settings->name}, {"dir", settings->downloads().string()}});
    // the DTLS certificate: ready before the first dial or offer needs it, off the workers
    auto warm_up = []() -> Task<void> { co_await common::run_blocking([] { common::rtc::prepare_data_connections(); }); };
    common::spawn_detached(warm_up());
    std::optional<std::string> pass = common::os::env("TAMSIC_PASS");
    // kept for the life of the process: its command sender keeps the agent's channel open
    static std::optional<runtime::AgentHandle> handle;
    handle = runtime::spawn_agent(std::move(*settings), std::move(pass));
    co_return common::ok();
}

}  // namespace

int main() {
    // no Ctrl+C handler: the default action ends the process, and nothing is written on the way out
    common::ProgramStart how{.log_env = "TAMSIC_LOG",
                             .log_default = "tamsic_agent=info",
                             .end_when_done = false,
                             .exception_context = "start-up failed"};
    return common::run_program(how, async_main);
}
