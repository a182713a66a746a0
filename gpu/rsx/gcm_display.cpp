// The flip request count and the texture-remap notes.
#include "gpu/rsx/gcm_display.h"

#include "runtime/diag/perf.h"

#include <atomic>

namespace {

// Keeps an atomic count that rises by one per flip request, and a table whose notes can each be
// taken once until a reset makes them available again.
constexpr uint32_t REMAP_ENTRIES = 256;

struct RemapEntry {
    uint32_t replacement, key, consumed;
};

struct GcmDisplayNotes {
    std::atomic<uint32_t> flip_requests;
    // The texture-remap table; nothing in this system adds entries.
    RemapEntry remap[REMAP_ENTRIES];
    uint32_t remap_count;
};

GcmDisplayNotes s_display;

}  // namespace

uint32_t cellGcm_flip_request_count() {
    return s_display.flip_requests.load(std::memory_order_acquire);
}

void gcm_count_flip_request() {
    // The snapshot gets the number this request is about to take, so it runs before the count
    // rises.
    if (perf_enabled()) perf_flip_snapshot(s_display.flip_requests.load(std::memory_order_relaxed) + 1u);
    s_display.flip_requests.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t cellGcm_take_tex_remap(uint32_t key) {
    uint32_t n = s_display.remap_count < REMAP_ENTRIES ? s_display.remap_count : REMAP_ENTRIES;
    for (uint32_t k = 0; k < n; k++) {
        // Goes from the oldest kept entry to the newest: a count of 300 gives n = 256 and starts
        // at index 44.
        RemapEntry &e = s_display.remap[(s_display.remap_count - n + k) & 0xFFu];
        if (e.key == key && e.consumed == 0) {
            e.consumed = 1;
            return e.replacement;
        }
    }
    return 0;
}

void cellGcm_reset_tex_remap() {
    for (RemapEntry &e : s_display.remap) e.consumed = 0;
}
