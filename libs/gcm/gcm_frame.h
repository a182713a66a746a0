// The command front end's side of the frame clock: flip bookkeeping, the vblank and flip ticks, and
// the FIFO walk. The frame clock thread is the only caller of the ticks and the walks, so the RSX
// register state has a single writer; guest threads move the flip and FIFO words.
#pragma once

#include <cstdint>

// The number of flips the guest has requested so far (plain read).
uint32_t cellGcm_flip_request_count();
// The flip-pending word, cleared (release store); non-zero: a flip was requested since the last take.
uint32_t cellGcm_take_flip_pending();
// One vblank: counts it and raises the vblank-pending bit for cellGcm_run_pending_handlers.
void cellGcmTickVBlank();
// Marks a waiting flip done once the walker drained it, and raises the flip-pending bit.
void cellGcmTickFlip();
// True when a flip is pending, or the FIFO is in use and GET differs from PUT.
bool cellGcm_fifo_has_work();
// Waits up to ms on the FIFO kick event (a guest store to PUT signals it); sleeps instead when
// GCM_FIFO_KICK starts with '0' or the event cannot be had.
void cellGcm_fifo_kick_wait(uint32_t ms);
// One walk of the FIFO from GET to PUT, running every method.
void cellGcm_rsx_process_fifo();
// The same walk, stopping after the next flip command.
void cellGcm_rsx_process_fifo_to_flip();

// Counters for reports and tests.
uint64_t cellGcm_vblank_count();
// The pending-handler bits (bit 0 vblank, bit 1 flip) as they stand, without taking them.
uint32_t cellGcm_pending_handler_bits();
