// The frame's finishing steps between the replay passes and the hand-off: the debugging copy of
// one off-screen target (RTT_SAVERT), the guest framebuffer shown over the scene (GCM_GUEST_FB),
// the last colour target pasted over a frame without a full-screen draw (RX_PASTE), the movie plane,
// and the capture decisions (RSX_CAP, RSX_CAP_TRIGGER) with their writes after the submission.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>

// Before the frame is recorded: arms the paste of the last colour target when no record draws the
// whole display (RX_PASTE, read once).
void finish_check_full_screen();
// The replay passes remember the last off-screen colour target they bound (pool index, offset).
void finish_note_colour_target(int32_t index, uint32_t offset);

// Recorded into the frame's open list, in this order, on the scene target of back-buffer index bb
// (a render target on entry and on return).
void finish_save_target(GfxCommandList *list);
void finish_guest_framebuffer(GfxCommandList *list, uint32_t bb);
void finish_composite(GfxCommandList *list, uint32_t bb);
// The movie frame scaled over the whole scene target; its presentation tag, 0 without a movie.
uint64_t finish_movie_plane(GfxCommandList *list, uint32_t bb);

// The PERF report's movie seconds since the last call.
double finish_take_movie_seconds();

// After the output pass and overlay: which captures this frame takes.
struct FinishCaptures {
    bool capture;
    uint32_t capture_index;
    bool trigger;
    uint32_t trigger_index;
};
FinishCaptures finish_decide_captures();
// Whether the frame needs a synchronous submission for its diagnostics (an RTT_SAVERT copy or a
// capture).
bool finish_needs_sync(const FinishCaptures &captures);
// After the submission: rt_save.bmp (waiting for the GPU unless `idle` says it already did), then
// the captures.
void finish_write_diagnostics(const FinishCaptures &captures, uint32_t bb, bool idle, GfxResource *hudless);

// The capture call (tests observe it); rsxcap_capture_frame by default.
extern void (*finish_capture_hook)(uint32_t index, uint32_t records, uint32_t capture_index, GfxResource *hudless);

// One channel of a saved picture as a byte: trunc(min(|c|, 1) x 255); NaN gives 0.
uint8_t finish_channel_byte(float c);

// Shut-down: the readback, upload buffers, movie textures and the scaler pipeline.
void finish_release();
// Shut-down of the driver's own objects: the finishing steps' and the legacy road's.
void replay_driver_release();
// Tests: every switch is read again and the once-per-run state starts over.
void finish_reset_for_tests();
// Tests: the milliseconds clock of the capture-trigger throttle (null: the steady clock again).
void finish_clock_set_for_tests(uint64_t (*clock_ms)());
