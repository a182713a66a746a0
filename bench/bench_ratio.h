// Benchmarks that time a counterpart for the same number of iterations after the measured loop and
// report other_ns (the counterpart per iteration) and ratio (measured / counterpart).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace bench_ratio {

using BenchClock = std::chrono::steady_clock;

inline double ns_per(BenchClock::duration d, int64_t n) {
    return n == 0 ? 0.0 : std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

// Seconds of CPU time of the whole process (every thread, a driver's included) or of the calling
// thread: figures that the load of a shared machine disturbs much less than the wall clock.
inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
inline double process_cpu_seconds() {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
}
inline double thread_cpu_seconds() {
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

inline void report_ratio(benchmark::State &state, double measured_ns, double other_ns) {
    state.counters["other_ns"] = other_ns;
    state.counters["ratio"] = other_ns > 0 ? measured_ns / other_ns : 0.0;
}

}  // namespace bench_ratio
