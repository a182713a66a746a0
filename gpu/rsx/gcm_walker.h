// The RSX command processor: the walker that follows the game's command buffer from its GET to PUT
// through the IO map, executes the control words and the synchronisation methods itself, hands 3D
// methods to the method handler and 2D methods to the 2D engine, and publishes GET back into the
// control area. There is no RSX thread: the frame clock walks through cellGcm_rsx_process_fifo
// (drain mode) and cellGcm_rsx_process_fifo_to_flip (present-slot mode), one walk per call, under
// the FIFO lock.
#pragma once

#include <cstdint>

constexpr uint32_t GCM_WALK_DRAIN = 0;
constexpr uint32_t GCM_WALK_PRESENT_SLOT = 1;
constexpr uint32_t GCM_WALK_BUDGET = 0x100000;  // words per walk

// One walk (caller holds the FIFO lock; the entry points take it).
void gcm_fifo_walk(uint32_t mode);
// The frame clock's entry points: one walk of the FIFO from GET to PUT, running every method, and
// the same walk stopping after the next flip command.
void cellGcm_rsx_process_fifo();
void cellGcm_rsx_process_fifo_to_flip();

// The walker's GET (any thread reads it). Setting it also clears the CALL return slot.
uint32_t gcm_walker_get();
void gcm_walker_set_get(uint32_t get);
// JUMPs taken to a lower offset (the ring recycle waits for one).
uint32_t gcm_walker_back_jumps();
// Walks finished since the start (or the last reset for tests).
uint32_t gcm_walker_walks();
// The guest address of GET after the last walk (0 when unmapped).
uint32_t gcm_walker_drained();
// True on the thread that is inside a walk (a handler the walker calls runs there).
bool gcm_on_walker_thread();

// The state a walk left, for tests and reports.
struct GcmWalkerView {
    uint32_t get;
    uint32_t return_slot;
    uint32_t next_after_last;
    uint32_t back_jumps;
    uint32_t stalled;
    uint32_t parked;
    uint32_t budget_exhausted;
    const char *stop_reason;  // "caught-up", "no-io-mapping", "present-slot", "flip", "parked"
    uint64_t bulk_constant_runs;  // runs loaded in one call since the last reset
    uint64_t bulk_inline_runs;    // inline images moved as one block copy
};
GcmWalkerView gcm_walker_view();

// Tests: a fresh walker (GET 0, no return slot, recovery state cleared, the register state given
// its defaults again on the next walk) and re-read switches. Not for use while a walk runs.
void gcm_walker_reset_for_test();

// The report timestamp: the host time in ns, strictly increasing from one report to the next.
uint64_t gcm_report_timestamp();
