// FIFO resynchronisation and recovery: moving the walker's GET to a safe place when the command
// stream cannot be followed (normally PUT, or the start of a command block an SPU has just written
// before PUT), rescuing the references and FIFO flips of the skipped stretch, the detectors of
// walks that circle or stand still, and the recycle of a game's own ring whose callback does not.
//
// Threads: everything runs on the frame-clock thread inside a walk, except gcm_note_spu_write,
// which SPU threads call after their DMA writes.
#pragma once

#include <cstdint>

constexpr uint32_t GCM_SPU_PUSH_RANGES = 16;

// The SPU DMA observer cellGcmInit installs as spu_put_hook: records the IO range an SPU wrote.
void gcm_note_spu_write(uint32_t ea, uint32_t size);
void gcm_spu_push_ranges_clear();
struct GcmSpuPushRange {
    uint32_t start;
    uint32_t end;
};
// Entry i (whole, as one atomic value) and the next index.
GcmSpuPushRange gcm_spu_push_range(uint32_t i);
uint32_t gcm_spu_push_next();

// Moves GET to target (or to an SPU block that ends just before it), queueing the references and
// counting the FIFO flips of the skipped words.
void gcm_fifo_resync(const char *reason, uint32_t target);
// The diagnostic dump around an IO offset (at most 3 per process).
void gcm_fifo_dump(uint32_t io_offset);
