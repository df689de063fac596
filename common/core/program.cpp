// A program's top level: the logger, the runtime, the first task, and the report of what failed.
#include "common/core/program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/core/log.h"

namespace common {

namespace {

// Turns an exception that escaped the first task into an Error. A `std::exception` gives its
// `what()` text, and anything else keeps "unknown exception". With a non-empty context, that text
// becomes the cause of an error named by the context.
Error escaped_error(std::exception_ptr ex, const char* context) {
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (!context || !*context) return Error(std::move(text));
    return Error(context, Error(std::move(text)));
}

}  // namespace

int run_program(const ProgramStart& how, std::function<Task<Status>()> first) {
    log::install(how.log_env, how.log_default);
    std::optional<Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    Status result = ok();
    // Completion handler for `co_spawn`: an escaped exception replaces whatever status came back.
    // A success with `end_when_done` false returns and leaves the runtime running; a failure
    // always records the status and stops the runtime.
    auto done = [&](std::exception_ptr ex, Status s) {
        if (ex) s = escaped_error(ex, how.exception_context);
        if (s && !how.end_when_done) return;
        result = std::move(s);
        rt->stop();
    };
    if (how.on_strand)
        asio::co_spawn(asio::make_strand(rt->io()), first(), done);
    else
        asio::co_spawn(rt->io(), first(), done);
    rt->run();
    if (!result) {
        // Flushes buffered standard output first so that everything the program printed comes
        // before the error line.
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
        return 1;
    }
    return 0;
}

}  // namespace common
