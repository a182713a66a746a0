// The command front end's side of the frame clock: flip bookkeeping, the vblank and flip ticks, and
// the FIFO walk. The frame clock thread is the only caller of the ticks and the walks, so the RSX
// register state has a single writer; guest threads move the flip and FIFO words. The flip request
// count, the kick wait and the walks are the RSX front end's (gpu/rsx/gcm_display.h, gcm_fence.h,
// gcm_walker.h), included here for the frame clock.
#pragma once

#include "gpu/rsx/gcm_display.h"
#include "gpu/rsx/gcm_fence.h"
#include "gpu/rsx/gcm_walker.h"

#include <cstdint>

// The flip-pending word, cleared (release store); non-zero: a flip was requested since the last take.
uint32_t cellGcm_take_flip_pending();
// One vblank: counts it and raises the vblank-pending bit for cellGcm_run_pending_handlers.
void cellGcmTickVBlank();
// Marks a waiting flip done once the walker drained it, and raises the flip-pending bit.
void cellGcmTickFlip();
// True when a flip is pending, or the FIFO is in use and GET differs from PUT.
bool cellGcm_fifo_has_work();

// Counters for reports and tests.
uint64_t cellGcm_vblank_count();
// The pending-handler bits (bit 0 vblank, bit 1 flip) as they stand, without taking them.
uint32_t cellGcm_pending_handler_bits();
