// The GPU front end's clocks. All of them are the platform's monotonic clock: the flip times, the
// report timestamps, the REF poll's pacing and the kernel's traces never run on different clocks.
#pragma once

#include "platform/platform_thread.h"

#include <cstdint>

// Nanoseconds (the flip and report times).
inline uint64_t gcm_host_time_ns() {
    return platform_monotonic_ns();
}
// The same clock, for the spans of the blocking-span recorder.
inline uint64_t gcm_qpc_time_ns() {
    return platform_monotonic_ns();
}
// Microseconds.
inline uint64_t gcm_host_time_us() {
    return platform_monotonic_ns() / 1000u;
}
// Milliseconds (the walker's recovery timers). Tests replace the clock through the hook.
extern uint64_t (*gcm_tick_ms_hook)();
inline uint64_t gcm_tick_ms() {
    return gcm_tick_ms_hook != nullptr ? gcm_tick_ms_hook() : platform_monotonic_ns() / 1000000u;
}
