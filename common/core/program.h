// A program's top level: the logger, the runtime, the first task, and the report of what failed.
#pragma once

#include <functional>

#include "common/async/async.h"
#include "common/core/error.h"

namespace common {

struct ProgramStart {
    // Logger filter: the environment variable, and the filter when it is unset.
    const char* log_env = nullptr;
    const char* log_default = "";
    // Run the first task on a strand of its own (code that races timers against a socket).
    bool on_strand = false;
    // A successful start ends the program; otherwise the program runs until the process is ended.
    bool end_when_done = true;
    // Put before the text of an exception that escapes the first task; empty: the text alone.
    const char* exception_context = "";
};

// Installs the logger, builds the runtime and runs `first` on it. A failed status or an escaped
// exception is written to standard error as "Error: <report>" and the exit code is 1; otherwise 0.
int run_program(const ProgramStart& how, std::function<Task<Status>()> first);

}  // namespace common
