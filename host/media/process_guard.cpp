// The guard of an encoder run's processes: killed, never waited for.
#include "host/media/process_guard.h"

#include "host/platform/process.h"

namespace veloran::video {

ProcessGuard::~ProcessGuard() {
    platform::kill_process(encoder);
    if (feeder) platform::kill_process(*feeder);
}

}  // namespace veloran::video
