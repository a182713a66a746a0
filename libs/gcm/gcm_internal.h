// Shared between the GCM library's own files only.
#pragma once

#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"

#include <cstdint>

// Main-table handler arguments: r3..r10 as the guest left them.
#define GCM_MAIN_ARGS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

// A 32-bit CELL code as firmware functions leave it in r3 (sign-extended).
inline uint64_t gcm_code(uint32_t code) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

// Whether a guest record of len bytes at a may be written (guest memory exists, the range stays in
// the address space and leaves the null page alone).
inline bool gcm_out_ok(uint32_t a, uint32_t len) {
    return a != 0 && vm_range_ok(a, len);
}

// Fills the RSX front end's hook record with this library's bookkeeping (gcm_register.cpp); cheap
// and idempotent, so every entry that can give the walker or the renderer work calls it.
void gcm_rsx_hooks_install();

// cellGcmInit's and cellGcmTerminate's resets of the other files' state.
void gcm_frame_reset_vblank_count();
void gcm_flip_reset_for_init();
void gcm_flip_reset_for_terminate();
void gcm_tables_reset();
