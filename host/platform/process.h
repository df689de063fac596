// Control of the host's child processes and their pipes beyond what Boost.Process does: pipe
// ends kept from other children, a larger pipe, a kill that never waits. The POSIX forms are in
// process_posix.cpp; the Windows program has no forms of its own yet.
#pragma once

#include <cstddef>

#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>

namespace veloran::platform {

// Other programs started meanwhile must not hold these pipe ends open.
void close_on_exec(boost::process::async_pipe& pipe);

// Asks the pipe to hold `bytes`; true when it holds at least that many now. Linux only, false
// elsewhere.
bool grow_pipe(boost::process::async_pipe& pipe, std::size_t bytes);

// Asks for a running child to be killed; never waits for it (it is reaped in the background).
// A child that has ended already is left alone: its id may belong to another process by now.
void kill_process(boost::process::child& child);

}  // namespace veloran::platform
