/*
 * Hands out post-processing instances that process nothing. Init claims a slot and returns its
 * index as the handle, Exec checks that handle and two addresses and reports success without
 * writing a picture, and End frees the slot. One mutex guards the table.
 */
#include "libs/cellVpost/cell_vpost.h"

#include <cstdio>
#include <mutex>

namespace {

struct VpostInstance {
    bool used;
    uint32_t config[8];
};

struct VpostState {
    std::mutex lock;
    VpostInstance slots[VPOST_INSTANCE_COUNT] = {};
};

VpostState s_vpost;

// The caller must hold the lock. The range test comes first so that a wild handle never indexes
// the table.
bool handle_live(uint64_t h) { return hle_lo32(h) < VPOST_INSTANCE_COUNT && s_vpost.slots[hle_lo32(h)].used; }

}  // namespace

SU_ROW(cellVpostQuery_hle) {
    // The same size, 1 MiB, is answered whatever configuration is asked about.
    if (!su_store32(hle_lo32(r4), 0x00100000u)) return CELL_VPOST_ERROR_ARG;
    return 0;
}

SU_ROW(cellVpostInit_hle) {
    su_log("[cellVpost] Init()");
    uint32_t cfg = hle_lo32(r3), out = hle_lo32(r5);
    if (!su_range_ok(cfg, 32) || !su_range_ok(out, 4)) return CELL_VPOST_ERROR_ARG;
    std::lock_guard<std::mutex> hold(s_vpost.lock);
    for (uint32_t i = 0; i < VPOST_INSTANCE_COUNT; ++i) {
        VpostInstance &s = s_vpost.slots[i];
        if (s.used) continue;
        s.used = true;
        // Eight words of 4 bytes cover exactly the 32 bytes checked above.
        for (uint32_t w = 0; w < 8; ++w) s.config[w] = vm_peek32(cfg + 4 * w);
        guest_store32(out, i);
        return 0;
    }
    return CELL_VPOST_ERROR_NO_INSTANCE;
}

SU_ROW(cellVpostEnd_hle) {
    std::printf("[cellVpost] End(%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> hold(s_vpost.lock);
    if (!handle_live(r3)) return CELL_VPOST_ERROR_HANDLE;
    s_vpost.slots[hle_lo32(r3)].used = false;
    return 0;
}

SU_ROW(cellVpostExec_hle) {
    std::lock_guard<std::mutex> hold(s_vpost.lock);
    if (!handle_live(r3)) return CELL_VPOST_ERROR_HANDLE;
    // Only the first byte of each buffer is checked, as nothing is read or written there.
    if (!su_range_ok(hle_lo32(r5), 1) || !su_range_ok(hle_lo32(r7), 1)) return CELL_VPOST_ERROR_ARG;
    return 0;
}
