// Between the walker and its recovery only.
#pragma once

#include <atomic>
#include <cstdint>

struct GcmWordRecord {
    uint32_t io;
    uint32_t word;
};

// Frame-clock thread only, except the atomics, which other threads read (and the RSX system calls
// set).
struct GcmWalkerState {
    std::atomic<uint32_t> get;
    std::atomic<uint32_t> return_slot;
    uint32_t next_after_last;
    std::atomic<uint32_t> back_jumps;
    std::atomic<uint32_t> drained;
    std::atomic<uint32_t> walks;  // walks finished, for waiters that must tell a stuck walker from a slow one
    uint32_t semaphore_offset;
    uint32_t stalled;
    uint32_t parked;
    uint32_t budget_exhausted;
    const char *stop_reason;
    // The acquire that holds the walk.
    uint32_t acquire_active;
    uint32_t acquire_offset;
    uint32_t acquire_value;
    uint64_t acquire_first_ms;
    uint64_t stall_start_ns;
    // Recovery.
    uint32_t selfjump_valid;
    uint32_t selfjump_get;
    uint32_t selfjump_put;
    uint64_t selfjump_ms;
    uint32_t circle_count;
    uint32_t stuck_count;
    uint32_t stuck_last_get;
    std::atomic<uint32_t> ring_armed;  // set once a title ran past its own ring's end; never cleared
    // Diagnostics: the last 64 words and the last 8 control words.
    GcmWordRecord last_words[64];
    uint32_t last_words_pos;
    GcmWordRecord control_words[8];
    uint32_t control_pos;
    uint32_t state_initialised;
    uint64_t bulk_constant_runs;
    uint64_t bulk_inline_runs;
};

extern GcmWalkerState g_gcm_walker;

// The guest address of IO offset io, 0 when unmapped.
uint32_t gcm_walker_translate(uint32_t io);
// Publishes GET (or the value given) into the control area.
void gcm_walker_publish_get(uint32_t value);
// The end-of-walk steps of the recovery, in drain mode: the circling and stuck-GET detectors, then
// the title ring recycle, which may move GET and the walk's PUT.
void gcm_walker_end_detectors(uint32_t *put, const char *reason);
// After a present-slot walk, a stall or a park.
void gcm_walker_reset_stuck();
// The self-jump rule for a JUMP to GET (may resync).
void gcm_walker_self_jump(uint32_t put, uint32_t mode);
// Tests.
void gcm_resync_reset_for_test();
