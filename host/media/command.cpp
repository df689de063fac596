// Running a program: started with its output on pipes, or run to its end.
#include "host/media/command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/process/args.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include "host/platform/process.h"

namespace veloran::video {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Error;
using common::Result;

namespace {

Error start_error(const std::error_code& ec) { return Error(ec.message()); }

}  // namespace

fs::path resolve_program(const std::string& program) {
    // A name containing either separator is used as a path without checking that it exists. For a
    // bare name, search_path gives an empty path when nothing is found.
    if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) return program;
    return bp::search_path(program);
}

bp::child start_process(const CommandLine& n, bp::async_pipe& out, bp::async_pipe& err, std::error_code& ec) {
    fs::path exe = resolve_program(n.program);
    if (exe.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return bp::child();
    }
    platform::close_on_exec(out);
    platform::close_on_exec(err);
    // Start failures are reported through `ec`, not thrown.
    return bp::child(exe, bp::args(n.args), bp::std_in < bp::null, bp::std_out > out, bp::std_err > err, ec);
}

Result<ProgramOutput> run_program(const CommandLine& n) {
    asio::io_context io;
    bp::async_pipe out(io), err(io);
    std::error_code ec;
    bp::child c = start_process(n, out, err, ec);
    if (ec) return start_error(ec);
    ProgramOutput r;
    // Both reads run on one io_context at the same time, so a program that fills one pipe while
    // the other is being read does not stall. The handlers ignore errors because end of file is
    // what finishes each read.
    asio::async_read(out, asio::dynamic_buffer(r.out), [](boost::system::error_code, std::size_t) {});
    asio::async_read(err, asio::dynamic_buffer(r.err), [](boost::system::error_code, std::size_t) {});
    // run returns only once both reads have ended, that is, once the program has closed both
    // streams.
    io.run();
    c.wait(ec);
    // A failed wait gives exit code -1 rather than an error result.
    r.exit_code = ec ? -1 : c.exit_code();
    return r;
}

Result<int> run_quiet(const CommandLine& n) {
    fs::path exe = resolve_program(n.program);
    if (exe.empty()) return start_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    // The output is discarded at the null device, so there are no pipes to drain.
    bp::child c(exe, bp::args(n.args), bp::std_in < bp::null, bp::std_out > bp::null, bp::std_err > bp::null, ec);
    if (ec) return start_error(ec);
    c.wait(ec);
    if (ec) return start_error(ec);
    return c.exit_code();
}

}  // namespace veloran::video
