// Running a program: its command line, a start with the output on pipes, a run to its end.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>

#include "common/core/error.h"

namespace veloran::video {

namespace bp = boost::process;

struct CommandLine {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const CommandLine&) const = default;
};

struct ProgramOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A bare name looked up on the search path, as the shell would; a path as it is. Empty when
// not found.
std::filesystem::path resolve_program(const std::string& program);

// Starts the command with standard input on the null device and the output streams on the
// pipes; `ec` tells when it cannot be started.
bp::child start_process(const CommandLine& n, bp::async_pipe& out, bp::async_pipe& err, std::error_code& ec);
// Runs the command with standard input on the null device, collects both output streams and
// waits for the end. An error only when the program cannot be started.
common::Result<ProgramOutput> run_program(const CommandLine& n);
// Runs it with every stream on the null device: its exit code, or an error when it cannot start.
common::Result<int> run_quiet(const CommandLine& n);

}  // namespace veloran::video
