// The accounting before it exists: never enabled, so nothing is measured or reported.
#include "runtime/diag/perf.h"

#include <cstring>

void perf_init() {}

void perf_shutdown() {}

bool perf_enabled() {
    return false;
}

void perf_flip_stats(uint32_t flip_id, PerfFrameStats *stats) {
    std::memset(stats, 0, sizeof *stats);
    stats->flip_id = flip_id;
}

void perf_frame_report(const PerfFrameStats *, double) {}
