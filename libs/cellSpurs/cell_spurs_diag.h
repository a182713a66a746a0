// Helpers of the switch-gated diagnostics of tasks and jobs.
#pragma once

#include "runtime/memory/vm.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

// The fingerprints one miss path has written (each once, at most 64 for the process).
struct SpursMissDumps {
    std::mutex lock;
    uint64_t fp[64];
    uint32_t count;
};

// SPU_DUMP_MISS (read at each miss): an image without lifted code goes to
// "<dir>/spujob_<fingerprint>_<size>.bin" for the offline lifter, through a temporary file that is
// renamed. True when this call wrote it (the path is left in `path`); false when the switch is unset
// or empty, the list already holds the fingerprint or is full, or the write failed.
bool spurs_miss_dump(SpursMissDumps *list, uint64_t fp, const uint8_t *bytes, uint32_t size, char *path,
                     size_t path_size);

// Tests: the report interval of SPU_SIG_STATS (5000 ms by default).
void spurs_sig_stats_interval_set_for_tests(uint32_t ms);

// Appends " %08X" for each of the n big-endian guest words at a to the line of len characters (the
// words the host may not read are left out); the new length.
inline int spurs_words_append(char *line, size_t size, int len, uint32_t a, uint32_t n) {
    for (uint32_t w = 0; w < n && len >= 0 && static_cast<size_t>(len) < size; ++w) {
        if (a < 0x1000 || !vm_range_accessible(a + 4 * w, 4)) break;
        len += std::snprintf(line + len, size - len, " %08X", vm_peek32(a + 4 * w));
    }
    return len;
}
