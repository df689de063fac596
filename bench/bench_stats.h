// Figures of the benchmark drivers: durations in milliseconds, the median and p90 of a run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace benchstats {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median = 0, p90 = 0;
};

inline Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

// One row: what, median and p90 in ms, and the median in frame times.
inline void print_row(const char* what, const std::vector<double>& v, double frame_ms) {
    auto s = stats(v);
    std::printf("  %-34s %7.1f ms %7.1f ms   %5.2f\n", what, s.median, s.p90, frame_ms > 0 ? s.median / frame_ms : 0);
}

}  // namespace benchstats
