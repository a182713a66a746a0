// The display side of cellGcmSys: the eight display buffers, flip requests by firmware call or by
// command word, the flip status the game polls, the vblank and flip ticks of the frame clock, and
// the delivery of the game's vblank, flip and user handlers.
//
// Threads: guest threads request flips, poll the status and run the handler pump; the frame-clock
// thread ticks and, inside its walks, consumes FIFO flip words. The status and both sequences
// change only under the flip spin lock; pending bits and the user word only by atomic OR and
// exchange; every counter has one writer. The handlers never run from the ticks: the ticks raise
// bits that the next guest thread entering a firmware call or a timer sleep delivers. The count of
// flip requests and the texture-remap notes are the RSX front end's (gpu/rsx/gcm_display.h); the
// walker reaches the flip words' side below through gpu/rsx/rsx_gcm_hooks.h.
#pragma once

#include "gpu/rsx/gcm_display.h"
#include "libs/gcm/gcm_frame.h"

#include <cstdint>

constexpr uint32_t GCM_DISPLAY_BUFFERS = 8;
constexpr uint32_t GCM_FLIP_STATUS_DONE = 0;
constexpr uint32_t GCM_FLIP_STATUS_WAITING = 1;

struct GcmDisplayBufferView {
    uint32_t offset;  // local offset
    uint32_t pitch;
    uint32_t width;
    uint32_t height;
    uint32_t registered;
};
// Slot id & 7.
GcmDisplayBufferView cellGcm_display_buffer(uint32_t id);
uint32_t cellGcm_current_display_buffer();

// Records display buffer id; 0x80210703 for id > 7.
uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
// The flip request: from_fifo_word 1 leaves the accounting to the walker, which counts the request
// when it consumes the FIFO flip word. 0x80210703 for an unregistered or out-of-range buffer.
uint32_t cellGcm_flip_core(uint32_t id, uint32_t from_fifo_word);
// cellGcmSetFlipCommand: a direct flip request of buffer id.
uint32_t cellGcmSetFlipCommand(uint32_t id);
// Places the FIFO flip word 0xFEAD0100 | id at the context's current (1) or does nothing (0).
uint32_t gcm_emit_flip_word(uint32_t context, uint32_t id);
// 1 when a registered slot has exactly this offset.
uint32_t cellGcmOffsetIsDisplay(uint32_t offset);
uint32_t cellGcm_display_buffer_count();
void cellGcm_replay_display_buffers_to_engine();
// 0 when nothing is pending or GET differs from PUT; else takes the pending word and answers 1.
uint32_t cellGcm_take_flip_pending_synced();
// The combined tick (1: vblank only, 3: vblank and flip done).
uint32_t cellGcm_request_tick();

// ---- The walker's side (frame-clock thread) ------------------------------------------------------

// A FIFO flip word of buffer id consumed: current buffer, flip pending, request counted, drained.
void gcm_flip_fifo_word(uint32_t id);
// Counts one drained FIFO flip word, unless every written one is already drained.
void gcm_flip_count_drained();
// Every written FIFO flip word counts as drained (the walker skipped to PUT).
void gcm_flip_drain_all();
// A user command for the pending-handler pump (value and the pending word).
void gcm_user_command_post(uint32_t value);
bool gcm_user_handler_registered();

// ---- Views for tests and reports -----------------------------------------------------------------

struct GcmFlipView {
    uint32_t status;
    uint32_t request_seq;
    uint32_t done_seq;
    uint32_t fifo_written;
    uint32_t fifo_drained;
    uint32_t ticked;
    uint32_t direct_flip;
    uint32_t flip_pending;
    uint64_t last_flip_time;
    uint64_t pending_user;
    uint32_t pending_user_value;
};
GcmFlipView gcm_flip_view();
// Tests: forget the switches read once (GCM_FLIPCB_ONTICK and the diagnostics).
void gcm_flip_reset_switches();
