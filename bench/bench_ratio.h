// Benchmarks that time a counterpart for the same number of iterations after the measured loop and
// report other_ns (the counterpart per iteration) and ratio (measured / counterpart).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace bench_ratio {

using BenchClock = std::chrono::steady_clock;

inline double ns_per(BenchClock::duration d, int64_t n) {
    return n == 0 ? 0.0 : std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

inline void report_ratio(benchmark::State &state, double measured_ns, double other_ns) {
    state.counters["other_ns"] = other_ns;
    state.counters["ratio"] = other_ns > 0 ? measured_ns / other_ns : 0.0;
}

}  // namespace bench_ratio
