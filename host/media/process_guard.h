// The guard of one encoder run's processes: they are killed when it is dropped.
#pragma once

#include <optional>

#include <boost/process/child.hpp>

namespace veloran::video {

namespace bp = boost::process;

// Owns the processes of one encoder run and kills them when dropped.
struct ProcessGuard {
    bp::child encoder;
    std::optional<bp::child> feeder;

    explicit ProcessGuard(bp::child enc) : encoder(std::move(enc)) {}
    ProcessGuard(ProcessGuard&&) = default;
    ProcessGuard& operator=(ProcessGuard&&) = delete;
    ProcessGuard(const ProcessGuard&) = delete;
    ~ProcessGuard();
};

}  // namespace veloran::video
